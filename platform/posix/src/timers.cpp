// Waitable timers. A timer is signalled from its due time on; a wait that
// it satisfies resets a synchronization timer, while a manual-reset one
// stays signalled until it is set again. Its due time is kept on the
// monotonic clock, so a timer never expires early, whatever the wall clock
// does meanwhile.
#include <windows.h>

#include <atomic>
#include <chrono>

#include "kernel.h"
#include "posixplat/testing.h"

namespace posixplat {
namespace {

using Clock = std::chrono::steady_clock;

const DWORD kKnownFlags =
    CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
// 100 ns units between 1601-01-01 and 1970-01-01.
const long long kEpochDifference = 116444736000000000LL;

std::atomic<bool> highResolutionOffered{true};

class TimerObject : public KernelObject {
 public:
  explicit TimerObject(bool manualReset) : manualReset_(manualReset) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaled() const override {
    if (armed_ && Clock::now() >= due_) {
      armed_ = false;
      signaled_ = true;
    }
    return signaled_;
  }
  void Acquire() override {
    if (!manualReset_) signaled_ = false;
  }
  bool SignalsAt(Clock::time_point* when) const override {
    if (!armed_) return false;
    *when = due_;
    return true;
  }

  // Not signalled until `due`.
  void Set(Clock::time_point due) {
    std::lock_guard<std::mutex> guard(WaitLock());
    due_ = due;
    armed_ = true;
    signaled_ = false;
    // Waits already under way learn the new due time.
    WaitChanged().notify_all();
  }
  // Stops a timer that has not expired; the signalled state stays.
  void Cancel() {
    std::lock_guard<std::mutex> guard(WaitLock());
    armed_ = false;
  }

 private:
  const bool manualReset_;
  // Guarded by WaitLock(); IsSignaled turns a due timer signalled.
  mutable bool armed_ = false;
  mutable bool signaled_ = false;
  Clock::time_point due_;
};

}  // namespace

void SetHighResolutionTimerAvailable(bool available) { highResolutionOffered = available; }

void ResetTimers() { highResolutionOffered = true; }

}  // namespace posixplat

using posixplat::LookupHandleAs;
using posixplat::TimerObject;

extern "C" {

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR timerName, DWORD flags,
                                     DWORD) {
  if (timerName != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if ((flags & ~posixplat::kKnownFlags) != 0 ||
      ((flags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) != 0 &&
       !posixplat::highResolutionOffered)) {
    // Windows before 10 1803 refuses the high-resolution flag so.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return posixplat::InsertHandle(
      std::make_shared<TimerObject>((flags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0));
}

BOOL WINAPI SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                             PTIMERAPCROUTINE completionRoutine, LPVOID, BOOL) {
  auto object = LookupHandleAs<TimerObject>(timer);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dueTime == nullptr || period < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (period != 0 || completionRoutine != nullptr) {
    // Periodic timers and completion routines: nothing here needs them.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  using namespace std::chrono;
  long long units = dueTime->QuadPart;
  if (units > 0) {
    // Absolute: from now on the wall clock, counted on the monotonic one.
    const long long now =
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 +
        posixplat::kEpochDifference;
    units = now - units;
    if (units > 0) units = 0;  // past already
  }
  object->Set(posixplat::Clock::now() + nanoseconds(-units * 100));
  return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE timer) {
  auto object = LookupHandleAs<TimerObject>(timer);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Cancel();
  return TRUE;
}

}  // extern "C"
