// What a real USB stack does that the handset table does not show: a handset
// pulled out in the middle of a run, the read worker's 32 pending reads
// withdrawn on Disconnect, an answer of exactly one packet's worth, and a
// handset that another process holds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gadget_bench.h"
#include "libusb_backend/backend.h"
#include "sim/descriptors.h"
#include "progress.h"
#include "table.h"
#include "usbdrv/requests.h"
#include "usbhandler/usbhandler.h"
#include "usbmon.h"

namespace kernelstage {
namespace {

std::string Progress(size_t size, size_t chunks) { return blackbox::UploadProgress(size, chunks); }

struct UnplugCase {
  std::string name;
  std::vector<std::string> options;
  std::vector<std::string> args;
  size_t imageSize;
  std::string out;  // after the banner
  int status;
};

// The write the device disconnects at has been taken on the bus (the host
// saw it go out); the handset never sees it, so what follows is a handset
// that stops answering, then its reads fail. The README's fault table gives
// the messages; every run ends within its 10 s.
std::vector<UnplugCase> UnplugCases() {
  return {
      {"MidUpload", {"--unplug-at-write", "2"}, {"upload", "kv30.bin"}, 1000,
       Progress(1000, 1) + "Error: waiting for ack #8\n", 2},
      {"MidCommand", {"--logged-in", "--unplug-at-write", "0"}, {"command", "config", "show"}, 0,
       "", 1},
      {"MidLogin", {"--unplug-at-write", "1"}, {"login"}, 0,
       "Error: waiting for KV30 answer (login-2)\n", 2},
  };
}

class HandsetPulledOut : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(HandsetPulledOut, EndsAsTheFaultTableSays) {
  const UnplugCase& c = GetParam();
  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  if (c.imageSize > 0) blackbox::WriteFile(bench->File("kv30.bin"), blackbox::Image(c.imageSize));
  std::string error;
  ASSERT_TRUE(bench->StartHandset(c.options, &error)) << error;
  const blackbox::VelkorRun run = bench->Velkor(c.args, 30000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(std::string(blackbox::kBanner) + c.out, run.out);
  EXPECT_EQ(c.status, run.status);
  EXPECT_LE(run.elapsedMs, 10000);
  EXPECT_EQ("", run.err);
  // The device has left the bus and kv30sim still runs until it is told.
  EXPECT_TRUE(WaitForNoHandset(kEnumerateMs));
  EXPECT_EQ(0, bench->StopHandset(&error));
  EXPECT_EQ("", error);
}

INSTANTIATE_TEST_SUITE_P(Unplug, HandsetPulledOut, ::testing::ValuesIn(UnplugCases()),
                         blackbox::CaseName());

// The host reads the handset's strings from the device, as lsusb shows them.
TEST(Identity, TheHostSeesTheHandsetsStrings) {
  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  std::string error;
  ASSERT_TRUE(bench->StartHandset({"--serial", "KV30-0042"}, &error)) << error;
  const std::string device = WaitForHandset(kEnumerateMs);
  ASSERT_NE("", device);
  EXPECT_EQ("KV30-0042\n", blackbox::ReadFile(device + "/serial"));
  EXPECT_EQ(std::string(sim::kManufacturerText) + "\n", blackbox::ReadFile(device + "/manufacturer"));
  EXPECT_EQ(std::string(sim::kProductText) + "\n", blackbox::ReadFile(device + "/product"));
  EXPECT_EQ("480\n", blackbox::ReadFile(device + "/speed")) << "dummy_hcd runs at high speed";
  EXPECT_EQ(0, bench->StopHandset(&error));
}

// One transfer through the libusb backend, waited for.
class Probe final : public usbdrv::Transfer {
 public:
  Probe(uint8_t address, const std::string& bytes) : bytes_(bytes) {
    if (bytes_.empty()) bytes_.resize(4096);
    endpoint = address;
    data = reinterpret_cast<uint8_t*>(&bytes_[0]);
    length = static_cast<uint32_t>(bytes_.size());
  }
  void Complete(uint32_t status, uint32_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    status_ = status;
    done_ = true;
    changed_.notify_all();
  }
  bool Wait(int timeoutMs, uint32_t* status) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return done_; })) {
      return false;
    }
    *status = status_;
    return true;
  }

 private:
  std::string bytes_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  uint32_t status_ = 0;
};

