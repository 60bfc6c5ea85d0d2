// What the handset sent for an earlier run, still waiting on the IN
// endpoint when the next run starts, or arriving while it starts, is never
// taken as the answer to the next run's lines.
#include "app/trace.h"
#include "tests/shell/dialogue.h"

namespace {

using Texts = std::vector<std::string>;

class EarlierAnswer : public Dialogue {
 protected:
  // Queues the transfers on the shell's IN endpoint as a late answer:
  // due `delayMs` from now.
  void Leave(const Texts& transfers, uint32_t delayMs = 0) {
    for (const std::string& t : transfers) device->In(3).Send(t.data(), t.size(), delayMs);
  }
};

// An answer to `help` that came after that run had stopped waiting: already
// there, or arriving while the next run starts (well within the quiet time
// the run waits for).
TEST_F(EarlierAnswer, IsNotTakenAsTheAnswerOfACommand) {
  for (uint32_t delayMs : {0u, 50u}) {
    shell->SetLoggedIn(true);
    shell->SetReply("config show", {"WLANMGR0 /ssid lab\r\n", "$ "});
    Leave({"error: unknown command: help\r\n", "$ "}, delayMs);
    Outcome run = Command({"config", "show"});
    EXPECT_EQ(0, run.status) << delayMs;
    EXPECT_EQ("WLANMGR0 /ssid lab\r\n\n$ \n", run.output) << delayMs;
  }
}

// A "$ " left from before a reset is no proof that the shell is logged in.
TEST_F(EarlierAnswer, IsNotTakenAsTheLoginPrompt) {
  Leave({"ok\r\n", "$ "});
  Outcome run = Login({"login"});
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(shell->LoggedIn());
  EXPECT_EQ((Texts{"\r\n", "admin", "\r\n", "kv30", "\r\n"}), Writes());
}

TEST_F(EarlierAnswer, IsNotTakenByConfig) {
  Leave({"ok\r\n", "$ "}, 50);
  Outcome run = Config({"/ssid", "lab"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("ok (reset)\n", run.output);
  EXPECT_EQ((Texts{"WLANMGR0 /ssid lab"}), shell->Settings());
}

TEST_F(EarlierAnswer, TraceShowsWhatWasDiscarded) {
  shell->SetLoggedIn(true);
  traceEnabled = true;
  Leave({"ok\r\n", "$ "});
  Outcome run = Command({"config", "show"});
  EXPECT_EQ(0, run.status);
  // The read worker's own trace lines may come between them.
  const size_t first = run.output.find("velkor: discarded <ok\r\n>\n");
  const size_t second = run.output.find("velkor: discarded <$ >\n");
  const size_t sent = run.output.find("velkor: send <config show");
  EXPECT_NE(std::string::npos, first) << run.output;
  EXPECT_NE(std::string::npos, second) << run.output;
  EXPECT_LT(first, second) << run.output;
  EXPECT_LT(second, sent) << run.output;
}

// Without an earlier answer nothing is said, and the output is the
// command's own.
TEST_F(EarlierAnswer, NothingIsDiscardedFromAQuietHandset) {
  shell->SetLoggedIn(true);
  traceEnabled = true;
  Outcome run = Command({"config", "show"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::string::npos, run.output.find("discarded")) << run.output;
}

}  // namespace
