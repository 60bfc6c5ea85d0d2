/*
 * Exercises CTextCallback directly, with Deliver playing the receiving worker from the test or a
 * second thread. onRecv stores each transfer in an 8192-byte buffer as zero-terminated chunks and
 * releases the semaphore, and the waits and nextLine take chunks between the read and write
 * positions. A chunk matches only when its bytes before the first CR or LF equal the expected
 * text, and chunks passed over on the way are consumed. Waits return 1 or 2 for a match, 0 when
 * their time runs out and -1 when the semaphore wait fails. discardUntilQuiet drops earlier
 * answers before a dialogue.
 */
#include "app/textcallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/trace.h"
#include "tests/support/stdout_capture.h"
#include "usbio/usbiobuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Hands one received transfer to the callback as the link does: a zeroed
// 4096-byte data area holding the bytes.
void Deliver(CTextCallback& callback, const std::string& bytes) {
  std::vector<BYTE> area(4096, 0);
  std::copy(bytes.begin(), bytes.end(), area.begin());
  CUsbIoBuffer record(area.data(), static_cast<DWORD>(area.size()));
  // actualLength, not the area size, tells onRecv how many of the area's bytes arrived.
  record.actualLength = static_cast<DWORD>(bytes.size());
  callback.onRecv(&record);
}

// Takes every stored chunk as its string.
std::vector<std::string> Chunks(CTextCallback& callback) {
  std::vector<std::string> chunks;
  // nextLine hands each chunk out in a new[] array that the caller owns, and returns null once
  // nothing is stored.
  while (char* line = callback.nextLine()) {
    chunks.push_back(line);
    delete[] line;
  }
  return chunks;
}

int SemaphoreCount(CTextCallback& callback) {
  int count = 0;
  while (WaitForSingleObject(callback.semaphore, 0) == WAIT_OBJECT_0) count++;
  return count;
}

struct MatchCase {
  std::string transfer;
  const char* expected;
  int result;
};

TEST(TextCallback, AnAnswerCountsOnlyAsAWholeTransferUpToItsLineEnd) {
  const MatchCase cases[] = {
      {"ok\r\n", "ok", 1},
      {"ok", "ok", 1},
      {"ok\n", "ok", 1},
      {"ok\rjunk", "ok", 1},
      {"\r\nok", "ok", 0},
      {"OK", "ok", 0},
      {"ok ", "ok", 0},
      {"$ ", "$ ", 1},
      {"$", "$ ", 0},
      {"\r\n$ ", "$ ", 0},
      {"user: ", "user: ", 1},
      {"xok", "ok", 0},
      {"reset needed\r\n", "reset needed", 1},
  };
  // A fresh callback and a zero-time wait examine only the one stored transfer. Its text before
  // the first CR or LF must equal the expected text exactly, which rules out a leading line end,
  // other case, a trailing blank or a prefix.
  for (const MatchCase& c : cases) {
    CTextCallback callback;
    Deliver(callback, c.transfer);
    EXPECT_EQ(c.result, callback.waitFor(c.expected, 0, false)) << "transfer " << c.transfer;
  }
}

// The two transfers become separate chunks, $ and a blank, and neither one equals the prompt.
TEST(TextCallback, PromptSplitOverTwoTransfersNeverMatches) {
  CTextCallback callback;
  Deliver(callback, "$");
  Deliver(callback, " ");
  EXPECT_EQ(0, callback.waitFor("$ ", 0, false));
}

// ok, zero, ok gives two chunks. a, zero, zero, b, CR LF, rest gives a, an empty chunk between the
// zeros, and b with rest cut off. A leading CR LF trims to an empty chunk. Once all are taken, the
// read position has caught up with the write position.
TEST(TextCallback, ChunksAreCutAtZeroBytesAndTrimmedAtLineEnds) {
  CTextCallback callback;
  Deliver(callback, std::string("ok\0ok", 5));
  Deliver(callback, std::string("a\0\0b\r\nrest", 10));
  Deliver(callback, "\r\nhidden");
  EXPECT_EQ((std::vector<std::string>{"ok", "ok", "a", "", "b", ""}), Chunks(callback));
  EXPECT_EQ(nullptr, callback.nextLine());
  EXPECT_EQ(callback.writePosition.load(), callback.readPosition);
}

