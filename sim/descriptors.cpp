/*
 * Builds the byte images of the simulated handset's standard USB descriptors, returning each as a
 * new vector. PutWord writes 16-bit fields low byte first, as USB requires, and PutBulkEndpoint
 * appends one 7-byte endpoint descriptor. Each builder is independent, and the configuration
 * builder alone combines the configuration, interface and endpoint records into one block.
 */
#include "sim/descriptors.h"

namespace sim {

namespace {

// Little-endian byte order: 0x0110 is written as 0x10 followed by 0x01.
void PutWord(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// In USB, bit 7 of the address marks an IN endpoint, so 0x83 is endpoint 3 IN and 0x03 is endpoint
// 3 OUT.
void PutBulkEndpoint(std::vector<uint8_t>& out, uint8_t address) {
  out.push_back(7);  // bLength
  out.push_back(5);  // bDescriptorType: endpoint
  out.push_back(address);
  out.push_back(0x02);  // bmAttributes: bulk
  PutWord(out, kBulkPacketSize);
  out.push_back(0);  // bInterval
}

}  // namespace

// The pushes add up to exactly 18 bytes, matching bLength.
std::vector<uint8_t> BuildDeviceDescriptor(uint16_t vendor, uint16_t product,
                                           bool hasSerialNumber) {
  std::vector<uint8_t> d;
  d.push_back(18);                                         // bLength
  d.push_back(kDescriptorTypeDevice);                      // bDescriptorType
  PutWord(d, 0x0110);                                      // bcdUSB
  d.push_back(0xFF);                                       // bDeviceClass: vendor-specific
  d.push_back(0x00);                                       // bDeviceSubClass
  d.push_back(0x00);                                       // bDeviceProtocol
  d.push_back(64);                                         // bMaxPacketSize0
  PutWord(d, vendor);                                      // idVendor
  PutWord(d, product);                                     // idProduct
  PutWord(d, 0x0100);                                      // bcdDevice
  d.push_back(kStringManufacturer);                        // iManufacturer
  d.push_back(kStringProduct);                             // iProduct
  d.push_back(hasSerialNumber ? kStringSerialNumber : 0);  // iSerialNumber
  d.push_back(1);                                          // bNumConfigurations
  return d;
}

std::vector<uint8_t> BuildLanguageList() {
  std::vector<uint8_t> d;
  d.push_back(4);  // bLength
  d.push_back(kDescriptorTypeString);
  PutWord(d, kLanguageUsEnglish);
  return d;
}

// The cap keeps bLength within a byte: 2 + 2 * 126 = 254. For example, "abc" gives 8 bytes: 8, the
// type byte, then 'a',0,'b',0,'c',0.
std::vector<uint8_t> BuildStringDescriptor(const std::string& text) {
  const size_t characters =
      text.size() < kMostStringCharacters ? text.size() : kMostStringCharacters;
  std::vector<uint8_t> d;
  d.push_back(static_cast<uint8_t>(2 + 2 * characters));  // bLength
  d.push_back(kDescriptorTypeString);
  // Passing through unsigned char keeps bytes above 0x7F as 0x0080 to 0x00FF instead of
  // sign-extending them.
  for (size_t i = 0; i < characters; i++) PutWord(d, static_cast<unsigned char>(text[i]));
  return d;
}

std::vector<uint8_t> BuildConfigurationDescriptor() {
  std::vector<uint8_t> d;
  d.push_back(9);                             // bLength
  d.push_back(kDescriptorTypeConfiguration);  // bDescriptorType
  // One configuration, one interface and four endpoints: 9 + 9 + 28 = 46 bytes.
  PutWord(d, 9 + 9 + 4 * 7);                  // wTotalLength
  d.push_back(1);                             // bNumInterfaces
  d.push_back(kConfigurationValue);           // bConfigurationValue
  d.push_back(0);                             // iConfiguration
  d.push_back(0x80);                          // bmAttributes: bus powered
  // bMaxPower counts in 2 mA units, so 50 means 100 mA.
  d.push_back(50);                            // bMaxPower: 100 mA
  // Interface 0, alternate setting 0, four endpoints, vendor-specific.
  const uint8_t interface[9] = {9, 4, 0, 0, 4, 0xFF, 0x00, 0x00, 0};
  d.insert(d.end(), interface, interface + 9);
  PutBulkEndpoint(d, 0x03);
  PutBulkEndpoint(d, 0x83);
  PutBulkEndpoint(d, 0x07);
  PutBulkEndpoint(d, 0x87);
  return d;
}

}  // namespace sim
