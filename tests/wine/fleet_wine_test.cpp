// velkor.exe's fleet words under Wine, through the test kernel driver and
// kv30sim.exe: the listing with the driver's interface path as the location,
// the choice of a handset by location and serial number, and a handset that
// another velkor.exe holds, which the driver's server refuses to bind; and
// two kv30sim.exe served by the driver at once, each under its own
// interface path.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "wine_bench_setup.h"
#include "table.h"

namespace blackbox {
namespace {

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

// Waits, at most 60 s, until the transcript `log` shows an upload's header:
// the first run holds the loader from then on.
void WaitForUploadStart(Bench* bench, const std::string& log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(bench->File(log)).find("! upload") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A velkor.exe run straight through the script, without the bench's check
// that the driver holds no request afterwards: while another run is under
// way that check belongs to the other run's end.
VelkorRun RunThroughScript(const WineBenchSetup& setup, Bench* bench,
                           const std::vector<std::string>& words) {
  std::vector<std::string> args = {setup.script, "run"};
  args.insert(args.end(), words.begin(), words.end());
  VelkorRun run = RunProgram("/bin/bash", args, bench->File(""), bench->File(""), 120000);
  run.out = WithoutCr(run.out);
  return run;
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
  WaitForUploadStart(bench.get(), "log");
  const VelkorRun second =
      RunThroughScript(setup, bench.get(), {"/device", "SN-W", "upload", "kv30.bin"});
  uploader.join();
  EXPECT_EQ(1, second.status);
  EXPECT_EQ(std::string(kBanner) + "KV30 SN-W is in use.\n", second.out);
  EXPECT_EQ(0, first.status) << first.out;
  EXPECT_EQ(1u, Count(ReadFile(bench->File("log")), "! upload  100000"));
  EXPECT_TRUE(ReadFile(bench->File("received")) == image);
}

// A second kv30sim.exe beside the bench's own: the script's bench named
// "second", in the same folder and prefix. `ready` gets its ready line.
bool StartSecond(Bench* bench, const std::vector<std::string>& options, std::string* error,
                 std::string* ready = nullptr) {
  std::vector<std::string> args = {"VELKOR_WINE_BENCH_NAME=second", "/bin/bash",
                                   VELKOR_WINE_BENCH_SCRIPT, "start"};
  args.insert(args.end(), options.begin(), options.end());
  const VelkorRun run = RunProgram("/usr/bin/env", args, bench->File(""), bench->File(""), 120000);
  if (ready != nullptr) *ready = run.out;
  if (run.status == 0 && run.out.find("kv30sim: ready") != std::string::npos) return true;
  *error = "the second kv30sim.exe did not start (" + std::to_string(run.status) + "): " + run.out +
           run.err;
  return false;
}

// Ends the second kv30sim.exe as a crash would: its handle on the driver
// goes without a word.
void KillSecond() {
  const pid_t pid = atoi(ReadFile(std::string(VELKOR_WINE_BENCH_FOLDER) + "/second.pid").c_str());
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(WineFleet, TwoHandsetsAreListedAndChosenByLocationAndSerial) {
  REQUIRE_WINE_BENCH();
  std::unique_ptr<Bench> bench = MakeWineBench(BenchSetup());
  std::string error;
  ASSERT_TRUE(bench->StartHandset({"--serial", "SN-A", "--log", bench->File("a.log")}, &error))
      << error;
  std::string ready;
  ASSERT_TRUE(
      StartSecond(bench.get(), {"--serial", "SN-B", "--log", bench->File("b.log")}, &error, &ready))
      << error;
  // It names its own handset's path, not the first one's.
  EXPECT_NE(std::string::npos, ready.find("kv30sim: ready \\\\?\\root#velkorbench#0001#{"))
      << ready;
  // Each kv30sim.exe has its own slot, and so its own interface path.
  VelkorRun run = bench->Velkor({"devices"}, 60000);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::string(kBanner) + "usbio:0000\tadde:efbe\tSN-A\nusbio:0001\tadde:efbe\tSN-B\n",
            run.out);

  run = bench->Velkor({"/device", "usbio:0001", "login"}, 60000);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ("", ReadFile(bench->File("a.log")));
  const std::string second = ReadFile(bench->File("b.log"));
  EXPECT_NE("", second);

  run = bench->Velkor({"/device", "SN-A", "login"}, 60000);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_NE("", ReadFile(bench->File("a.log")));
  EXPECT_EQ(second, ReadFile(bench->File("b.log")));

  // The second's handle going takes away its instance only: the first keeps
  // its path and its session.
  KillSecond();
  run = bench->Velkor({"devices"}, 60000);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::string(kBanner) + "usbio:0000\tadde:efbe\tSN-A\n", run.out);
  run = bench->Velkor({"/device", "usbio:0000", "command", "config", "show"}, 60000);
  EXPECT_EQ(0, run.status) << run.out;
}

TEST(WineFleet, AHandsetInUseIsPassedOverOrRefusedBesideAnother) {
  REQUIRE_WINE_BENCH();
  const WineBenchSetup setup = BenchSetup();
  std::unique_ptr<Bench> bench = MakeWineBench(setup);
  const std::string image = Image(100000);
  WriteFile(bench->File("kv30.bin"), image);
  std::string error;
  // Slow acknowledgements keep the first upload going while the others ask.
  ASSERT_TRUE(bench->StartHandset({"--serial", "SN-A", "--ack-delay", "20", "--log",
                                   bench->File("a.log"), "--image", bench->File("a.bin")},
                                  &error))
      << error;
  ASSERT_TRUE(StartSecond(
      bench.get(),
      {"--serial", "SN-B", "--log", bench->File("b.log"), "--image", bench->File("b.bin")}, &error))
      << error;
  VelkorRun first;
  std::thread uploader([&] {
    first = bench->Velkor({"/device", "usbio:0000", "upload", "kv30.bin"}, 120000);
  });
  WaitForUploadStart(bench.get(), "a.log");
  // Without /device the first handset free is taken: the second one.
  const VelkorRun other = RunThroughScript(setup, bench.get(), {"upload", "kv30.bin"});
  const VelkorRun refused =
      RunThroughScript(setup, bench.get(), {"/device", "SN-A", "upload", "kv30.bin"});
  uploader.join();
  EXPECT_EQ(0, other.status) << other.out;
  EXPECT_TRUE(ReadFile(bench->File("b.bin")) == image);
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ(std::string(kBanner) + "KV30 SN-A is in use.\n", refused.out);
  EXPECT_EQ(0, first.status) << first.out;
  EXPECT_EQ(1u, Count(ReadFile(bench->File("a.log")), "! upload  100000"));
  EXPECT_TRUE(ReadFile(bench->File("a.bin")) == image);
  // The last run's handles are closed: nothing is left in the driver.
  const VelkorRun listing = bench->Velkor({"devices"}, 60000);
  EXPECT_EQ(std::string(kBanner) + "usbio:0000\tadde:efbe\tSN-A\nusbio:0001\tadde:efbe\tSN-B\n",
            listing.out);
}

}  // namespace
}  // namespace blackbox