// Each wait takes one chunk, so the two chunks of one transfer satisfy two waits and a third finds
// nothing.
TEST(TextCallback, TwoChunksFromOneTransferSatisfyTwoWaits) {
  CTextCallback callback;
  Deliver(callback, std::string("ok\0ok", 5));
  EXPECT_EQ(1, callback.waitFor("ok", 0, false));
  EXPECT_EQ(1, callback.waitFor("ok", 0, false));
  EXPECT_EQ(0, callback.waitFor("ok", 0, false));
}

// The first wait takes the first ok. The second consumes noise on the way and takes the second ok,
// leaving nothing stored.
TEST(TextCallback, EachWaitConsumesUpToItsMatchAndLeavesTheRest) {
  CTextCallback callback;
  Deliver(callback, "ok\r\n");
  Deliver(callback, "noise");
  Deliver(callback, "ok\r\n");
  EXPECT_EQ(1, callback.waitFor("ok", 2000, false));
  EXPECT_EQ(1, callback.waitFor("ok", 0, false));
  EXPECT_EQ(nullptr, callback.nextLine());
}

TEST(TextCallback, EitherTakesWhicheverComesFirst) {
  {
    CTextCallback callback;
    Deliver(callback, "user: ");
    Deliver(callback, "$ ");
    // The earlier stored chunk wins: user: is taken first and returns 1, then the prompt returns
    // 2.
    EXPECT_EQ(1, callback.waitForEither("user: ", "$ ", 0));
    EXPECT_EQ(2, callback.waitForEither("user: ", "$ ", 0));
  }
  {
    CTextCallback callback;
    Deliver(callback, "x");
    Deliver(callback, "reset needed\r\n");
    Deliver(callback, "ok\r\n");
    // x is passed over, and reset needed, stored before ok, gives 2 even though it is the second
    // text.
    EXPECT_EQ(2, callback.waitForEither("ok", "reset needed", 0));
  }
  {
    CTextCallback callback;  // both texts equal: the first wins
    Deliver(callback, "ok");
    EXPECT_EQ(1, callback.waitForEither("ok", "ok", 0));
  }
  {
    CTextCallback callback;  // absent texts match nothing
    Deliver(callback, "ok");
    // With both texts null, matchLines finds nothing yet still consumes every stored chunk.
    EXPECT_EQ(0, callback.matchLines(nullptr, nullptr));
    EXPECT_EQ(nullptr, callback.nextLine());
  }
}

TEST(TextCallback, BufferLimitNinetyNineFitsAHundredIsRefused) {
  CTextCallback callback;
  // Fill up to 100 bytes free: 8092 bytes in transfers of 2022 + terminators.
  for (int i = 0; i < 4; i++) Deliver(callback, std::string(2022, 'a'));
  ASSERT_EQ(8092u, callback.writePosition.load());
  StdoutCapture out;
  Deliver(callback, std::string(100, 'b'));
  Deliver(callback, std::string(4000, 'c'));
  EXPECT_EQ(8092u, callback.writePosition.load());
  Deliver(callback, std::string(99, 'd'));
  EXPECT_EQ(8192u, callback.writePosition.load());
  Deliver(callback, "e");
  EXPECT_EQ(
      "onRecv error: low buffer 8092/8192/100onRecv error: low buffer 8092/8192/4000"
      "onRecv error: low buffer 8192/8192/1",
      out.Finish());
  // The four large transfers and the 99-byte one make five releases.
  EXPECT_EQ(5, SemaphoreCount(callback));  // refused transfers release nothing
  EXPECT_EQ(0, callback.response[8191]);
  std::vector<std::string> chunks = Chunks(callback);
  ASSERT_EQ(5u, chunks.size());
  EXPECT_EQ(std::string(99, 'd'), chunks[4]);
}

