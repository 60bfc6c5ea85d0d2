// Several handsets in this process: the listing, the choice of a handset by
// location or serial number, and a handset held by another link.
#include <string>
#include <vector>

#include "link_test_util.h"
#include "usbhandler/handsetidentity.h"

namespace {

class Fleet : public LinkTest {
 protected:
  // A configured handset that binds each endpoint for one handle at a time,
  // as a handset on the bus does for one program.
  std::shared_ptr<sim::Device> AddHandset(const std::string& serial) {
    auto device = AddDevice(0xADDE, 0xEFBE, 1);
    device->SetExclusiveBinding(true);
    if (!serial.empty()) device->SetSerialNumber(serial);
    return device;
  }
};

void Collect(const KV30_HANDSET_INFO& handset, void* context) {
  static_cast<std::vector<KV30_HANDSET_INFO>*>(context)->push_back(handset);
}

std::vector<KV30_HANDSET_INFO> List(const char* selector) {
  std::vector<KV30_HANDSET_INFO> listed;
  CUsbHandler::ListHandsets(selector, Collect, &listed);
  return listed;
}

TEST_F(Fleet, TheListingShowsEveryHandsetAndOpensNothingForLong) {
  auto first = AddHandset("S1");
  AddDevice(0x1234, 0x5678, 1);  // foreign: left out
  auto second = AddHandset("");
  auto third = AddHandset(std::string("a\x01\xe9\\", 4));
  std::vector<KV30_HANDSET_INFO> listed = List(nullptr);
  ASSERT_EQ(3u, listed.size());
  EXPECT_STREQ("S1", listed[0].serial);
  EXPECT_STREQ("-", listed[1].serial);
  EXPECT_STREQ("a\\x01\\xe9\\", listed[2].serial);
  for (const KV30_HANDSET_INFO& handset : listed) {
    EXPECT_EQ(0xADDE, handset.idVendor);
    EXPECT_EQ(0xEFBE, handset.idProduct);
    EXPECT_EQ(0, std::string(handset.location).find("usbio:")) << handset.location;
  }
  EXPECT_STRNE(listed[0].location, listed[1].location);
  for (const auto& device : {first, second, third}) {
    EXPECT_EQ(0, device->OpenSessions());
    EXPECT_EQ(std::vector<uint8_t>{}, Binds(*device));
    EXPECT_EQ(0u, device->SetConfigurationRequests().size());
  }
  // The same handset by its location or its serial number.
  ASSERT_EQ(1u, List(listed[1].location).size());
  EXPECT_STREQ(listed[1].location, List(listed[1].location)[0].location);
  ASSERT_EQ(1u, List("S1").size());
  EXPECT_STREQ(listed[0].location, List("S1")[0].location);
  EXPECT_EQ(0u, List("-").size()) << "a handset without a serial number has none to match";
  EXPECT_EQ(0u, List("").size());
}

TEST_F(Fleet, AHeldHandsetIsInUseForItsSelectorAndPassedOverWithoutOne) {
  auto first = AddHandset("S1");
  auto second = AddHandset("S2");
  RecordingCallback callback;
  CUsbHandler holder(&callback);
  ASSERT_EQ(KV30_CONNECTED, holder.ConnectSelected(3, "S1"));
  EXPECT_EQ((std::vector<uint8_t>{0x83, 0x03}), Binds(*first));
  EXPECT_EQ(std::vector<uint8_t>{}, Binds(*second));

  CUsbHandler refused(&callback);
  EXPECT_EQ(KV30_IN_USE, refused.ConnectSelected(3, "S1"));
  EXPECT_EQ(KV30_IN_USE, refused.ConnectSelected(3, List("S1")[0].location));
  EXPECT_EQ(KV30_NOT_FOUND, refused.ConnectSelected(3, "S3"));
  EXPECT_EQ((std::vector<uint8_t>{0x83, 0x03}), Binds(*first)) << "no other bind succeeded";
  EXPECT_EQ(2, first->OpenSessions()) << "only the holder's endpoints are open";

  // Without a selector the search goes on to the next handset.
  CUsbHandler next(&callback);
  EXPECT_TRUE(next.Connect(3));
  EXPECT_EQ((std::vector<uint8_t>{0x83, 0x03}), Binds(*second));
  CUsbHandler none(&callback);
  EXPECT_FALSE(none.Connect(3)) << "both are held";
  EXPECT_EQ(KV30_NOT_FOUND, none.ConnectSelected(3, nullptr));

  // Another endpoint pair of a held handset is free: what is held is the
  // pair bound.
  EXPECT_EQ(KV30_CONNECTED, none.ConnectSelected(7, "S1"));
}

TEST_F(Fleet, ASelectedSearchPassesOverAnInstanceThatCannotBeOpened) {
  AddDevice()->SetOpenable(false);
  AddDevice()->SetInterfaceVersion(0x0201);
  auto handset = AddHandset("S1");
  RecordingCallback callback;
  CUsbHandler selected(&callback);
  EXPECT_EQ(KV30_CONNECTED, selected.ConnectSelected(3, "S1"));
  selected.Disconnect();
  // Without a selector such an instance ends the search, as it always has.
  CUsbHandler first(&callback);
  EXPECT_EQ(KV30_NOT_FOUND, first.ConnectSelected(3, nullptr));
  EXPECT_EQ(1u, List(nullptr).size()) << "the listing goes on too";
}

TEST(HandsetLocation, ComesFromTheInstancePartOfTheInterfacePath) {
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"\\\\?\\usb#vid_adde&pid_efbe#5&1a2b3c&0&2#{3b7d51e2-9c04-4a6f-b812-6e0d2c9f7a35}",
       "usbio:5&1a2b3c&0&2"},
      {"\\\\?\\root#velkorbench#0001#{3b7d51e2-9c04-4a6f-b812-6e0d2c9f7a35}", "usbio:0001"},
      {"\\\\?\\velkor#usbdrv#usb:1-1.2#{3b7d51e2-9c04-4a6f-b812-6e0d2c9f7a35}", "usb:1-1.2"},
      {"\\\\?\\velkor#usbdrv#kv30sim:lab#3#{3b7d51e2-9c04-4a6f-b812-6e0d2c9f7a35}",
       "kv30sim:lab#3"},
      {"\\\\.\\a#b#c#d", "usbio:c"},
      {"no-hashes", "no-hashes"},
      {"\\\\?\\a#b", "\\\\?\\a#b"},
  };
  for (const Case& c : cases) {
    char location[KV30_LOCATION_SIZE];
    HandsetLocation(c.path, location, sizeof location);
    EXPECT_STREQ(c.location, location) << c.path;
  }
  char small[8];
  HandsetLocation(cases[0].path, small, sizeof small);
  EXPECT_STREQ("usbio:5", small);
}

}  // namespace
