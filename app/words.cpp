/*
 * Scans a zero-terminated word byte by byte for a control character.
 */
#include "app/words.h"

bool hasControlCharacter(const char* word) {
  // Read as unsigned so that bytes above 0x7F do not count as below 0x20.
  for (const unsigned char* p = (const unsigned char*)word; *p != 0; p++)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}