TEST(TextCallback, EmptyOrMissingRecordStoresAndReleasesNothing) {
  CTextCallback callback;
  StdoutCapture out;
  traceEnabled = true;
  // An empty transfer and a null record neither store, release nor trace anything.
  Deliver(callback, "");
  callback.onRecv(nullptr);
  traceEnabled = false;
  EXPECT_EQ("", out.Finish());
  EXPECT_EQ(0u, callback.writePosition.load());
  EXPECT_EQ(0, SemaphoreCount(callback));
}

TEST(TextCallback, MoreThanThirtyTwoTransfersAreAllKept) {
  CTextCallback callback;
  for (int i = 0; i < 40; i++) Deliver(callback, "line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(1, callback.waitFor("line 39", 0, false));
  EXPECT_EQ(32, SemaphoreCount(callback));
}

TEST(TextCallback, ZeroWaitLooksOnlyAtWhatIsStored) {
  CTextCallback callback;
  Clock::time_point start = Clock::now();
  // A zero or negative time checks only what is stored and returns at once.
  EXPECT_EQ(0, callback.waitFor("ok", 0, false));
  EXPECT_EQ(0, callback.waitForEither("ok", "no", -5));
  EXPECT_LT(MsSince(start), 1000);
  Deliver(callback, "ok");
  EXPECT_EQ(1, callback.waitFor("ok", 0, false));
}

TEST(TextCallback, WaitRunsItsTimeWithoutAnswer) {
  CTextCallback callback;
  Clock::time_point start = Clock::now();
  // With nothing arriving, the wait runs its full 300 ms, less 5 ms of timer slack.
  EXPECT_EQ(0, callback.waitFor("ok", 300, false));
  EXPECT_GE(MsSince(start), 295);
}

TEST(TextCallback, WaitWakesForAnAnswerFromTheWorker) {
  CTextCallback callback;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Deliver(callback, "password: ");
  });
  // The release from the worker's delivery wakes the wait long before its time runs out.
  EXPECT_EQ(1, callback.waitFor("password: ", 10000, false));
  worker.join();
}

