/*
 * DeviceSession is one open handle on a simulated handset. Each request takes the core's mutex,
 * answers from the core's state or from a failure code set on the core, and records itself with
 * Log. Submit queues a transfer on the core endpoint's reads or writes, for the device to complete
 * later. Withdrawn transfers are gathered under the lock and completed by CompleteAll only after
 * the lock is released. A bind succeeds only after SetConfiguration has stored a configuration.
 */
#include "sim/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "sim/device_core.h"
#include "usbdrv/control.h"

namespace sim {

DeviceSession::DeviceSession(std::shared_ptr<Device::Core> core, int serial)
    : core_(std::move(core)), serial_(serial) {}

DeviceSession::~DeviceSession() {
  std::vector<detail::Completion> completions;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    --core_->openSessions;
    // The session gives up every endpoint it held, so an exclusive bind by another session is no
    // longer refused with kStatusBusy.
    for (const usbdrv::Session*& holder : core_->holder) {
      if (holder == this) holder = nullptr;
    }
    core_->Withdraw(this, nullptr, completions);
    core_->Changed();
  }
  detail::CompleteAll(completions);
}

uint16_t DeviceSession::InterfaceVersion() {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->interfaceVersion;
}

uint32_t DeviceSession::GetDescriptor(const usbdrv::DescriptorRequest& request, uint8_t* out,
                                      uint32_t* length) {
  const uint32_t recipient = request.recipient;
  const uint8_t type = request.type;
  const uint8_t index = request.index;
  // The request is logged as 8 little-endian bytes: recipient 0x00000102 gives 02 01 00 00, then
  // type, index, and the language's low and high bytes.
  std::vector<uint8_t> input = {static_cast<uint8_t>(recipient & 0xFF),
                                static_cast<uint8_t>((recipient >> 8) & 0xFF),
                                static_cast<uint8_t>((recipient >> 16) & 0xFF),
                                static_cast<uint8_t>(recipient >> 24),
                                type,
                                index,
                                static_cast<uint8_t>(request.language & 0xFF),
                                static_cast<uint8_t>(request.language >> 8)};
  std::lock_guard<std::mutex> lock(core_->mu);
  // With a null buffer or length there is no room, so nothing is copied, but the status is still
  // worked out and logged.
  const uint32_t room = (length != nullptr && out != nullptr) ? *length : 0;
  // A failure code set on the core takes precedence over every descriptor.
  uint32_t status = core_->failDescriptor;
  std::vector<uint8_t> descriptor;
  if (status == 0) {
    if (recipient != 0) {
      status = kStatusFailed;
    } else if (type == kDescriptorTypeString) {
      status = StringDescriptor(index, request.language, &descriptor);
    } else if (index != 0) {
      status = kStatusFailed;
    } else if (type == kDescriptorTypeDevice) {
      descriptor = core_->deviceDescriptor;
    } else if (type == kDescriptorTypeConfiguration) {
      descriptor = BuildConfigurationDescriptor();
    } else {
      status = kStatusFailed;  // the device stalls the request
    }
  }
  uint32_t delivered = 0;
  if (status == 0) {
    // The descriptor is cut to fit the caller's room and still succeeds: with room 9 and an
    // 18-byte device descriptor, 9 bytes are copied and *length becomes 9.
    delivered = std::min<uint32_t>(room, static_cast<uint32_t>(descriptor.size()));
    if (delivered > 0) std::memcpy(out, descriptor.data(), delivered);
  }
  if (length != nullptr) *length = delivered;
  core_->Log(serial_, Request::kGetDescriptor, std::move(input), status);
  return status;
}

uint32_t DeviceSession::StringDescriptor(uint8_t index, uint16_t language,
                                         std::vector<uint8_t>* out) const {
  // The language list is returned whatever language was asked for.
  if (index == 0) {
    *out = BuildLanguageList();
    return 0;
  }
  // Each other string exists only in kLanguageUsEnglish.
  if (language != kLanguageUsEnglish) return kStatusFailed;
  if (index == kStringManufacturer) {
    *out = BuildStringDescriptor(kManufacturerText);
  } else if (index == kStringProduct) {
    *out = BuildStringDescriptor(kProductText);
  } else if (index == kStringSerialNumber && !core_->serialNumber.empty()) {
    *out = BuildStringDescriptor(core_->serialNumber);
  } else {
    return kStatusFailed;
  }
  return 0;
}

uint32_t DeviceSession::GetConfiguration(uint8_t* value) {
  std::lock_guard<std::mutex> lock(core_->mu);
  uint32_t status = core_->failGetConfiguration;
  // The set failure code is checked first; a null `value` otherwise gives kStatusInvalidParameter.
  if (status == 0 && value == nullptr) status = kStatusInvalidParameter;
  if (status == 0) *value = core_->configuration;
  core_->Log(serial_, Request::kGetConfiguration, {}, status);
  return status;
}

