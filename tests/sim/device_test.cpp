// The simulated handset as the driver stand-in sees it: identity,
// configuration, binding, and the data path of a healthy device.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim_test_util.h"

using simtest::ConfigRecord;
using simtest::RecorderFunction;
using simtest::Send;
using simtest::SetConfiguration;
using simtest::TestTransfer;

namespace {

// Fills a buffer of `room` bytes with 0xCC and passes `room` in as the length. The returned vector
// is cut to the length the session reports, so its size is the number of bytes delivered. The
// request status comes back through `status`, because the vector is the return value.
std::vector<uint8_t> ReadDescriptor(usbdrv::Session& s, uint8_t type, uint32_t room,
                                    uint32_t* status) {
  // The 0xCC prefill marks bytes the session did not write, so a short delivery cannot pass as
  // zeros.
  std::vector<uint8_t> out(room, 0xCC);
  uint32_t length = room;
  *status = s.GetDescriptor({0, type, 0, 0}, out.data(), &length);
  // Without this resize a truncated or failed read would still look `room` bytes long; on failure
  // the reported length is 0, so the vector comes back empty.
  out.resize(length);
  return out;
}

// Checks the default device descriptor. Bytes 8 to 11 hold the vendor and product identifiers low
// byte first, as the SetIds test below shows. Byte 17 is the number of configurations.
TEST(SimDeviceIdentity, DeviceDescriptorCarriesTheDefaultIds) {
  sim::Device dev;
  auto s = dev.Open();
  ASSERT_TRUE(s);
  // Seeded with a nonzero value so that a call that never writes the status fails the check.
  uint32_t status = 1;
  std::vector<uint8_t> d = ReadDescriptor(*s, 1, 64, &status);
  ASSERT_EQ(0u, status);
  ASSERT_EQ(18u, d.size());
  EXPECT_EQ(18, d[0]);  // bLength
  EXPECT_EQ(1, d[1]);   // device descriptor
  EXPECT_EQ(64, d[7]);  // bMaxPacketSize0
  EXPECT_EQ(0xDE, d[8]);
  EXPECT_EQ(0xAD, d[9]);
  EXPECT_EQ(0xBE, d[10]);
  EXPECT_EQ(0xEF, d[11]);
  EXPECT_EQ(1, d[17]);  // one configuration
}

// With room for 8 of 18 bytes the request still succeeds and gives the first 8 bytes. bLength
// still says 18, so a caller can learn the full size and ask again.
TEST(SimDeviceIdentity, DescriptorIsCutToTheRoomGiven) {
  sim::Device dev;
  auto s = dev.Open();
  uint32_t status = 1;
  std::vector<uint8_t> d = ReadDescriptor(*s, 1, 8, &status);
  EXPECT_EQ(0u, status);
  EXPECT_EQ(8u, d.size());
  EXPECT_EQ(18, d[0]);
}

// Vendor 0xB4E9 arrives as E9 B4 and product 0x0004 as 04 00. SetIds on the device shows through a
// session that was already open.
TEST(SimDeviceIdentity, SetIdsChangesVendorAndProductFields) {
  sim::Device dev(0xB4E9, 0x0004);
  auto s = dev.Open();
  uint32_t status = 1;
  std::vector<uint8_t> d = ReadDescriptor(*s, 1, 18, &status);
  ASSERT_EQ(18u, d.size());
  EXPECT_EQ((std::vector<uint8_t>{0xE9, 0xB4, 0x04, 0x00}),
            std::vector<uint8_t>(d.begin() + 8, d.begin() + 12));
  dev.SetIds(0x1234, 0x5678);
  d = ReadDescriptor(*s, 1, 18, &status);
  ASSERT_EQ(18u, d.size());
  EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}),
            std::vector<uint8_t>(d.begin() + 8, d.begin() + 12));
}

// The replacement is delivered byte for byte and is not checked: its bLength claims 18 but only
// its 4 bytes come back, with status 0.
TEST(SimDeviceIdentity, ReplacedDescriptorIsDeliveredAsGiven) {
  sim::Device dev;
  dev.SetDeviceDescriptor({18, 1, 0x10, 0x01});
  auto s = dev.Open();
  uint32_t status = 1;
  std::vector<uint8_t> d = ReadDescriptor(*s, 1, 18, &status);
  EXPECT_EQ(0u, status);
  EXPECT_EQ((std::vector<uint8_t>{18, 1, 0x10, 0x01}), d);
}

