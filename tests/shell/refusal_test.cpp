// Words that would send what the user did not mean refuse the run before
// anything is sent: a control character in a value or a command word, and
// an option without its value.
#include <ostream>

#include "app/command.h"
#include "app/config.h"
#include "app/login.h"
#include "tests/shell/dialogue.h"

namespace {

// Selects which command a case runs: login, a plain command, or config.
enum Entry { kLogin, kCommand, kConfig };

// out holds the whole expected output of a refused run; an empty out marks a case that must be
// accepted.
struct Refusal {
  const char* name;
  Entry entry;
  std::vector<std::string> words;
  std::string out;  // empty: accepted
};

// Lets googletest show a failing case by its name instead of by its fields.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

const std::string kControlCommand = "velkor: control character in command.\n";

std::string ControlOption(const std::string& option) {
  return "velkor: control character in option to " + option + "\n";
}

// Each refused value holds a byte below the blank or the delete byte. The /e164 literal is split
// after the delete escape so that 01 is not read as further hex digits, giving the bytes 5,
// delete, 0, 1. Missing values are tested with the option as the last word.
const Refusal kRefusals[] = {
    {"CrLfInAnSsid", kConfig, {"/ssid", "x\r\nconfig change PHONE SIG /gk-addr 6.6.6.6"},
     ControlOption("/ssid")},
    {"LineFeedInAListedValue", kConfig, {"/ssid", "lab", "/cipher", "none\n"},
     ControlOption("/cipher")},
    {"UnitSeparatorInAPassphrase", kConfig, {"/passphrase", "a\x1f"}, ControlOption("/passphrase")},
    {"DeleteInATelephonyValue", kConfig, {"/e164", "5\x7f" "01"}, ControlOption("/e164")},
    {"CarriageReturnInTheLoginPairOfConfig", kConfig, {"/login", "admin,kv30\r", "/ssid", "lab"},
     ControlOption("/login")},
    {"TabInTheLoginPair", kLogin, {"login", "/login", "admin\t,kv30"}, ControlOption("/login")},
    {"CrLfInACommandWord", kCommand, {"config", "show\r\nreset"}, kControlCommand},
    {"DeleteInACommandWord", kCommand, {"\x7f"}, kControlCommand},
    {"NulNeighbourInACommandWord", kCommand, {"echo", "\x01"}, kControlCommand},
    {"MissingValueOfTheLastOption", kConfig, {"/ssid", "newnet", "/wep-key"},
     "velkor: missing option to /wep-key\n"},
    {"MissingValueOfTheOnlyOption", kConfig, {"/ssid"}, "velkor: missing option to /ssid\n"},
    {"MissingLoginValueOfConfig", kConfig, {"/ssid", "lab", "/login"},
     "velkor: missing option to /login\n"},
    {"MissingLoginValue", kLogin, {"login", "/login"}, "velkor: missing option to /login\n"},
    // Blanks, the tilde and bytes from 0x80 on are no control characters.
    {"PrintableAndHighBytesPass", kConfig, {"/ssid", "a b~\x80\xc3\xa9\xff"}, ""},
    {"PrintableCommandPasses", kCommand, {"echo", " ~\x80"}, ""},
};

class RefusedWords : public Dialogue, public ::testing::WithParamInterface<Refusal> {};

// Marking the shell logged in lets an accepted run reach it without a login. A refused run must
// leave it with nothing received and no configuration write.
TEST_P(RefusedWords, NothingIsSent) {
  const Refusal& r = GetParam();
  shell->SetLoggedIn(true);
  Outcome run = r.entry == kLogin     ? Login(r.words)
                : r.entry == kCommand ? Command(r.words)
                                      : Config(r.words);
  // An accepted case only has to have reached the shell.
  if (r.out.empty()) {
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE("", shell->Received());
    return;
  }
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(r.out, run.output);
  EXPECT_EQ("", shell->Received());
  EXPECT_EQ(0, shell->ConfigWrites());
}

// Each instance is named by its name field.
INSTANTIATE_TEST_SUITE_P(Table, RefusedWords, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