// A transfer that does not match starts the wait afresh, so a steady stream
// keeps it going well past its own time.
TEST(TextCallback, StreamOfNonMatchingTransfersKeepsAWaitAlive) {
  // Noise every 20 ms keeps restarting the 600 ms wait, so it is still alive when ok comes after
  // 1500 ms; stop ends the worker early if the wait returns sooner.
  CTextCallback callback;
  std::atomic<bool> stop{false};
  Clock::time_point start = Clock::now();
  std::thread worker([&] {
    while (MsSince(start) < 1500 && !stop) {
      Deliver(callback, "noise\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Deliver(callback, "ok\r\n");
  });
  int result = callback.waitFor("ok", 600, false);
  long long elapsed = MsSince(start);
  stop = true;
  worker.join();
  EXPECT_EQ(1, result);
  EXPECT_GE(elapsed, 1400);
}

TEST(TextCallback, WaitEndsOnceTheStreamStops) {
  CTextCallback callback;
  Clock::time_point start = Clock::now();
  std::thread worker([&] {
    while (MsSince(start) < 500) {
      Deliver(callback, "noise");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Noise without line ends keeps restarting the 300 ms wait until the stream stops at 500 ms, so
  // the wait cannot fail earlier than that.
  EXPECT_EQ(0, callback.waitFor("ok", 300, false));
  EXPECT_GE(MsSince(start), 500);
  worker.join();
}

TEST(TextCallback, FailedWaitReturnsMinusOne) {
  CTextCallback callback;
  // With the semaphore closed, every wait on it fails with -1, but a chunk already stored is
  // matched before any wait on the semaphore.
  CloseHandle(callback.semaphore);
  callback.semaphore = NULL;
  EXPECT_EQ(-1, callback.waitFor("ok", 100, false));
  EXPECT_EQ(-1, callback.waitForEither("ok", "no", 100));
  Deliver(callback, "ok");  // what is stored is still found first
  EXPECT_EQ(1, callback.waitFor("ok", 100, false));
}

TEST(TextCallback, EchoPrintsTransfersFromTheWaitOnUntilTheNextWaitClearsIt) {
  CTextCallback callback;
  StdoutCapture out;
  Deliver(callback, "before\r\n");
  std::thread worker([&] {
    while (!callback.echoEnabled.load()) std::this_thread::yield();
    Deliver(callback, "$ ");
  });
  EXPECT_EQ(1, callback.waitFor("$ ", 10000, true));
  worker.join();
  Deliver(callback, "after");
  EXPECT_EQ(0, callback.waitFor("x", 0, false));
  Deliver(callback, "quiet");
  EXPECT_EQ("$ \nafter\n", out.Finish());
}

TEST(TextCallback, TraceLinesShowStoredAndTakenText) {
  CTextCallback callback;
  StdoutCapture out;
  // The trace prints onRecv: with the raw transfer and a newline when a transfer is stored, and
  // Read: with the matched text and a full stop when it is taken.
  traceEnabled = true;
  Deliver(callback, "ok\r\n");
  EXPECT_EQ(1, callback.waitFor("ok", 0, false));
  traceEnabled = false;
  EXPECT_EQ("onRecv:ok\r\n\nRead:ok.\n", out.Finish());
}

// The worker appends while the command thread takes; every answer arrives
// whole and in order.
TEST(TextCallback, ConcurrentAppendAndTake) {
  CTextCallback callback;
  const int count = 300;
  std::thread worker([&] {
    for (int i = 0; i < count; i++) Deliver(callback, std::to_string(i) + "\r\n");
  });
  // Each number is awaited in turn while the worker may still be storing later ones, so a lost,
  // split or reordered transfer fails a wait.
  for (int i = 0; i < count; i++)
    ASSERT_EQ(1, callback.waitFor(std::to_string(i).c_str(), 10000, false)) << i;
  worker.join();
}

// What is stored, and what arrives before the handset has been quiet for the
// quiet time, is taken unread; what comes after stays for the dialogue.
TEST(TextCallback, DiscardTakesWhatArrivesUntilTheHandsetIsQuiet) {
  CTextCallback callback;
  Deliver(callback, "error: unknown command: help\r\n");
  std::atomic<bool> discarded(false);
  std::thread worker([&] {
    Deliver(callback, "$ ");
    // After the discard has ended: the dialogue's own answer.
    while (!discarded.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Deliver(callback, "ok\r\n");
  });
  // The stored error and the $ delivered right after it are discarded, which counts 2. ok is held
  // back until the discard returns, so ok and its release stay for the dialogue.
  EXPECT_EQ(2, callback.discardUntilQuiet(500, 10000));
  discarded.store(true);
  worker.join();
  EXPECT_EQ((std::vector<std::string>{"ok"}), Chunks(callback));
  EXPECT_EQ(1, SemaphoreCount(callback));  // the answer's release, no older one
}

// A handset that never falls quiet does not hold the dialogue up for ever:
// the discard ends at its bound while the transfers still come.
TEST(TextCallback, DiscardEndsAtItsBound) {
  CTextCallback callback;
  std::atomic<bool> stop(false);
  std::atomic<int> sent(0);
  std::thread worker([&] {
    while (!stop.load()) {
      Deliver(callback, "noise\r\n");
      sent++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Noise every 10 ms never leaves 5000 ms of quiet, so the 300 ms bound ends the discard; the
  // count read after it returns caps what it could have taken.
  const int taken = callback.discardUntilQuiet(5000, 300);
  const int sentThen = sent.load();
  stop.store(true);
  worker.join();
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, sentThen);
}

TEST(TextCallback, DiscardShowsWhatItTookWithTheTrace) {
  CTextCallback callback;
  Deliver(callback, "ok\r\n");
  StdoutCapture out;
  traceEnabled = true;
  // With both times zero, only what is already stored is taken, and the trace shows each discarded
  // transfer between angle brackets.
  EXPECT_EQ(1, callback.discardUntilQuiet(0, 0));
  traceEnabled = false;
  EXPECT_EQ("velkor: discarded <ok\r\n>\n", out.Finish());
}

}  // namespace
