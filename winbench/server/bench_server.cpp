/*
 * Runs one registered server of the test driver: Start opens the control device and registers the
 * instances, Run fetches batches of requests and notices and hands each to Serve, and Unplug tears
 * everything down. Each client handle the driver reports gets a ClientHandle, keyed by the
 * driver's handle number, that answers through the shared AnswerSender. A non-null sender_ marks a
 * started server that is not yet unplugged, so teardown happens once.
 */
#include "winbench/server/bench_server.h"

#include <cstring>

#include "winbench/protocol.h"
#include "winbench/server/answer_sender.h"
#include "winbench/server/client_handle.h"
#include "winbench/server/control_device.h"

namespace winbench {

BenchServer::BenchServer() : device_(new ControlDevice) {}

BenchServer::~BenchServer() {
  if (sender_) Unplug();
}

bool BenchServer::Start(const usbdrv::InterfaceClass& interfaceClass,
                        std::vector<std::shared_ptr<usbdrv::Instance>> instances,
                        std::string* error) {
  if (instances.empty() || instances.size() > WINBENCH_MAX_INSTANCES) {
    *error = "between 1 and " + std::to_string(WINBENCH_MAX_INSTANCES) + " instances are served";
    return false;
  }
  DWORD status = 0;
  if (!device_->Open(&status)) {
    *error = "the test driver " WINBENCH_SERVICE_NAME " is not running (error " +
             std::to_string(status) + ")";
    return false;
  }
  status = device_->Register(interfaceClass, static_cast<uint32_t>(instances.size()), &slots_);
  if (status != 0) {
    // Closing again leaves a failed Start holding no handle, with sender_ still null.
    device_->Close();
    *error = status == ERROR_BUSY
                 ? std::string("the test driver's instances are all served by other servers")
                 : "registering with the test driver failed (error " + std::to_string(status) + ")";
    return false;
  }
  instances_ = std::move(instances);
  sender_.reset(new AnswerSender(device_.get()));
  return true;
}

bool BenchServer::Run(std::string* error) {
  std::vector<uint8_t> records;
  bool stopped = false;
  while (sender_ && !stopped) {
    const DWORD status = device_->NextRequests(&records);
    if (status != 0) {
      *error = "the test driver failed (error " + std::to_string(status) + ")";
      break;
    }
    size_t at = 0;
    // A header whose announced input runs past the fetched bytes ends this batch's walk; a STOP
    // ends it even if records follow.
    while (!stopped && records.size() - at >= sizeof(winbench_request)) {
      winbench_request request;
      std::memcpy(&request, records.data() + at, sizeof request);
      if (request.inputLength > records.size() - at - sizeof request) break;
      stopped = Serve(request, records.data() + at + sizeof request);
      // A 32-byte header with 5 input bytes spans 37 bytes, padded to 40.
      at += WINBENCH_PADDED(sizeof request + request.inputLength);
    }
    // Handles whose session has ended go.
    for (auto it = handles_.begin(); it != handles_.end();) {
      // Swept once per fetch, so a finished handle is joined only after the next batch returns.
      if (it->second->Finished()) {
        it->second->Join();
        it = handles_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Reached on a stop and on a failed fetch alike; only the stop returns true.
  Unplug();
  return stopped;
}

bool BenchServer::Serve(const winbench_request& request, const uint8_t* input) {
  if (request.kind == WINBENCH_REQUEST_STOP) return true;
  auto found = handles_.find(request.handle);
  ClientHandle* handle = found == handles_.end() ? nullptr : found->second.get();
  switch (request.kind) {
    case WINBENCH_REQUEST_CREATE:
      // A duplicate CREATE for a known handle, or one naming an instance past this server's count,
      // is ignored.
      if (handle == nullptr && request.instance < instances_.size()) {
        auto created = std::make_shared<ClientHandle>(instances_[request.instance], sender_.get());
        handles_[request.handle] = created;
        created->Open();
      }
      break;
    case WINBENCH_REQUEST_CLOSE:
      if (handle != nullptr) handle->Close();
      break;
    case WINBENCH_REQUEST_CONTROL:
    case WINBENCH_REQUEST_READ:
    case WINBENCH_REQUEST_WRITE:
      // Still answered, with an invalid-handle status, since the driver keeps each request until
      // it is answered.
      if (handle == nullptr) {
        Answer refused;
        refused.id = request.id;
        refused.status = USBDRV_ERROR_INVALID_HANDLE;
        sender_->Post(std::move(refused));
      } else if (request.kind == WINBENCH_REQUEST_CONTROL) {
        handle->Control(request, input);
      } else {
        handle->Transfer(request, input);
      }
      break;
    case WINBENCH_REQUEST_CANCEL:
      if (handle != nullptr) handle->Cancel(request.id);
      break;
    default:
      break;
  }
  return false;
}

void BenchServer::Unplug() {
  if (!sender_) return;
  // Closing the control device takes the instances away; the driver fails
  // what their handles wait for.
  sender_->Unplug();
  device_->Close();
  // All sessions close before any is joined, and all are dropped before the sender stops, since
  // each ClientHandle was given sender_'s raw pointer.
  for (auto& entry : handles_) entry.second->Close();
  for (auto& entry : handles_) entry.second->Join();
  handles_.clear();
  sender_->Stop();
  sender_.reset();
}

DWORD BenchServer::RequestStop() {
  // A handle of its own, so it works from any process; it closes on return.
  ControlDevice device;
  DWORD status = 0;
  if (!device.Open(&status)) return status;
  return device.StopServer();
}

}  // namespace winbench
