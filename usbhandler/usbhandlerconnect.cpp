// The search for the handset among the driver's instances.
#include <string.h>

#include "usbhandler/handsetidentity.h"
#include "usbhandler/kv30ids.h"
#include "usbhandler/usbhandler.h"

namespace {

// With a selector the search passes over an instance that cannot be opened
// or read, which cannot be the one selected anyway; without one such an
// instance ends the search, as it always has. Only the end of the list ends
// a listing or a selected search.
bool EndsSearch(DWORD status, bool opened, const char* selector) {
  if (selector == nullptr) return true;
  if (opened) return false;  // the descriptor could not be read
  return status != USBIO_STATUS_DEVICE_NOT_FOUND && status != USBIO_STATUS_VERSION_MISMATCH;
}

}  // namespace

bool CUsbHandler::Connect(int endpoint) {
  return ConnectSelected(endpoint, nullptr) == KV30_CONNECTED;
}

int CUsbHandler::ConnectSelected(int endpoint, const char* selector) {
  const BYTE inAddress = static_cast<BYTE>((endpoint & 0xFF) | 0x80);
  const BYTE outAddress = static_cast<BYTE>(endpoint & 0xFF);
  const GUID* interfaceClass = &KV30_INTERFACE_CLASS_GUID;

  CUsbIoDevice usbIo;
  HDEVINFO list = CUsbIoDevice::BuildInterfaceList(interfaceClass);
  if (list == nullptr) {
    return KV30_NOT_FOUND;
  }

  USBIO_DEVICE_DESCRIPTOR usbDeviceDescriptor;
  BYTE configurationValue;
  USBIO_SET_CONFIGURATION usbConfiguration;
  bool found = false;
  bool stop = false;
  bool inUse = false;
  instanceIndex = 0;
  while (!found && !stop) {
    memset(&usbDeviceDescriptor, 0, sizeof(usbDeviceDescriptor));
    DWORD status = usbIo.OpenInstance(instanceIndex, list, interfaceClass);
    const bool opened = status == 0;
    if (status == 0) {
      status = usbIo.ReadDeviceDescriptor(&usbDeviceDescriptor);
    }
    if (status != 0) {
      // Normally the end of the list.
      stop = EndsSearch(status, opened, selector);
    } else {
      found = IsKv30(usbDeviceDescriptor);
    }
    if (found && selector != nullptr) {
      char location[KV30_LOCATION_SIZE];
      char serial[KV30_SERIAL_SIZE];
      HandsetLocation(usbIo.CachedDevicePath(), location, sizeof(location));
      ReadHandsetSerial(&usbIo, usbDeviceDescriptor, serial, sizeof(serial));
      found = MatchesSelector(selector, location, serial);
    }

    configurationValue = 0;
    if (found && usbIo.QueryConfigurationValue(&configurationValue) != 0) {
      found = false;
    }
    if (found && configurationValue == 0) {
      // Unconfigured: select the first configuration with one interface.
      memset(&usbConfiguration, 0, sizeof(usbConfiguration));
      usbConfiguration.configurationIndex = 0;
      usbConfiguration.interfaceCount = 1;
      usbConfiguration.interfaces[0].interfaceNumber = 0;
      usbConfiguration.interfaces[0].alternateSetting = 0;
      usbConfiguration.interfaces[0].maximumTransferSize = 4096;
      if (usbIo.ApplyConfiguration(&usbConfiguration) != 0) {
        found = false;
      }
    }
    if (found) {
      // A handset that another program holds refuses the bind: it is passed
      // over like one whose endpoints cannot be bound, and remembered.
      DWORD bind = reader.AttachEndpoint(instanceIndex, inAddress, list, interfaceClass);
      if (bind != 0) {
        reader.CloseInstance();
        found = false;
      } else {
        bind = writer.AttachEndpoint(instanceIndex, outAddress, list, interfaceClass);
        if (bind != 0) {
          writer.CloseInstance();
          reader.CloseInstance();
          found = false;
        }
      }
      if (bind == USBIO_ERROR_BUSY) inUse = true;
    }
    usbIo.CloseInstance();
    instanceIndex++;
  }
  usbIo.CloseInstance();
  CUsbIoDevice::FreeInterfaceList(list);
  if (found) return KV30_CONNECTED;
  return inUse && selector != nullptr ? KV30_IN_USE : KV30_NOT_FOUND;
}

int CUsbHandler::ListHandsets(const char* selector, KV30_HANDSET_SINK sink, void* context) {
  const GUID* interfaceClass = &KV30_INTERFACE_CLASS_GUID;
  HDEVINFO list = CUsbIoDevice::BuildInterfaceList(interfaceClass);
  if (list == nullptr) {
    return 0;
  }
  CUsbIoDevice usbIo;
  int listed = 0;
  for (int index = 0;; index++) {
    USBIO_DEVICE_DESCRIPTOR descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    DWORD status = usbIo.OpenInstance(index, list, interfaceClass);
    const bool opened = status == 0;
    if (status == 0) status = usbIo.ReadDeviceDescriptor(&descriptor);
    if (status == 0 && IsKv30(descriptor)) {
      KV30_HANDSET_INFO handset;
      HandsetLocation(usbIo.CachedDevicePath(), handset.location, sizeof(handset.location));
      ReadHandsetSerial(&usbIo, descriptor, handset.serial, sizeof(handset.serial));
      handset.idVendor = descriptor.idVendor;
      handset.idProduct = descriptor.idProduct;
      if (selector == nullptr || MatchesSelector(selector, handset.location, handset.serial)) {
        sink(handset, context);
        listed++;
      }
    }
    usbIo.CloseInstance();
    if (status != 0 && EndsSearch(status, opened, "")) break;
  }
  CUsbIoDevice::FreeInterfaceList(list);
  return listed;
}
