// Events, semaphores, threads, waits, critical sections, errors and time.
#include <gtest/gtest.h>
#include <process.h>
#include <windows.h>

#include <string>

#include "posixplat/testing.h"

namespace {

// Polls until `count` threads are inside a wait function, for at most 10 s.
bool WaitForWaiters(int count) {
  // Polls in 1 ms steps, so 10000 rounds bound the wait at roughly 10 s plus sleep overshoot; the
  // loop stops as soon as the count is reached, and the final re-read decides the result, so a
  // count reached on the last round still passes.
  for (int i = 0; i < 10000 && posixplat::WaitingThreadCount() < count; ++i) Sleep(1);
  return posixplat::WaitingThreadCount() >= count;
}

// _beginthreadex returns a uintptr_t that is zero on failure; the cast turns that zero into the
// null HANDLE the callers assert against, and `id` may stay null when no thread id is needed.
HANDLE StartThread(unsigned(__stdcall* start)(void*), void* argument, unsigned* id = nullptr) {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, start, argument, 0, id));
}

// With maximum 3 and initial count 1, the first release of 1 reports 1 and leaves 2; a release of
// 2 would make 4, past 3, so it must fail.
TEST(SemaphoreTest, ReleasePastTheMaximumFailsAndKeepsTheCount) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 3, nullptr);
  ASSERT_NE(nullptr, semaphore);
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(1, previous);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_POSTS), GetLastError());
  EXPECT_EQ(1, previous) << "a release that fails reports no previous count";
  // The failed release left the count at 2, which this release reports before raising it to 3, the
  // maximum.
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(2, previous);
  // At the maximum even a release of 1 fails, and a null previous-count pointer is accepted.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
  // The count is the maximum, 3: three waits succeed, the fourth times out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(semaphore, 0));
  CloseHandle(semaphore);
}

TEST(SemaphoreTest, CreationRefusesInconsistentCounts) {
  // Each pair is {initial, maximum}: a zero maximum, a negative initial count and an initial count
  // above the maximum must all be refused.
  const LONG cases[][2] = {{0, 0}, {-1, 2}, {3, 2}};
  for (const auto& c : cases) {
    // Cleared first, so the check below proves that the failing call set the error itself.
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateSemaphoreA(nullptr, c[0], c[1], nullptr)) << c[0] << "/" << c[1];
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
}

TEST(EventTest, AutoResetReleasesOneWaitManualResetStaysSet) {
  // The automatic event starts signalled, so the first zero-timeout wait succeeds and consumes the
  // signal.
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(automatic, 0));
  SetEvent(automatic);
  SetEvent(automatic);  // no count: still one wait
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(automatic, 0));

  // A manual-reset event stays set across any number of waits until ResetEvent clears it.
  SetEvent(manual);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  ResetEvent(manual);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(manual, 0));
  CloseHandle(automatic);
  CloseHandle(manual);
}

TEST(WaitTest, TimedWaitLastsAtLeastItsTimeout) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const DWORD start = GetTickCount();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 60));
  // GetTickCount is a DWORD, so the unsigned difference stays right across wraparound; 59 rather
  // than 60 allows for tick granularity.
  EXPECT_GE(GetTickCount() - start, 59u);
  CloseHandle(event);
}

TEST(WaitTest, BadHandlesFailTheWait) {
  HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  // A null handle, INVALID_HANDLE_VALUE, a handle already closed and an integer that no create
  // call in this test returned.
  HANDLE cases[] = {nullptr, INVALID_HANDLE_VALUE, closed, reinterpret_cast<HANDLE>(0x12345)};
  for (HANDLE handle : cases) {
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(handle, 0)) << handle;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(1, &handle, FALSE, 0));
    // CloseHandle and SetEvent also refuse each of these handles.
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_FALSE(SetEvent(handle));
  }
}

TEST(WaitTest, WaitAnyReportsTheLowestSignalledIndex) {
  HANDLE events[3];
  for (HANDLE& event : events) event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, events, FALSE, 0));
  // The events are manual-reset, so both stay set; the result names index 1, the lowest signalled,
  // not the first one set.
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, events, FALSE, 0));
  for (HANDLE event : events) CloseHandle(event);
}

