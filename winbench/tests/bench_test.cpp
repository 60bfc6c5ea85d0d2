// The test driver and its server, as a client of the Windows API sees them:
// instances listed by the setup API, every request answered by the server's
// sessions, cancellation, the driver's count of pending requests, the
// instances going away with the server, and the mode that ignores CancelIo.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "usbdrv/requests.h"
#include "tests/support/loopback/loopback_device.h"

namespace winbench {
namespace {

// Upper bound for every wait on a request's event, so a timeout means the request never ended.
const DWORD kWaitMs = 10000;

// The product number is what the descriptor test reads back for each instance; configuration 0
// makes a device start unconfigured, as the control test expects.
std::shared_ptr<LoopbackDevice> Loopback(uint16_t product = 1, uint8_t configuration = 1) {
  return std::make_shared<LoopbackDevice>(0x1209, product, configuration);
}

// A read of `size` bytes started on `handle`.
struct Read {
  Read(HANDLE handle, DWORD size) : handle(handle), data(size) {
    // The count comes later from GetOverlappedResult; a FALSE return with ERROR_IO_PENDING means
    // the driver holds the read, and `error` keeps that code for the tests to check.
    started = ReadFile(handle, data.data(), size, nullptr, &overlapped.record);
    error = started ? 0 : GetLastError();
  }
  // Waits for the end; 0 or the read's error.
  DWORD Finish(DWORD timeoutMs = kWaitMs) {
    // Waiting on the event, not on GetOverlappedResult with bWait TRUE, turns a read that never
    // ends into WAIT_TIMEOUT instead of a hung test.
    if (WaitForSingleObject(overlapped.record.hEvent, timeoutMs) != WAIT_OBJECT_0)
      return WAIT_TIMEOUT;
    // The event has fired, so FALSE for bWait only collects the count and the final error, such as
    // ERROR_OPERATION_ABORTED after a cancel.
    return GetOverlappedResult(handle, &overlapped.record, &count, FALSE) ? 0 : GetLastError();
  }
  // True when the read has not ended within forMs.
  bool StillPending(DWORD forMs) {
    return WaitForSingleObject(overlapped.record.hEvent, forMs) == WAIT_TIMEOUT;
  }
  HANDLE handle;
  Overlapped overlapped;
  std::vector<char> data;
  BOOL started;
  DWORD error;
  DWORD count = 0;
};

// Returns 0 or the error, with *written set to the bytes the write took.
DWORD WriteAll(HANDLE handle, const std::string& bytes, DWORD* written) {
  Overlapped overlapped;
  *written = 0;
  if (WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                &overlapped.record))
    return GetOverlappedResult(handle, &overlapped.record, written, FALSE) ? 0 : GetLastError();
  // Only ERROR_IO_PENDING leads to the blocking GetOverlappedResult; any other error goes back as
  // it is.
  DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) return error;
  return GetOverlappedResult(handle, &overlapped.record, written, TRUE) ? 0 : GetLastError();
}

TEST_F(BenchTest, ListsOneInterfacePerInstanceInOrderWhileServing) {
  Serve({Loopback(1), Loopback(2)});
  const std::string first = InterfacePath(kTestClass, 0);
  const std::string second = InterfacePath(kTestClass, 1);
  DWORD error = 0;
  // Two instances give indexes 0 and 1 only, so index 2 fails the enumeration itself and
  // InterfacePath passes ERROR_NO_MORE_ITEMS out through `error`.
  EXPECT_EQ("", InterfacePath(kTestClass, 2, &error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), error);
  // The first instance's path starts with the slot-0 instance part and the test class's GUID.
  EXPECT_EQ(0u, first.find("\\\\?\\root#velkorbench#0000#{6d3c1f0e-2b7a-4c55-9e41-0a8f3d62b117}"))
      << first;
  EXPECT_NE(first, second);
  for (DWORD index = 0; index < 2; index++) {
    HANDLE handle = Open(index);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    uint8_t request[8] = {0, 0, 0, 0, USBDRV_DESCRIPTOR_TYPE_DEVICE, 0, 0, 0};
    uint8_t descriptor[18] = {};
    DWORD returned = 0;
    ASSERT_EQ(0u, Control(handle, USBDRV_REQUEST_GET_DESCRIPTOR, request, sizeof request,
                          descriptor, sizeof descriptor, &returned));
    EXPECT_EQ(18u, returned);
    // Bytes 10 and 11 of a USB device descriptor hold idProduct, low byte first, so instance 0
    // must report 1 and instance 1 must report 2, in the order given to Serve.
    EXPECT_EQ(index + 1, descriptor[10] | (descriptor[11] << 8u)) << "instance " << index;
  }
  EXPECT_TRUE(StopServer());
  // Once the server has stopped, the class has no present interfaces, so even index 0 ends the
  // enumeration.
  EXPECT_EQ("", InterfacePath(kTestClass, 0, &error)) << "listed after the server ended";
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), error);
}

