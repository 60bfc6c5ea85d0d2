/*
 * Follows the kernel's usbmon text stream for every bus on a background thread. For one endpoint,
 * it counts URBs submitted and not yet given back, and tallies their completion statuses. Start
 * opens the stream and a stop pipe before it starts Follow. The destructor wakes and joins that
 * thread before closing the descriptors. Take parses each line and updates the counts under lock_,
 * then notifies changed_ so that WaitPending can block until the pending total reaches a given
 * value.
 */
#include "usbmon.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace kernelstage {

UsbMon::~UsbMon() {
  if (thread_.joinable()) {
    const char c = 1;
    // One byte on the stop pipe wakes Follow's poll; this is only reached once Start has created
    // the pipe and thread.
    ssize_t r = write(stopWrite_, &c, 1);
    (void)r;
    thread_.join();
  }
  for (int fd : {fd_, stopRead_, stopWrite_}) {
    if (fd >= 0) close(fd);
  }
}

bool UsbMon::Start(std::string* error) {
  // Bus 0: every bus.
  const char path[] = "/sys/kernel/debug/usb/usbmon/0u";
  fd_ = open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    *error = std::string("cannot read ") + path + " (usbmon loaded, debugfs mounted?)";
    return false;
  }
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) return false;
  stopRead_ = stop[0];
  stopWrite_ = stop[1];
  thread_ = std::thread(&UsbMon::Follow, this);
  return true;
}

void UsbMon::Follow() {
  std::string partial;
  std::vector<char> buffer(65536);
  for (;;) {
    pollfd polled[2] = {{fd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(polled, 2, -1) < 0) continue;
    // A stop request ends the thread even when stream data is waiting.
    if (polled[1].revents != 0) return;
    const ssize_t got = read(fd_, buffer.data(), buffer.size());
    if (got <= 0) return;
    // A read can end mid-line, so the tail is kept in partial until its newline arrives.
    partial.append(buffer.data(), static_cast<size_t>(got));
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      Take(partial.substr(0, end));
      partial.erase(0, end + 1);
    }
  }
}

// A line: tag, time, event (S, C, E), address "Bi:BUS:DEV:EP", status, ...
void UsbMon::Take(const std::string& line) {
  std::istringstream words(line);
  std::string tag, time, event, address, status;
  words >> tag >> time >> event >> address >> status;
  // Endpoint 0x83, for example, has bit 0x80 set, so only "Bi:" lines match, and its number 0x83 &
  // 0x0F = 3 must equal the field after the last colon.
  const std::string kind = (address_ & 0x80) ? "Bi:" : "Bo:";
  if (address.compare(0, 3, kind) != 0) return;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos ||
      std::atoi(address.c_str() + colon + 1) != static_cast<int>(address_ & 0x0F)) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (event == "S") {
    // Counts are kept per tag, so a tag seen again before it completes is counted twice.
    pending_[tag]++;
  } else if (event == "C" || event == "E") {
    auto it = pending_.find(tag);
    if (it != pending_.end() && --it->second == 0) pending_.erase(it);
    // Only C events record a status; for example, a URB given back as unlinked adds to
    // completed_[-2].
    if (event == "C") completed_[std::atoi(status.c_str())]++;
  }
  changed_.notify_all();
}

int UsbMon::Pending() {
  std::lock_guard<std::mutex> guard(lock_);
  int count = 0;
  for (const auto& entry : pending_) count += entry.second;
  return count;
}

int UsbMon::Completed(int status) {
  std::lock_guard<std::mutex> guard(lock_);
  // An unseen status reads as 0 and is added to the map.
  return completed_[status];
}

bool UsbMon::WaitPending(int count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    int now = 0;
    for (const auto& entry : pending_) now += entry.second;
    return now == count;
  });
}

}  // namespace kernelstage