// Expects 46 bytes, which is 18 bytes ahead of the endpoints plus four 7-byte endpoint descriptors
// (18 + 4 × 7 = 46). wTotalLength is read low byte first.
TEST(SimDeviceIdentity, ConfigurationDescriptorListsTheFourBulkEndpoints) {
  sim::Device dev;
  auto s = dev.Open();
  uint32_t status = 1;
  std::vector<uint8_t> d = ReadDescriptor(*s, 2, 255, &status);
  ASSERT_EQ(0u, status);
  ASSERT_EQ(46u, d.size());
  EXPECT_EQ(46, d[2] | (d[3] << 8));  // wTotalLength
  EXPECT_EQ(1, d[5]);                 // bConfigurationValue
  std::vector<uint8_t> addresses;
  // The `i + 7 <= size` bound visits only whole endpoint descriptors; with 46 bytes `i` takes 18,
  // 25, 32 and 39.
  for (size_t i = 18; i + 7 <= d.size(); i += 7) {
    EXPECT_EQ(5, d[i + 1]);
    EXPECT_EQ(2, d[i + 3]);  // bulk
    addresses.push_back(d[i + 2]);
  }
  // Order matters: OUT 3, IN 3 (high bit set), OUT 7, IN 7.
  EXPECT_EQ((std::vector<uint8_t>{0x03, 0x83, 0x07, 0x87}), addresses);
}

// The cases are string 3 while no serial number is set, string 4, device descriptor index 1,
// recipient 1, and type 0x21. Each must fail and must also set the length to 0.
TEST(SimDeviceIdentity, UnknownDescriptorRequestsFail) {
  sim::Device dev;
  auto s = dev.Open();
  struct Case {
    uint32_t recipient;
    uint8_t type;
    uint8_t index;
  } cases[] = {{0, 3, 3}, {0, 3, 4}, {0, 1, 1}, {1, 1, 0}, {0, 0x21, 0}};
  for (const Case& c : cases) {
    uint8_t out[18];
    uint32_t length = sizeof(out);
    EXPECT_NE(0u, s->GetDescriptor({c.recipient, c.type, c.index, 0x0409}, out, &length))
        << "type " << int(c.type) << " index " << int(c.index);
    // A failed request reports no bytes, so callers cannot use stale buffer contents.
    EXPECT_EQ(0u, length);
  }
}

// The text of a string descriptor read from the device, or "<failed>".
std::string ReadString(usbdrv::Session& s, uint8_t index, uint16_t language) {
  // 256 bytes holds the largest string descriptor, whose length byte tops out at 255.
  uint8_t out[256];
  uint32_t length = sizeof(out);
  // A failure collapses to "<failed>", so the tests compare success and failure in one EXPECT_EQ.
  if (s.GetDescriptor({0, 3, index, language}, out, &length) != 0) return "<failed>";
  EXPECT_GE(length, 2u);
  // Byte 0 must equal the delivered length and byte 1 the string type 3. This ties the header to
  // the actual delivery.
  EXPECT_EQ(length, out[0]);
  EXPECT_EQ(3, out[1]);
  std::string text;
  // Reads two bytes per character, keeps the low byte and expects the high byte to be zero, so
  // only 8-bit text round-trips. `i + 1 < length` ignores an odd trailing byte.
  for (uint32_t i = 2; i + 1 < length; i += 2) {
    EXPECT_EQ(0, out[i + 1]);
    text += static_cast<char>(out[i]);
  }
  return text;
}

