#include "app/chunkpause.h"

namespace {

const DWORD kPauseMs = 10;
const UINT kResolutionMs = 1;
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION and TIMER_ALL_ACCESS; the first is
// newer than the cross compiler's headers.
const DWORD kTimerHighResolution = 0x00000002;
const DWORD kTimerAllAccess = 0x001F0003;
// A relative due time: negative, in units of 100 ns.
const LONGLONG kPauseDue = -static_cast<LONGLONG>(kPauseMs) * 10000;
// Far beyond the pause: a timer that has not expired by then is given up,
// and Sleep makes up the pause.
const DWORD kTimerWaitLimitMs = 1000;
const UINT kTimerNoError = 0;  // TIMERR_NOERROR

typedef HANDLE(WINAPI* CreateTimerProc)(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name,
                                        DWORD flags, DWORD desiredAccess);

// Entry points come back as FARPROC; going through void (*)(void), the type
// that converts to every function pointer type, keeps the cast explicit.
TimePeriodProc PeriodEntry(HMODULE module, const char* name) {
  return reinterpret_cast<TimePeriodProc>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}

}  // namespace

CChunkPause::CChunkPause()
    : chosen(kPlainSleep), timer(NULL), timeLibrary(NULL), endPeriod(NULL) {}

CChunkPause::~CChunkPause() { end(); }

// CreateWaitableTimerExW is looked up at run time: Windows before Vista
// lacks it, and an import of it would keep velkor.exe from starting there.
HANDLE CChunkPause::createTimer() {
  HMODULE kernel = LoadLibraryA("kernel32.dll");
  if (kernel == NULL) return NULL;
  CreateTimerProc create = reinterpret_cast<CreateTimerProc>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(kernel, "CreateWaitableTimerExW")));
  HANDLE created =
      create != NULL ? create(NULL, NULL, kTimerHighResolution, kTimerAllAccess) : NULL;
  FreeLibrary(kernel);
  return created;
}

HMODULE CChunkPause::loadTimeLibrary() { return LoadLibraryA("winmm.dll"); }

void CChunkPause::begin() {
  end();
  timer = createTimer();
  if (timer != NULL) {
    chosen = kHighResolutionTimer;
    OutputDebugStringA("velkor: chunk pause: high-resolution timer\n");
    return;
  }
  timeLibrary = loadTimeLibrary();
  if (timeLibrary != NULL) {
    TimePeriodProc beginPeriod = PeriodEntry(timeLibrary, "timeBeginPeriod");
    endPeriod = PeriodEntry(timeLibrary, "timeEndPeriod");
    if (beginPeriod != NULL && endPeriod != NULL && beginPeriod(kResolutionMs) == kTimerNoError) {
      chosen = kRaisedResolution;
      OutputDebugStringA("velkor: chunk pause: timer resolution raised to 1 ms\n");
      return;
    }
    FreeLibrary(timeLibrary);
    timeLibrary = NULL;
    endPeriod = NULL;
  }
  OutputDebugStringA("velkor: chunk pause: plain Sleep\n");
}

void CChunkPause::pause() {
  if (chosen == kHighResolutionTimer) {
    LARGE_INTEGER due;
    due.QuadPart = kPauseDue;
    if (SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE) &&
        WaitForSingleObject(timer, kTimerWaitLimitMs) == WAIT_OBJECT_0) {
      return;
    }
  }
  Sleep(kPauseMs);
}

void CChunkPause::end() {
  if (timer != NULL) {
    CloseHandle(timer);
    timer = NULL;
  }
  if (timeLibrary != NULL) {
    endPeriod(kResolutionMs);
    FreeLibrary(timeLibrary);
    timeLibrary = NULL;
    endPeriod = NULL;
  }
  chosen = kPlainSleep;
}
