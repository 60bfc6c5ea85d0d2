// velkor.exe's fleet words under Wine, through the test kernel driver and
// kv30sim.exe: the listing with the driver's interface path as the location,
// the choice of a handset by location and serial number, and a handset that
// another velkor.exe holds, which the driver's server refuses to bind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "table.h"

namespace blackbox {
namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

WineBenchSetup BenchSetup() {
  WineBenchSetup setup;
  setup.script = VELKOR_WINE_BENCH_SCRIPT;
  setup.benchFolder = VELKOR_WINE_BENCH_FOLDER;
  setup.velkorExe = VELKOR_WIN64_EXE;
  setup.winbenchBuild = VELKOR_WINBENCH_BUILD;
  setup.runInPrefix = VELKOR_RUN_IN_PREFIX;
  return setup;
}

// Skipped (or failed, where the build asks for these tests) when the bench
// is missing a part.
#define REQUIRE_WINE_BENCH()                                                              \
  do {                                                                                    \
    const WineBenchSetup setup = BenchSetup();                                            \
    std::string missing;                                                                  \
    if (!Exists(setup.benchFolder + "/wine-prefix/velkorbench-ready"))                    \
      missing = "the bench prefix (see the WineBench.Setup test)";                        \
    else if (!Exists(setup.velkorExe))                                                    \
      missing = setup.velkorExe;                                                          \
    else if (!Exists(setup.winbenchBuild + "/sim/kv30sim/kv30sim.exe"))                   \
      missing = "kv30sim.exe in " + setup.winbenchBuild;                                  \
    if (!missing.empty()) {                                                               \
      if (VELKOR_WINDOWS_TESTS_REQUIRED) FAIL() << "missing: " << missing;                \
      GTEST_SKIP() << "missing: " << missing << " (build with scripts/build-windows.sh)"; \
    }                                                                                     \
  } while (0)

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string WithoutCr(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

TEST(WineFleet, TheListingAndTheSelectorUseTheDriversInterfacePath) {
  REQUIRE_WINE_BENCH();
  std::unique_ptr<Bench> bench = MakeWineBench(BenchSetup());
  std::string error;
  ASSERT_TRUE(bench->StartHandset({"--serial", "SN-W", "--log", bench->File("log")}, &error))
      << error;
  // The bench lists the handset as \\?\root#velkorbench#0000#{class}.
  VelkorRun run = bench->Velkor({"devices"}, 60000);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::string(kBanner) + "usbio:0000\tadde:efbe\tSN-W\n", run.out);
  EXPECT_EQ("", ReadFile(bench->File("log"))) << "the listing sends nothing";

  run = bench->Velkor({"/device", "usbio:0000", "login"}, 60000);
  EXPECT_EQ(0, run.status) << run.out;
  run = bench->Velkor({"/device", "SN-W", "command", "config", "show"}, 60000);
  EXPECT_EQ(0, run.status) << run.out;
  run = bench->Velkor({"/device", "usbio:0001", "login"}, 60000);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(std::string(kBanner) + kNotFound, run.out);
}

TEST(WineFleet, ASecondRunOnAHandsetInUseIsRefusedWithoutAByteSent) {
  REQUIRE_WINE_BENCH();
  const WineBenchSetup setup = BenchSetup();
  std::unique_ptr<Bench> bench = MakeWineBench(setup);
  const std::string image = Image(100000);
  WriteFile(bench->File("kv30.bin"), image);
  std::string error;
  // Slow acknowledgements keep the first upload going while the second asks.
  ASSERT_TRUE(bench->StartHandset({"--serial", "SN-W", "--ack-delay", "20", "--log",
                                   bench->File("log"), "--image", bench->File("received")},
                                  &error))
      << error;
  VelkorRun first;
  std::thread uploader([&] {
    first = bench->Velkor({"/device", "SN-W", "upload", "kv30.bin"}, 120000);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(bench->File("log")).find("! upload") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Straight through the script: the bench's check that the driver holds no
  // request after a run belongs to the first run's end.
  VelkorRun second =
      RunProgram("/bin/bash", {setup.script, "run", "/device", "SN-W", "upload", "kv30.bin"},
                 bench->File(""), bench->File(""), 120000);
  uploader.join();
  EXPECT_EQ(1, second.status);
  EXPECT_EQ(std::string(kBanner) + "KV30 SN-W is in use.\n", WithoutCr(second.out));
  EXPECT_EQ(0, first.status) << first.out;
  EXPECT_EQ(1u, Count(ReadFile(bench->File("log")), "! upload  100000"));
  EXPECT_TRUE(ReadFile(bench->File("received")) == image);
}

}  // namespace
}  // namespace blackbox
