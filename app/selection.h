// Which handset a run is for: "/device SELECTOR" and "/wait SECONDS" before
// the command word. Written on the main thread before any command runs;
// read-only afterwards.
#ifndef VELKOR_APP_SELECTION_H
#define VELKOR_APP_SELECTION_H

// The location or serial number of the handset wanted; null for the first
// usable one.
extern const char* deviceSelector;
// How long the search for a usable handset is repeated, in seconds (0: one
// search).
extern int waitSeconds;

// The most seconds /wait takes.
const int MAX_WAIT_SECONDS = 3600;
// The pause between two searches while waiting, in milliseconds.
const int WAIT_RETRY_MS = 250;

// Reads a /wait value: decimal digits alone, 0 to MAX_WAIT_SECONDS.
bool readWaitSeconds(const char* text, int* seconds);

#endif
