/*
 * Drives the config command through the Dialogue fixture against the simulated shell and checks
 * its printed output, its status and the exact writes. A run logs in unless the shell is already
 * logged in. It then sends one WLANMGR0 line and, when a telephony option was accepted, one PHONE
 * SIG line, followed by config write and config activate. It ends with reset or exit, depending on
 * which activate answer comes first. An unrecognized option or an overlong line ends the run with
 * status 1 before anything is sent, and an awaited answer that never comes ends it with status 2,
 * naming its step.
 */
#include "app/config.h"

#include "app/trace.h"
#include "tests/shell/dialogue.h"

namespace {

using Texts = std::vector<std::string>;

using ConfigTest = Dialogue;

// The writes of a login from a logged-out shell: a line end to wake the prompt, then the user
// name, its line end, the password and its line end.
const char* const loginWrites[] = {"\r\n", "admin", "\r\n", "kv30", "\r\n"};

// The host's writes after the login.
Texts AfterLogin(const Texts& writes) {
  // Five entries, so a full login is five writes long.
  size_t skip = sizeof loginWrites / sizeof loginWrites[0];
  // A run that skipped the login, or wrote fewer than five times, is returned whole; the same
  // happens below when any of the first five writes differs from the login.
  if (writes.size() < skip) return writes;
  for (size_t i = 0; i < skip; i++)
    if (writes[i] != loginWrites[i]) return writes;
  return Texts(writes.begin() + skip, writes.end());
}

// Options are grouped by their line and keep their given order within it: /ssid and /cipher go on
// the WLANMGR0 line, /prot and /e164 on PHONE SIG. This run ends with reset, so it prints ok
// (reset).
TEST_F(ConfigTest, ExampleSendsBothLinesAndResets) {
  Outcome run = Config({"/ssid", "lab", "/cipher", "none", "/prot", "sip", "/e164", "501"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("ok (reset)\n", run.output);
  EXPECT_EQ((Texts{"config change WLANMGR0 /ssid lab /cipher none\r\n",
                   "config change PHONE SIG /prot sip /e164 501\r\n", "config write\r\n",
                   "config activate\r\n", "reset\r\n"}),
            AfterLogin(Writes()));
  // Settings records each applied option as its own entry, prefixed with its line's target, so
  // four options give four entries.
  EXPECT_EQ((Texts{"WLANMGR0 /ssid lab", "WLANMGR0 /cipher none", "PHONE SIG /prot sip",
                   "PHONE SIG /e164 501"}),
            shell->Settings());
  // The two lines lead to a single config write.
  EXPECT_EQ(1, shell->ConfigWrites());
  EXPECT_FALSE(shell->LoggedIn());  // reset ends the shell's login
  EXPECT_GE(run.ms, 500);           // the pause before the link closes
}

// /power-mode is a WLAN option, so no PHONE SIG line is sent; a run that ends with exit instead of
// reset prints a plain ok.
TEST_F(ConfigTest, WithoutResetItExits) {
  Outcome run = Config({"/power-mode", "short-doze"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("ok\n", run.output);
  EXPECT_EQ((Texts{"config change WLANMGR0 /power-mode short-doze\r\n", "config write\r\n",
                   "config activate\r\n", "exit\r\n"}),
            AfterLogin(Writes()));
}

// A run with only telephony options still opens with the WLANMGR0 line, bare, before the PHONE SIG
// line.
TEST_F(ConfigTest, TelephonyOnlyStillSendsTheBareWlanLine) {
  Outcome run = Config({"/gk-addr", "192.168.0.10", "/h323", "desk"});
  EXPECT_EQ(0, run.status);
  Texts sent = AfterLogin(Writes());
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ("config change WLANMGR0\r\n", sent[0]);
  EXPECT_EQ("config change PHONE SIG /gk-addr 192.168.0.10 /h323 desk\r\n", sent[1]);
}

// With the shell already logged in, the one line end of the login check is the only login write
// and the config line follows it directly; the writes don't match the full login, so they are
// indexed raw.
TEST_F(ConfigTest, AlreadyLoggedInSkipsTheLogin) {
  shell->SetLoggedIn(true);
  Outcome run = Config({"/ssid", "x"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("\r\n", Writes()[0]);
  EXPECT_EQ("config change WLANMGR0 /ssid x\r\n", Writes()[1]);
}

// One run through the option rules: case-sensitive lists, the shared
// power-mode list, values taken as given, repeated options.
TEST_F(ConfigTest, OptionRules) {
  // NONE fails the case-sensitive cipher list. /wep-index 5 is refused and the repeated /wep-index
  // 4 kept. uapsd is refused for /power-mode-call but accepted for /power-save. The /ssid before
  // /cipher takes /cipher as its value. SIG fails the /prot list. Free values keep their blanks
  // and slashes.
  Outcome run = Config({"/cipher",
                        "NONE",
                        "/wep-index",
                        "5",
                        "/wep-index",
                        "4",
                        "/power-mode-call",
                        "uapsd",
                        "/power-mode-call",
                        "long-doze",
                        "/power-save",
                        "uapsd",
                        "/ssid",
                        "/cipher",
                        "/security-mode",
                        "wpa2-psk",
                        "/prot",
                        "SIP",
                        "/ssid",
                        "two words",
                        "/passphrase",
                        "a/b",
                        "/user",
                        "u",
                        "/password",
                        "p"});
  EXPECT_EQ(0, run.status);
  // A refused listed value prints a warning and drops only that option; the run still succeeds
  // with status 0, and the warnings come first, in option order.
  EXPECT_EQ(
      "velkor: unexpected option to /cipher\n"
      "velkor: unexpected option to /wep-index\n"
      "velkor: unexpected option to /power-mode-call\n"
      "velkor: unexpected option to /prot\n"
      "ok (reset)\n",
      run.output);
  Texts sent = AfterLogin(Writes());
  ASSERT_GE(sent.size(), 2u);
  // Both /ssid options stay on the line in order, so a repeated option is sent twice rather than
  // replaced.
  EXPECT_EQ(
      "config change WLANMGR0 /wep-index 4 /power-mode-call long-doze /power-save uapsd "
      "/ssid /cipher /security-mode wpa2-psk /ssid two words /passphrase a/b /user u "
      "/password p\r\n",
      sent[0]);
  // No telephony option was accepted, so no telephony line.
  EXPECT_EQ("config write\r\n", sent[1]);
}

// Builds one run from every value of every listed option, together with the two lines expected
// from it, so a list entry the command refused would show up as a missing pair. Options whose
// values pointer is null take free values and are skipped.
TEST_F(ConfigTest, EveryListedValueIsAccepted) {
  std::vector<std::string> words;
  std::string expected = "config change WLANMGR0";
  std::string phone = "config change PHONE SIG";
  for (int k = 0; k < configOptionCount; k++) {
    const ConfigOption& option = configOptions[k];
    if (option.values == nullptr) continue;
    for (int v = 0; v < option.valueCount; v++) {
      words.push_back(option.word);
      words.push_back(option.values[v]);
      // configWlanLine sends the option to the WLANMGR0 line; any other target sends it to PHONE
      // SIG.
      std::string& line = option.target == configWlanLine ? expected : phone;
      line += std::string(" ") + option.word + " " + option.values[v];
    }
  }
  Outcome run = Config(words);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("ok (reset)\n", run.output);
  Texts sent = AfterLogin(Writes());
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(expected + "\r\n", sent[0]);
  EXPECT_EQ(phone + "\r\n", sent[1]);
}

// isOneOf matches a whole word exactly and case-sensitively against the first count entries only;
// an empty word or a zero count matches nothing.
TEST(ConfigOptions, IsOneOf) {
  const char* const list[] = {"none", "wep", "wep128"};
  EXPECT_TRUE(isOneOf("none", list, 3));
  EXPECT_TRUE(isOneOf("wep128", list, 3));
  EXPECT_FALSE(isOneOf("wep128", list, 2));  // only the first count words
  EXPECT_FALSE(isOneOf("WEP", list, 3));
  EXPECT_FALSE(isOneOf("wep1", list, 3));
  EXPECT_FALSE(isOneOf("", list, 3));
  EXPECT_FALSE(isOneOf("none", list, 0));
}

// Option names are matched case-sensitively, so /Cipher is unrecognized. It ends the run with
// status 1 before the login, and the shell receives nothing even though /ssid lab came first.
TEST_F(ConfigTest, UnrecognizedOptionStopsBeforeAnythingIsSent) {
  Outcome run = Config({"/ssid", "lab", "/Cipher", "none"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("velkor: unrecognized option: /Cipher\n", run.output);
  EXPECT_EQ("", shell->Received());
}

// The pair splits at its first comma, so ,x,y gives an empty user name and the password x,y. With
// the trace on, the using login line is the very first output.
TEST_F(ConfigTest, LoginValueSetsThePair) {
  traceEnabled = true;
  shell->SetCredentials("", "x,y");
  Outcome run = Config({"/login", ",x,y", "/ssid", "lab"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(0u, run.output.find("velkor: using login (,x,y)\n")) << run.output;
  EXPECT_EQ((Texts{"WLANMGR0 /ssid lab"}), shell->Settings());
}

// A later /login replaces an earlier one; root without a comma means the user root with an empty
// password, which the shell is set to accept.
TEST_F(ConfigTest, LoginValueWithoutCommaHasAnEmptyPassword) {
  shell->SetCredentials("root", "");
  Outcome run = Config({"/login", "admin,kv30", "/login", "root", "/ssid", "lab"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("ok (reset)\n", run.output);
}

// login-3 fails before any configuration step, so nothing is written or applied.
TEST_F(ConfigTest, FailedLoginIsStatusTwo) {
  shell->SetCredentials("admin", "other");
  Outcome run = Config({"/ssid", "lab"});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("Error: waiting for KV30 answer (login-3)\n", run.output);
  EXPECT_EQ(0, shell->ConfigWrites());
  EXPECT_TRUE(shell->Settings().empty());
}

// Each awaited answer that does not come prints its step's message and ends
// the command with status 2.
struct MissingAnswer {
  const char* name;
  const char* withheld;
  const char* message;
};

class ConfigMissingAnswer : public Dialogue, public ::testing::WithParamInterface<MissingAnswer> {};

TEST_P(ConfigMissingAnswer, PrintsTheStepAndReturnsTwo) {
  shell->SetWithheld(GetParam().withheld);
  // Both lines are needed so that each of the four steps can be withheld.
  Outcome run = Config({"/ssid", "lab", "/e164", "501"});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(std::string("Error: waiting for KV30 answer (") + GetParam().message + ")\n",
            run.output);
  // Nothing is sent after the step that went unanswered.
  EXPECT_EQ(std::string(GetParam().withheld) + "\r\n", Writes().back());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConfigMissingAnswer,
    ::testing::Values(MissingAnswer{"WlanLine", "config change WLANMGR0 /ssid lab", "config wlan"},
                      MissingAnswer{"PhoneLine", "config change PHONE SIG /e164 501",
                                    "config wlan"},
                      MissingAnswer{"Write", "config write", "config write"},
                      MissingAnswer{"Activate", "config activate", "config-activate"}),
    [](const ::testing::TestParamInfo<MissingAnswer>& info) { return info.param.name; });

// When activate is answered with both words, the first one decides: reset needed before ok makes
// the run reset.
TEST_F(ConfigTest, ResetNeededBeforeOkResets) {
  shell->SetActivateAnswer(sim::Shell::kActivateResetThenOk);
  Outcome run = Config({"/power-mode", "active"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("ok (reset)\n", run.output);
  EXPECT_EQ("reset\r\n", Writes().back());
}

// ok before reset needed makes the run send exit and print a plain ok.
TEST_F(ConfigTest, OkBeforeResetNeededExits) {
  shell->SetActivateAnswer(sim::Shell::kActivateOkThenReset);
  Outcome run = Config({"/ssid", "lab"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("ok\n", run.output);
  EXPECT_EQ("exit\r\n", Writes().back());
}

// A line with its CR LF may take 1023 characters; a longer one is refused
// before the login.
TEST_F(ConfigTest, LineLengthLimit) {
  struct Case {
    std::vector<std::string> words;
    bool accepted;
  } cases[] = {
      // "config change WLANMGR0 /ssid " is 29 characters, CR LF 2 more.
      {{"/ssid", std::string(992, 's')}, true},
      {{"/ssid", std::string(993, 's')}, false},
      // "config change PHONE SIG /e164 " is 30.
      {{"/e164", std::string(991, '5')}, true},
      {{"/e164", std::string(992, '5')}, false},
      {{"/ssid", std::string(500, 's'), "/ssid", std::string(600, 's')}, false},
      {{"/h323", std::string(3000, 'h')}, false},
  };
  // An accepted case needs some write of exactly 1023 characters ending in CR LF: 29 + 992 + 2 for
  // /ssid, or 30 + 991 + 2 for /e164. One more value character gives 1024 and is refused. Two
  // /ssid values share one line of 29 + 500 + 7 + 600 + 2 = 1138.
  for (const Case& c : cases) {
    size_t before = Writes().size();
    // Each case starts logged out, so an accepted case logs in first, and a refused one must add
    // no write at all, not even the login's.
    shell->SetLoggedIn(false);
    Outcome run = Config(c.words);
    if (c.accepted) {
      EXPECT_EQ(0, run.status);
      bool found = false;
      for (const std::string& w : Writes())
        if (w.size() == 1023 && w.substr(1021) == "\r\n") found = true;
      EXPECT_TRUE(found);
    } else {
      EXPECT_EQ(1, run.status);
      EXPECT_EQ("velkor: configuration line too long (at most 1023 characters).\n", run.output);
      EXPECT_EQ(before, Writes().size());
    }
  }
}

}  // namespace
