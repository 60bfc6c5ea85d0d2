/*
 * Checks two kv30sim helpers. FormatTransfer turns one transfer into a one-line transcript entry.
 * ParseOptions fills an Options record from command-line words, or gives an exact error text.
 * NotForGadget and OnlyForGadget look at a parsed record and name the options that one of the two
 * device modes cannot honour. Each test is table-driven or checks defaults and then a full set of
 * values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kv30sim/options.h"
#include "sim/kv30sim/transcript.h"

namespace kv30sim {
namespace {

// A line is IN or OUT, the endpoint as two hex digits, the decimal length, then the bytes.
// Printable characters from space to '~' are kept, a backslash is doubled, and anything else
// becomes \xNN in lower case. An empty transfer ends after its length, with no trailing space.
// "\r\n" counts 2 of the 13 bytes and shows as \x0d\x0a.
TEST(Transcript, LineFormat) {
  struct Case {
    uint8_t endpoint;
    std::string bytes;
    const char* line;
  } cases[] = {
      {0x03, "config show\r\n", "OUT 03 13 config show\\x0d\\x0a"},
      {0x83, "$ ", "IN 83 2 $ "},
      {0x87, "#0", "IN 87 2 #0"},
      {0x07, std::string("! upload  1000\0", 15), "OUT 07 15 ! upload  1000\\x00"},
      {0x83, "", "IN 83 0"},
      {0x03, "a\\b", "OUT 03 3 a\\\\b"},
      {0x03, "\x7f\x80\xff~ ", "OUT 03 5 \\x7f\\x80\\xff~ "},
      {0x03, "\x1f", "OUT 03 1 \\x1f"},
  };
  for (const Case& c : cases) {
    // The byte string's explicit size keeps the embedded NUL in the upload case, which a plain
    // literal would cut off.
    EXPECT_EQ(c.line, FormatTransfer(c.endpoint, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                     static_cast<uint32_t>(c.bytes.size())));
  }
}

TEST(Options, DefaultsAndValues) {
  Options o;
  std::string error;
  // With no words the parse succeeds and gives the defaults, with no serial number.
  ASSERT_TRUE(ParseOptions({}, &o, &error));
  EXPECT_EQ("admin", o.user);
  EXPECT_EQ("kv30", o.password);
  EXPECT_EQ("kv30", o.name);
  EXPECT_FALSE(o.unconfigured);
  EXPECT_EQ("", o.serial);

  Options p;
  // --drop-ack may repeat and its values collect in order. --stall-after sets both the stall flag
  // and its count, even for 0. An empty --password is a value, not a missing one. --version takes
  // hex with 0x. --fail-bind out sets only the OUT flag.
  ASSERT_TRUE(ParseOptions({"--user",      "root",          "--password", "",
                            "--logged-in", "--drop-ack",    "3",          "--drop-ack",
                            "5",           "--stall-after", "0",          "--version",
                            "0x0100",      "--fail-bind",   "out",        "--ack-delay",
                            "2500",        "--log",         "t.log",      "--serial",
                            "KV30-0001"},
                           &p, &error))
      << error;
  EXPECT_EQ("root", p.user);
  EXPECT_EQ("", p.password);
  EXPECT_TRUE(p.loggedIn);
  EXPECT_EQ((std::vector<uint32_t>{3, 5}), p.dropAcks);
  EXPECT_TRUE(p.stall);
  EXPECT_EQ(0u, p.stallAfter);
  EXPECT_TRUE(p.versionSet);
  EXPECT_EQ(0x0100, p.version);
  EXPECT_TRUE(p.failBindOut);
  EXPECT_FALSE(p.failBindIn);
  EXPECT_EQ(2500u, p.ackDelayMs);
  EXPECT_EQ("t.log", p.log);
  EXPECT_EQ("KV30-0001", p.serial);
}

// Each bad input must give exactly this message. Numbers that are negative, not numeric, or beyond
// 32 bits are refused. Names with path separators are refused. A serial number must have 1 to 126
// characters, the length the simulated string descriptor can carry.
TEST(Options, BadWordsAreRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--frobnicate"}, "unknown option: --frobnicate"},
      {{"--user"}, "missing value for --user"},
      {{"--drop-ack", "x"}, "bad value for --drop-ack: x"},
      {{"--drop-ack", "-1"}, "bad value for --drop-ack: -1"},
      {{"--drop-ack", "4294967296"}, "bad value for --drop-ack: 4294967296"},
      {{"--version", "10000"}, "bad value for --version: 10000"},
      {{"--version", "0x"}, "bad value for --version: 0x"},
      {{"--fail-bind", "both"}, "bad value for --fail-bind: both (in or out)"},
      {{"--name", "../x"}, "bad value for --name: ../x"},
      {{"--gadget", "../udc"}, "bad value for --gadget: ../udc"},
      {{"--unplug-at-write"}, "missing value for --unplug-at-write"},
      {{"--unplug-at-write", "x"}, "bad value for --unplug-at-write: x"},
      {{"--serial"}, "missing value for --serial"},
      {{"--serial", ""}, "bad value for --serial:  (1 to 126 characters)"},
      {{"--serial", std::string(127, 's')},
       "bad value for --serial: " + std::string(127, 's') + " (1 to 126 characters)"},
  };
  for (const Case& c : cases) {
    Options o;
    std::string error;
    // The first word labels a failing case in the test output.
    EXPECT_FALSE(ParseOptions(c.words, &o, &error)) << c.words[0];
    EXPECT_EQ(c.error, error);
  }
}

// --gadget takes the controller's name when a word that is not an option
// follows it.
TEST(Options, GadgetAndItsController) {
  // Alone, or followed by another option, --gadget leaves the controller name empty; the following
  // option is still parsed, as --no-zlp shows.
  struct Case {
    std::vector<std::string> words;
    std::string udc;
    bool noZlp;
  } cases[] = {
      {{"--gadget"}, "", false},
      {{"--gadget", "dummy_udc.0"}, "dummy_udc.0", false},
      {{"--gadget", "--no-zlp"}, "", true},
      {{"--no-zlp", "--gadget", "20980000.usb", "--logged-in"}, "20980000.usb", true},
  };
  for (const Case& c : cases) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions(c.words, &o, &error)) << error;
    EXPECT_TRUE(o.gadget);
    EXPECT_EQ(c.udc, o.udc);
    EXPECT_EQ(c.noZlp, o.noZlp);
  }
  Options o;
  std::string error;
  // --unplug-at-write with 0 turns unplugging on without selecting gadget mode.
  ASSERT_TRUE(ParseOptions({"--unplug-at-write", "0"}, &o, &error)) << error;
  EXPECT_TRUE(o.unplug);
  EXPECT_EQ(0u, o.unplugAtWrite);
  EXPECT_FALSE(o.gadget);
}

// What a USB device cannot show is named, so the front end can refuse it;
// what it can show is not.
TEST(Options, WhatAUsbDeviceCannotShow) {
  Options o;
  std::string error;
  // Every option here is one a gadget can show, so nothing is named.
  ASSERT_TRUE(ParseOptions({"--gadget", "--logged-in", "--echo", "--drop-ack", "3", "--stall-after",
                            "2", "--stop-at-write", "4", "--log", "t.log", "--serial", "S1"},
                           &o, &error))
      << error;
  EXPECT_EQ(std::vector<std::string>{}, NotForGadget(o));
  // Parses into the same record, which keeps the first parse's settings. None of those settings is
  // listed, so only the new options show up.
  ASSERT_TRUE(ParseOptions({"--name", "x", "--foreign-first", "--unopenable-first", "--version",
                            "0100", "--fail-bind", "in", "--unconfigured", "--fail-set-config",
                            "--read-errors", "e", "--fail-writes", "1", "--short-writes", "1", "2",
                            "--kill-at-write", "0", "--garbage-after", "1", "--close-after", "1"},
                           &o, &error))
      << error;
  EXPECT_EQ((std::vector<std::string>{"--name", "--foreign-first", "--unopenable-first",
                                      "--version", "--fail-bind", "--unconfigured",
                                      "--fail-set-config", "--read-errors", "--fail-writes",
                                      "--short-writes", "--kill-at-write", "--garbage-after",
                                      "--close-after"}),
            NotForGadget(o));
  // A default record uses no gadget-only option.
  Options socket;
  EXPECT_EQ(std::vector<std::string>{}, OnlyForGadget(socket));
  // --no-zlp and --unplug-at-write only make sense for a gadget, so they are named for the socket
  // mode.
  ASSERT_TRUE(ParseOptions({"--no-zlp", "--unplug-at-write", "1"}, &socket, &error)) << error;
  EXPECT_EQ((std::vector<std::string>{"--no-zlp", "--unplug-at-write"}), OnlyForGadget(socket));
}

}  // namespace
}  // namespace kv30sim
