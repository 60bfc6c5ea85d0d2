// The bench of the kernel stage: in the QEMU guest, kv30sim --gadget plays
// the handset on dummy_hcd's device controller, and the built velkor reaches
// it through libusb and the kernel's own USB stack on the same machine.
#ifndef VELKOR_TESTS_KERNEL_GADGET_BENCH_H
#define VELKOR_TESTS_KERNEL_GADGET_BENCH_H

#include <memory>
#include <string>
#include <vector>

#include "bench.h"

namespace kernelstage {

// Generous bounds for what an emulated machine does.
constexpr int kEnumerateMs = 20000;

// The sysfs folder of the host's USB device with the handset's default
// identifiers once it is configured, or "" after `timeoutMs`.
std::string WaitForHandset(int timeoutMs);
// True once no USB device with the handset's identifiers is left.
bool WaitForNoHandset(int timeoutMs);

// A bench whose handset is `kv30sim --gadget`: StartHandset returns once the
// host has enumerated and configured the device, StopHandset once the
// device has left the bus (the controller is free for the next one).
std::unique_ptr<blackbox::Bench> MakeGadgetBench();

}  // namespace kernelstage

#endif
