// The system modules beside setupapi.dll that a program may load by name:
// their parts of LoadLibraryA, GetProcAddress and FreeLibrary (which are in
// driver/setupapi.cpp). kernel32.dll offers the entry points a program looks
// up at run time because older Windows lacks them (kernel32_module.cpp);
// winmm.dll the timer resolution calls (winmm.cpp).
#ifndef VELKOR_POSIX_MODULES_H
#define VELKOR_POSIX_MODULES_H

#include <windows.h>

namespace posixplat {

// Whether `fileName` names the module `base` ("winmm"): "winmm.dll",
// "WINMM", "C:\Windows\System32\winmm.dll" all do.
bool NamesModule(const char* fileName, const char* base);

// LoadLibraryA("kernel32.dll"): always there. Counted like the others.
HMODULE LoadKernel32();
bool IsKernel32(HMODULE module);
FARPROC Kernel32Entry(LPCSTR procName);
BOOL FreeKernel32();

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
