// The upload's pause after each chunk, on each of its ways: 10 ms, never
// less, and everything it took for that given back when it ends. A test
// refuses the high-resolution timer, or the timer and winmm.dll, to make the
// pause take the next way.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "app/chunkpause.h"
#include "host.h"

namespace {

using Clock = std::chrono::steady_clock;

struct WayCase {
  const char* name;
  bool refuseTimer;
  bool refuseTimeLibrary;
  CChunkPause::Method expected;
};

void PrintTo(const WayCase& way, std::ostream* os) { *os << way.name; }

// The system's answers, or a refusal where the case asks for one.
class ForcedPause : public CChunkPause {
 public:
  explicit ForcedPause(const WayCase& way) : way_(way) {}

 protected:
  HANDLE createTimer() override { return way_.refuseTimer ? NULL : CChunkPause::createTimer(); }
  HMODULE loadTimeLibrary() override {
    return way_.refuseTimeLibrary ? NULL : CChunkPause::loadTimeLibrary();
  }

 private:
  const WayCase way_;
};

class PauseWay : public ::testing::TestWithParam<WayCase> {};

TEST_P(PauseWay, TakesItsWayAndGivesBackWhatItTook) {
  const WayCase& way = GetParam();
  ASSERT_FALSE(conformance::TimeLibraryLoaded()) << "nothing else here loads winmm.dll";
  const int periodsBefore = conformance::RaisedTimerPeriods();
  {
    ForcedPause pause(way);
    pause.begin();
    EXPECT_EQ(way.expected, pause.method());
    const bool raised = way.expected == CChunkPause::kRaisedResolution;
    EXPECT_EQ(raised, conformance::TimeLibraryLoaded());
    if (periodsBefore >= 0) {
      EXPECT_EQ(periodsBefore + (raised ? 1 : 0), conformance::RaisedTimerPeriods());
    }
    pause.end();
    EXPECT_EQ(CChunkPause::kPlainSleep, pause.method());
    EXPECT_FALSE(conformance::TimeLibraryLoaded());
    EXPECT_EQ(periodsBefore, conformance::RaisedTimerPeriods());
    // Begun again, and left to the destructor to end.
    pause.begin();
    EXPECT_EQ(way.expected, pause.method());
  }
  EXPECT_FALSE(conformance::TimeLibraryLoaded());
  EXPECT_EQ(periodsBefore, conformance::RaisedTimerPeriods());
}

// 100 pauses: none shorter than 10 ms, all together 1.0 s and a little. A
// system tick of 15.6 ms would lift the typical pause well above 15 ms; the
// median stands for it, so that a few wake-ups that a loaded machine delays
// do not count.
TEST_P(PauseWay, LastsTenMillisecondsNeverLess) {
  ForcedPause pause(GetParam());
  pause.begin();
  std::vector<double> pauses;
  const Clock::time_point first = Clock::now();
  Clock::time_point start = first;
  for (int i = 0; i < 100; i++) {
    pause.pause();
    const Clock::time_point stop = Clock::now();
    pauses.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    start = stop;
  }
  const double total = std::chrono::duration<double>(start - first).count();
  pause.end();
  std::vector<double> sorted = pauses;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[49] + sorted[50]) / 2;
  std::printf("100 pauses: %.1f ms, on average %.3f ms (median %.3f, shortest %.3f, longest %.3f)\n",
              total * 1000, total * 10, median, sorted.front(), sorted.back());
  EXPECT_GE(sorted.front(), 10.0) << "the shortest pause";
  EXPECT_GE(total, 1.0);
  EXPECT_LT(median, 15.0) << "100 pauses took " << total << " s";
}

INSTANTIATE_TEST_SUITE_P(
    ChunkPause, PauseWay,
    ::testing::Values(WayCase{"HighResolutionTimer", false, false,
                              CChunkPause::kHighResolutionTimer},
                      WayCase{"RaisedResolution", true, false, CChunkPause::kRaisedResolution},
                      WayCase{"PlainSleep", true, true, CChunkPause::kPlainSleep}),
    [](const ::testing::TestParamInfo<WayCase>& info) { return std::string(info.param.name); });

// What the pause relies on: a high-resolution timer is offered here, is not
// signalled before its due time, and a wait on it resets it.
TEST(WaitableTimers, AHighResolutionTimerExpiresNotBeforeItsDueTime) {
  HANDLE timer = CreateWaitableTimerExW(NULL, NULL, 0x00000002 /* high resolution */, 0x001F0003);
  ASSERT_NE(static_cast<HANDLE>(NULL), timer) << GetLastError();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(timer, 0)) << "not set: not signalled";
  LARGE_INTEGER due;
  due.QuadPart = -50 * 10000;  // 50 ms from now
  const Clock::time_point set = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 5000));
  EXPECT_GE(Clock::now() - set, std::chrono::milliseconds(50));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(timer, 0)) << "the wait reset it";
  EXPECT_TRUE(CloseHandle(timer));
}

TEST(WaitableTimers, SettingATimerAgainMovesItsDueTime) {
  HANDLE timer = CreateWaitableTimerExW(NULL, NULL, 0, 0x001F0003);
  ASSERT_NE(static_cast<HANDLE>(NULL), timer);
  LARGE_INTEGER due;
  due.QuadPart = -10 * 10000;
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE));
  due.QuadPart = -300 * 10000;
  const Clock::time_point set = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 5000));
  EXPECT_GE(Clock::now() - set, std::chrono::milliseconds(300));
  EXPECT_TRUE(CloseHandle(timer));
}

TEST(Modules, Kernel32OffersTheHighResolutionTimerByName) {
  HMODULE kernel = LoadLibraryA("kernel32.dll");
  ASSERT_NE(static_cast<HMODULE>(NULL), kernel);
  EXPECT_NE(nullptr, GetProcAddress(kernel, "CreateWaitableTimerExW"));
  EXPECT_TRUE(FreeLibrary(kernel));
}

TEST(Modules, WinmmOffersTheTimerResolutionCalls) {
  HMODULE winmm = LoadLibraryA("winmm.dll");
  ASSERT_NE(static_cast<HMODULE>(NULL), winmm);
  EXPECT_NE(nullptr, GetProcAddress(winmm, "timeBeginPeriod"));
  EXPECT_NE(nullptr, GetProcAddress(winmm, "timeEndPeriod"));
  EXPECT_TRUE(FreeLibrary(winmm));
}

}  // namespace