TEST(SimDeviceIdentity, StringDescriptorsNameMakerProductAndSerialNumber) {
  sim::Device dev;
  auto s = dev.Open();
  uint8_t languages[8];
  uint32_t length = sizeof(languages);
  // Index 0 is the language table: length 4, type 3, then 0x0409 low byte first. It lists a single
  // language.
  ASSERT_EQ(0u, s->GetDescriptor({0, 3, 0, 0}, languages, &length));
  EXPECT_EQ((std::vector<uint8_t>{4, 3, 0x09, 0x04}),
            std::vector<uint8_t>(languages, languages + length));

  uint32_t status = 1;
  std::vector<uint8_t> d = ReadDescriptor(*s, 1, 18, &status);
  EXPECT_EQ(1, d[14]);  // iManufacturer
  EXPECT_EQ(2, d[15]);  // iProduct
  // The serial number index stays 0 until SetSerialNumber gives the device a serial, and then
  // becomes 3.
  EXPECT_EQ(0, d[16]);  // iSerialNumber: none yet
  EXPECT_EQ(sim::kManufacturerText, ReadString(*s, 1, 0x0409));
  EXPECT_EQ(sim::kProductText, ReadString(*s, 2, 0x0409));
  EXPECT_EQ("<failed>", ReadString(*s, 3, 0x0409));
  EXPECT_EQ("<failed>", ReadString(*s, 1, 0x0407));  // only US English

  dev.SetSerialNumber("SN-0042");
  d = ReadDescriptor(*s, 1, 18, &status);
  EXPECT_EQ(3, d[16]);
  EXPECT_EQ(0xDE, d[8]);  // the identifiers stay
  EXPECT_EQ("SN-0042", ReadString(*s, 3, 0x0409));
  dev.SetIds(0xB4E9, 0x0002);
  d = ReadDescriptor(*s, 1, 18, &status);
  EXPECT_EQ(3, d[16]);  // and the serial number stays with new identifiers
  EXPECT_EQ(0xE9, d[8]);

  // 200 characters are cut to 126, because 2 + 126 × 2 = 254 bytes is the most that fits under the
  // one-byte length of 255.
  dev.SetSerialNumber(std::string(200, 'x'));
  EXPECT_EQ(std::string(126, 'x'), ReadString(*s, 3, 0x0409));
  // An empty serial removes it again: the index returns to 0 and string 3 fails once more.
  dev.SetSerialNumber("");
  d = ReadDescriptor(*s, 1, 18, &status);
  EXPECT_EQ(0, d[16]);
  EXPECT_EQ("<failed>", ReadString(*s, 3, 0x0409));
}

TEST(SimDeviceIdentity, DeclaresItsInterfaceVersion) {
  sim::Device dev;
  auto s = dev.Open();
  // InterfaceVersion reflects the device's current value, so a change made after Open shows
  // through the open session.
  EXPECT_EQ(0x0200, s->InterfaceVersion());
  dev.SetInterfaceVersion(0x0201);
  EXPECT_EQ(0x0201, s->InterfaceVersion());
}

// OpenSessions counts live sessions and drops when a session is destroyed. SessionsOpened counts
// every successful Open. SetOpenable(false) makes Open return null and leaves both counts alone.
TEST(SimDeviceSessions, OpenCountsSessionsAndClosingReleasesThem) {
  sim::Device dev;
  auto a = dev.Open();
  auto b = dev.Open();
  auto c = dev.Open();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(3, dev.OpenSessions());
  b.reset();
  EXPECT_EQ(2, dev.OpenSessions());
  EXPECT_EQ(3, dev.SessionsOpened());
  dev.SetOpenable(false);
  EXPECT_EQ(nullptr, dev.Open());
  EXPECT_EQ(2, dev.OpenSessions());
  dev.SetOpenable(true);
  EXPECT_NE(nullptr, dev.Open());
}

// --- Configuration --------------------------------------------------------

TEST(SimDeviceConfiguration, UnconfiguredUntilSetAndEveryRequestIsRecorded) {
  sim::Device dev;
  auto s = dev.Open();
  // Seeded with 0xAA so the check proves GetConfiguration wrote 0 rather than leaving the value
  // untouched.
  uint8_t value = 0xAA;
  ASSERT_EQ(0u, s->GetConfiguration(&value));
  EXPECT_EQ(0, value);
  EXPECT_TRUE(dev.SetConfigurationRequests().empty());

  // Each configuration record sent is stored as given, so the test compares the stored copy with
  // the one built here.
  std::vector<uint8_t> record = ConfigRecord();
  ASSERT_EQ(0u, SetConfiguration(*s, record));
  ASSERT_EQ(0u, s->GetConfiguration(&value));
  EXPECT_EQ(1, value);
  EXPECT_EQ(1, dev.ConfigurationValue());
  ASSERT_EQ(1u, dev.SetConfigurationRequests().size());
  EXPECT_EQ(record, dev.SetConfigurationRequests()[0]);
}

