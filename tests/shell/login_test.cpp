/*
 * Runs the login command through the Dialogue fixture against the simulated shell. A run first
 * sends a line end. If the shell answers with its prompt, the shell is already logged in. A user
 * prompt instead leads to the user name and then the password, each followed by a separate line
 * end. A missing answer ends the run with status 2 and names login-1, login-2 or login-3, and a
 * /login word right after login supplies the pair, split at its first comma.
 */
#include <posixplat/testing.h>

#include "app/trace.h"
#include "tests/shell/dialogue.h"

namespace {

using Texts = std::vector<std::string>;

using LoginTest = Dialogue;

TEST_F(LoginTest, LogsInWithTheDefaultPair) {
  Outcome run = Login({"login"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.output);
  EXPECT_TRUE(shell->LoggedIn());
  // The user name and the password each go out without their line end, which follows alone.
  EXPECT_EQ((Texts{"\r\n", "admin", "\r\n", "kv30", "\r\n"}), Writes());
  // The shell records one line per line end: the empty first line, then the user name at the kUser
  // stage and the password at kPassword.
  std::vector<sim::Shell::Line> lines = shell->Lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(sim::Shell::kUser, lines[1].stage);
  EXPECT_EQ("admin", lines[1].text);
  EXPECT_EQ(sim::Shell::kPassword, lines[2].stage);
  EXPECT_EQ("kv30", lines[2].text);
}

// Once the shell answers as logged in, the first line end is all that is sent.
TEST_F(LoginTest, AlreadyLoggedInAfterTheFirstLineEnd) {
  shell->SetLoggedIn(true);
  Outcome run = Login({"login"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.output);
  EXPECT_EQ("\r\n", shell->Received());
}

TEST_F(LoginTest, EchoOfTheTypedTextIsPassedOver) {
  shell->SetEcho(true);
  EXPECT_EQ(0, Login({"login"}).status);
  EXPECT_TRUE(shell->LoggedIn());
}

TEST_F(LoginTest, DelayedAnswersAreAwaited) {
  shell->SetAnswerDelay(100);
  EXPECT_EQ(0, Login({"login"}).status);
}

// A silent shell gets the line end five times before login-1. The bound of 5 × 400 − 50 = 1950 ms
// requires about 400 ms of waiting per attempt, allowing 50 ms of slack.
TEST_F(LoginTest, NoAnswerFiveAttemptsThenLogin1) {
  shell->SetSilent(true);
  Outcome run = Login({"login"});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("Error: waiting for KV30 answer (login-1)\n", run.output);
  EXPECT_EQ((Texts{"\r\n", "\r\n", "\r\n", "\r\n", "\r\n"}), Writes());
  EXPECT_GE(run.ms, 5 * 400 - 50);
}

// A prompt counts only as a whole transfer, so one split over two transfers is never seen and the
// run fails as if the shell were silent.
TEST_F(LoginTest, PromptsThatAreNotWholeTransfersAreNotRecognised) {
  shell->SetSplitPrompt(true);
  Outcome run = Login({"login"});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("Error: waiting for KV30 answer (login-1)\n", run.output);
}

// A line end ahead of the prompt in the same transfer likewise hides it, giving login-1.
TEST_F(LoginTest, PromptAfterALineEndInTheSameTransferIsNotRecognised) {
  shell->SetNewlineBeforePrompt(true);
  Outcome run = Login({"login"});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("Error: waiting for KV30 answer (login-1)\n", run.output);
}

// Withholding the answer to the user name stops the writes after that name's line end and ends the
// run at login-2.
TEST_F(LoginTest, NoPasswordPromptIsLogin2) {
  shell->SetWithheld("admin");
  Outcome run = Login({"login"});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("Error: waiting for KV30 answer (login-2)\n", run.output);
  EXPECT_EQ((Texts{"\r\n", "admin", "\r\n"}), Writes());
}

// A refused password leaves the shell logged out and ends the run at login-3.
TEST_F(LoginTest, RejectedPasswordIsLogin3) {
  shell->SetCredentials("admin", "other");
  Outcome run = Login({"login"});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("Error: waiting for KV30 answer (login-3)\n", run.output);
  EXPECT_FALSE(shell->LoggedIn());
}

struct ValueCase {
  const char* value;
  const char* user;
  const char* password;
};

// Each value splits at its first comma. No comma or a trailing comma gives an empty password, and
// a leading comma gives an empty user name. Later commas stay in the password, as a,b,c shows.
TEST_F(LoginTest, LoginValueForms) {
  const ValueCase cases[] = {
      {"root,secret", "root", "secret"}, {"root", "root", ""},  {"root,", "root", ""},
      {",secret", "", "secret"},         {"a,b,c", "a", "b,c"}, {"admin,kv30", "admin", "kv30"},
  };
  for (const ValueCase& c : cases) {
    shell->SetLoggedIn(false);
    shell->SetCredentials(c.user, c.password);
    // Lines accumulate across cases, so each case checks only the three lines it added.
    size_t before = shell->Lines().size();
    Outcome run = Login({"login", "/login", c.value});
    EXPECT_EQ(0, run.status) << c.value;
    EXPECT_EQ("", run.output) << c.value;
    std::vector<std::string> lines = LineTexts();
    ASSERT_EQ(before + 3, lines.size()) << c.value;
    EXPECT_EQ(c.user, lines[before + 1]) << c.value;
    EXPECT_EQ(c.password, lines[before + 2]) << c.value;
  }
}

// With the trace on, the pair is printed first, and the receive and read trace lines show the user
// prompt arriving and the shell prompt being taken.
TEST_F(LoginTest, TraceShowsThePair) {
  traceEnabled = true;
  shell->SetCredentials("root", "b,c");
  Outcome run = Login({"login", "/login", "root,b,c"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(0u, run.output.find("velkor: using login (root,b,c)\n")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("onRecv:user: \n"));
  EXPECT_NE(std::string::npos, run.output.find("Read:$ .\n"));
}

// The word after login is extra here, so the later /login pair is ignored and the default pair is
// used.
TEST_F(LoginTest, OnlyTheWordRightAfterLoginIsExamined) {
  Outcome run = Login({"login", "extra", "/login", "root,secret"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ((Texts{"", "admin", "kv30"}), LineTexts());
}

// The shell stays logged in after the run, so the next command goes out without a new login. Its
// output shows each received transfer followed by a newline.
TEST_F(LoginTest, LoginOutlastsTheRunForALaterCommand) {
  ASSERT_EQ(0, Login({"login"}).status);
  shell->SetReply("config show", {"WLANMGR0 /ssid lab\r\n", "$ "});
  Outcome run = Command({"config", "show"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("WLANMGR0 /ssid lab\r\n\n$ \n", run.output);
  EXPECT_EQ("\r\nadmin\r\nkv30\r\nconfig show\r\n", shell->Received());
}

}  // namespace
