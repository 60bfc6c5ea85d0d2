// The handle table, events, semaphores and the wait functions.
#include "kernel.h"

#include <windows.h>

#include <chrono>
#include <set>
#include <unordered_map>

namespace posixplat {
namespace {

// Process-wide table from handle value to object. All three containers are guarded by `lock`, and
// every function that reads or changes them holds it.
struct HandleTable {
  std::mutex lock;
  // Holds one reference per open handle. CloseHandle moves that reference out, so the object lives
  // on while a waiter or a LookupHandle caller still holds its own copy.
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Multiples of 4 from 0x1000 on, as Windows hands them out. As there, a
  // closed handle's value goes to the next object (the lowest free value
  // first), so a stale handle reaches that object: a second close of a
  // handle closes whatever got its value since, on every host alike.
  uintptr_t next = 0x1000;
  // Values given back by CloseHandle. The set is ordered, so begin() is the lowest free value,
  // which InsertHandle takes before advancing `next`.
  std::set<uintptr_t> free;
};

// Never destroyed: handles may still be closed while the process exits.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// The single lock and condition variable that guard every waitable object's state. `waiting` is
// changed only by WaitingScope and read by WaitingThreadCount.
struct WaitState {
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;  // threads inside a wait function
};

// Allocated once and never freed, like Table(), so the lock and condition variable stay usable by
// threads still running during process exit.
WaitState& Waits() {
  static WaitState* state = new WaitState;
  return *state;
}

class SemaphoreObject : public KernelObject {
 public:
  // The arguments are not checked here. CreateSemaphoreA refuses any pair outside 0 <= initial <=
  // maximum with maximum > 0.
  SemaphoreObject(LONG initial, LONG maximum) : count_(initial), maximum_(maximum) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaled() const override { return count_ > 0; }
  // WaitOnObjects calls this only after IsSignaled returned true under the same lock. A wait-all
  // never lists the object twice, so the count does not drop below zero.
  void Acquire() override { --count_; }

  // Adds `release` to the count unless that would pass the maximum; only a
  // release that succeeds reports the previous count.
  bool Release(LONG release, LONG* previous) {
    std::lock_guard<std::mutex> guard(WaitLock());
    // Written as a subtraction so the check cannot overflow. For example, with maximum 5 and count
    // 3, a release of 3 exceeds 2 and is refused, leaving the count and *previous untouched.
    if (release > maximum_ - count_) return false;
    if (previous != nullptr) *previous = count_;
    count_ += release;
    WaitChanged().notify_all();
    return true;
  }

 private:
  LONG count_;  // guarded by WaitLock()
  const LONG maximum_;
};

}  // namespace

// Shared with the waitable objects defined in other files, such as EventObject and timers, which
// take this lock before changing their state.
std::mutex& WaitLock() { return Waits().lock; }
std::condition_variable& WaitChanged() { return Waits().changed; }

// There is no lock of its own here. The counter relies on the caller already holding WaitLock().
WaitingScope::WaitingScope() { ++Waits().waiting; }
WaitingScope::~WaitingScope() { --Waits().waiting; }

int WaitingThreadCount() {
  std::lock_guard<std::mutex> guard(WaitLock());
  return Waits().waiting;
}

// Taking the lock before notifying means a waiter that has checked its objects under the lock but
// not yet blocked cannot miss the wake-up.
void NotifyWaiters() {
  std::lock_guard<std::mutex> guard(WaitLock());
  WaitChanged().notify_all();
}

// The lowest freed value is reused first, otherwise `next` is taken and advanced by 4. Values are
// multiples of 4 starting at 0x1000, so the result is neither null nor INVALID_HANDLE_VALUE.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  uintptr_t value;
  if (!table.free.empty()) {
    value = *table.free.begin();
    table.free.erase(table.free.begin());
  } else {
    value = table.next;
    table.next += 4;
  }
  // The value came either from `free`, whose entries were erased from `objects`, or from a fresh
  // `next`, so it is not already a key.
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// Returns a copy of the shared pointer, which keeps the object alive after the table lock is
// released even if the handle is closed meanwhile.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

int HandleCount() {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return static_cast<int>(table.objects.size());
}

// Wakes every waiter. With an auto-reset event, the first wait to Acquire it clears the signal,
// and the other waiters find it unsignalled and block again.
void EventObject::Set() {
  std::lock_guard<std::mutex> guard(WaitLock());
  signaled_ = true;
  WaitChanged().notify_all();
}

// No notification is sent, because clearing a signal can satisfy no wait.
void EventObject::Reset() {
  std::lock_guard<std::mutex> guard(WaitLock());
  signaled_ = false;
}

DWORD WaitOnObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool waitAll,
                    DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so wake-ups and re-checks do not stretch the timeout.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  // Holding the lock across the checks and Acquire makes test-and-take atomic against Set, Release
  // and other waiters. The lock is released only inside the condition-variable wait.
  std::unique_lock<std::mutex> guard(WaitLock());
  // Declared after `guard`, so it is destroyed first and the count drops while the lock is still
  // held.
  WaitingScope waiting;
  for (;;) {
    if (waitAll) {
      bool all = true;
      // Nothing is acquired unless every object is signalled at the same moment, so a wait-all
      // never consumes only some of the objects.
      for (const auto& object : objects) all = all && object->IsSignaled();
      if (all) {
        for (const auto& object : objects) object->Acquire();
        return WAIT_OBJECT_0;
      }
    } else {
      // Scans in order, so the lowest index wins. For example, if objects 0 and 2 are both
      // signalled, the function returns WAIT_OBJECT_0 + 0 and only object 0 is acquired.
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->IsSignaled()) {
          objects[i]->Acquire();
          return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
      }
    }
    // A timer among the objects wakes the wait when it is due.
    bool timed = milliseconds != INFINITE;
    // Wakes at the earlier of the deadline and any timer's due time. For example, with a 100 ms
    // timeout and a timer due in 30 ms, the loop wakes at 30 ms and rechecks. With INFINITE,
    // `timed` starts false, so the first timer's due time is taken as is.
    Clock::time_point wake = deadline;
    for (const auto& object : objects) {
      Clock::time_point due;
      if (object->SignalsAt(&due) && (!timed || due < wake)) {
        wake = due;
        timed = true;
      }
    }
    // Checked after the objects, so a zero timeout still polls once and succeeds if an object is
    // already signalled.
    if (milliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
    if (timed) {
      // Spurious wake-ups and notifications both simply lead back to the full re-check at the top
      // of the loop.
      WaitChanged().wait_until(guard, wake);
    } else {
      WaitChanged().wait(guard);
    }
  }
}

}  // namespace posixplat

