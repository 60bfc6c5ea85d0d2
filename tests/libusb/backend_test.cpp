// The libusb backend against handsets on the emulated usbfs.
#include <gtest/gtest.h>
#include <usbdrv/requests.h>

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "emulated_bus.h"
#include "emulated_device.h"
#include "libusb_backend/backend.h"
#include "scripted_handset.h"
#include "transfer_probe.h"

namespace usbfs {
namespace {

// Generous bounds for what a loaded machine does in milliseconds.
constexpr int kWaitMs = 10000;

// One bus per process; every test puts its devices at addresses of its own.
Bus& TheBus() {
  // Allocated on the first call and held through a plain pointer, so no static destructor tears
  // the bus down, and every test in the process reaches this same instance.
  static Bus* bus = new Bus;
  return *bus;
}

// Hands out `count` consecutive addresses and moves past them, so no two tests in the process
// share an address on the shared bus. For example, starting from 2, NextAddress(5) returns 2 and
// reserves 2 to 6, and the next call gets 7.
int NextAddress(int count = 1) {
  static int next = 2;
  const int first = next;
  next += count;
  return first;
}

// Index 0 is the first configuration. The unconfigured-handset test expects the model to record
// index 0 and the device to then report configuration value 1.
usbdrv::ConfigurationRequest FirstConfiguration() {
  usbdrv::ConfigurationRequest request;
  request.configurationIndex = 0;
  request.interfaces.push_back({0, 0, 4096});
  return request;
}

// Owns the emulated devices and every session a test opens, so TearDown can close them in a set
// order and then check that the backend and the devices were left with nothing open.
class LibusbBackend : public ::testing::Test {
 protected:
  void TearDown() override {
    // Sessions are closed before Shutdown so each handle is released through a running backend.
    // Shutdown then stops libusb, and the three checks after it expect no thread, device handle or
    // transfer left.
    sessions.clear();
    libusb_backend::Shutdown();
    const libusb_backend::Resources left = libusb_backend::LiveResources();
    EXPECT_FALSE(left.running);
    EXPECT_EQ(0, left.openDevices);
    EXPECT_EQ(0, left.transfers);
    for (auto& device : devices) {
      // The device sees its file closed only some time after the backend lets go, so the client
      // count is polled up to kWaitMs instead of read once.
      EXPECT_TRUE(device->WaitUntil([&] { return device->counts().clients == 0; }, kWaitMs))
          << device->node() << " is still open";
      // Any request the emulated device did not understand counts here, so a backend that sends
      // something unexpected fails the test even when the calls succeeded.
      EXPECT_EQ(0, device->counts().unknownRequests);
    }
    devices.clear();
  }

  // A scripted handset on the bus.
  std::shared_ptr<ScriptedHandset> Plug(int bus, int address, uint16_t vendor, uint16_t product,
                                        uint8_t configuration = 1) {
    // The model is shared: the EmulatedDevice serves it on the bus while the test keeps the
    // returned pointer to script it and read back what it received.
    auto model = std::make_shared<ScriptedHandset>(vendor, product, configuration);
    devices.push_back(std::make_unique<EmulatedDevice>(TheBus(), bus, address, model));
    // An empty error means the device was put on the bus; otherwise the test goes on and fails at
    // its own checks.
    EXPECT_EQ("", devices.back()->error());
    return model;
  }

  // The first listed handset, opened.
  usbdrv::Session* OpenFirst() {
    // Each call lists the bus afresh. A null result covers both an empty list and a failed Open,
    // which is why callers assert on it.
    std::vector<std::shared_ptr<usbdrv::Instance>> listed = libusb_backend::ListHandsets();
    if (listed.empty()) return nullptr;
    std::unique_ptr<usbdrv::Session> session = listed[0]->Open();
    if (!session) return nullptr;
    // The fixture keeps ownership, so the returned raw pointer stays valid until `sessions` is
    // cleared in TearDown or by the test.
    sessions.push_back(std::move(session));
    return sessions.back().get();
  }

  usbdrv::Session* OpenBound(uint8_t address) {
    usbdrv::Session* session = OpenFirst();
    // When the bind fails, the session stays open in `sessions`; only the pointer is withheld from
    // the caller.
    if (session == nullptr || session->BindEndpoint(address) != 0) return nullptr;
    return session;
  }