TEST(SimDeviceConfiguration, ConfiguredDeviceReportsItsValue) {
  // The third constructor argument starts the device already configured with that value.
  sim::Device dev(sim::kDefaultVendor, sim::kDefaultProduct, 1);
  auto s = dev.Open();
  uint8_t value = 0;
  ASSERT_EQ(0u, s->GetConfiguration(&value));
  EXPECT_EQ(1, value);
}

// Each case overwrites one byte of a valid ConfigRecord. The device refuses the record with
// kStatusInvalidParameter and stays unconfigured, yet still records the request.
TEST(SimDeviceConfiguration, MalformedRecordsAreRefusedAndLeaveItUnconfigured) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    uint32_t length;
  } cases[] = {
      {"second configuration", 0, 1, 260},  {"no interface entry", 2, 0, 260},
      {"two interface entries", 2, 2, 260}, {"interface 1", 4, 1, 260},
      {"alternate setting 1", 6, 1, 260},   {"zero transfer size", 9, 0, 260},
  };
  for (const Case& c : cases) {
    // A fresh device per case, so the single recorded request and value 0 belong to this case
    // alone.
    sim::Device dev;
    auto s = dev.Open();
    std::vector<uint8_t> record = ConfigRecord();
    record[c.at] = c.value;
    EXPECT_EQ(sim::kStatusInvalidParameter, SetConfiguration(*s, record)) << c.what;
    EXPECT_EQ(0, dev.ConfigurationValue()) << c.what;
    EXPECT_EQ(1u, dev.SetConfigurationRequests().size()) << c.what;
  }
}

// Sessions are numbered from 1 in opening order. A GetDescriptor request is logged as 8 bytes:
// recipient as four bytes, then type, index, and the language 0x0409 low byte first. Failed
// requests are logged with their status. ClearLogs empties the log and SetRecording(false) stops
// further entries.
TEST(SimDeviceConfiguration, ControlLogNamesSessionRequestAndStatus) {
  sim::Device dev(sim::kDefaultVendor, sim::kDefaultProduct, 1);
  auto a = dev.Open();
  auto b = dev.Open();
  uint8_t value = 0;
  a->GetConfiguration(&value);
  uint8_t d[18];
  uint32_t length = 18;
  b->GetDescriptor({0, 1, 0, 0x0409}, d, &length);
  b->BindEndpoint(0x42);
  std::vector<sim::ControlRecord> log = dev.Controls();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(1, log[0].session);
  EXPECT_EQ(sim::Request::kGetConfiguration, log[0].request);
  EXPECT_EQ(2, log[1].session);
  EXPECT_EQ(sim::Request::kGetDescriptor, log[1].request);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0x09, 0x04}), log[1].input);
  EXPECT_EQ(sim::Request::kBindEndpoint, log[2].request);
  EXPECT_EQ((std::vector<uint8_t>{0x42}), log[2].input);
  EXPECT_EQ(sim::kStatusInvalidParameter, log[2].status);
  dev.ClearLogs();
  EXPECT_TRUE(dev.Controls().empty());
  dev.SetRecording(false);
  a->GetConfiguration(&value);
  EXPECT_TRUE(dev.Controls().empty());
}

// --- Binding --------------------------------------------------------------

TEST(SimDeviceBind, OnlyTheFourBulkAddressesBind) {
  struct Case {
    uint8_t address;
    uint32_t status;
  } cases[] = {{0x03, 0},
               {0x83, 0},
               {0x07, 0},
               {0x87, 0},
               {0x00, sim::kStatusInvalidParameter},
               {0x80, sim::kStatusInvalidParameter},
               {0x01, sim::kStatusInvalidParameter},
               {0x04, sim::kStatusInvalidParameter},
               {0x84, sim::kStatusInvalidParameter},
               {0x08, sim::kStatusInvalidParameter},
               {0x13, sim::kStatusInvalidParameter}};
  // One configured device with a new session per case, because a session binds only once (see the
  // next test). 0x01, 0x04, 0x84, 0x08 and 0x13 are near the four valid addresses and are still
  // refused.
  sim::Device dev(sim::kDefaultVendor, sim::kDefaultProduct, 1);
  for (const Case& c : cases) {
    auto s = dev.Open();
    EXPECT_EQ(c.status, s->BindEndpoint(c.address)) << std::hex << int(c.address);
  }
}

