/*
 * Simulates a USB handset for tests. Each Device shares a core object with a background thread
 * running the core's Run and with every session that Open hands out, and every setter or inspector
 * works on that core under its lock. The setters shape descriptors, identity and injected faults;
 * the inspectors return logs and counters. WaitUntil re-evaluates a caller's condition each time
 * the core's generation counter moves, until it holds or a deadline passes.
 */
#include "sim/device.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "sim/device_core.h"
#include "sim/session.h"

namespace sim {

using detail::Clock;

Device::Device() : Device(kDefaultVendor, kDefaultProduct, 0) {}

// The descriptor starts without a serial-number index. SetSerialNumber and SetIds rebuild it
// whenever the serial or the ids change.
Device::Device(uint16_t vendor, uint16_t product, uint8_t configurationValue)
    : core_(std::make_shared<Core>()) {
  core_->vendor = vendor;
  core_->product = product;
  core_->deviceDescriptor = BuildDeviceDescriptor(vendor, product);
  core_->configuration = configurationValue;
  // The thread holds the core, so that it can outlive a Device that is
  // destroyed on the thread itself (from inside a completion).
  std::shared_ptr<Core> core = core_;
  thread_ = std::thread([core] { core->Run(); });
}

// The stop flag is set and the condition variable notified under the lock before joining, so the
// join returns only after the core's thread has ended.
Device::~Device() {
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->stop = true;
    core_->wake.notify_all();
  }
  // Joining from the thread itself would throw std::system_error, so the thread detaches instead,
  // and its own copy of the core keeps the state alive.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Returns null while the device is not openable. openSessions counts the sessions currently open,
// while sessionsOpened only grows and numbers each session 1, 2, 3 and so on.
std::unique_ptr<usbdrv::Session> Device::Open() {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (!core_->openable) return nullptr;
  ++core_->openSessions;
  const int serial = ++core_->sessionsOpened;
  core_->Changed();
  return std::unique_ptr<usbdrv::Session>(new DeviceSession(core_, serial));
}

void Device::SetIds(uint16_t vendor, uint16_t product) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->vendor = vendor;
  core_->product = product;
  // Keeps the serial-number index if a serial was set before.
  core_->deviceDescriptor = BuildDeviceDescriptor(vendor, product, !core_->serialNumber.empty());
}

void Device::SetSerialNumber(const std::string& text) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Cut to the same 126 characters that BuildStringDescriptor holds, and an empty text removes the
  // index from the descriptor.
  core_->serialNumber = text.substr(0, kMostStringCharacters);
  core_->deviceDescriptor =
      BuildDeviceDescriptor(core_->vendor, core_->product, !core_->serialNumber.empty());
}

// Raw bytes replace the built descriptor until the next SetIds or SetSerialNumber rebuilds it.
void Device::SetDeviceDescriptor(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->deviceDescriptor = bytes;
}

std::vector<uint8_t> Device::DeviceDescriptor() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->deviceDescriptor;
}

void Device::SetConfigurationValue(uint8_t value) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->configuration = value;
}

uint8_t Device::ConfigurationValue() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->configuration;
}

void Device::SetInterfaceVersion(uint16_t version) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->interfaceVersion = version;
}

void Device::SetExclusiveBinding(bool exclusive, uint32_t graceMs) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->exclusiveBinding = exclusive;
  core_->bindGraceMs = graceMs;
}

void Device::SetFunction(uint8_t number, std::shared_ptr<Function> function) {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (detail::Endpoint* e = core_->Find(number)) e->function = std::move(function);
}

// For an unknown endpoint number, a reference to the core's shared null pipe is returned instead.
InPipe& Device::In(uint8_t number) {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (detail::Endpoint* e = core_->Find(number)) return e->pipe;
  return core_->nullPipe;
}

void Device::QueueReadFault(uint8_t number, uint32_t status, uint32_t delayMs) {
  core_->SendIn(number, nullptr, 0, status, delayMs);
}

void Device::ClearIn(uint8_t number) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Changed() runs even when the endpoint number is unknown.
  if (detail::Endpoint* e = core_->Find(number)) e->in.clear();
  core_->Changed();
}

void Device::SetOpenable(bool openable) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->openable = openable;
}

void Device::FailDescriptor(uint32_t status) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->failDescriptor = status;
}

void Device::FailGetConfiguration(uint32_t status) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->failGetConfiguration = status;
}

void Device::FailSetConfiguration(uint32_t status) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->failSetConfiguration = status;
}

void Device::FailBind(uint8_t address, uint32_t status) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Addresses for which BindIndex returns a negative index are ignored.
  const int index = Core::BindIndex(address);
  if (index >= 0) core_->failBind[index] = status;
}

void Device::FailReads(uint8_t number, uint32_t count, uint32_t status) {
  // A count of zero returns before taking the lock and queues nothing.
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(core_->mu);
  detail::Endpoint* e = core_->Find(number);
  if (e == nullptr) return;
  // Entries are appended, so several calls queue their fault runs one after another.
  e->readFaults.push_back({count, status});
  core_->wake.notify_all();
}

