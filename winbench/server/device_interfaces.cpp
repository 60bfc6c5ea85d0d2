/*
 * Converts the bench's interface-class records to Windows GUIDs and back, and finds device paths
 * through the setup API. InterfacePath lists the present interfaces of one class, reads the path
 * of the entry at an index and frees the list before it returns. SlotPath asks InterfacePath for
 * index 0, 1, 2 and so on, building a fresh list each time, until a path holds the slot's instance
 * part or the list runs out.
 */
#include "winbench/server/device_interfaces.h"

// After windows.h.
#include <setupapi.h>

#include <cstring>
#include <vector>

namespace winbench {

GUID ToGuid(const usbdrv::InterfaceClass& interfaceClass) {
  GUID guid;
  guid.Data1 = interfaceClass.data1;
  guid.Data2 = interfaceClass.data2;
  guid.Data3 = interfaceClass.data3;
  std::memcpy(guid.Data4, interfaceClass.data4, sizeof guid.Data4);
  return guid;
}

usbdrv::InterfaceClass ToInterfaceClass(const GUID& guid) {
  usbdrv::InterfaceClass interfaceClass;
  interfaceClass.data1 = guid.Data1;
  interfaceClass.data2 = guid.Data2;
  interfaceClass.data3 = guid.Data3;
  std::memcpy(interfaceClass.data4, guid.Data4, sizeof interfaceClass.data4);
  return interfaceClass;
}

std::string InterfacePath(const GUID& interfaceClass, DWORD index, DWORD* error) {
  HDEVINFO list = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return "";
  }
  std::string path;
  SP_DEVICE_INTERFACE_DATA data;
  data.cbSize = sizeof data;
  if (SetupDiEnumDeviceInterfaces(list, nullptr, &interfaceClass, index, &data)) {
    DWORD needed = 0;
    // Called with no buffer only to learn in `needed` how large the detail is; its failure here is
    // expected.
    SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &needed, nullptr);
    std::vector<char> room(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(room.data());
    // The setup API wants cbSize to be the fixed structure size, not the size of the buffer.
    detail->cbSize = sizeof *detail;
    if (needed != 0 &&
        SetupDiGetDeviceInterfaceDetailA(list, &data, detail, needed, nullptr, nullptr)) {
      path = detail->DevicePath;
    }
  } else if (error != nullptr) {
    *error = GetLastError();
  }
  SetupDiDestroyDeviceInfoList(list);
  return path;
}

std::string SlotPath(const GUID& interfaceClass, uint32_t slot) {
  static const char kHex[] = "0123456789abcdef";
  // Slot 3 gives "#velkorbench#0003#"; only the slot's low hex digit goes in.
  const std::string part = std::string("#velkorbench#000") + kHex[slot & 0xF] + "#";
  for (DWORD index = 0;; index++) {
    const std::string path = InterfacePath(interfaceClass, index);
    // An empty path ends the search, whether the index ran past the list or the detail could not
    // be read.
    if (path.empty()) return "";
    if (path.find(part) != std::string::npos) return path;
  }
}

}  // namespace winbench
