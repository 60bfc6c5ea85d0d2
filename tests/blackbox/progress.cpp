#include "progress.h"

#include <cstdio>

namespace blackbox {

std::string UploadProgress(size_t size, size_t chunks) {
  std::string text;
  size_t sent = 0;
  unsigned acks = 0;
  for (size_t i = 0; i < chunks && sent < size; i++) {
    const size_t chunk = size - sent < 512 ? size - sent : 512;
    sent += chunk;
    acks += static_cast<unsigned>((chunk - 1) / 64 + 1);
    char line[64];
    snprintf(line, sizeof line, "%7.u/%7.u (%3.2u %%) #%6.6u", static_cast<unsigned>(sent),
             static_cast<unsigned>(size), static_cast<unsigned>(sent / (size / 100)), acks);
    text += line;
  }
  return text;
}

}  // namespace blackbox