TEST(WaitTest, WaitAllTakesEveryObjectAtOnce) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 5, nullptr);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[2] = {semaphore, event};
  // The semaphore has count 1 but the auto-reset event is unset, so a wait-all with zero timeout
  // cannot take both.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, both, TRUE, 0));
  // The failed wait-all took nothing: the semaphore still has its count.
  SetEvent(event);
  // Both ready now: one wait takes the semaphore's only unit and resets the auto-reset event, as
  // the two zero-timeout waits below confirm.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(semaphore, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
  HANDLE twice[2] = {event, event};
  // The same handle twice in one wait-all is refused with ERROR_INVALID_PARAMETER rather than
  // waited on.
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, twice, TRUE, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A count of zero fails even with a valid array.
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(0, both, FALSE, 0));
  CloseHandle(semaphore);
  CloseHandle(event);
}

// Shared with WaitOnBoth; `result` is written by the thread and read only after its handle is
// signalled, which orders the access.
struct CloseWhileWaited {
  HANDLE doomed;
  HANDLE wake;
  DWORD result;
};

// Waits with no timeout, so only a signal on one of the two events ends it; the wait's result goes
// to `args->result`.
unsigned __stdcall WaitOnBoth(void* raw) {
  auto* args = static_cast<CloseWhileWaited*>(raw);
  HANDLE both[2] = {args->doomed, args->wake};
  args->result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  return 0;
}

TEST(WaitTest, ClosingAHandleThatIsWaitedOnLeavesTheWaiterIntact) {
  CloseWhileWaited args{CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, FALSE, FALSE, nullptr), 0};
  HANDLE thread = StartThread(WaitOnBoth, &args);
  ASSERT_NE(nullptr, thread);
  // Waiting until the thread is inside its wait makes the close below happen during the wait, not
  // before it starts.
  ASSERT_TRUE(WaitForWaiters(1));
  // The waiter must survive the close: the handle value stops working for this thread, as
  // SetEvent's failure shows.
  ASSERT_TRUE(CloseHandle(args.doomed));
  EXPECT_FALSE(SetEvent(args.doomed));
  SetEvent(args.wake);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  // Index 1 is `wake`, so the wait ended through the event that stayed open.
  EXPECT_EQ(WAIT_OBJECT_0 + 1, args.result);
  CloseHandle(thread);
  CloseHandle(args.wake);
}

// `go` releases the thread, `ended` is optional and signalled on exit; the thread fills `seenId`
// and `seenError`.
struct ThreadArgs {
  HANDLE go;
  HANDLE ended;
  unsigned seenId;
  DWORD seenError;
};

// Sets 1234 before waiting, so `seenError` shows whether a successful wait keeps the thread's last
// error; the exit code 7 is not checked here.
unsigned __stdcall WaitForGo(void* raw) {
  auto* args = static_cast<ThreadArgs*>(raw);
  args->seenId = GetCurrentThreadId();
  SetLastError(1234);
  WaitForSingleObject(args->go, INFINITE);
  args->seenError = GetLastError();
  if (args->ended != nullptr) SetEvent(args->ended);
  return 7;
}

// --- Waitable timers ----------------------------------------------------------

HANDLE SetTimer(DWORD flags, long long milliseconds) {
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
  LARGE_INTEGER due;
  // A negative due time is relative, in 100 ns units: 30 ms becomes -300000.
  due.QuadPart = -milliseconds * 10000;
  if (timer != nullptr) {
    // Period 0 makes a one-shot timer; EXPECT is used because gtest's ASSERT cannot appear in a
    // function returning a value.
    EXPECT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  }
  return timer;
}

TEST(TimerTest, HighResolutionRefusedAsOlderWindowsDoes) {
  // Reset runs before and after, so the unavailable flag cannot reach later tests.
  posixplat::Reset();
  posixplat::SetHighResolutionTimerAvailable(false);
  EXPECT_EQ(nullptr, CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                            TIMER_ALL_ACCESS));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  HANDLE plain = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  EXPECT_NE(nullptr, plain) << "a timer without the flag is still made";
  CloseHandle(plain);
  posixplat::Reset();
  HANDLE offered = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
  EXPECT_NE(nullptr, offered);
  CloseHandle(offered);
}

TEST(TimerTest, ManualResetStaysSignalledAndSynchronizationResets) {
  // Both are due after 1 ms; the manual-reset timer stays signalled for a second wait, while the
  // first wait consumes the synchronization timer's signal.
  HANDLE manual = SetTimer(CREATE_WAITABLE_TIMER_MANUAL_RESET, 1);
  HANDLE synchronization = SetTimer(0, 1);
  ASSERT_NE(nullptr, manual);
  ASSERT_NE(nullptr, synchronization);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 5000));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(synchronization, 5000));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(synchronization, 0));
  CloseHandle(manual);
  CloseHandle(synchronization);
}

