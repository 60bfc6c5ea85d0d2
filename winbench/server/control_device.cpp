/*
 * Wraps the driver's control device handle: every call goes through Request, which issues one
 * overlapped DeviceIoControl with its own event and waits for it, so each method blocks its caller
 * until the driver answers. The typed methods translate between the protocol's records and the
 * server's types, and AppendCompletion builds the record stream that Complete sends. Open must
 * succeed before any other call, and reopening closes the earlier handle first.
 */
#include "winbench/server/control_device.h"

#include <cstring>

namespace winbench {

ControlDevice::~ControlDevice() { Close(); }

bool ControlDevice::Open(DWORD* error) {
  Close();
  // Opened overlapped so that a fetch pending in the driver does not hold up requests that other
  // threads issue on this handle.
  handle_ = CreateFileA(WINBENCH_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return false;
  }
  return true;
}

void ControlDevice::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

DWORD ControlDevice::Request(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                             DWORD* returned) {
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  // A manual-reset event per call, so calls on several threads never wait on one another's event.
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return GetLastError();
  DWORD count = 0;
  DWORD error = 0;
  if (!DeviceIoControl(handle_, code, const_cast<void*>(in), inSize, out, outSize, &count,
                       &overlapped)) {
    error = GetLastError();
    if (error == ERROR_IO_PENDING)
      error = GetOverlappedResult(handle_, &overlapped, &count, TRUE) ? 0 : GetLastError();
  }
  CloseHandle(overlapped.hEvent);
  if (returned != nullptr) *returned = count;
  return error;
}

DWORD ControlDevice::Register(const usbdrv::InterfaceClass& interfaceClass, uint32_t instanceCount,
                              std::vector<uint32_t>* slots) {
  winbench_register request;
  std::memset(&request, 0, sizeof request);
  request.interfaceClass.data1 = interfaceClass.data1;
  request.interfaceClass.data2 = interfaceClass.data2;
  request.interfaceClass.data3 = interfaceClass.data3;
  std::memcpy(request.interfaceClass.data4, interfaceClass.data4, 8);
  request.instanceCount = instanceCount;
  std::vector<uint32_t> given(WINBENCH_MAX_INSTANCES);
  DWORD returned = 0;
  const DWORD error = Request(WINBENCH_IOCTL_REGISTER, &request, sizeof request, given.data(),
                              static_cast<DWORD>(given.size() * sizeof(uint32_t)), &returned);
  if (error != 0) return error;
  // Exactly one slot per instance is accepted: 3 instances must return 12 bytes, or else
  // ERROR_INVALID_DATA is returned and slots is left untouched.
  if (returned != instanceCount * sizeof(uint32_t)) return ERROR_INVALID_DATA;
  given.resize(instanceCount);
  *slots = given;
  return 0;
}

void AppendCompletion(std::vector<uint8_t>* records, uint32_t id, uint32_t status, uint32_t length,
                      const uint8_t* data, uint32_t dataLength) {
  const size_t at = records->size();
  // Resizing zero-fills the padding: a 16-byte header with 3 data bytes takes 24 bytes, the last 5
  // of them zero.
  records->resize(at + WINBENCH_PADDED(sizeof(winbench_completion) + dataLength), 0);
  winbench_completion answer;
  std::memset(&answer, 0, sizeof answer);
  answer.id = id;
  answer.status = status;
  answer.length = length;
  answer.dataLength = dataLength;
  std::memcpy(records->data() + at, &answer, sizeof answer);
  if (dataLength != 0) std::memcpy(records->data() + at + sizeof answer, data, dataLength);
}

DWORD ControlDevice::NextRequests(std::vector<uint8_t>* records) {
  // Room for several records: the driver hands over what waits at once.
  records->resize(4 * WINBENCH_FETCH_ROOM);
  DWORD count = 0;
  DWORD error = Request(WINBENCH_IOCTL_NEXT_REQUEST, nullptr, 0, records->data(),
                        static_cast<DWORD>(records->size()), &count);
  // Trimmed to what arrived, and emptied on failure so that no stale bytes are parsed as records.
  records->resize(error == 0 ? count : 0);
  return error;
}

DWORD ControlDevice::Complete(const std::vector<uint8_t>& records) {
  return Request(WINBENCH_IOCTL_COMPLETE, records.data(), static_cast<DWORD>(records.size()),
                 nullptr, 0, nullptr);
}

DWORD ControlDevice::Query(winbench_state* state) {
  return Request(WINBENCH_IOCTL_QUERY, nullptr, 0, state, sizeof *state, nullptr);
}

DWORD ControlDevice::SetMode(uint32_t mode) {
  return Request(WINBENCH_IOCTL_SET_MODE, &mode, sizeof mode, nullptr, 0, nullptr);
}

DWORD ControlDevice::StopServer() {
  return Request(WINBENCH_IOCTL_STOP_SERVER, nullptr, 0, nullptr, 0, nullptr);
}

}  // namespace winbench