void Device::ZeroReads(uint8_t number, uint32_t count) { FailReads(number, count, 0); }

void Device::FailWrites(uint8_t number, uint32_t count, uint32_t status) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(core_->mu);
  detail::Endpoint* e = core_->Find(number);
  if (e == nullptr) return;
  // The second field separates a failing write (true, with its status) from a short one (false,
  // with a byte limit), as ShortWrites shows.
  e->writeFaults.push_back({count, true, status, 0});
}

void Device::ShortWrites(uint8_t number, uint32_t count, uint32_t maxBytes) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(core_->mu);
  detail::Endpoint* e = core_->Find(number);
  if (e == nullptr) return;
  e->writeFaults.push_back({count, false, 0, maxBytes});
}

void Device::Withhold(uint8_t number, bool withhold) {
  std::lock_guard<std::mutex> lock(core_->mu);
  detail::Endpoint* e = core_->Find(number);
  if (e == nullptr) return;
  e->withhold = withhold;
  core_->wake.notify_all();
}

void Device::StallWrites(uint8_t number, bool stall) {
  std::lock_guard<std::mutex> lock(core_->mu);
  detail::Endpoint* e = core_->Find(number);
  if (e == nullptr) return;
  e->stall = stall;
  core_->wake.notify_all();
}

// Sets both flags on every endpoint alike, so turning silence off also clears a withhold or stall
// set earlier through Withhold or StallWrites.
void Device::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(core_->mu);
  for (detail::Endpoint& e : core_->endpoints) {
    e.withhold = silent;
    e.stall = silent;
  }
  core_->wake.notify_all();
}

// Resets only the fault settings and openability and restores the interface version. Logs, ids,
// serial, exclusive binding and queued data are left as they are.
void Device::ClearFaults() {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->openable = true;
  core_->interfaceVersion = kDriverInterfaceVersion;
  core_->failDescriptor = 0;
  core_->failGetConfiguration = 0;
  core_->failSetConfiguration = 0;
  for (uint32_t& f : core_->failBind) f = 0;
  for (detail::Endpoint& e : core_->endpoints) {
    e.readFaults.clear();
    e.writeFaults.clear();
    e.withhold = false;
    e.stall = false;
  }
  core_->wake.notify_all();
}

int Device::OpenSessions() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->openSessions;
}

int Device::SessionsOpened() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->sessionsOpened;
}

std::vector<ControlRecord> Device::Controls() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->controls;
}

// The recorded input bytes of each set-configuration request, in the order the requests were
// recorded.
std::vector<std::vector<uint8_t>> Device::SetConfigurationRequests() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  std::vector<std::vector<uint8_t>> out;
  for (const ControlRecord& r : core_->controls) {
    if (r.request == Request::kSetConfiguration) out.push_back(r.input);
  }
  return out;
}

std::vector<WriteRecord> Device::Writes(uint8_t number) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  const detail::Endpoint* e = core_->Find(number);
  return e != nullptr ? e->writeLog : std::vector<WriteRecord>();
}

// Concatenates the data of every logged write on the endpoint into one buffer.
std::vector<uint8_t> Device::WrittenBytes(uint8_t number) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  std::vector<uint8_t> out;
  const detail::Endpoint* e = core_->Find(number);
  if (e == nullptr) return out;
  for (const WriteRecord& w : e->writeLog) out.insert(out.end(), w.data.begin(), w.data.end());
  return out;
}

uint32_t Device::ReadsCompleted(uint8_t number) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  const detail::Endpoint* e = core_->Find(number);
  return e != nullptr ? e->readsCompleted : 0;
}

uint32_t Device::ReadsPending(uint8_t number) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  const detail::Endpoint* e = core_->Find(number);
  return e != nullptr ? static_cast<uint32_t>(e->reads.size()) : 0;
}

uint32_t Device::WritesPending(uint8_t number) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  const detail::Endpoint* e = core_->Find(number);
  return e != nullptr ? static_cast<uint32_t>(e->writes.size()) : 0;
}

size_t Device::InQueued(uint8_t number) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  const detail::Endpoint* e = core_->Find(number);
  return e != nullptr ? e->in.size() : 0;
}

// The generation is read before the condition is evaluated, so a change that lands between the
// check and the wait still ends the wait at once. The condition runs without the lock, so it may
// call other Device methods, which take it. At the deadline the condition gets one last check, so
// with a timeout of 0 it is evaluated once more before returning.
bool Device::WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs) const {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      seen = core_->generation;
    }
    if (condition()) return true;
    std::unique_lock<std::mutex> lock(core_->mu);
    if (!core_->changed.wait_until(lock, deadline, [&] { return core_->generation != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

// Clears only the logs and counters. Pending reads and writes, queued input and faults stay in
// place.
void Device::ClearLogs() {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->controls.clear();
  for (detail::Endpoint& e : core_->endpoints) {
    e.writeLog.clear();
    e.readsCompleted = 0;
  }
  core_->Changed();
}

void Device::SetRecording(bool on) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->recording = on;
}

}  // namespace sim