// A handset pulled out with reads pending: the host controller ends them
// with a bus error before the hub reports the device gone; the backend
// reports them as a device gone, as the driver does for an unplugged
// handset.
TEST(LibusbBackend, APulledOutHandsetsPendingReadsEndAsDeviceGone) {
  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  std::string error;
  ASSERT_TRUE(bench->StartHandset({"--logged-in", "--unplug-at-write", "0"}, &error)) << error;
  std::vector<std::shared_ptr<usbdrv::Instance>> listed = libusb_backend::ListHandsets();
  ASSERT_EQ(1u, listed.size());
  std::unique_ptr<usbdrv::Session> reader = listed[0]->Open();
  std::unique_ptr<usbdrv::Session> writer = listed[0]->Open();
  ASSERT_TRUE(reader && writer);
  ASSERT_EQ(0u, reader->BindEndpoint(0x83));
  ASSERT_EQ(0u, writer->BindEndpoint(0x03));
  std::vector<std::unique_ptr<Probe>> reads;
  for (int i = 0; i < 8; i++) {
    reads.emplace_back(new Probe(0x83, ""));
    reader->Submit(reads.back().get());
  }
  // The write the device unplugs at.
  Probe write(0x03, "config show\r\n");
  writer->Submit(&write);
  uint32_t status = 0;
  ASSERT_TRUE(write.Wait(kEnumerateMs, &status));
  for (auto& read : reads) {
    ASSERT_TRUE(read->Wait(kEnumerateMs, &status));
    EXPECT_EQ(static_cast<uint32_t>(USBDRV_ERROR_DEVICE_NOT_CONNECTED), status);
  }
  reader.reset();
  writer.reset();
  libusb_backend::Shutdown();
  EXPECT_EQ(0, libusb_backend::LiveResources().transfers);
  EXPECT_EQ(0, bench->StopHandset(&error));
}

class Quiet : public CUsbCallback {};

// The read worker keeps 32 reads queued; Disconnect withdraws them all, and
// the kernel's own record of URBs shows none left.
TEST(DeviceLink, DisconnectWithdrawsAllThirtyTwoReadsFromTheKernel) {
  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  std::string error;
  ASSERT_TRUE(bench->StartHandset({"--logged-in"}, &error)) << error;
  UsbMon usbmon(0x83);
  ASSERT_TRUE(usbmon.Start(&error)) << error;

  Quiet callback;
  CUsbHandler* link = new CUsbHandler(&callback);
  ASSERT_TRUE(link->Connect(3));
  ASSERT_TRUE(link->StartReceiving());
  EXPECT_TRUE(usbmon.WaitPending(32, kEnumerateMs)) << usbmon.Pending() << " URBs pending";
  link->Disconnect();
  delete link;
  EXPECT_TRUE(usbmon.WaitPending(0, 5000)) << usbmon.Pending() << " URBs left in the kernel";
  EXPECT_EQ(32, usbmon.Completed(-2)) << "given back as unlinked";
  EXPECT_EQ(0, libusb_backend::LiveResources().transfers);
  // The device's handle closes on libusb's event thread, in its own time.
  libusb_backend::Shutdown();
  EXPECT_EQ(0, libusb_backend::LiveResources().openDevices);
  EXPECT_EQ(0, bench->StopHandset(&error));
}

// A command line of 510 blanks and its line end: the echoing shell sends it
// back as one IN transfer of 512 bytes, one high-speed packet exactly, and
// answers the empty command with the prompt alone.
const std::string kLong(510, ' ');

std::vector<std::string> Logged(const blackbox::Bench& bench, std::vector<std::string> options) {
  options.push_back("--log");
  options.push_back(bench.File("log"));
  return options;
}