// Unconfigured gives kStatusFailed, not kStatusInvalidParameter. A second bind on the same session
// fails even for a different address, while a second session may bind the same endpoint.
TEST(SimDeviceBind, SessionBindsOnceAndOnlyWhenConfigured) {
  sim::Device dev;
  auto s = dev.Open();
  EXPECT_EQ(sim::kStatusFailed, s->BindEndpoint(0x83));
  dev.SetConfigurationValue(1);
  EXPECT_EQ(0u, s->BindEndpoint(0x83));
  EXPECT_EQ(sim::kStatusFailed, s->BindEndpoint(0x83));
  EXPECT_EQ(sim::kStatusFailed, s->BindEndpoint(0x03));
  // Another session may bind the same endpoint.
  auto t = dev.Open();
  EXPECT_EQ(0u, t->BindEndpoint(0x83));
}

TEST(SimDeviceBind, UnboundSessionHasNoDataPath) {
  sim::Device dev(sim::kDefaultVendor, sim::kDefaultProduct, 1);
  auto s = dev.Open();
  // A submit on an unbound session completes, through its callback, with kStatusFailed and 0
  // bytes; it is not rejected up front.
  TestTransfer read(0x83, 16);
  s->Submit(&read);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(sim::kStatusFailed, read.status());
  EXPECT_EQ(0u, read.actual());
  // AbortEndpoint without a binding is logged with kStatusFailed, which the log's last entry
  // shows.
  s->AbortEndpoint();
  EXPECT_EQ(sim::kStatusFailed, dev.Controls().back().status);
  // A transfer for another endpoint than the bound one is refused.
  ASSERT_EQ(0u, s->BindEndpoint(0x83));
  TestTransfer wrong(0x87, 16);
  s->Submit(&wrong);
  ASSERT_TRUE(wrong.Wait());
  EXPECT_EQ(sim::kStatusInvalidParameter, wrong.status());
  // The refused transfer completes exactly once, so its callback is not repeated on a later
  // completion.
  EXPECT_EQ(1, wrong.calls());
}

// --- IN delivery ----------------------------------------------------------

class SimDeviceData : public ::testing::Test {
 protected:
  // Configured with value 1 so that each Bound call in these tests can succeed.
  SimDeviceData() : dev(sim::kDefaultVendor, sim::kDefaultProduct, 1) {}

  std::unique_ptr<usbdrv::Session> Bound(uint8_t address) { return simtest::Bound(dev, address); }

  sim::Device dev;
};

// Send on pair 3 queues one IN transfer for 0x83. Each queued transfer completes exactly one read,
// in order, even when the reads could hold more. The counters show 3 reads completed and an empty
// queue.
TEST_F(SimDeviceData, EachInTransferCompletesOneReadInOrderNeverMerged) {
  auto s = Bound(0x83);
  Send(dev, 3, "ab");
  Send(dev, 3, "cd");
  Send(dev, 3, "efgh");
  TestTransfer r1(0x83, 64), r2(0x83, 64), r3(0x83, 64);
  s->Submit(&r1);
  s->Submit(&r2);
  s->Submit(&r3);
  ASSERT_TRUE(r1.Wait());
  ASSERT_TRUE(r2.Wait());
  ASSERT_TRUE(r3.Wait());
  EXPECT_EQ("ab", r1.text());
  EXPECT_EQ("cd", r2.text());
  EXPECT_EQ("efgh", r3.text());
  EXPECT_EQ(0u, r1.status());
  EXPECT_EQ(0xCC, r1.byteAt(2));  // nothing written past the transfer
  EXPECT_EQ(3u, dev.ReadsCompleted(3));
  EXPECT_EQ(0u, dev.InQueued(3));
}

// A 10-byte transfer meeting a 4-byte read delivers "0123" with status 0. The other 6 bytes are
// dropped and not delivered to r2, which gets the next transfer.
TEST_F(SimDeviceData, TransferLongerThanTheReadIsCutAndTheRestDropped) {
  auto s = Bound(0x83);
  Send(dev, 3, "0123456789");
  Send(dev, 3, "next");
  TestTransfer r1(0x83, 4), r2(0x83, 64);
  s->Submit(&r1);
  s->Submit(&r2);
  ASSERT_TRUE(r1.Wait());
  ASSERT_TRUE(r2.Wait());
  EXPECT_EQ(0u, r1.status());
  EXPECT_EQ(4u, r1.actual());
  EXPECT_EQ("0123", r1.text());
  EXPECT_EQ("next", r2.text());
}