TEST(TimerTest, CancelledTimerNeverExpires) {
  HANDLE timer = SetTimer(0, 20);
  ASSERT_NE(nullptr, timer);
  EXPECT_TRUE(CancelWaitableTimer(timer));
  // 100 ms is five times the 20 ms due time, long enough to show the cancelled timer does not
  // fire.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 100));
  CloseHandle(timer);
}

// The timer wakes a wait on several objects, among them one that is never
// signalled, without any other object changing.
TEST(TimerTest, WakesAWaitForAnyWhenDue) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE timer = SetTimer(0, 30);
  ASSERT_NE(nullptr, timer);
  HANDLE both[2] = {event, timer};
  const DWORD start = GetTickCount();
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, INFINITE));
  // The wait must not end before the 30 ms due time.
  EXPECT_GE(GetTickCount() - start, 30u);
  CloseHandle(timer);
  CloseHandle(event);
}

TEST(TimerTest, RefusesWhatItDoesNotOffer) {
  // A one-character name: named timers are refused.
  const WCHAR name[] = {'t', 0};
  EXPECT_EQ(nullptr, CreateWaitableTimerExW(nullptr, name, 0, TIMER_ALL_ACCESS));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  LARGE_INTEGER due;
  due.QuadPart = -10000;
  // Period 10 asks for a periodic timer, which is refused; the due time of -10000 is 1 ms
  // relative.
  EXPECT_FALSE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // An event handle is not a timer, so it is reported as an invalid handle.
  EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(event);
  CloseHandle(timer);
}

// --- kernel32.dll and winmm.dll by name ------------------------------------------