uint32_t DeviceSession::SetConfiguration(const usbdrv::ConfigurationRequest& request) {
  // Logged as the driver's record, as a bus analyser would show the request.
  std::vector<uint8_t> input = usbdrv::EncodeConfigurationRecord(request);
  std::lock_guard<std::mutex> lock(core_->mu);
  uint32_t status = core_->failSetConfiguration;
  if (status == 0) status = CheckConfiguration(request);
  // BindEndpoint fails while the configuration is 0, so this has to succeed before any bind.
  if (status == 0) core_->configuration = kConfigurationValue;
  core_->Log(serial_, Request::kSetConfiguration, std::move(input), status);
  return status;
}

// The handset has one configuration with one interface: the request must
// select configuration index 0 with exactly one entry, for interface 0,
// alternate setting 0, with a maximum transfer size.
uint32_t DeviceSession::CheckConfiguration(const usbdrv::ConfigurationRequest& request) {
  if (request.configurationIndex != 0 || request.interfaces.size() != 1) {
    return kStatusInvalidParameter;
  }
  const usbdrv::InterfaceSetting& entry = request.interfaces[0];
  if (entry.interfaceNumber != 0 || entry.alternateSetting != 0 || entry.maximumTransferSize == 0) {
    return kStatusInvalidParameter;
  }
  return 0;
}

uint32_t DeviceSession::BindEndpoint(uint8_t address) {
  std::unique_lock<std::mutex> lock(core_->mu);
  // A negative index means the handset has no endpoint at this address.
  const int index = Device::Core::BindIndex(address);
  // SetExclusiveBinding's grace: a holder that is going may give the
  // address up in a moment.
  if (index >= 0 && core_->exclusiveBinding && core_->holder[index] != nullptr &&
      core_->bindGraceMs > 0) {
    // Waits up to bindGraceMs, returning as soon as the holder lets go; if it still holds after
    // that, the busy check below refuses the bind.
    core_->changed.wait_for(lock, std::chrono::milliseconds(core_->bindGraceMs),
                            [&] { return core_->holder[index] == nullptr; });
  }
  uint32_t status = 0;
  if (index < 0) {
    status = kStatusInvalidParameter;
  } else if (core_->failBind[index] != 0) {
    status = core_->failBind[index];
  } else if (bound_ || core_->configuration == 0) {
    status = kStatusFailed;
  } else if (core_->exclusiveBinding && core_->holder[index] != nullptr) {
    status = kStatusBusy;
  } else {
    // A session binds one endpoint only; bound_ is never cleared, so a second bind fails.
    bound_ = true;
    address_ = address;
    // The holder is recorded even without exclusive binding, so that exclusive binding turned on
    // later sees it.
    core_->holder[index] = this;
  }
  core_->Log(serial_, Request::kBindEndpoint, {address}, status);
  return status;
}

void DeviceSession::AbortEndpoint() {
  std::vector<detail::Completion> completions;
  uint32_t status = 0;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Aborting on an unbound session fails, but it is logged all the same.
    if (!bound_) {
      status = kStatusFailed;
    } else {
      core_->Withdraw(this, nullptr, completions);
    }
    core_->Log(serial_, Request::kAbortEndpoint, {}, status);
  }
  detail::CompleteAll(completions);
}

void DeviceSession::Submit(usbdrv::Transfer* transfer) {
  uint32_t status;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (!bound_) {
      status = kStatusFailed;
    } else if (transfer->endpoint != address_ ||
               (transfer->length > 0 && transfer->data == nullptr)) {
      status = kStatusInvalidParameter;
    } else {
      detail::Endpoint* e = core_->Find(address_ & 0x7F);
      // Bit 0x80 of the address marks IN: 0x81 queues on endpoint 1's reads, and 0x01 on its
      // writes.
      std::deque<detail::Pending>& queue = (address_ & 0x80) != 0 ? e->reads : e->writes;
      queue.push_back({this, serial_, transfer});
      core_->wake.notify_all();
      core_->Changed();
      // An accepted transfer is completed later by the device, not here.
      return;
    }
  }
  // A refused transfer completes at once with 0 bytes moved, after the lock is released.
  transfer->Complete(status, 0);
}

void DeviceSession::Cancel(usbdrv::Transfer* transfer) {
  std::vector<detail::Completion> completions;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->Withdraw(this, transfer, completions);
  }
  detail::CompleteAll(completions);
}

}  // namespace sim
