// The kernel's own record of URBs (usbmon's text interface in debugfs): which
// URBs of one endpoint were submitted and have not been given back.
#ifndef VELKOR_TESTS_KERNEL_USBMON_H
#define VELKOR_TESTS_KERNEL_USBMON_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kernelstage {

class UsbMon {
 public:
  // Follows bulk URBs of endpoint `address` (0x83: "Bi", number 3) on every
  // bus; false from Start when usbmon cannot be read.
  explicit UsbMon(unsigned address) : address_(address) {}
  ~UsbMon();
  bool Start(std::string* error);

  // URBs submitted and not given back yet.
  int Pending();
  // Completions seen with `status` (-2: unlinked, that is cancelled).
  int Completed(int status);
  // Waits until Pending() == count; false after `timeoutMs`.
  bool WaitPending(int count, int timeoutMs);

 private:
  void Follow();
  void Take(const std::string& line);

  const unsigned address_;
  int fd_ = -1;
  int stopWrite_ = -1;
  int stopRead_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, int> pending_;  // URB tag, submissions not given back
  std::map<int, int> completed_;        // status, count
};

}  // namespace kernelstage

#endif
