// The protocol's floor of a 1 MiB upload as this machine gives it: the 2048
// pauses of 10 ms that velkor makes after its 2048 chunks, each made as velkor
// makes it (Sleep), timed together. Prints the milliseconds.
#include <windows.h>
#include <stdio.h>

#include <chrono>

int main() {
  const int kChunks = 1024 * 1024 / 512;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChunks; i++) Sleep(10);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  printf("%lld\n",
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return 0;
}
