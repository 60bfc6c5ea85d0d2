// The upload's pause after each chunk: 10 ms, never less, on every Windows.
//
// Sleep waits until the system timer's next tick at or after the time asked
// for; with Windows's default tick of 15.625 ms a Sleep(10) lasts about
// 15.6 ms, and a 1 MiB image takes half as long again as the loader needs.
// The pause keeps its 10 ms by the first of these the system offers:
//   - a waitable timer of its own created with
//     CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10 1803 and later; older
//     systems refuse the flag, and those before Vista lack the call, which is
//     looked up at run time), which expires on time whatever the tick;
//   - the timer resolution raised to 1 ms with timeBeginPeriod(1) from
//     winmm.dll, loaded at run time like setupapi.dll, and given back with
//     timeEndPeriod(1) when the pause ends;
//   - Sleep(10) as it is.
#ifndef VELKOR_APP_CHUNKPAUSE_H
#define VELKOR_APP_CHUNKPAUSE_H

#include <windows.h>

typedef UINT(WINAPI* TimePeriodProc)(UINT period);

// begin() picks the way and takes what it needs, end() gives it back (and is
// harmless when nothing was begun), and the destructor ends, so that every
// way out of the upload gives the resolution back. Used by one thread.
class CChunkPause {
 public:
  enum Method { kPlainSleep, kHighResolutionTimer, kRaisedResolution };

  CChunkPause();
  virtual ~CChunkPause();

  // Before the first chunk. Names the way taken on the debugger output.
  void begin();
  // After each chunk: returns once 10 ms have passed.
  void pause();
  void end();

  // The way begin() took (kPlainSleep before it and after end()).
  Method method() const { return chosen; }

 protected:
  // The system calls that may be refused, one operation each, so that a test
  // can refuse one and see the next way taken. A high-resolution timer, or
  // null where the system offers none.
  virtual HANDLE createTimer();
  // winmm.dll, or null where it cannot be loaded.
  virtual HMODULE loadTimeLibrary();

 private:
  CChunkPause(const CChunkPause&) = delete;
  CChunkPause& operator=(const CChunkPause&) = delete;

  Method chosen;
  HANDLE timer;                 // kHighResolutionTimer: owned
  HMODULE timeLibrary;          // kRaisedResolution: winmm.dll, loaded
  TimePeriodProc endPeriod;     // kRaisedResolution: its timeEndPeriod
};

#endif
