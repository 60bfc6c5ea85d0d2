// The handsets on the bus, as driver instances.
#include <libusb.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "context.h"
#include "device_handle.h"
#include "libusb_backend/backend.h"
#include "session.h"

namespace libusb_backend {

namespace {

// Compares vendor and product against each entry of kHandsetIds; a device counts only when both
// values match the same entry.
bool IsHandset(const libusb_device_descriptor& descriptor) {
  for (const UsbId& id : kHandsetIds) {
    if (descriptor.idVendor == id.vendor && descriptor.idProduct == id.product) return true;
  }
  return false;
}

// Matches requires all four of bus, address, vendor and product to agree. A different device that
// later takes the same bus and address, but has other identifiers, is therefore not opened in its
// place.
struct Found {
  uint8_t bus;
  uint8_t address;
  uint16_t vendor;
  uint16_t product;
  std::string location;
};

// "usb:BUS-PORT.PORT...", the port path sysfs names the device by.
std::string LocationOf(libusb_device* device) {
  // libusb_get_port_numbers returns a negative error when the path does not fit in 8 ports; the
  // loop then does not run and the location is only "usb:BUS". Example: bus 3 with ports {1, 4}
  // gives "usb:3-1.4".
  uint8_t ports[8];
  const int count = libusb_get_port_numbers(device, ports, sizeof ports);
  std::string location = "usb:" + std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < count; i++) {
    location += (i == 0 ? "-" : ".");
    location += std::to_string(ports[i]);
  }
  return location;
}

bool Matches(libusb_device* device, const Found& wanted) {
  libusb_device_descriptor descriptor;
  // Because && short-circuits, the descriptor is read only once bus and address agree; a failed
  // read counts as no match.
  return libusb_get_bus_number(device) == wanted.bus &&
         libusb_get_device_address(device) == wanted.address &&
         libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
         descriptor.idVendor == wanted.vendor && descriptor.idProduct == wanted.product;
}

// A handset as it was found: its place on the bus and its identifiers. It
// holds no libusb object, so that libusb can end while the driver stand-in
// still lists it; opening looks the device up again.
class HandsetInstance final : public usbdrv::Instance {
 public:
  explicit HandsetInstance(const Found& found) : found_(found) {}

  std::string Location() const override { return found_.location; }

  // Returns null when no context can be acquired, the device list cannot be read, no listed device
  // matches found_, or Context::Open gives no handle. The list is freed only after Open has run on
  // the matching entry.
  std::unique_ptr<usbdrv::Session> Open() override {
    std::shared_ptr<Context> context = Context::Acquire();
    if (!context) return nullptr;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->get(), &list);
    if (count < 0) return nullptr;
    std::shared_ptr<DeviceHandle> handle;
    for (ssize_t i = 0; i < count; i++) {
      if (Matches(list[i], found_)) {
        handle = context->Open(list[i]);
        break;
      }
    }
    libusb_free_device_list(list, 1);
    if (!handle) return nullptr;
    return std::unique_ptr<usbdrv::Session>(new Session(std::move(handle)));
  }

 private:
  const Found found_;
};

}  // namespace

// Devices whose descriptor cannot be read are skipped. Each instance keeps only a copy of its
// Found record.
std::vector<std::shared_ptr<usbdrv::Instance>> ListHandsets() {
  std::vector<std::shared_ptr<usbdrv::Instance>> instances;
  std::shared_ptr<Context> context = Context::Acquire();
  if (!context) return instances;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context->get(), &list);
  if (count < 0) return instances;
  std::vector<Found> found;
  for (ssize_t i = 0; i < count; i++) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
    if (!IsHandset(descriptor)) continue;
    found.push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                     descriptor.idVendor, descriptor.idProduct, LocationOf(list[i])});
  }
  libusb_free_device_list(list, 1);
  // Sorting compares bus first and then address, so the order is the same between calls while the
  // same devices stay plugged in. Example: (1,9) comes before (2,3).
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.bus, a.address) < std::tie(b.bus, b.address);
  });
  for (const Found& handset : found)
    instances.push_back(std::make_shared<HandsetInstance>(handset));
  return instances;
}

void Shutdown() { Context::StopRunning(); }

// These are process-wide counts, so a test can check that every handle and transfer has been
// released.
Resources LiveResources() {
  Resources resources;
  resources.running = Context::Running();
  resources.openDevices = LiveDeviceHandles();
  resources.transfers = LiveTransfers();
  return resources;
}

}  // namespace libusb_backend