using posixplat::EventObject;
using posixplat::KernelObject;
using posixplat::LookupHandle;
using posixplat::LookupHandleAs;
using posixplat::SemaphoreObject;

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
  if (name != nullptr) {
    // Named objects are shared between processes on Windows; nothing here
    // needs them.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return posixplat::InsertHandle(
      std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE event) {
  // The dynamic cast yields null for a handle to another kind of object, so for example a
  // semaphore handle fails here with ERROR_INVALID_HANDLE.
  auto object = LookupHandleAs<EventObject>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
  auto object = LookupHandleAs<EventObject>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Reset();
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount,
                               LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Enforces maximum > 0 and 0 <= initial <= maximum, which Release's overflow-free check depends
  // on.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return posixplat::InsertHandle(std::make_shared<SemaphoreObject>(initialCount, maximumCount));
}

BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  auto object = LookupHandleAs<SemaphoreObject>(semaphore);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Zero and negative counts are refused here, so Release only ever adds a positive amount.
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!object->Release(releaseCount, previousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = LookupHandle(handle);
  // Objects that are not waitable are refused just like unknown handles.
  if (!object || !object->IsWaitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return posixplat::WaitOnObjects({object}, false, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
  // MAXIMUM_WAIT_OBJECTS is the Windows limit on how many handles one wait may take.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Every handle is resolved and checked before any wait begins, so one bad entry fails the whole
  // call without consuming anything.
  std::vector<std::shared_ptr<KernelObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = LookupHandle(handles[i]);
    if (!object || !object->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll) {
      // Windows refuses the same object twice in a wait-all.
      for (const auto& earlier : objects) {
        // Compares the objects rather than the handle values.
        if (earlier == object) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    objects.push_back(std::move(object));
  }
  return posixplat::WaitOnObjects(objects, waitAll != FALSE, milliseconds);
}

BOOL WINAPI CloseHandle(HANDLE object) {
  std::shared_ptr<KernelObject> closed;
  if (object != nullptr && object != INVALID_HANDLE_VALUE) {
    auto& table = posixplat::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(object));
    if (it != table.objects.end()) {
      closed = std::move(it->second);
      table.objects.erase(it);
      // The value becomes reusable immediately, and the next InsertHandle takes the lowest such
      // value.
      table.free.insert(reinterpret_cast<uintptr_t>(object));
    }
  }
  if (!closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Called after the table lock is released, so an OnClose that itself uses the handle table
  // cannot deadlock on the non-recursive mutex.
  closed->OnClose();
  return TRUE;
}

}  // extern "C"
