// kernel32.dll as a module loaded by name, for the entry points a program
// looks up at run time because older Windows lacks them: here, those of
// this layer that stand for them.
#include <string.h>
#include <windows.h>

#include <atomic>

#include "modules.h"
#include "posixplat/testing.h"

namespace posixplat {
namespace {

std::atomic<int> loads{0};
char moduleToken;

template <class Function>
FARPROC AsProc(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

}  // namespace

HMODULE LoadKernel32() {
  ++loads;
  return static_cast<HMODULE>(&moduleToken);
}

bool IsKernel32(HMODULE module) { return module == static_cast<HMODULE>(&moduleToken); }

FARPROC Kernel32Entry(LPCSTR procName) {
  if (loads == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Lookups by ordinal (values below 0x10000) find nothing here.
  if (reinterpret_cast<uintptr_t>(procName) >= 0x10000) {
    if (strcmp(procName, "CreateWaitableTimerExW") == 0) return AsProc(&CreateWaitableTimerExW);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeKernel32() {
  int count = loads.load();
  do {
    if (count == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  } while (!loads.compare_exchange_weak(count, count - 1));
  return TRUE;
}

int Kernel32LoadCount() { return loads; }

}  // namespace posixplat
