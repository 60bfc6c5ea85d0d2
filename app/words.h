// Checks of the words a command sends to the handset as they are.
#ifndef VELKOR_APP_WORDS_H
#define VELKOR_APP_WORDS_H

// True when the word holds a control character (a byte below 0x20, or 0x7F).
// A CR or LF inside a word would end the line early and make the rest of the
// word a line of its own, one the user never asked for.
bool hasControlCharacter(const char* word);

#endif
