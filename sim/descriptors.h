// The USB descriptors of the simulated handset.
#ifndef VELKOR_SIM_DESCRIPTORS_H
#define VELKOR_SIM_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/identity.h"
#include "usbdrv/requests.h"

namespace sim {

constexpr uint8_t kDescriptorTypeDevice = USBDRV_DESCRIPTOR_TYPE_DEVICE;
constexpr uint8_t kDescriptorTypeConfiguration = USBDRV_DESCRIPTOR_TYPE_CONFIGURATION;
constexpr uint8_t kDescriptorTypeString = USBDRV_DESCRIPTOR_TYPE_STRING;
constexpr uint16_t kLanguageUsEnglish = USBDRV_LANGUAGE_US_ENGLISH;

// The string descriptor indexes the device descriptor names.
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerialNumber = 3;  // only when the handset has a serial number

// What the handset says it is.
constexpr const char* kManufacturerText = "KV30 Handsets";
constexpr const char* kProductText = "KV30 WLAN handset";

// The longest text a string descriptor holds (bLength is one byte, two of
// them for the header, two per character).
constexpr size_t kMostStringCharacters = 126;

// bConfigurationValue of the handset's only configuration.
constexpr uint8_t kConfigurationValue = 1;
// Bulk packet size of the handset's endpoints (full speed).
constexpr uint16_t kBulkPacketSize = 64;

// The 18-byte standard device descriptor: USB 1.1, vendor-specific class,
// 64-byte control endpoint, one configuration, a maker's and a product's
// string, and iSerialNumber kStringSerialNumber when `hasSerialNumber`
// (else 0).
std::vector<uint8_t> BuildDeviceDescriptor(uint16_t vendor, uint16_t product,
                                           bool hasSerialNumber = false);

// String descriptor 0: the list of languages, which holds US English alone.
std::vector<uint8_t> BuildLanguageList();

// A string descriptor holding `text`, each byte one UTF-16 code unit (ASCII
// and Latin-1 stay what they are), cut to kMostStringCharacters.
std::vector<uint8_t> BuildStringDescriptor(const std::string& text);

// The configuration descriptor with its interface and the four bulk
// endpoints 0x03, 0x83, 0x07 and 0x87 (46 bytes).
std::vector<uint8_t> BuildConfigurationDescriptor();

}  // namespace sim

#endif
