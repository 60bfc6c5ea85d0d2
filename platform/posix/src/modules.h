// winmm.dll's part of the module functions (LoadLibraryA, GetProcAddress and
// FreeLibrary are in driver/setupapi.cpp): the timer resolution calls.
#ifndef VELKOR_POSIX_WINMM_H
#define VELKOR_POSIX_WINMM_H

#include <windows.h>

namespace posixplat {

// "winmm.dll", "WINMM", "C:\Windows\System32\winmm.dll" name it.
bool NamesWinmm(const char* fileName);
// LoadLibraryA("winmm.dll"): the module, or null with the error set.
HMODULE LoadWinmm();
// True for the module's handle.
bool IsWinmm(HMODULE module);
// GetProcAddress on the module: null with the error set where not found.
FARPROC WinmmEntry(LPCSTR procName);
// FreeLibrary on the module: false with the error set where not loaded.
BOOL FreeWinmm();

void ResetWinmm();

}  // namespace posixplat

#endif
