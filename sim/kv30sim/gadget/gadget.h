// kv30sim's USB device front end: the handset as a USB device on a device
// controller (UDC), through Linux's gadgetfs mounted at /dev/gadget.
#ifndef VELKOR_KV30SIM_GADGET_GADGET_H
#define VELKOR_KV30SIM_GADGET_GADGET_H

#include <string>

#include "sim/kv30sim/handset.h"
#include "sim/kv30sim/options.h"

namespace kv30sim {

// The folder where gadgetfs is mounted.
extern const char kGadgetFolder[];

// Binds the handset to the controller (`options.udc`, or the one gadgetfs
// serves), prints "kv30sim: ready UDC", and serves the host until
// RequestGadgetStop. Unbinds before it returns, so that the controller is
// free again. Returns 0, or 1 after printing why it could not start.
int RunGadget(const Options& options, const Handset& handset);

// Asks RunGadget to end; safe in a signal handler.
void RequestGadgetStop();

}  // namespace kv30sim

#endif