TEST_F(BenchTest, ControlRequestsReachTheSessionAndPend) {
  auto device = Loopback(7, 0);
  Serve({device});
  HANDLE handle = Open(0);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);

  uint8_t info[12];
  // The 0xCC fill keeps bytes the answer leaves unwritten from passing as zeros.
  std::memset(info, 0xCC, sizeof info);
  DWORD returned = 0;
  bool pended = false;
  ASSERT_EQ(0u, Control(handle, USBDRV_REQUEST_DRIVER_INFO, nullptr, 0, info, sizeof info,
                        &returned, &pended));
  EXPECT_TRUE(pended) << "the driver answers nothing itself";
  EXPECT_EQ(12u, returned);
  EXPECT_EQ(USBDRV_INTERFACE_VERSION, info[0] | (info[1] << 8u));

  uint8_t value = 0xFF;
  ASSERT_EQ(0u,
            Control(handle, USBDRV_REQUEST_GET_CONFIGURATION, nullptr, 0, &value, 1, &returned));
  EXPECT_EQ(1u, returned);
  EXPECT_EQ(0, value);
  uint8_t record[USBDRV_CONFIGURATION_RECORD_SIZE] = {};
  // With byte 2 set to 1 the record selects configuration 1, as the GET that follows shows.
  record[2] = 1;
  ASSERT_EQ(0u,
            Control(handle, USBDRV_REQUEST_SET_CONFIGURATION, record, sizeof record, nullptr, 0));
  EXPECT_EQ(1, device->SetConfigurationRequests());
  ASSERT_EQ(0u,
            Control(handle, USBDRV_REQUEST_GET_CONFIGURATION, nullptr, 0, &value, 1, &returned));
  EXPECT_EQ(1, value);
}

TEST_F(BenchTest, RequestsTheSessionRefuseFailWithTheirStatus) {
  Serve({Loopback()});
  HANDLE unbound = Open(0);
  HANDLE out = Open(0);
  ASSERT_NE(INVALID_HANDLE_VALUE, unbound);
  ASSERT_NE(INVALID_HANDLE_VALUE, out);
  // Address 0x01 has bit 7 clear, an OUT endpoint by the USB convention, so reads on `out` must be
  // refused, and a second bind on it must fail.
  ASSERT_EQ(0u, Bind(out, 0x01));
  uint8_t request[8] = {0, 0, 0, 0, USBDRV_DESCRIPTOR_TYPE_DEVICE, 0, 0, 0};
  uint8_t descriptor[18];
  uint8_t address = 0x81;
  struct Case {
    const char* name;
    HANDLE handle;
    DWORD code;
    const void* in;
    DWORD inSize;
    void* out;
    DWORD outSize;
    DWORD expected;
  } cases[] = {
      {"unknown request code", unbound, 0x80942FFC, nullptr, 0, nullptr, 0,
       USBDRV_ERROR_INVALID_FUNCTION},
      {"short descriptor record", unbound, USBDRV_REQUEST_GET_DESCRIPTOR, request, 4, descriptor,
       sizeof descriptor, USBDRV_ERROR_INVALID_PARAMETER},
      {"driver information without room", unbound, USBDRV_REQUEST_DRIVER_INFO, nullptr, 0,
       descriptor, 4, USBDRV_ERROR_INSUFFICIENT_BUFFER},
      {"abort on an unbound handle", unbound, USBDRV_REQUEST_ABORT_ENDPOINT, nullptr, 0, nullptr, 0,
       USBDRV_STATUS_FAILED},
      {"a second bind", out, USBDRV_REQUEST_BIND_ENDPOINT, &address, 1, nullptr, 0,
       USBDRV_STATUS_FAILED},
  };
  for (const Case& c : cases) {
    // Each case's status must come back from Control exactly as the driver reports it.
    EXPECT_EQ(c.expected, Control(c.handle, c.code, c.in, c.inSize, c.out, c.outSize)) << c.name;
  }
  Read readOnOut(out, 16);
  // The refusal is not immediate: the read pends first and fails only when the session answers.
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), readOnOut.error);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), readOnOut.Finish())
      << "read on an OUT handle";
  Read readUnbound(unbound, 16);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), readUnbound.Finish())
      << "read before a bind";
}