TEST(PacketSizedAnswer, WithTheZeroLengthPacketIsOneTransfer) {
  // The socket front end delivers each of the handset's transfers whole: the
  // reference for what velkor prints.
  blackbox::TempFolder folder;
  blackbox::Kv30Sim reference(folder.path());
  ASSERT_TRUE(reference.Start({"--logged-in", "--echo"})) << reference.error();
  const blackbox::VelkorRun expected =
      blackbox::RunVelkor(folder.path(), folder.path(), {"command", kLong}, 30000);
  reference.Stop();
  ASSERT_EQ(0, expected.status) << expected.out;

  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  std::string error;
  ASSERT_TRUE(bench->StartHandset(Logged(*bench, {"--logged-in", "--echo"}), &error)) << error;
  const blackbox::VelkorRun run = bench->Velkor({"command", kLong}, 30000);
  EXPECT_EQ(expected.out, run.out);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(0, bench->StopHandset(&error));
  const std::string log = blackbox::ReadFile(bench->File("log"));
  EXPECT_NE(std::string::npos, log.find("IN 83 512 " + kLong + "\\x0d\\x0a\nIN 83 2 $ \n")) << log;
}

TEST(PacketSizedAnswer, WithoutItRunsIntoTheNextAnswer) {
  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  std::string error;
  ASSERT_TRUE(bench->StartHandset(Logged(*bench, {"--logged-in", "--echo", "--no-zlp"}), &error))
      << error;
  const blackbox::VelkorRun run = bench->Velkor({"command", kLong}, 30000);
  // The host's read of 4096 bytes does not end with the packet: the echo and
  // the prompt after it arrive as one transfer, which is not the prompt, and
  // the command ends without it after its 2 s.
  EXPECT_EQ(std::string(blackbox::kBanner) + kLong + "\r\n$ \n", run.out);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(0, bench->StopHandset(&error));
}

// Two runs at once on one handset: the second finds it claimed by the first
// and is refused by the kernel, as a user's second velkor would be.
TEST(ClaimedHandset, ASecondRunIsRefusedWhileTheFirstHoldsIt) {
  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  blackbox::WriteFile(bench->File("kv30.bin"), blackbox::Image(20000));
  std::string error;
  ASSERT_TRUE(bench->StartHandset(Logged(*bench, {"--ack-delay", "20"}), &error)) << error;
  blackbox::VelkorRun first;
  std::thread upload([&] { first = bench->Velkor({"upload", "kv30.bin"}, 60000); });
  // The header has reached the loader: the first run holds the handset.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    held = blackbox::ReadFile(bench->File("log")).find("OUT 07 16 ! upload") != std::string::npos;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(held) << "the first run's header never reached the handset";
  const blackbox::VelkorRun second = bench->Velkor({"login"}, 30000);
  upload.join();
  EXPECT_EQ(std::string(blackbox::kBanner) + blackbox::kNotFound, second.out);
  EXPECT_EQ(1, second.status);
  EXPECT_EQ(0, first.status) << first.out;
  EXPECT_NE(std::string::npos, first.out.find("\nok\n")) << first.out;
  EXPECT_EQ(0, bench->StopHandset(&error));
}

// gadgetfs serves one device at a time: a second kv30sim --gadget is refused
// with a message, and the first goes on serving.
TEST(SeveralHandsets, ASecondGadgetIsRefusedWhileOneIsBound) {
  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  std::string error;
  ASSERT_TRUE(bench->StartHandset({"--logged-in"}, &error)) << error;
  blackbox::TempFolder folder;
  const blackbox::VelkorRun second =
      blackbox::RunProgram(KV30SIM_EXE, {"--gadget"}, folder.path(), folder.path(), 20000);
  EXPECT_EQ(1, second.status);
  EXPECT_NE(std::string::npos, second.err.find("kv30sim: ")) << second.err;
  const blackbox::VelkorRun run = bench->Velkor({"command", "config", "show"}, 30000);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(0, bench->StopHandset(&error));
}

}  // namespace
}  // namespace kernelstage