TEST_F(SimDeviceData, ReadsWaitForDataSentLaterAndZeroLengthTransfersArrive) {
  auto s = Bound(0x87);
  TestTransfer r1(0x87, 64), r2(0x87, 64);
  s->Submit(&r1);
  s->Submit(&r2);
  // Polls until both reads are waiting, bounded by kWaitMs, so the sends below come after the
  // reads are queued.
  ASSERT_TRUE(dev.WaitUntil([&] { return dev.ReadsPending(7) == 2; }, simtest::kWaitMs));
  EXPECT_EQ(0, r1.calls());
  // A zero-length transfer completes r1 with 0 bytes and status 0 rather than being skipped, so
  // "#1" goes to r2.
  Send(dev, 7, "");
  Send(dev, 7, "#1");
  ASSERT_TRUE(r1.Wait());
  ASSERT_TRUE(r2.Wait());
  EXPECT_EQ(0u, r1.status());
  EXPECT_EQ(0u, r1.actual());
  EXPECT_EQ("#1", r2.text());
}

// Pairs 3 and 7 have separate read and data queues: data on 7 leaves the read on 3 waiting.
TEST_F(SimDeviceData, EndpointPairsAreSeparate) {
  auto s3 = Bound(0x83);
  auto s7 = Bound(0x87);
  TestTransfer r3(0x83, 64), r7(0x87, 64);
  s3->Submit(&r3);
  s7->Submit(&r7);
  Send(dev, 7, "seven");
  ASSERT_TRUE(r7.Wait());
  EXPECT_EQ("seven", r7.text());
  EXPECT_EQ(0, r3.calls());
  Send(dev, 3, "three");
  ASSERT_TRUE(r3.Wait());
  EXPECT_EQ("three", r3.text());
}

// The last argument of Send delays delivery in milliseconds. "now" is due at once but waits behind
// "late", which is due 300 ms later, so delivery keeps send order and is never earlier than due.
TEST_F(SimDeviceData, NoTransferBeforeItsDueTimeNorBeforeAnEarlierOne) {
  auto s = Bound(0x83);
  TestTransfer r1(0x83, 64), r2(0x83, 64);
  s->Submit(&r1);
  s->Submit(&r2);
  const auto sent = std::chrono::steady_clock::now();
  Send(dev, 3, "late", 300);
  Send(dev, 3, "now", 0);
  ASSERT_TRUE(r1.Wait());
  ASSERT_TRUE(r2.Wait());
  EXPECT_EQ("late", r1.text());
  EXPECT_EQ("now", r2.text());
  EXPECT_GE(r1.done() - sent, std::chrono::milliseconds(300));
  EXPECT_GE(r2.done(), r1.done());
}

// Reads from sessions a and b share one queue for the endpoint and are served in submission order
// across sessions: b, a, b.
TEST_F(SimDeviceData, ReadsOfSeveralSessionsAreServedInSubmissionOrder) {
  auto a = Bound(0x83);
  auto b = Bound(0x83);
  TestTransfer r1(0x83, 64), r2(0x83, 64), r3(0x83, 64);
  b->Submit(&r1);
  a->Submit(&r2);
  b->Submit(&r3);
  Send(dev, 3, "1");
  Send(dev, 3, "2");
  Send(dev, 3, "3");
  ASSERT_TRUE(r1.Wait() && r2.Wait() && r3.Wait());
  EXPECT_EQ("1", r1.text());
  EXPECT_EQ("2", r2.text());
  EXPECT_EQ("3", r3.text());
}

// ClearIn drops a transfer that no read has taken yet, so the later read gets only the data sent
// after it.
TEST_F(SimDeviceData, ClearInDropsUndeliveredTransfers) {
  auto s = Bound(0x83);
  Send(dev, 3, "stale");
  EXPECT_EQ(1u, dev.InQueued(3));
  dev.ClearIn(3);
  EXPECT_EQ(0u, dev.InQueued(3));
  TestTransfer r(0x83, 64);
  s->Submit(&r);
  Send(dev, 3, "fresh");
  ASSERT_TRUE(r.Wait());
  EXPECT_EQ("fresh", r.text());
}