  std::vector<std::unique_ptr<EmulatedDevice>> devices;
  std::vector<std::unique_ptr<usbdrv::Session>> sessions;
};

uint16_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  // Reads a little-endian 16-bit field. Bytes {0xE9, 0xB4} give 0xB4E9. Offsets 8 and 10 of a
  // device descriptor hold idVendor and idProduct.
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

TEST_F(LibusbBackend, ListsTheKnownIdentifiersInBusOrder) {
  // Reserves five addresses, a to a+4, so the plugs below can be placed out of address order on
  // purpose.
  const int a = NextAddress(5);
  Plug(1, a + 2, 0xB4E9, 0x0002);
  Plug(2, a, 0xB4E9, 0x0004);      // a later bus comes later, whatever its address
  Plug(1, a + 3, 0x1234, 0x5678);  // not a handset
  Plug(1, a + 4, 0xB4E9, 0x0001);
  Plug(1, a + 1, 0xADDE, 0xEFBE);

  std::vector<std::shared_ptr<usbdrv::Instance>> listed = libusb_backend::ListHandsets();
  ASSERT_EQ(4u, listed.size());
  // Bus 1 sorted by address: a+1 (0xADDE), a+2 (0x0002), a+4 (0x0001). Then bus 2's device. The
  // 0x1234 device at a+3 is skipped, which leaves four.
  const uint16_t expected[][2] = {
      {0xADDE, 0xEFBE}, {0xB4E9, 0x0002}, {0xB4E9, 0x0001}, {0xB4E9, 0x0004}};
  for (size_t i = 0; i < listed.size(); i++) {
    // Each listed instance is opened and asked for its device descriptor, so the order is checked
    // against what the device itself reports.
    std::unique_ptr<usbdrv::Session> session = listed[i]->Open();
    ASSERT_TRUE(session) << i;
    std::vector<uint8_t> descriptor(18);
    uint32_t length = 18;
    usbdrv::DescriptorRequest request;
    request.type = USBDRV_DESCRIPTOR_TYPE_DEVICE;
    ASSERT_EQ(0u, session->GetDescriptor(request, descriptor.data(), &length));
    EXPECT_EQ(expected[i][0], Word(descriptor, 8)) << i;
    EXPECT_EQ(expected[i][1], Word(descriptor, 10)) << i;
  }
}

TEST_F(LibusbBackend, DescriptorsAndConfigurationComeFromTheDevice) {
  auto model = Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  usbdrv::Session* session = OpenFirst();
  ASSERT_NE(nullptr, session);

  usbdrv::DescriptorRequest request;
  request.type = USBDRV_DESCRIPTOR_TYPE_DEVICE;
  std::vector<uint8_t> device(64);
  uint32_t length = 64;
  // The room of 64 exceeds the descriptor, so `length` comes back as the descriptor's own size,
  // and the resize trims the vector before comparing.
  ASSERT_EQ(0u, session->GetDescriptor(request, device.data(), &length));
  device.resize(length);
  EXPECT_EQ(model->DeviceDescriptor(), device);

  // A short room gets the descriptor's beginning.
  length = 8;
  // With `length` set to 8 on entry, the call succeeds and returns exactly 8 bytes instead of
  // refusing the short room.
  ASSERT_EQ(0u, session->GetDescriptor(request, device.data(), &length));
  EXPECT_EQ(8u, length);

  request.type = USBDRV_DESCRIPTOR_TYPE_CONFIGURATION;
  std::vector<uint8_t> configuration(255);
  length = 255;
  ASSERT_EQ(0u, session->GetDescriptor(request, configuration.data(), &length));
  configuration.resize(length);
  EXPECT_EQ(model->ConfigurationDescriptor(), configuration);

  // What the device does not have, it refuses.
  request.type = 3;
  request.index = 7;
  length = 255;
  EXPECT_NE(0u, session->GetDescriptor(request, configuration.data(), &length));

  uint8_t value = 0xFF;
  ASSERT_EQ(0u, session->GetConfiguration(&value));
  // Plug's default configuration of 1 is reported as the active configuration value.
  EXPECT_EQ(1, value);
}

TEST_F(LibusbBackend, AnUnconfiguredHandsetIsConfiguredByIndexAndClaimedWhenBound) {
  // The last argument 0 plugs the handset unconfigured, as the kernel can leave it.
  auto model = Plug(1, NextAddress(), 0xB4E9, 0x0001, 0);
  usbdrv::Session* session = OpenFirst();
  ASSERT_NE(nullptr, session);
  EXPECT_FALSE(devices[0]->counts().claimed) << "no interface to claim yet";
  uint8_t value = 0xFF;
  ASSERT_EQ(0u, session->GetConfiguration(&value));
  EXPECT_EQ(0, value);
  // With no active configuration there are no endpoints, so even 0x83 cannot be bound.
  EXPECT_NE(0u, session->BindEndpoint(0x83)) << "an unconfigured device has no endpoints";

  usbdrv::ConfigurationRequest second = FirstConfiguration();
  second.configurationIndex = 1;
  // The refusal happens before the device is asked. ConfigurationRequests() holds a single entry
  // afterwards, the later index 0.
  EXPECT_EQ(USBDRV_STATUS_INVALID_PARAMETER, session->SetConfiguration(second));

  ASSERT_EQ(0u, session->SetConfiguration(FirstConfiguration()));
  ASSERT_EQ(1u, model->ConfigurationRequests().size());
  EXPECT_EQ(0, model->ConfigurationRequests()[0].configurationIndex);
  ASSERT_EQ(0u, session->GetConfiguration(&value));
  EXPECT_EQ(1, value);
  EXPECT_FALSE(devices[0]->counts().claimed) << "configuring claims nothing";

  // A second session on the same device. Binding it claims the interface of the now active
  // configuration.
  usbdrv::Session* reader = OpenBound(0x83);
  ASSERT_NE(nullptr, reader);
  EXPECT_TRUE(devices[0]->counts().claimed);

  // Selecting it again gives up the claim for the change and takes it back.
  ASSERT_EQ(0u, session->SetConfiguration(FirstConfiguration()));
  // The claim held by `reader` survives the reconfiguration made through `session`.
  EXPECT_TRUE(devices[0]->counts().claimed);
}

TEST_F(LibusbBackend, BindAcceptsOnlyEndpointsOfTheActiveConfiguration) {
  Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  struct Case {
    uint8_t address;
    uint32_t status;
  } cases[] = {
      {0x03, 0},
      {0x83, 0},
      {0x07, 0},
      {0x87, 0},
      {0x05, USBDRV_STATUS_INVALID_PARAMETER},
      {0x85, USBDRV_STATUS_INVALID_PARAMETER},
      {0x00, USBDRV_STATUS_INVALID_PARAMETER},
  };
  // Each case opens a fresh session so that one failed bind cannot influence the next. 0x03, 0x83,
  // 0x07 and 0x87 are accepted. 0x05 and 0x85 are refused, as is 0x00.
  for (const Case& c : cases) {
    usbdrv::Session* session = OpenFirst();
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(c.status, session->BindEndpoint(c.address)) << std::hex << int(c.address);
  }
}

TEST_F(LibusbBackend, AllHandlesOnADeviceShareOneOpenedClaimedHandle) {
  Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  usbdrv::Session* inspector = OpenFirst();
  usbdrv::Session* reader = OpenBound(0x83);
  usbdrv::Session* writer = OpenBound(0x03);
  ASSERT_NE(nullptr, inspector);
  ASSERT_NE(nullptr, reader);
  ASSERT_NE(nullptr, writer);
  // Three sessions, yet the device counts one client and libusb one open device: the handle is
  // opened once and shared.
  EXPECT_EQ(1, devices[0]->counts().clients);
  EXPECT_TRUE(devices[0]->counts().claimed);
  EXPECT_EQ(1, libusb_backend::LiveResources().openDevices);

  // Dropping the last session closes the shared handle at once on the backend's side, while the
  // device's client count falls only later, hence the wait.
  sessions.clear();
  EXPECT_EQ(0, libusb_backend::LiveResources().openDevices);
  EXPECT_TRUE(devices[0]->WaitUntil([&] { return devices[0]->counts().clients == 0; }, kWaitMs));
  EXPECT_TRUE(libusb_backend::LiveResources().running) << "libusb stays up until shut down";
}

TEST_F(LibusbBackend, AWriteIsAnsweredOnAQueuedRead) {
  auto model = Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  // The model answers a written "\r\n" with a prompt and any other write with nothing.
  model->SetScript([](uint8_t, const std::string& written) {
    return written == "\r\n" ? std::string("user: ") : std::string();
  });
  usbdrv::Session* reader = OpenBound(0x83);
  usbdrv::Session* writer = OpenBound(0x03);
  ASSERT_NE(nullptr, reader);
  ASSERT_NE(nullptr, writer);

  // The read is queued before the write so that a buffer is already waiting when the reply
  // arrives.
  std::unique_ptr<TransferProbe> read(TransferProbe::Read(0x83, 4096));
  reader->Submit(read.get());
  std::unique_ptr<TransferProbe> write(TransferProbe::Write(0x03, "\r\n"));
  writer->Submit(write.get());
  ASSERT_TRUE(write->Wait(kWaitMs));
  EXPECT_EQ(0u, write->Status());
  // The two bytes of "\r\n".
  EXPECT_EQ(2u, write->Actual());
  ASSERT_TRUE(read->Wait(kWaitMs));
  EXPECT_EQ(0u, read->Status());
  EXPECT_EQ("user: ", read->Received());
  EXPECT_EQ(std::vector<std::string>{"\r\n"}, model->Writes(0x03));

  // A 100 000-byte stream in 512-byte writes arrives whole and in order.
  std::string image(100000, '\0');
  // A position-dependent pattern, so bytes that are lost, repeated or reordered show in the
  // comparison.
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 7 + 3);
  for (size_t at = 0; at < image.size(); at += 512) {
    std::unique_ptr<TransferProbe> chunk(TransferProbe::Write(0x03, image.substr(at, 512)));
    writer->Submit(chunk.get());
    // Each chunk is waited for before the next is submitted, which keeps the model's writes in
    // submission order.
    ASSERT_TRUE(chunk->Wait(kWaitMs));
    ASSERT_EQ(0u, chunk->Status());
  }
  std::string received;
  for (const std::string& w : model->Writes(0x03)) received += w;
  EXPECT_EQ("\r\n" + image, received);
  // One write for "\r\n", plus ceil(100000 / 512) = 196 chunks, the last holding 100000 - 195 *
  // 512 = 160 bytes. That makes 197 writes.
  EXPECT_EQ(1 + (100000 + 511) / 512, static_cast<int>(model->Writes(0x03).size()));
}

TEST_F(LibusbBackend, AbortReturnsOnceAllThirtyTwoReadsHaveCompleted) {
  auto model = Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  usbdrv::Session* reader = OpenBound(0x83);
  ASSERT_NE(nullptr, reader);
  std::vector<std::unique_ptr<TransferProbe>> reads;
  for (int i = 0; i < 32; i++) {
    reads.emplace_back(TransferProbe::Read(0x83, 4096));
    reader->Submit(reads.back().get());
  }
  // Waiting until the model sees all 32 reads means the abort has to cancel URBs that are already
  // on the bus.
  ASSERT_TRUE(devices[0]->WaitUntil([&] { return model->PendingReads() == 32; }, kWaitMs));

  // AbortEndpoint returns only when every completion has run, so the checks below read the results
  // without waiting.
  reader->AbortEndpoint();
  for (auto& read : reads) {
    EXPECT_TRUE(read->Completed()) << "abort returned before every completion had run";
    EXPECT_EQ(USBDRV_ERROR_OPERATION_ABORTED, read->Status());
    EXPECT_EQ(0u, read->Actual());
  }
  EXPECT_EQ(0, model->PendingReads());
  // Each of the 32 reads was discarded on the bus, not merely forgotten by the backend.
  EXPECT_EQ(32, devices[0]->counts().discarded);
  // The backend freed its record of every aborted transfer.
  EXPECT_EQ(0, libusb_backend::LiveResources().transfers);

  // The endpoint works on afterwards.
  std::unique_ptr<TransferProbe> next(TransferProbe::Read(0x83, 4096));
  reader->Submit(next.get());
  // The push is made after the submit, so the new read is there to take it.
  model->Push(0x83, "RING\r\n");
  ASSERT_TRUE(next->Wait(kWaitMs));
  EXPECT_EQ("RING\r\n", next->Received());
}

TEST_F(LibusbBackend, AbortEndsOnlyItsOwnHandlesTransfers) {
  auto model = Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  usbdrv::Session* mine = OpenBound(0x83);
  usbdrv::Session* other = OpenBound(0x87);
  ASSERT_NE(nullptr, mine);
  ASSERT_NE(nullptr, other);
  std::unique_ptr<TransferProbe> read(TransferProbe::Read(0x83, 64));
  std::unique_ptr<TransferProbe> kept(TransferProbe::Read(0x87, 64));
  mine->Submit(read.get());
  other->Submit(kept.get());
  ASSERT_TRUE(devices[0]->WaitUntil([&] { return model->PendingReads() == 2; }, kWaitMs));
  // The abort ends the 0x83 read of `mine` only. The 0x87 read of `other` stays pending and still
  // receives data afterwards.
  mine->AbortEndpoint();
  EXPECT_TRUE(read->Completed());
  EXPECT_FALSE(kept->Completed());
  model->Push(0x87, "#0");
  ASSERT_TRUE(kept->Wait(kWaitMs));
  EXPECT_EQ("#0", kept->Received());
}

TEST_F(LibusbBackend, CancelEndsOneReadAndLeavesTheOthers) {
  auto model = Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  usbdrv::Session* reader = OpenBound(0x83);
  ASSERT_NE(nullptr, reader);
  std::unique_ptr<TransferProbe> first(TransferProbe::Read(0x83, 64));
  std::unique_ptr<TransferProbe> second(TransferProbe::Read(0x83, 64));
  reader->Submit(first.get());
  reader->Submit(second.get());
  ASSERT_TRUE(devices[0]->WaitUntil([&] { return model->PendingReads() == 2; }, kWaitMs));
  // Cancel ends just `first`. `second` stays pending until data is pushed for it.
  reader->Cancel(first.get());
  ASSERT_TRUE(first->Wait(kWaitMs));
  EXPECT_EQ(USBDRV_ERROR_OPERATION_ABORTED, first->Status());
  EXPECT_FALSE(second->Completed());
  model->Push(0x83, "$ ");
  ASSERT_TRUE(second->Wait(kWaitMs));
  EXPECT_EQ("$ ", second->Received());
  reader->Cancel(first.get());  // completed already: nothing happens
  // The repeated Cancel on a finished transfer leaves Complete run exactly once.
  EXPECT_EQ(1, first->Calls());
}

// How the device's failures reach the driver: every one counts towards the
// read loop's error limit (neither success nor "powered down").
TEST_F(LibusbBackend, DeviceFailuresBecomeDriverFailures) {
  auto model = Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  usbdrv::Session* reader = OpenBound(0x83);
  ASSERT_NE(nullptr, reader);
  // Each case maps the status the model ends a read with to the status the driver sees. Power-down
  // and bus time-out both become GEN_FAILURE.
  struct Case {
    const char* name;
    uint32_t modelStatus;  // what the device model ends the read with
    uint32_t driverStatus;
  } cases[] = {
      {"stall", USBDRV_STATUS_FAILED, USBDRV_STATUS_FAILED},
      {"bus error", USBDRV_STATUS_POWERED_DOWN, USBDRV_ERROR_GEN_FAILURE},
      {"time-out on the bus", USBDRV_STATUS_TIMEOUT, USBDRV_ERROR_GEN_FAILURE},
      {"device gone", USBDRV_ERROR_DEVICE_NOT_CONNECTED, USBDRV_ERROR_DEVICE_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TransferProbe> read(TransferProbe::Read(0x83, 64));
    reader->Submit(read.get());
    // The read is submitted first, so the one failure is applied to it.
    model->FailReads(1, c.modelStatus);
    ASSERT_TRUE(read->Wait(kWaitMs)) << c.name;
    EXPECT_EQ(c.driverStatus, read->Status()) << c.name;
    EXPECT_NE(0u, read->Status()) << c.name;
    // POWERED_DOWN is ruled out explicitly, since the read loop would not count it as an error.
    EXPECT_NE(USBDRV_STATUS_POWERED_DOWN, read->Status()) << c.name;
  }
}

// How the pending reads of a pulled-out handset end: with ESHUTDOWN when the
// hub's disconnect ends them, with a bus error (EPROTO) when the host
// controller loses the device first, as the kernel's dummy_hcd does (the
// kernel stage saw it). Both are a device gone.
class PulledOut : public LibusbBackend, public ::testing::WithParamInterface<int> {};

TEST_P(PulledOut, FailsPendingAndLaterTransfersAtOnce) {
  auto model = Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  usbdrv::Session* reader = OpenBound(0x83);
  usbdrv::Session* writer = OpenBound(0x03);
  ASSERT_NE(nullptr, reader);
  ASSERT_NE(nullptr, writer);
  std::vector<std::unique_ptr<TransferProbe>> reads;
  for (int i = 0; i < 8; i++) {
    reads.emplace_back(TransferProbe::Read(0x83, 4096));
    reader->Submit(reads.back().get());
  }
  ASSERT_TRUE(devices[0]->WaitUntil([&] { return model->PendingReads() == 8; }, kWaitMs));

  // The parameter is the URB status the device's pending reads end with, -ESHUTDOWN or -EPROTO.
  // All eight must become DEVICE_NOT_CONNECTED either way.
  devices[0]->Unplug(GetParam());
  for (auto& read : reads) {
    ASSERT_TRUE(read->Wait(kWaitMs));
    EXPECT_EQ(USBDRV_ERROR_DEVICE_NOT_CONNECTED, read->Status());
  }
  // Later transfers fail inside Submit, without waiting for anything.
  std::unique_ptr<TransferProbe> write(TransferProbe::Write(0x03, "\r\n"));
  writer->Submit(write.get());
  // No Wait here: the transfer is already complete when Submit returns.
  EXPECT_TRUE(write->Completed());
  EXPECT_NE(0u, write->Status());
  std::unique_ptr<TransferProbe> read(TransferProbe::Read(0x83, 4096));
  reader->Submit(read.get());
  EXPECT_TRUE(read->Completed());
  EXPECT_NE(0u, read->Status());
  uint8_t value;
  EXPECT_NE(0u, writer->GetConfiguration(&value));
  // Aborting on a gone device must still return, with nothing left pending.
  reader->AbortEndpoint();

  // The handset is no longer listed.
  EXPECT_TRUE(
      devices[0]->WaitUntil([] { return libusb_backend::ListHandsets().empty(); }, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(UrbStatus, PulledOut, ::testing::Values(-ESHUTDOWN, -EPROTO),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Names the two instances BusError and Shutdown after their URB status.
                           return std::string(info.param == -EPROTO ? "BusError" : "Shutdown");
                         });

TEST_F(LibusbBackend, AHandsetThatCannotBeOpenedGivesNoSession) {
  Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  // The device stays on the bus but refuses to be opened. It is listed, Open gives no session, and
  // no libusb handle is left behind.
  devices[0]->RefuseOpen();
  std::vector<std::shared_ptr<usbdrv::Instance>> listed = libusb_backend::ListHandsets();
  ASSERT_EQ(1u, listed.size()) << "it is still on the bus";
  EXPECT_EQ(nullptr, listed[0]->Open());
  EXPECT_EQ(0, libusb_backend::LiveResources().openDevices);
}

TEST_F(LibusbBackend, AHandsetClaimedByAnotherProcessOpensButRefusesTheBindUntilReleased) {
  Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  Child holder;
  // The child binds 0x83, which claims the interface, and prints "open" once it holds the claim.
  ASSERT_TRUE(holder.Start({BACKEND_CHILD, "hold"}));
  ASSERT_TRUE(holder.WaitForOutput("open\n", kWaitMs)) << holder.output() << holder.errors();
  EXPECT_TRUE(devices[0]->counts().claimed);

  std::vector<std::shared_ptr<usbdrv::Instance>> listed = libusb_backend::ListHandsets();
  ASSERT_EQ(1u, listed.size());
  {
    // Opening and reading descriptors leave the holder alone.
    std::unique_ptr<usbdrv::Session> session = listed[0]->Open();
    ASSERT_TRUE(session);
    uint8_t descriptor[18];
    uint32_t length = sizeof descriptor;
    usbdrv::DescriptorRequest request;
    request.type = USBDRV_DESCRIPTOR_TYPE_DEVICE;
    EXPECT_EQ(0u, session->GetDescriptor(request, descriptor, &length));
    // Opening and reading descriptors work without a claim. Binding either endpoint needs the
    // claim and gets BUSY.
    EXPECT_EQ(USBDRV_ERROR_BUSY, session->BindEndpoint(0x83));
    EXPECT_EQ(USBDRV_ERROR_BUSY, session->BindEndpoint(0x03));
  }
  // Leaving the block closed the refused session, and its handle with it.
  EXPECT_EQ(0, libusb_backend::LiveResources().openDevices) << "the refused handle is closed";

  holder.CloseInput();
  // Closing the child's input ends its read loop, so it exits with 0 and releases the claim.
  EXPECT_EQ(0, holder.Wait(kWaitMs)) << holder.errors();
  // The device must see the child's file closed before the claim is free to take.
  ASSERT_TRUE(devices[0]->WaitUntil([&] { return devices[0]->counts().clients == 0; }, kWaitMs));
  std::unique_ptr<usbdrv::Session> session = listed[0]->Open();
  ASSERT_TRUE(session);
  EXPECT_EQ(0u, session->BindEndpoint(0x83));
}

TEST_F(LibusbBackend, OpeningClaimsNothingAndTheBindClaims) {
  Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  // An open without a bind leaves the interface unclaimed.
  usbdrv::Session* inspector = OpenFirst();
  ASSERT_NE(nullptr, inspector);
  EXPECT_FALSE(devices[0]->counts().claimed);
  usbdrv::Session* reader = OpenBound(0x83);
  ASSERT_NE(nullptr, reader);
  EXPECT_TRUE(devices[0]->counts().claimed);
}

TEST_F(LibusbBackend, LocationsArePortPaths) {
  // Two addresses on bus 3, plugged in reverse order. Listing sorts by address, so with a = 10 the
  // locations are "usb:3-10" and "usb:3-11".
  const int a = NextAddress(2);
  Plug(3, a + 1, 0xADDE, 0xEFBE);
  Plug(3, a, 0xB4E9, 0x0001);
  std::vector<std::shared_ptr<usbdrv::Instance>> listed = libusb_backend::ListHandsets();
  std::vector<std::string> locations;
  for (const auto& instance : listed) locations.push_back(instance->Location());
  EXPECT_EQ(
      (std::vector<std::string>{"usb:3-" + std::to_string(a), "usb:3-" + std::to_string(a + 1)}),
      locations);
}

TEST_F(LibusbBackend, ShutdownEndsPendingTransfersAndEveryResource) {
  auto model = Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  usbdrv::Session* reader = OpenBound(0x83);
  ASSERT_NE(nullptr, reader);
  std::vector<std::unique_ptr<TransferProbe>> reads;
  for (int i = 0; i < 4; i++) {
    reads.emplace_back(TransferProbe::Read(0x83, 4096));
    reader->Submit(reads.back().get());
  }
  ASSERT_TRUE(devices[0]->WaitUntil([&] { return model->PendingReads() == 4; }, kWaitMs));

  // Shutdown completes the four pending reads itself, so they are checked without waiting.
  libusb_backend::Shutdown();
  for (auto& read : reads) {
    EXPECT_TRUE(read->Completed());
    EXPECT_EQ(USBDRV_ERROR_OPERATION_ABORTED, read->Status());
  }
  libusb_backend::Resources left = libusb_backend::LiveResources();
  EXPECT_FALSE(left.running);
  EXPECT_EQ(0, left.openDevices);
  EXPECT_EQ(0, left.transfers);
  ASSERT_TRUE(devices[0]->WaitUntil([&] { return devices[0]->counts().clients == 0; }, kWaitMs));

  // The session outlives libusb: it fails at once.
  std::unique_ptr<TransferProbe> late(TransferProbe::Read(0x83, 4096));
  // After shutdown the session's Submit fails at once instead of hanging or restarting libusb.
  reader->Submit(late.get());
  EXPECT_TRUE(late->Completed());
  EXPECT_NE(0u, late->Status());

  // And libusb starts again when asked.
  EXPECT_EQ(1u, libusb_backend::ListHandsets().size());
  EXPECT_TRUE(libusb_backend::LiveResources().running);
}

TEST_F(LibusbBackend, AProcessThatExitsWithReadsPendingEndsThemFirst) {
  Plug(1, NextAddress(), 0xADDE, 0xEFBE);
  Child child;
  // The child queues 32 reads and exits with them pending.
  ASSERT_TRUE(child.Start({BACKEND_CHILD, "reads", "32"}));
  EXPECT_EQ(0, child.Wait(kWaitMs)) << child.errors();
  // "submitted" comes from the child's main. The second line comes from its atexit report, which
  // runs after the backend's exit hook, and shows that all 32 reads completed.
  EXPECT_EQ("submitted\ncompleted 32 of 32, status 995\n", child.output());
  EXPECT_EQ("", child.errors());
  // Cancelled one by one before the process closed the device.
  EXPECT_EQ(32, devices[0]->counts().discarded);
  EXPECT_TRUE(devices[0]->WaitUntil([&] { return devices[0]->counts().clients == 0; }, kWaitMs));
  EXPECT_EQ(0, devices[0]->counts().inFlight);
}

}  // namespace
}  // namespace usbfs