TEST_F(BenchTest, AReadWaitsForAWriteOnTheSameInstance) {
  Serve({Loopback()});
  HANDLE in = Open(0);
  HANDLE out = Open(0);
  ASSERT_EQ(0u, Bind(in, 0x83));
  ASSERT_EQ(0u, Bind(out, 0x03));
  Read read(in, 64);
  // Nothing has been written yet, so the read cannot end at once, and pending[0] shows the driver
  // holding it for instance 0.
  ASSERT_FALSE(read.started);
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read.error);
  EXPECT_TRUE(read.StillPending(100));
  EXPECT_EQ(1u, State().pending[0]);
  DWORD written = 0;
  // The write on endpoint 0x03 must end the read on 0x83 with the same 13 bytes, "\r\n" included.
  ASSERT_EQ(0u, WriteAll(out, "config show\r\n", &written));
  EXPECT_EQ(13u, written);
  ASSERT_EQ(0u, read.Finish());
  EXPECT_EQ(13u, read.count);
  EXPECT_EQ("config show\r\n", std::string(read.data.data(), read.count));
}

TEST_F(BenchTest, TheLargestTransferPassesAndALargerOneFailsAtOnce) {
  Serve({Loopback()});
  HANDLE in = Open(0);
  HANDLE out = Open(0);
  ASSERT_EQ(0u, Bind(in, 0x87));
  ASSERT_EQ(0u, Bind(out, 0x07));
  std::string bytes(WINBENCH_MAX_DATA, '\0');
  // The pattern i*13+7 (byte 0 is 7, byte 1 is 20) keeps a shifted or cut-short copy from
  // comparing equal.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 13 + 7);
  DWORD written = 0;
  ASSERT_EQ(0u, WriteAll(out, bytes, &written));
  EXPECT_EQ(WINBENCH_MAX_DATA, written);
  // The read starts only after the write has ended, so the device must keep the bytes until it
  // comes.
  Read read(in, WINBENCH_MAX_DATA);
  ASSERT_EQ(0u, read.Finish());
  ASSERT_EQ(WINBENCH_MAX_DATA, read.count);
  EXPECT_TRUE(bytes == std::string(read.data.data(), read.count));

  Overlapped overlapped;
  std::string larger(WINBENCH_MAX_DATA + 1, 'x');
  // One byte over WINBENCH_MAX_DATA is refused at once: FALSE with ERROR_INVALID_PARAMETER instead
  // of ERROR_IO_PENDING.
  EXPECT_FALSE(WriteFile(out, larger.data(), static_cast<DWORD>(larger.size()), nullptr,
                         &overlapped.record));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(BenchTest, CancelIoAndTheAbortEndPendingReads) {
  Serve({Loopback()});
  HANDLE in = Open(0);
  ASSERT_EQ(0u, Bind(in, 0x83));
  Read cancelled(in, 64);
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), cancelled.error);
  ASSERT_TRUE(CancelIo(in));
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), cancelled.Finish());

  Read first(in, 64);
  Read second(in, 64);
  ASSERT_TRUE(first.StillPending(50));
  // One abort must end both reads that wait on the endpoint.
  EXPECT_EQ(0u, Control(in, USBDRV_REQUEST_ABORT_ENDPOINT, nullptr, 0, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), first.Finish());
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), second.Finish());
  EXPECT_TRUE(Settled());
}

TEST_F(BenchTest, WithCancelIoIgnoredOnlyTheAbortEndsARead) {
  Serve({Loopback()});
  SetMode(WINBENCH_MODE_IGNORE_CANCEL);
  EXPECT_EQ(WINBENCH_MODE_IGNORE_CANCEL, State().mode);
  HANDLE in = Open(0);
  ASSERT_EQ(0u, Bind(in, 0x83));
  Read read(in, 64);
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read.error);
  ASSERT_TRUE(CancelIo(in));
  // In this mode the driver keeps the read through CancelIo; 300 ms gives a cancel time to act,
  // and pendingTotal must still count the read.
  EXPECT_TRUE(read.StillPending(300)) << "CancelIo took effect";
  EXPECT_EQ(1u, State().pendingTotal);
  EXPECT_EQ(0u, Control(in, USBDRV_REQUEST_ABORT_ENDPOINT, nullptr, 0, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), read.Finish());
}

// Closing a handle ends what it waits for, in either mode.
class ClosingAHandle : public BenchTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ClosingAHandle, EndsItsPendingReadsAndItsSession) {
  auto device = Loopback();
  Serve({device});
  SetMode(GetParam());
  HANDLE in = Open(0);
  ASSERT_EQ(0u, Bind(in, 0x83));
  std::vector<std::unique_ptr<Read>> reads;
  for (int i = 0; i < 3; i++) reads.emplace_back(new Read(in, 32));
  ASSERT_TRUE(reads[2]->StillPending(50));
  // All three reads wait on instance 0 before the handle is closed.
  EXPECT_EQ(3u, State().pending[0]);
  handles_.clear();
  ASSERT_TRUE(CloseHandle(in));
  EXPECT_TRUE(Settled()) << State().pendingTotal << " requests left pending";
  // Polls in 10 ms steps for up to kWaitMs until the device's sessions have closed; the unsigned
  // difference of tick counts stays right across a wrap of GetTickCount.
  const DWORD start = GetTickCount();
  while (device->SessionsOpen() != 0 && GetTickCount() - start < kWaitMs) Sleep(10);
  EXPECT_EQ(0, device->SessionsOpen());
  EXPECT_EQ(0u, device->ReadsPending());
}

