// Two handsets on two ports of the emulated usbfs, one of them claimed by
// another process, and the built velkor as a user runs it: the listing, the
// choice of a handset by location and by serial number, and the held one
// passed over or reported in use.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "emulated_device.h"
#include "process.h"
#include "usb_bus.h"

namespace usbfs {
namespace {

constexpr int kWaitMs = 10000;
const char kBanner[] = "velkor 1.4 [08-60030]\n";

class FleetOverUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* serial : {"USB-A", "USB-B"}) {
      handsets.emplace_back();
      handsets.back().device->SetConfigurationValue(sim::kConfigurationValue);
      handsets.back().device->SetSerialNumber(serial);
      const int address = NextAddress();
      locations.push_back("usb:1-" + std::to_string(address));
      plugged.push_back(
          std::make_unique<EmulatedDevice>(TheBus(), 1, address, handsets.back().device));
      ASSERT_EQ("", plugged.back()->error());
    }
  }

  blackbox::VelkorRun Velkor(const std::vector<std::string>& args) {
    // KV30SIM_DIR is an empty folder: velkor finds the handsets on the bus.
    return blackbox::RunVelkor(noKv30sim.path(), work.path(), args, 30000);
  }

  // The first handset claimed by another process until the end of the test.
  void HoldFirst() {
    ASSERT_TRUE(holder.Start({BACKEND_CHILD, "hold", "0"}));
    ASSERT_TRUE(holder.WaitForOutput("open\n", kWaitMs)) << holder.output() << holder.errors();
    ASSERT_TRUE(plugged[0]->counts().claimed);
  }

  void TearDown() override {
    holder.CloseInput();
    holder.Wait(kWaitMs);
  }

  std::vector<SimHandset> handsets;
  std::vector<std::string> locations;
  std::vector<std::unique_ptr<EmulatedDevice>> plugged;
  blackbox::TempFolder work;
  blackbox::TempFolder noKv30sim;
  Child holder;
};

TEST_F(FleetOverUsb, TheListingShowsBothPortsAndLeavesTheHolderAlone) {
  HoldFirst();
  blackbox::VelkorRun run = Velkor({"devices"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(std::string(kBanner) + locations[0] + "\tadde:efbe\tUSB-A\n" + locations[1] +
                "\tadde:efbe\tUSB-B\n",
            run.out);
  EXPECT_TRUE(plugged[0]->counts().claimed) << "the holder keeps its claim";
  for (const SimHandset& handset : handsets) {
    EXPECT_TRUE(handset.device->WrittenBytes(3).empty()) << "nothing was sent";
    EXPECT_EQ(0u, handset.device->ReadsCompleted(3) + handset.device->ReadsPending(3));
  }
}

TEST_F(FleetOverUsb, AHeldHandsetIsPassedOverWithoutASelector) {
  HoldFirst();
  blackbox::VelkorRun run = Velkor({"login"});
  EXPECT_EQ(0, run.status) << run.out << run.err;
  EXPECT_TRUE(handsets[1].shell->LoggedIn());
  EXPECT_EQ(std::vector<std::string>{}, handsets[0].shell->Writes());
}

TEST_F(FleetOverUsb, ASelectedHeldHandsetIsInUseAndGetsNoByte) {
  HoldFirst();
  for (const std::string& selector : {locations[0], std::string("USB-A")}) {
    blackbox::VelkorRun run = Velkor({"/device", selector, "login"});
    EXPECT_EQ(1, run.status) << selector;
    EXPECT_EQ(std::string(kBanner) + "KV30 " + selector + " is in use.\n", run.out);
  }
  EXPECT_EQ(std::vector<std::string>{}, handsets[0].shell->Writes());
  EXPECT_TRUE(handsets[0].device->WrittenBytes(3).empty());
}

TEST_F(FleetOverUsb, ASelectorPicksTheHandsetByPortOrSerialNumber) {
  blackbox::VelkorRun run = Velkor({"/device", "USB-B", "login"});
  EXPECT_EQ(0, run.status) << run.out << run.err;
  EXPECT_TRUE(handsets[1].shell->LoggedIn());
  EXPECT_FALSE(handsets[0].shell->LoggedIn());
  run = Velkor({"/device", locations[0], "login"});
  EXPECT_EQ(0, run.status) << run.out << run.err;
  EXPECT_TRUE(handsets[0].shell->LoggedIn());
  run = Velkor({"/device", "usb:9-9", "login"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(std::string(kBanner) + "KV30 not found.", run.out);
}

}  // namespace
}  // namespace usbfs
