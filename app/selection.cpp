/*
 * Holds the handset choice and the wait time, and reads a /wait value digit by digit.
 */
#include "app/selection.h"

const char* deviceSelector = 0;
int waitSeconds = 0;

bool readWaitSeconds(const char* text, int* seconds) {
  if (text[0] == '\0') return false;
  int value = 0;
  for (const char* c = text; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // Checked after each digit, so value never overflows.
    if (value > MAX_WAIT_SECONDS) return false;
  }
  *seconds = value;
  return true;
}