// Runs the close test in the normal mode and with CancelIo ignored; the name generator turns 0 and
// the mode flag into readable suffixes.
INSTANTIATE_TEST_SUITE_P(Modes, ClosingAHandle, ::testing::Values(0u, WINBENCH_MODE_IGNORE_CANCEL),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::string(info.param ? "CancelIoIgnored" : "Normal");
                         });

TEST_F(BenchTest, TheServerEndingUnplugsTheInstances) {
  Serve({Loopback()});
  HANDLE in = Open(0);
  ASSERT_EQ(0u, Bind(in, 0x83));
  Read read(in, 64);
  ASSERT_TRUE(read.StillPending(50));
  EXPECT_TRUE(StopServer());
  // A read that waits when the server ends fails with ERROR_DEVICE_NOT_CONNECTED, not
  // ERROR_OPERATION_ABORTED.
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), read.Finish());
  // Later requests on the handle fail at once.
  Overlapped overlapped;
  char byte;
  EXPECT_FALSE(ReadFile(in, &byte, 1, nullptr, &overlapped.record));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
  EXPECT_EQ(0u, State().pendingTotal);
  EXPECT_EQ(0u, State().serving);
}

class Unopenable : public usbdrv::Instance {
 public:
  // With no session, nothing can answer this instance's requests.
  std::unique_ptr<usbdrv::Session> Open() override { return nullptr; }
};

TEST_F(BenchTest, AnInstanceThatCannotBeOpenedFailsEveryRequest) {
  Serve({std::make_shared<Unopenable>()});
  // Wine completes the open without the driver, so it succeeds.
  HANDLE handle = Open(0);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  uint8_t info[12];
  // The driver fails the request with ERROR_GEN_FAILURE, as the instance gave it no session.
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE),
            Control(handle, USBDRV_REQUEST_DRIVER_INFO, nullptr, 0, info, sizeof info));
}

TEST_F(BenchTest, ServersShareTheSlotsAndEachTakesOnlyItsOwnAway) {
  Serve({Loopback()});
  // A class apart from kTestClass for the servers started in this scope.
  usbdrv::InterfaceClass otherClass = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  std::string error;
  {
    BenchServer second;
    ASSERT_TRUE(second.Start(otherClass, {Loopback(), Loopback()}, &error)) << error;
    winbench_state state = State();
    // serving counts servers and instanceCount counts the instances of all of them: one plus two
    // makes 3.
    EXPECT_EQ(2u, state.serving);
    EXPECT_EQ(3u, state.instanceCount);
    // Five slots are left: six instances do not fit.
    BenchServer third;
    EXPECT_FALSE(third.Start(
        otherClass, {Loopback(), Loopback(), Loopback(), Loopback(), Loopback(), Loopback()},
        &error));
    // The failing start reports its reason through `error`, which is compared word for word.
    EXPECT_EQ("the test driver's instances are all served by other servers", error);
  }
  // The second server's handle is gone: its instances went, the first's
  // stayed and still serve.
  winbench_state state = State();
  // Both servers in the scope have been destroyed; the second's two instances went, while the
  // first server's one instance still serves.
  EXPECT_EQ(1u, state.serving);
  EXPECT_EQ(1u, state.instanceCount);
  HANDLE handle = Open(0);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  EXPECT_EQ(0u, Bind(handle, 0x83));
}

TEST_F(BenchTest, PendingRequestsAreCountedPerInstance) {
  Serve({Loopback(1), Loopback(2)});
  HANDLE in = Open(1);
  ASSERT_EQ(0u, Bind(in, 0x83));
  Read a(in, 8);
  Read b(in, 8);
  ASSERT_TRUE(b.StillPending(50));
  winbench_state state = State();
  EXPECT_EQ(1u, state.serving);
  EXPECT_EQ(2u, state.instanceCount);
  EXPECT_EQ(0u, state.pending[0]);
  // Both reads were made on instance 1, so only pending[1] counts them, and pendingTotal adds up
  // all instances.
  EXPECT_EQ(2u, state.pending[1]);
  EXPECT_EQ(2u, state.pendingTotal);
  // A single CancelIo on the handle must end both reads waiting on it.
  ASSERT_TRUE(CancelIo(in));
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), a.Finish());
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), b.Finish());
  EXPECT_TRUE(Settled());
}

}  // namespace
}  // namespace winbench
