// The conformance cases' host under Wine: the loopback device is served by
// the test driver and a server on a thread of this program; operations that
// complete at once use the driver's own control device.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "host.h"
#include "tests/support/loopback/loopback_device.h"
#include "winbench/protocol.h"
#include "winbench/server/bench_server.h"
#include "winbench/server/control_device.h"
#include "winbench/server/device_interfaces.h"

namespace conformance {
namespace {

// Owns a BenchServer and the thread that runs it. Start registers one LoopbackDevice under the
// loopback class, and only then runs the server's loop on a thread; the loop's own error text is
// dropped.
class LoopbackServer {
 public:
  bool Start(std::string* error) {
    if (!server_.Start(winbench::ToInterfaceClass(kLoopbackClass),
                       {std::make_shared<LoopbackDevice>(0x1209, 1, 1)}, error)) {
      return false;
    }
    serving_ = std::thread([this] {
      std::string ignored;
      server_.Run(&ignored);
    });
    return true;
  }
  void Stop() {
    // Nothing to stop when Start failed before the thread began.
    if (!serving_.joinable()) return;
    // A static request: it asks the running loop to end, and the join waits for it.
    winbench::BenchServer::RequestStop();
    serving_.join();
  }

 private:
  winbench::BenchServer server_;
  std::thread serving_;
};

// Guards every global below, which are created lazily and shared by all cases.
std::mutex lock;
LoopbackServer* server = nullptr;
// Kept so that every later LoopbackPath call reports the same start failure instead of starting
// again.
std::string serverError;
HANDLE controlDevice = INVALID_HANDLE_VALUE;
HANDLE loopbackHandle = INVALID_HANDLE_VALUE;

// Stops the server when the test program ends.
class ServerEnvironment : public ::testing::Environment {
 public:
  // Runs once after all tests: both handles are closed first, then the server is stopped and
  // deleted.
  void TearDown() override {
    std::lock_guard<std::mutex> hold(lock);
    if (loopbackHandle != INVALID_HANDLE_VALUE) CloseHandle(loopbackHandle);
    if (controlDevice != INVALID_HANDLE_VALUE) CloseHandle(controlDevice);
    loopbackHandle = controlDevice = INVALID_HANDLE_VALUE;
    if (server != nullptr) server->Stop();
    delete server;
    server = nullptr;
  }
};

// Registering at static initialization is what gets TearDown called; the pointer itself is not
// read.
const ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Opened on first use and shared by every immediate operation; a failed open stays
// INVALID_HANDLE_VALUE, is handed to the caller, and is tried again on the next call.
HANDLE Control() {
  std::lock_guard<std::mutex> hold(lock);
  if (controlDevice == INVALID_HANDLE_VALUE) {
    controlDevice = CreateFileA(WINBENCH_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
  }
  return controlDevice;
}

}  // namespace

// The first call creates and starts the server under the lock; the interface lookup runs after the
// lock is released.
std::string LoopbackPath(std::string* error) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (server == nullptr) {
      server = new LoopbackServer;
      if (!server->Start(&serverError)) serverError += " (the test driver must be running)";
    }
    if (!serverError.empty()) {
      *error = serverError;
      return "";
    }
  }
  const std::string path = winbench::InterfacePath(kLoopbackClass, 0);
  if (path.empty()) *error = "the loopback device is not listed";
  return path;
}

// The buffer is larger than the state, and the read must still report exactly
// sizeof(winbench_state) bytes.
Operation ImmediateRead() {
  Operation read;
  read.kind = Operation::kRead;
  read.handle = Control();
  read.outputSize = 64;
  read.expectedCount = sizeof(winbench_state);
  return read;
}

Operation ImmediateControl() {
  Operation control;
  control.kind = Operation::kControl;
  control.handle = Control();
  control.code = WINBENCH_IOCTL_QUERY;
  control.outputSize = sizeof(winbench_state);
  control.expectedCount = sizeof(winbench_state);
  return control;
}

// An 8-byte buffer must be refused with ERROR_INSUFFICIENT_BUFFER.
Operation FailingRead() {
  Operation read;
  read.kind = Operation::kRead;
  read.handle = Control();
  read.outputSize = 8;
  read.expectedError = ERROR_INSUFFICIENT_BUFFER;
  return read;
}

Operation FailingControl() {
  Operation control;
  control.kind = Operation::kControl;
  control.handle = Control();
  // Function 0xFFF is expected to be refused as ERROR_INVALID_FUNCTION.
  control.code = WINBENCH_IOCTL(0xFFF);
  control.expectedError = ERROR_INVALID_FUNCTION;
  return control;
}

// The loopback handle is opened once. When the path is empty, because the server failed or the
// device is not listed, the operation carries INVALID_HANDLE_VALUE and the error text is dropped.
Operation PendingControl() {
  std::string error;
  std::string path = LoopbackPath(&error);
  {
    std::lock_guard<std::mutex> hold(lock);
    if (loopbackHandle == INVALID_HANDLE_VALUE && !path.empty()) {
      loopbackHandle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    }
  }
  Operation control;
  control.kind = Operation::kControl;
  control.handle = loopbackHandle;
  control.code = 0x8094206C;  // the driver information request
  control.outputSize = 12;
  control.expectedCount = 12;
  return control;
}

// GetModuleHandleA only looks for an already loaded winmm.dll; it does not load it.
bool TimeLibraryLoaded() { return GetModuleHandleA("winmm.dll") != NULL; }

// Windows keeps the count to itself (and Wine keeps none).
int RaisedTimerPeriods() { return -1; }

}  // namespace conformance
