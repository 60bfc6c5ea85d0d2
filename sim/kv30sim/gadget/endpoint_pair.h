// One bulk endpoint pair of the handset on a gadgetfs device: what the host
// writes to the OUT endpoint goes to the handset as one host write per read
// of the endpoint file, and every IN transfer of the handset goes to the host
// as one write of the IN endpoint file, ended by a zero-length packet when
// its length is a multiple of the packet size (unless told not to).
//
// Two threads per pair while it runs. Stop interrupts their endpoint I/O
// with a signal and waits for both, so that no thread is inside an endpoint
// file when the files are closed (gadgetfs hangs on closing a device whose
// endpoint read is still blocked).
#ifndef VELKOR_KV30SIM_GADGET_ENDPOINT_PAIR_H
#define VELKOR_KV30SIM_GADGET_ENDPOINT_PAIR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "usbdrv/device.h"

namespace kv30sim {

// Installs the do-nothing handler of the signal that interrupts endpoint
// I/O (without SA_RESTART). Once per process, before the first Start.
void InstallInterruptSignal();

class EndpointPair {
 public:
  // `out` and `in` are the handset's sessions, bound to the pair's OUT and IN
  // addresses. `onWrite` is asked before each host write is handed on; when
  // it returns false the write is not handed on and the OUT thread ends.
  EndpointPair(usbdrv::Session* out, uint8_t outAddress, usbdrv::Session* in, uint8_t inAddress,
               std::function<bool()> onWrite);
  ~EndpointPair();
  EndpointPair(const EndpointPair&) = delete;
  EndpointPair& operator=(const EndpointPair&) = delete;

  // Starts pumping between the enabled endpoint files `outFd` and `inFd`;
  // the descriptors stay the caller's.
  void Start(int outFd, int inFd, uint16_t packetSize, bool zeroLengthPackets);
  // Ends both threads; the endpoint files are not used any more afterwards.
  void Stop();

 private:
  void PumpOut();
  void PumpIn();
  // Writes `length` bytes to the IN endpoint file; false when the host or
  // Stop ended it.
  bool Put(const uint8_t* data, uint32_t length);

  usbdrv::Session* const out_;
  const uint8_t outAddress_;
  usbdrv::Session* const in_;
  const uint8_t inAddress_;
  const std::function<bool()> onWrite_;
  int outFd_ = -1;
  int inFd_ = -1;
  uint16_t packetSize_ = 0;
  bool zlp_ = true;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> outDone_{true};
  std::atomic<bool> inDone_{true};
  std::thread outThread_;
  std::thread inThread_;
};

}  // namespace kv30sim

#endif
