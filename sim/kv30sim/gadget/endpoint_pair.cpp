#include "sim/kv30sim/gadget/endpoint_pair.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kv30sim {
namespace {

constexpr int kInterruptSignal = SIGUSR2;
// The loader's writes are 512 bytes, a whole high-speed packet: a larger
// read would wait for the next write (a host sends no zero-length packet
// after its writes), so each read takes at most that much. A longer host
// write reaches the handset as several writes.
constexpr uint32_t kOutRead = 512;
// Room for the longest IN transfer of the handset.
constexpr uint32_t kInRead = 65536;

void OnInterrupt(int) {}

// One transfer handed to the handset, waited for by the thread that made it.
class Waited final : public usbdrv::Transfer {
 public:
  Waited(uint8_t address, uint8_t* bytes, uint32_t size) {
    endpoint = address;
    data = bytes;
    length = size;
  }
  void Complete(uint32_t status, uint32_t actual) override {
    std::lock_guard<std::mutex> guard(lock_);
    status_ = status;
    actual_ = actual;
    done_ = true;
    changed_.notify_all();
  }
  // The status; `*actual` the bytes moved.
  uint32_t Wait(uint32_t* actual) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return done_; });
    *actual = actual_;
    return status_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  uint32_t status_ = 0;
  uint32_t actual_ = 0;
};

}  // namespace

void InstallInterruptSignal() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;  // no SA_RESTART: blocked endpoint I/O returns EINTR
  sigemptyset(&action.sa_mask);
  sigaction(kInterruptSignal, &action, nullptr);
}

EndpointPair::EndpointPair(usbdrv::Session* out, uint8_t outAddress, usbdrv::Session* in,
                           uint8_t inAddress, std::function<bool()> onWrite)
    : out_(out), outAddress_(outAddress), in_(in), inAddress_(inAddress),
      onWrite_(std::move(onWrite)) {}

EndpointPair::~EndpointPair() { Stop(); }

void EndpointPair::Start(int outFd, int inFd, uint16_t packetSize, bool zeroLengthPackets) {
  Stop();
  outFd_ = outFd;
  inFd_ = inFd;
  packetSize_ = packetSize;
  zlp_ = zeroLengthPackets;
  stopping_.store(false);
  outDone_.store(false);
  inDone_.store(false);
  outThread_ = std::thread(&EndpointPair::PumpOut, this);
  inThread_ = std::thread(&EndpointPair::PumpIn, this);
}

void EndpointPair::Stop() {
  if (!outThread_.joinable() && !inThread_.joinable()) return;
  stopping_.store(true);
  // A signal can come just before a thread enters a blocking call, so it is
  // sent again until both have ended. The handset's sessions end what the
  // threads wait for there.
  while (!outDone_.load() || !inDone_.load()) {
    if (!outDone_.load()) {
      pthread_kill(outThread_.native_handle(), kInterruptSignal);
      out_->AbortEndpoint();
    }
    if (!inDone_.load()) {
      pthread_kill(inThread_.native_handle(), kInterruptSignal);
      in_->AbortEndpoint();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outThread_.join();
  inThread_.join();
}

void EndpointPair::PumpOut() {
  std::vector<uint8_t> buffer(kOutRead);
  while (!stopping_.load()) {
    const ssize_t got = read(outFd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // the host went away or the device was disabled
    }
    // A zero-length packet only ends a host write; it carries nothing.
    if (got == 0) continue;
    if (!onWrite_()) break;
    Waited write(outAddress_, buffer.data(), static_cast<uint32_t>(got));
    out_->Submit(&write);
    uint32_t moved = 0;
    write.Wait(&moved);
  }
  outDone_.store(true);
}

bool EndpointPair::Put(const uint8_t* data, uint32_t length) {
  uint32_t at = 0;
  for (;;) {
    const ssize_t put = write(inFd_, data + at, length - at);
    if (put < 0) {
      if (errno == EINTR && !stopping_.load()) continue;
      return false;
    }
    at += static_cast<uint32_t>(put);
    if (at >= length) return true;
  }
}

void EndpointPair::PumpIn() {
  std::vector<uint8_t> buffer(kInRead);
  while (!stopping_.load()) {
    Waited read(inAddress_, buffer.data(), kInRead);
    in_->Submit(&read);
    uint32_t length = 0;
    if (read.Wait(&length) != 0) continue;  // ended by Stop
    // One write of the endpoint file per transfer (a zero-length one too),
    // then the zero-length packet that ends a run of whole packets.
    if (!Put(buffer.data(), length)) break;
    if (zlp_ && length > 0 && length % packetSize_ == 0 && !Put(buffer.data(), 0)) break;
  }
  inDone_.store(true);
}

}  // namespace kv30sim
