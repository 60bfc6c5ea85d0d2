// What the Wine tests take from the build: where the bench's parts are; and
// REQUIRE_WINE_BENCH, which skips a test (or fails it, where the build asks
// for these tests) when a part is missing.
#ifndef VELKOR_TESTS_WINE_WINE_BENCH_SETUP_H
#define VELKOR_TESTS_WINE_WINE_BENCH_SETUP_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "bench.h"

namespace blackbox {

inline WineBenchSetup BenchSetup() {
  WineBenchSetup setup;
  setup.script = VELKOR_WINE_BENCH_SCRIPT;
  setup.benchFolder = VELKOR_WINE_BENCH_FOLDER;
  setup.velkorExe = VELKOR_WIN64_EXE;
  setup.winbenchBuild = VELKOR_WINBENCH_BUILD;
  setup.runInPrefix = VELKOR_RUN_IN_PREFIX;
  return setup;
}

// The first part of the bench that is missing, or "" when none is.
inline std::string MissingWineBenchPart(const WineBenchSetup& setup) {
  struct stat info;
  if (stat((setup.benchFolder + "/wine-prefix/velkorbench-ready").c_str(), &info) != 0)
    return "the bench prefix (see the WineBench.Setup test)";
  if (stat(setup.velkorExe.c_str(), &info) != 0) return setup.velkorExe;
  if (stat((setup.winbenchBuild + "/sim/kv30sim/kv30sim.exe").c_str(), &info) != 0)
    return "kv30sim.exe in " + setup.winbenchBuild;
  return "";
}

}  // namespace blackbox

#define REQUIRE_WINE_BENCH()                                                               \
  do {                                                                                     \
    const std::string missing = blackbox::MissingWineBenchPart(blackbox::BenchSetup());   \
    if (!missing.empty()) {                                                                \
      if (VELKOR_WINDOWS_TESTS_REQUIRED) FAIL() << "missing: " << missing;                 \
      GTEST_SKIP() << "missing: " << missing << " (build with scripts/build-windows.sh)";  \
    }                                                                                      \
  } while (0)

#endif
