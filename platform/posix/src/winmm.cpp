// winmm.dll's timeBeginPeriod and timeEndPeriod. Timers on these hosts wait
// as long as asked without a coarse system tick, so a raised resolution
// changes no wait here; the module keeps the books, so that tests see every
// raise given back and the module freed as often as it was loaded.
#include "modules.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "posixplat/testing.h"

namespace posixplat {
namespace {

const UINT kTimerNoError = 0;    // TIMERR_NOERROR
const UINT kTimerNoCanDo = 97;   // TIMERR_NOCANDO
const UINT kLongestPeriod = 1000000;

struct WinmmState {
  std::mutex lock;
  bool available = true;
  int loads = 0;
  std::map<UINT, int> raised;  // periods begun and not yet ended
};

// Never destroyed: a program may free the library during its exit.
WinmmState& State() {
  static WinmmState* state = new WinmmState;
  return *state;
}

char moduleToken;

UINT WINAPI BeginPeriod(UINT period) {
  if (period == 0 || period > kLongestPeriod) return kTimerNoCanDo;
  std::lock_guard<std::mutex> guard(State().lock);
  ++State().raised[period];
  return kTimerNoError;
}

// Only a period that was begun can be ended, as on Windows.
UINT WINAPI EndPeriod(UINT period) {
  std::lock_guard<std::mutex> guard(State().lock);
  auto it = State().raised.find(period);
  if (it == State().raised.end()) return kTimerNoCanDo;
  if (--it->second == 0) State().raised.erase(it);
  return kTimerNoError;
}

template <class Function>
FARPROC AsProc(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

}  // namespace

bool NamesModule(const char* fileName, const char* base) {
  std::string name(fileName);
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return name == base || name == std::string(base) + ".dll";
}

HMODULE LoadWinmm() {
  std::lock_guard<std::mutex> guard(State().lock);
  if (!State().available) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ++State().loads;
  return static_cast<HMODULE>(&moduleToken);
}

bool IsWinmm(HMODULE module) { return module == static_cast<HMODULE>(&moduleToken); }

FARPROC WinmmEntry(LPCSTR procName) {
  {
    std::lock_guard<std::mutex> guard(State().lock);
    if (State().loads == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  // Lookups by ordinal (values below 0x10000) find nothing here.
  if (reinterpret_cast<uintptr_t>(procName) >= 0x10000) {
    if (strcmp(procName, "timeBeginPeriod") == 0) return AsProc(&BeginPeriod);
    if (strcmp(procName, "timeEndPeriod") == 0) return AsProc(&EndPeriod);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeWinmm() {
  std::lock_guard<std::mutex> guard(State().lock);
  if (State().loads == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  --State().loads;
  return TRUE;
}

void ResetWinmm() {
  std::lock_guard<std::mutex> guard(State().lock);
  State().available = true;
}

void SetWinmmAvailable(bool available) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().available = available;
}

int WinmmLoadCount() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().loads;
}

int RaisedTimerPeriodCount() {
  std::lock_guard<std::mutex> guard(State().lock);
  int count = 0;
  for (const auto& period : State().raised) count += period.second;
  return count;
}

}  // namespace posixplat