TEST(Kernel32ModuleTest, OffersTheTimerCallAndCountsLoads) {
  // A bare module name without extension; the load count goes from 0 to 1.
  HMODULE kernel = LoadLibraryA("KERNEL32");
  ASSERT_NE(nullptr, kernel);
  EXPECT_EQ(1, posixplat::Kernel32LoadCount());
  // GetProcAddress must return the emulation's own function; both sides are cast to one
  // function-pointer type to compare them.
  EXPECT_EQ(reinterpret_cast<void (*)(void)>(&CreateWaitableTimerExW),
            reinterpret_cast<void (*)(void)>(GetProcAddress(kernel, "CreateWaitableTimerExW")));
  // Only the wide-character variant is offered.
  EXPECT_EQ(nullptr, GetProcAddress(kernel, "CreateWaitableTimerExA"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_TRUE(FreeLibrary(kernel));
  EXPECT_EQ(0, posixplat::Kernel32LoadCount());
  // Once the count is back to 0, a further FreeLibrary fails.
  EXPECT_FALSE(FreeLibrary(kernel));
}

// Signature of timeBeginPeriod and timeEndPeriod, for calling them through GetProcAddress.
typedef UINT(WINAPI* PeriodProc)(UINT);

TEST(WinmmTest, CountsRaisedPeriodsAndLoads) {
  posixplat::Reset();
  // A full path in upper case still loads winmm.
  HMODULE winmm = LoadLibraryA("C:\\Windows\\System32\\WINMM.DLL");
  ASSERT_NE(nullptr, winmm);
  EXPECT_EQ(1, posixplat::WinmmLoadCount());
  auto begin = reinterpret_cast<PeriodProc>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(winmm, "timeBeginPeriod")));
  auto end = reinterpret_cast<PeriodProc>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(winmm, "timeEndPeriod")));
  ASSERT_NE(nullptr, begin);
  ASSERT_NE(nullptr, end);
  EXPECT_EQ(97u, end(1)) << "TIMERR_NOCANDO: never begun";
  EXPECT_EQ(0u, begin(1));
  EXPECT_EQ(1, posixplat::RaisedTimerPeriodCount());
  // An end must match a raised period: end(2) fails after begin(1), end(1) succeeds and lowers the
  // count to 0.
  EXPECT_EQ(97u, end(2));
  EXPECT_EQ(0u, end(1));
  EXPECT_EQ(0, posixplat::RaisedTimerPeriodCount());
  // A period of 0 cannot be begun.
  EXPECT_EQ(97u, begin(0));
  EXPECT_EQ(nullptr, GetProcAddress(winmm, "timeSetEvent"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_TRUE(FreeLibrary(winmm));
  EXPECT_EQ(0, posixplat::WinmmLoadCount());
  EXPECT_FALSE(FreeLibrary(winmm));

  // With winmm unavailable loading fails; Reset makes it available again for later tests.
  posixplat::SetWinmmAvailable(false);
  EXPECT_EQ(nullptr, LoadLibraryA("winmm.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  posixplat::Reset();
}

TEST(ThreadTest, HandleIsSignalledWhenTheThreadEnds) {
  // `ended` is null, so WaitForGo signals nothing and the thread handle alone shows its end.
  ThreadArgs args{CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr, 0, 0};
  unsigned id = 0;
  // Set on this thread to show that the new thread's SetLastError(1234) does not reach it.
  SetLastError(55);
  HANDLE thread = StartThread(WaitForGo, &args, &id);
  ASSERT_NE(nullptr, thread);
  // While the thread blocks on `go`, its handle stays unsignalled.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 20));
  SetEvent(args.go);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  // Still signalled for every later wait.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
  EXPECT_EQ(id, args.seenId);
  EXPECT_NE(GetCurrentThreadId(), args.seenId);
  EXPECT_EQ(1234u, args.seenError);
  EXPECT_EQ(55u, GetLastError());  // the error code is per thread
  EXPECT_TRUE(CloseHandle(thread));
  CloseHandle(args.go);
}

TEST(ThreadTest, HandleClosedBeforeTheThreadEnds) {
  ThreadArgs args{CreateEventA(nullptr, FALSE, FALSE, nullptr),
                  CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0};
  HANDLE thread = StartThread(WaitForGo, &args);
  ASSERT_NE(nullptr, thread);
  // Closing the handle at once must not stop the thread; with no handle left, `ended` shows it ran
  // to its end.
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(args.go);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(args.ended, 10000));
  CloseHandle(args.go);
  CloseHandle(args.ended);
}

TEST(ThreadTest, SuspendedStartIsRefused) {
  ThreadArgs args{};
  // Zero is the failure return, so the thread never runs and `args` stays unused.
  EXPECT_EQ(0u, _beginthreadex(nullptr, 0, WaitForGo, &args, 4 /* CREATE_SUSPENDED */, nullptr));
}

struct LockArgs {
  CRITICAL_SECTION* section;
  HANDLE entered;
};

unsigned __stdcall EnterAndLeave(void* raw) {
  auto* args = static_cast<LockArgs*>(raw);
  EnterCriticalSection(args->section);
  SetEvent(args->entered);
  LeaveCriticalSection(args->section);
  return 0;
}

TEST(CriticalSectionTest, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  // Entered twice and left once: still held, with one enter left to undo.
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  LeaveCriticalSection(&section);
  // `entered` is manual-reset so it stays set after the thread signals it, ready for the wait
  // below.
  LockArgs args{&section, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = StartThread(EnterAndLeave, &args);
  ASSERT_NE(nullptr, thread);
  // Held once more by this thread: the other cannot get in.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(args.entered, 50));
  // This last leave frees the section and lets the thread in.
  LeaveCriticalSection(&section);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(args.entered, 10000));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  CloseHandle(thread);
  CloseHandle(args.entered);
  DeleteCriticalSection(&section);
}

TEST(TimeTest, TickCountAdvancesAcrossSleep) {
  const DWORD start = GetTickCount();
  Sleep(25);
  const DWORD elapsed = GetTickCount() - start;
  EXPECT_GE(elapsed, 24u);
  // The upper bound catches a tick counter that runs wild or wraps within the sleep.
  EXPECT_LT(elapsed, 60000u);
}

TEST(DebugOutputTest, IsKeptForTestsAndCleared) {
  posixplat::ClearDebugOutput();
  OutputDebugStringA("first ");
  // A null string adds nothing to the kept output.
  OutputDebugStringA(nullptr);
  OutputDebugStringA("second\n");
  EXPECT_EQ("first second\n", posixplat::DebugOutput());
  posixplat::ClearDebugOutput();
  EXPECT_EQ("", posixplat::DebugOutput());
}

TEST(InterlockedTest, OperationsReturnWhatWindowsReturns) {
  volatile LONG value = 5;
  EXPECT_EQ(6, InterlockedIncrement(&value));
  EXPECT_EQ(5, InterlockedDecrement(&value));
  EXPECT_EQ(5, InterlockedExchange(&value, 9));
  // The comparand 8 does not match 9, so nothing is stored and the current value is returned; the
  // next call matches and stores 1.
  EXPECT_EQ(9, InterlockedCompareExchange(&value, 1, 8));  // no match: unchanged
  EXPECT_EQ(9, InterlockedCompareExchange(&value, 1, 9));
  EXPECT_EQ(1, value);
}

TEST(HandleCountTest, CountsOpenHandles) {
  // Counts relative to `before`, so handles already open at the start do not matter.
  const int before = posixplat::OpenHandleCount();
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(before + 1, posixplat::OpenHandleCount());
  CloseHandle(event);
  EXPECT_EQ(before, posixplat::OpenHandleCount());
}

}  // namespace
