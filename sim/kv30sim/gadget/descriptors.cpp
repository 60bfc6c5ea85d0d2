/*
 * Builds the byte records a gadgetfs device is set up with, from the handset's own descriptors.
 * The walks over a configuration step by each descriptor's length byte. They stop at a length
 * below 2 or at one that would run past the end, so a malformed buffer is only patched or searched
 * up to that point. Each record starts with a 4-byte tag from PutTag, followed by descriptors
 * joined end to end.
 */
#include "sim/kv30sim/gadget/descriptors.h"

#include <cstddef>

namespace kv30sim {
namespace {

constexpr uint8_t kTypeEndpoint = 5;
constexpr uint8_t kBulk = 2;

void PutTag(std::vector<uint8_t>& out, uint32_t tag) {
  // Little-endian: tag 1 gives the bytes 01 00 00 00.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(tag >> (8 * i)));
}

// wMaxPacketSize sits at bytes 4 and 5 of an endpoint descriptor, low byte first: 512 gives 00 02,
// and 64 gives 40 00.
void SetPacket(uint8_t* endpoint, uint16_t packetSize) {
  endpoint[4] = static_cast<uint8_t>(packetSize & 0xFF);
  endpoint[5] = static_cast<uint8_t>(packetSize >> 8);
}

}  // namespace

std::vector<uint8_t> ConfigurationAtSpeed(const std::vector<uint8_t>& configuration,
                                          uint16_t packetSize) {
  std::vector<uint8_t> out = configuration;
  size_t at = 0;
  while (at + 2 <= out.size() && out[at] >= 2 && at + out[at] <= out.size()) {
    // Only endpoint descriptors of at least 7 bytes whose transfer-type bits say bulk are patched.
    // For a 9-byte configuration, a 9-byte interface and a 7-byte endpoint, `at` goes 0, 9, 18,
    // patches at 18 and stops at 25.
    if (out[at + 1] == kTypeEndpoint && out[at] >= 7 && (out[at + 3] & 3) == kBulk) {
      SetPacket(&out[at], packetSize);
    }
    at += out[at];
  }
  return out;
}

std::vector<uint8_t> HighSpeedDevice(const std::vector<uint8_t>& device) {
  std::vector<uint8_t> out = device;
  // bcdUSB is at bytes 2 and 3: 0x0110 becomes 0x0200, while 0x0210 is kept. A descriptor shorter
  // than 4 bytes is returned unchanged.
  if (out.size() >= 4 && (out[2] | (out[3] << 8)) < 0x0200) {
    out[2] = 0x00;
    out[3] = 0x02;
  }
  return out;
}

std::vector<uint8_t> Ep0Setup(const std::vector<uint8_t>& device,
                              const std::vector<uint8_t>& configuration) {
  std::vector<uint8_t> out;
  PutTag(out, 0);
  const std::vector<uint8_t> full = ConfigurationAtSpeed(configuration, kFullSpeedPacket);
  const std::vector<uint8_t> high = ConfigurationAtSpeed(configuration, kHighSpeedPacket);
  const std::vector<uint8_t> dev = HighSpeedDevice(device);
  out.insert(out.end(), full.begin(), full.end());
  out.insert(out.end(), high.begin(), high.end());
  out.insert(out.end(), dev.begin(), dev.end());
  return out;
}

std::vector<uint8_t> FindEndpoint(const std::vector<uint8_t>& configuration, uint8_t address) {
  size_t at = 0;
  while (at + 2 <= configuration.size() && configuration[at] >= 2 &&
         at + configuration[at] <= configuration.size()) {
    if (configuration[at + 1] == kTypeEndpoint && configuration[at] >= 7 &&
        configuration[at + 2] == address) {
      // Exactly 7 bytes are copied, even when the descriptor's length byte says more.
      return std::vector<uint8_t>(configuration.begin() + static_cast<long>(at),
                                  configuration.begin() + static_cast<long>(at) + 7);
    }
    at += configuration[at];
  }
  return {};
}

std::vector<uint8_t> EndpointSetup(const std::vector<uint8_t>& endpoint) {
  std::vector<uint8_t> out;
  PutTag(out, 1);
  std::vector<uint8_t> full = endpoint;
  std::vector<uint8_t> high = endpoint;
  // A shorter input, such as the empty result of FindEndpoint, is written after the tag without
  // any packet size patched.
  if (full.size() >= 7) {
    SetPacket(full.data(), kFullSpeedPacket);
    SetPacket(high.data(), kHighSpeedPacket);
  }
  out.insert(out.end(), full.begin(), full.end());
  out.insert(out.end(), high.begin(), high.end());
  return out;
}

}  // namespace kv30sim