// --- OUT to the function --------------------------------------------------

TEST_F(SimDeviceData, WritesReachTheFunctionInOrderAndItsAnswerReachesReads) {
  // The function gets each OUT transfer's bytes and answers through the InPipe. Here it echoes the
  // bytes and reports status 0 with the full count.
  auto echo = std::make_shared<RecorderFunction>([](const std::string& bytes, sim::InPipe& in) {
    in.Send(bytes.data(), bytes.size());
    return sim::WriteResult{0, static_cast<uint32_t>(bytes.size())};
  });
  // Attaching to pair 3 sends OUT 0x03 writes to the function; what it sends arrives on 0x83.
  dev.SetFunction(3, echo);
  // `in` is opened before `out`, so the writer is session 2 in the write log.
  auto in = Bound(0x83);
  auto out = Bound(0x03);
  TestTransfer r1(0x83, 64), r2(0x83, 64);
  in->Submit(&r1);
  in->Submit(&r2);
  TestTransfer w1(0x03, "hello"), w2(0x03, "world!");
  out->Submit(&w1);
  out->Submit(&w2);
  ASSERT_TRUE(w1.Wait() && w2.Wait());
  EXPECT_EQ(0u, w1.status());
  EXPECT_EQ(5u, w1.actual());
  EXPECT_EQ(6u, w2.actual());
  ASSERT_TRUE(r1.Wait() && r2.Wait());
  EXPECT_EQ("hello", r1.text());
  EXPECT_EQ("world!", r2.text());
  EXPECT_EQ((std::vector<std::string>{"hello", "world!"}), echo->writes());

  // Writes keeps one record per transfer with data, count and session. WrittenBytes joins the data
  // of all of them.
  std::vector<sim::WriteRecord> log = dev.Writes(3);
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ(std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}), log[0].data);
  EXPECT_EQ(5u, log[0].actual);
  EXPECT_EQ(2, log[0].session);  // the writer was the second session opened
  std::vector<uint8_t> joined = dev.WrittenBytes(3);
  EXPECT_EQ("helloworld!", std::string(joined.begin(), joined.end()));
  EXPECT_TRUE(dev.Writes(7).empty());
}

// The transfer completes with the function's status. The reported count is capped at the bytes
// submitted: 100 becomes 8 for "12345678". A nonzero status still reports its count, as in
// {PoweredDown, 2}.
TEST_F(SimDeviceData, WriteCompletesAsTheFunctionSays) {
  struct Case {
    sim::WriteResult result;
    uint32_t status;
    uint32_t actual;
  } cases[] = {
      {{0, 3}, 0, 3},                    // fewer bytes moved
      {{0xE0001000, 0}, 0xE0001000, 0},  // failed write
      {{0, 100}, 0, 8},                  // never more than written
      {{sim::kStatusPoweredDown, 2}, sim::kStatusPoweredDown, 2},
  };
  // Captured by reference, so setting it in each loop pass changes the next answer.
  sim::WriteResult answer;
  auto f = std::make_shared<RecorderFunction>(
      [&answer](const std::string&, sim::InPipe&) { return answer; });
  dev.SetFunction(7, f);
  auto out = Bound(0x07);
  for (const Case& c : cases) {
    answer = c.result;
    TestTransfer w(0x07, "12345678");
    out->Submit(&w);
    ASSERT_TRUE(w.Wait());
    EXPECT_EQ(c.status, w.status());
    EXPECT_EQ(c.actual, w.actual());
    EXPECT_EQ(1, w.calls());
  }
  EXPECT_EQ(4u, f->writes().size());
}

TEST_F(SimDeviceData, WithoutAFunctionWritesSucceedWhole) {
  auto out = Bound(0x03);
  TestTransfer w(0x03, "abc");
  out->Submit(&w);
  ASSERT_TRUE(w.Wait());
  EXPECT_EQ(0u, w.status());
  EXPECT_EQ(3u, w.actual());
  // With no function attached the write is still logged.
  ASSERT_EQ(1u, dev.Writes(3).size());
}

}  // namespace
