// The records a gadgetfs device is set up with, made from the descriptors
// the simulated handset reports: its device descriptor and its one
// configuration, at full speed (64-byte bulk packets) and high speed (512).
#ifndef VELKOR_KV30SIM_GADGET_DESCRIPTORS_H
#define VELKOR_KV30SIM_GADGET_DESCRIPTORS_H

#include <cstdint>
#include <vector>

namespace kv30sim {

constexpr uint16_t kFullSpeedPacket = 64;
constexpr uint16_t kHighSpeedPacket = 512;

// The configuration descriptor with the packet size of every bulk endpoint
// set to `packetSize`.
std::vector<uint8_t> ConfigurationAtSpeed(const std::vector<uint8_t>& configuration,
                                          uint16_t packetSize);

// The device descriptor as a high-speed capable device reports it: USB 2.0
// at least, the rest unchanged.
std::vector<uint8_t> HighSpeedDevice(const std::vector<uint8_t>& device);

// What is written to the controller's ep0 file to bind the device: the tag
// 0, the configuration at full speed, at high speed, and the device
// descriptor.
std::vector<uint8_t> Ep0Setup(const std::vector<uint8_t>& device,
                              const std::vector<uint8_t>& configuration);

// The 7-byte endpoint descriptor of `address` in the configuration, or
// nothing when it has none.
std::vector<uint8_t> FindEndpoint(const std::vector<uint8_t>& configuration, uint8_t address);

// What is written to an endpoint file to enable it: the tag 1, the
// endpoint's descriptor at full speed and at high speed.
std::vector<uint8_t> EndpointSetup(const std::vector<uint8_t>& endpoint);

}  // namespace kv30sim

#endif
