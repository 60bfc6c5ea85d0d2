/*
 * Turns kv30sim's command-line words into an Options value and decides whether the program should
 * run at all. ReadCommandLine drives it: ParseOptions reads the words once, left to right, using
 * ParseNumber for numeric values and Shown to quote any word an error message repeats.
 * ReadCommandLine then acts on the result in a fixed order: a parse error, then --help, then an
 * empty output file name. NotForGadget and OnlyForGadget each list the option words, from an
 * already parsed Options, that have no effect in one of the two modes.
 */
#include "sim/kv30sim/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sim/descriptors.h"

namespace kv30sim {

namespace {

// Needs the whole of `text` to be a number no greater than `most`. A leading sign or space is
// refused up front because strtoull would skip the space and wrap "-1" to a huge value. Empty text
// is refused because strtoull would return 0 for it. Example: "12x" stops at 'x', so *end is not
// '\0' and it fails, and "600001" with most 600000 fails the bound.
bool ParseNumber(const std::string& text, int base, uint32_t most, uint32_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  // strtoull reports overflow only through errno, so it is cleared first to keep an older error
  // from failing a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, base);
  // The bound is checked on the 64-bit result before narrowing, so a value above `most` is refused
  // rather than truncated into range.
  if (errno != 0 || *end != '\0' || v > most) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// A word as an error message shows it: on one line, whatever it holds.
// Printable ASCII stays as it is, a backslash becomes "\\" and every other
// byte "\x" and two hex digits.
std::string Shown(const std::string& word) {
  // Example: "a\tb" becomes "a\x09b". A literal backslash is doubled so that a typed "\x41" shows
  // as "\\x41", which cannot be mistaken for an escaped byte.
  static const char digits[] = "0123456789abcdef";
  std::string shown;
  for (unsigned char c : word) {
    if (c == '\\') {
      shown += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += digits[c >> 4];
      shown += digits[c & 15];
    }
  }
  return shown;
}

}  // namespace

// Options that take one value keep the last one given, while the list options (--drop-ack,
// --swap-acks and the like) gather every occurrence. On the first error it returns false, sets
// *error and leaves *o partly filled. *error is touched only on failure.
bool ParseOptions(const std::vector<std::string>& words, Options* o, std::string* error) {
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    // Consumes the next word by advancing i, so the for loop's own i++ then skips past it. A
    // missing value is an error that names the option.
    auto value = [&](std::string* out) {
      if (i + 1 >= words.size()) {
        *error = "missing value for " + Shown(w);
        return false;
      }
      *out = words[++i];
      return true;
    };
    // The error message shows both the option and the word that failed, so a wrong value can be
    // told apart from a missing one.
    auto number = [&](int base, uint32_t most, uint32_t* out) {
      std::string text;
      if (!value(&text)) return false;
      if (!ParseNumber(text, base, most, out)) {
        *error = "bad value for " + Shown(w) + ": " + Shown(text);
        return false;
      }
      return true;
    };
    // Scratch value shared by the options that push a number onto a list.
    uint32_t n = 0;
    if (w == "--help" || w == "-h") {
      o->help = true;
    } else if (w == "--name") {
      if (!value(&o->name)) return false;
      // The name becomes the socket file NAME.sock, so a '/' or a leading '.' (including "." and
      // "..") is refused to keep the file a plain name inside the socket folder.
      if (o->name.empty() || o->name.find('/') != std::string::npos || o->name[0] == '.') {
        *error = "bad value for --name: " + Shown(o->name);
        return false;
      }
    } else if (w == "--serial") {
      if (!value(&o->serial)) return false;
      if (o->serial.empty() || o->serial.size() > sim::kMostStringCharacters) {
        *error = "bad value for --serial: " + Shown(o->serial) + " (1 to 126 characters)";
        return false;
      }
    } else if (w == "--user") {
      if (!value(&o->user)) return false;
    } else if (w == "--password") {
      if (!value(&o->password)) return false;
    } else if (w == "--logged-in") {
      o->loggedIn = true;
    } else if (w == "--echo") {
      o->echo = true;
    } else if (w == "--reset-needed") {
      o->resetNeeded = true;
    } else if (w == "--silent") {
      o->silent = true;
    } else if (w == "--split-prompt") {
      o->splitPrompt = true;
    } else if (w == "--newline-prompt") {
      o->newlinePrompt = true;
    } else if (w == "--answer-delay") {
      // Delays are capped at 600000 ms, that is ten minutes.
      if (!number(10, 600000, &o->answerDelayMs)) return false;
    } else if (w == "--withhold") {
      if (!value(&o->withhold)) return false;
    } else if (w == "--drop-ack") {
      // The bound 0xFFFFFFFE refuses only the largest uint32_t value.
      if (!number(10, 0xFFFFFFFEu, &n)) return false;
      o->dropAcks.push_back(n);
    } else if (w == "--dup-ack") {
      if (!number(10, 0xFFFFFFFEu, &n)) return false;
      o->dupAcks.push_back(n);
    } else if (w == "--stall-after") {
      if (!number(10, 0xFFFFFFFEu, &o->stallAfter)) return false;
      o->stall = true;
    } else if (w == "--ack-delay") {
      if (!number(10, 600000, &o->ackDelayMs)) return false;
    } else if (w == "--ignore-header") {
      o->ignoreHeader = true;
    } else if (w == "--swap-acks") {
      uint32_t a = 0, b = 0;
      // Short-circuit order matters: B is read only after A parsed, so a bad A reports A and does
      // not consume B.
      if (!number(10, 0xFFFFFFFEu, &a) || !number(10, 0xFFFFFFFEu, &b)) return false;
      o->swappedAcks.emplace_back(a, b);
    } else if (w == "--ack-line-end") {
      if (!number(10, 0xFFFFFFFEu, &n)) return false;
      o->lineEndAcks.push_back(n);
    } else if (w == "--replace-ack") {
      std::string text;
      // TEXT is taken as it stands, so it may be empty or start with '-'.
      if (!number(10, 0xFFFFFFFEu, &n) || !value(&text)) return false;
      o->replacedAcks.emplace_back(n, text);
    } else if (w == "--delay-ack") {
      uint32_t ms = 0;
      if (!number(10, 0xFFFFFFFEu, &n) || !number(10, 600000, &ms)) return false;
      o->delayedAcks.emplace_back(n, ms);
    } else if (w == "--fail-set-config") {
      o->failSetConfiguration = true;
    } else if (w == "--unopenable-first") {
      o->unopenableFirst = true;
    } else if (w == "--read-errors") {
      if (!value(&o->readErrors)) return false;
      // Each letter stands for one failing read, in order. For example, "epe" gives an error, then
      // a powered-down read, then an error. Any other letter or an empty list is refused.
      if (o->readErrors.empty() || o->readErrors.find_first_not_of("ep") != std::string::npos) {
        *error = "bad value for --read-errors: " + Shown(o->readErrors) + " (letters e and p)";
        return false;
      }
    } else if (w == "--fail-writes") {
      if (!number(10, 0xFFFFFFFEu, &o->failWrites)) return false;
    } else if (w == "--short-writes") {
      // Both N and MAX are required. A failure in N stops before MAX is read.
      if (!number(10, 0xFFFFFFFEu, &o->shortWrites) || !number(10, 0xFFFFFFFEu, &o->shortWriteMax))
        return false;
    } else if (w == "--stop-at-write" || w == "--kill-at-write") {
      if (!number(10, 0xFFFFFFFEu, &o->tripWrite)) return false;
      // Both options share tripWrite and trip, so whichever comes last decides the action and the
      // write number.
      o->trip = w == "--stop-at-write" ? Options::kTripStop : Options::kTripKill;
    } else if (w == "--garbage-after") {
      if (!number(10, 0xFFFFFFFEu, &o->garbageAfter)) return false;
      o->garbage = true;
    } else if (w == "--close-after") {
      if (!number(10, 0xFFFFFFFEu, &o->closeAfter)) return false;
      o->close = true;
    } else if (w == "--foreign-first") {
      o->foreignFirst = true;
    } else if (w == "--unconfigured") {
      o->unconfigured = true;
    } else if (w == "--version") {
      std::string text;
      if (!value(&text)) return false;
      // A "0x" prefix is stripped only when something follows it. For example, "0x1F" becomes
      // "1F", which parses as 31, while a bare "0x" stays as it is and fails at the 'x'.
      std::string digits = text;
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
      if (!ParseNumber(digits, 16, 0xFFFF, &n)) {
        *error = "bad value for --version: " + Shown(text);
        return false;
      }
      o->version = static_cast<uint16_t>(n);
      o->versionSet = true;
    } else if (w == "--fail-bind") {
      std::string side;
      if (!value(&side)) return false;
      if (side == "in") {
        o->failBindIn = true;
      } else if (side == "out") {
        o->failBindOut = true;
      } else {
        *error = "bad value for --fail-bind: " + Shown(side) + " (in or out)";
        return false;
      }
    } else if (w == "--gadget") {
      o->gadget = true;
      // The controller's name is optional: a word that is not an option.
      if (i + 1 < words.size() && words[i + 1].compare(0, 1, "-") != 0) {
        o->udc = words[++i];
        if (o->udc.empty() || o->udc.find('/') != std::string::npos || o->udc[0] == '.') {
          *error = "bad value for --gadget: " + Shown(o->udc);
          return false;
        }
      }
    } else if (w == "--no-zlp") {
      o->noZlp = true;
    } else if (w == "--unplug-at-write") {
      if (!number(10, 0xFFFFFFFEu, &o->unplugAtWrite)) return false;
      o->unplug = true;
    } else if (w == "--image" || w == "--log" || w == "--settings") {
      // All three options share one path. An empty file name is not refused here: the first option
      // that received one is recorded and reported by ReadCommandLine. A later non-empty value for
      // the same option does not clear that record.
      std::string* path = w == "--image" ? &o->image : w == "--log" ? &o->log : &o->settings;
      if (!value(path)) return false;
      if (path->empty() && o->emptyOutput.empty()) o->emptyOutput = w;
    } else {
      *error = "unknown option: " + Shown(w);
      return false;
    }
  }
  return true;
}

// The text is a static literal, so the pointer stays valid for the whole program.
const char* UsageText() {
  return "usage: kv30sim [options]\n"
         "A simulated KV30 handset that velkor on this machine finds like a plugged-in one.\n"
         "It publishes a socket in $KV30SIM_DIR (an absolute path), else\n"
         "$XDG_RUNTIME_DIR/kv30sim, else /tmp/kv30sim-<uid>, prints \"kv30sim: ready\" and\n"
         "runs until SIGTERM or SIGINT.\n"
         "\n"
         "shell (endpoint 3):\n"
         "  --user NAME          user name the shell accepts (default admin)\n"
         "  --password PW        password the shell accepts (default kv30)\n"
         "  --logged-in          the shell starts logged in\n"
         "  --echo               every received byte is echoed back\n"
         "  --reset-needed       config activate answers \"reset needed\"\n"
         "  --silent             the shell never answers\n"
         "  --split-prompt       prompts arrive as two transfers (\"$\" and \" \")\n"
         "  --newline-prompt     \"\\r\\n\" before every prompt\n"
         "  --answer-delay MS    every answer comes MS milliseconds after its line\n"
         "                       (default 20, a handset's reaction time)\n"
         "  --withhold LINE      no answer to this command line\n"
         "loader (endpoint 7):\n"
         "  --drop-ack N         acknowledgement N is never sent (may be repeated)\n"
         "  --dup-ack N          acknowledgement N is sent twice (may be repeated)\n"
         "  --stall-after N      no acknowledgement after the N-th (#0, the header's, is the "
         "first)\n"
         "  --ack-delay MS       every acknowledgement comes MS milliseconds late\n"
         "  --ignore-header      the upload header is never answered\n"
         "  --swap-acks A B      acknowledgements A and B change places (may be repeated)\n"
         "  --ack-line-end N     acknowledgement N is sent with \"\\r\\n\" after it\n"
         "  --replace-ack N TEXT acknowledgement N is sent as TEXT instead\n"
         "  --delay-ack N MS     acknowledgement N comes MS milliseconds late\n"
         "device:\n"
         "  --foreign-first      a foreign device is listed before the handset\n"
         "  --unconfigured       configuration value 0 until set\n"
         "  --version HEX        interface version the driver reports (default 0200)\n"
         "  --fail-bind in|out   binding the IN or OUT endpoints fails\n"
         "  --fail-set-config    the configuration request fails (see --unconfigured)\n"
         "  --unopenable-first   an instance that cannot be opened is listed first\n"
         "  --read-errors LIST   the first reads on each IN endpoint fail, one per\n"
         "                       letter: e an error, p a powered-down device (e.g. epe)\n"
         "  --fail-writes N      the first N writes on each OUT endpoint fail\n"
         "  --short-writes N MAX the first N writes on each OUT endpoint move at most\n"
         "                       MAX bytes\n"
         "  --name NAME          socket name (default kv30; NAME.sock)\n"
         "  --serial TEXT        USB serial number string (default: none)\n"
         "faults of the process and of its connections:\n"
         "  --stop-at-write N    kv30sim stops itself (SIGSTOP) when write N arrives\n"
         "                       (from 0, over both OUT endpoints), before taking it\n"
         "  --kill-at-write N    the same, but kv30sim dies (SIGKILL)\n"
         "  --garbage-after N    a connection that carried N writes answers the next\n"
         "                       one with a frame of garbage\n"
         "  --close-after N      a connection that carried N writes closes when the\n"
         "                       next one arrives, leaving it unanswered\n"
         "USB device (Linux, gadgetfs mounted at /dev/gadget):\n"
         "  --gadget [UDC]       the handset is a USB device on the device controller\n"
         "                       UDC (as /sys/class/udc lists it; default: the only\n"
         "                       one) instead of a socket; it prints \"kv30sim: ready\"\n"
         "                       once bound.\n"
         "                       Every option above works as usual except --name,\n"
         "                       --foreign-first, --unopenable-first, --version,\n"
         "                       --fail-bind, --unconfigured, --fail-set-config,\n"
         "                       --read-errors, --fail-writes, --short-writes,\n"
         "                       --kill-at-write, --garbage-after and --close-after,\n"
         "                       which do not apply to a USB device\n"
         "  --no-zlp             IN transfers whose length is a multiple of the packet\n"
         "                       size end without a zero-length packet\n"
         "  --unplug-at-write N  the device disconnects when write N arrives (from 0,\n"
         "                       over both OUT endpoints); the handset never sees it\n"
         "outputs:\n"
         "  --image FILE         each completely received image is written to FILE\n"
         "  --log FILE           transcript, one line per transfer:\n"
         "                       OUT|IN, endpoint (hex), byte count, bytes\n"
         "  --settings FILE      the shell's stored settings, kept up to date\n"
         "  --help               this text\n";
}

// Returns, in a fixed order, the words of every option that was set but does not apply to a USB
// device, or nothing when none was set. --name counts only when it differs from the default, so
// "--name kv30" is not listed.
std::vector<std::string> NotForGadget(const Options& o) {
  std::vector<std::string> words;
  if (o.name != Options().name) words.push_back("--name");
  if (o.foreignFirst) words.push_back("--foreign-first");
  if (o.unopenableFirst) words.push_back("--unopenable-first");
  if (o.versionSet) words.push_back("--version");
  if (o.failBindIn || o.failBindOut) words.push_back("--fail-bind");
  if (o.unconfigured) words.push_back("--unconfigured");
  if (o.failSetConfiguration) words.push_back("--fail-set-config");
  if (!o.readErrors.empty()) words.push_back("--read-errors");
  if (o.failWrites > 0) words.push_back("--fail-writes");
  if (o.shortWrites > 0) words.push_back("--short-writes");
  // Only the kill action is listed, because the stop action of --stop-at-write does apply to a USB
  // device.
  if (o.trip == Options::kTripKill) words.push_back("--kill-at-write");
  if (o.garbage) words.push_back("--garbage-after");
  if (o.close) words.push_back("--close-after");
  return words;
}

// The reverse check: options that only a USB device uses.
std::vector<std::string> OnlyForGadget(const Options& o) {
  std::vector<std::string> words;
  if (o.noZlp) words.push_back("--no-zlp");
  if (o.unplug) words.push_back("--unplug-at-write");
  return words;
}

// Returns true only when the program should go on running. Otherwise *exitStatus is set to 2 for a
// bad command line, 0 after printing the help text, or 1 for an empty output file name. A parse
// error wins over --help, so "--help --bogus" exits with 2, and --help wins over an empty file
// name.
bool ReadCommandLine(int argc, char** argv, Options* options, int* exitStatus) {
  // argv[0], the program's own name, is skipped.
  const std::vector<std::string> words(argv + 1, argv + argc);
  std::string error;
  if (!ParseOptions(words, options, &error)) {
    fprintf(stderr, "kv30sim: %s (see kv30sim --help)\n", error.c_str());
    *exitStatus = 2;
    return false;
  }
  if (options->help) {
    fputs(UsageText(), stdout);
    *exitStatus = 0;
    return false;
  }
  // An empty word where a file name belongs (a script's variable that came
  // out empty): the output would silently go nowhere.
  if (!options->emptyOutput.empty()) {
    fprintf(stderr, "kv30sim: %s needs a file name, not an empty word\n",
            options->emptyOutput.c_str());
    *exitStatus = 1;
    return false;
  }
  return true;
}

}  // namespace kv30sim
