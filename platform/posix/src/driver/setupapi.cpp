// The setupapi.dll module: LoadLibraryA, GetProcAddress and FreeLibrary (they
// hand kernel32.dll and winmm.dll to their own files), and the four setup API
// functions over the driver's instances.
#include <setupapi.h>
#include <stddef.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../modules.h"
#include "registry.h"

namespace posixplat {
namespace {

// A device information set: a snapshot of the instances of one class, which
// keeps each listed instance reachable by its path until it is destroyed.
struct InterfaceList {
  // Set to the class asked for, or left cleared when the set was made without an interface class.
  // Enumeration and detail calls must present the same GUID.
  GUID interfaceClass;
  // Entry i is the one that EnumInterfaces reports for index i and that the detail call finds
  // through Reserved i + 1.
  std::vector<ListedInstance> entries;
};

// The callers' cbSize fields must equal these sizes exactly. The asserts pin the 32-bit layouts,
// so a structure filled by 32-bit-minded code matches.
constexpr DWORD kInterfaceDataSize = sizeof(SP_DEVICE_INTERFACE_DATA);
constexpr DWORD kDetailHeaderSize = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
constexpr DWORD kDetailSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
static_assert(kInterfaceDataSize == 28, "32-bit layout of SP_DEVICE_INTERFACE_DATA");
static_assert(kDetailSize == 5, "32-bit layout of SP_DEVICE_INTERFACE_DETAIL_DATA_A");
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "32-bit layout of SP_DEVINFO_DATA");

// The order matters: index i here is case i in EntryPoint and slot i in entryAvailable.
const char* const kEntryNames[] = {"SetupDiGetClassDevsA", "SetupDiDestroyDeviceInfoList",
                                   "SetupDiEnumDeviceInterfaces",
                                   "SetupDiGetDeviceInterfaceDetailA"};

// available gates LoadLibraryA; entryAvailable gates GetProcAddress per name; loads counts loads
// not yet freed. lists holds every live set handle, so that a handle can be checked before it is
// dereferenced.
struct SetupApiState {
  std::mutex lock;
  bool available = true;
  bool entryAvailable[4] = {true, true, true, true};
  int loads = 0;
  std::set<InterfaceList*> lists;
};

// Never destroyed: the program frees the library during its exit.
SetupApiState& State() {
  static SetupApiState* state = new SetupApiState;
  return *state;
}

// The module handle of setupapi.dll.
char moduleToken;
HMODULE SetupApiModule() { return static_cast<HMODULE>(&moduleToken); }

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Lets BOOL entries set the error and return FALSE in one statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The list behind a handle, or null. The caller holds State().lock.
InterfaceList* FindList(HDEVINFO handle) {
  // The pointer is looked up in the set before it is used, so a destroyed or made-up handle yields
  // null instead of being dereferenced.
  auto* list = static_cast<InterfaceList*>(handle);
  return State().lists.count(list) != 0 ? list : nullptr;
}

HDEVINFO WINAPI GetClassDevs(const GUID* classGuid, PCSTR enumerator, HWND, DWORD flags) {
  if (enumerator != nullptr) {
    // Enumerator filters are not supported.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A null class is allowed only together with DIGCF_ALLCLASSES; such a set then stays empty.
  if (classGuid == nullptr && (flags & DIGCF_ALLCLASSES) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* list = new InterfaceList;
  memset(&list->interfaceClass, 0, sizeof(GUID));
  // Only device interfaces of one class are known here; every instance is
  // present. A set of setup classes or of all classes holds no interface.
  if (classGuid != nullptr && (flags & DIGCF_DEVICEINTERFACE) != 0 &&
      (flags & DIGCF_ALLCLASSES) == 0) {
    list->interfaceClass = *classGuid;
    // This runs before State().lock is taken, so slow providers inside ListInstances do not hold
    // up the other setup API calls.
    list->entries = ListInstances(ToInterfaceClass(*classGuid));
  }
  std::lock_guard<std::mutex> guard(State().lock);
  // The list becomes a valid handle only here; until then no other call can reach it.
  State().lists.insert(list);
  return list;
}

BOOL WINAPI DestroyList(HDEVINFO handle) {
  InterfaceList* list;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    list = FindList(handle);
    if (list == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // Removed under the lock so that no concurrent call can find it any longer. It is deleted
    // after the lock is released, where dropping its entries may release the last reference to an
    // instance.
    State().lists.erase(list);
  }
  delete list;
  return TRUE;
}

BOOL WINAPI EnumInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* interfaceClass,
                           DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
  std::lock_guard<std::mutex> guard(State().lock);
  InterfaceList* list = FindList(handle);
  if (list == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceClass == nullptr || data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (data->cbSize != kInterfaceDataSize) return Fail(ERROR_INVALID_USER_BUFFER);
  // This is the usual end of an enumeration: with two entries, index 0 and index 1 succeed and
  // index 2 fails with ERROR_NO_MORE_ITEMS. A wrong class fails the same way.
  if (!SameGuid(*interfaceClass, list->interfaceClass) || index >= list->entries.size()) {
    return Fail(ERROR_NO_MORE_ITEMS);
  }
  data->InterfaceClassGuid = *interfaceClass;
  data->Flags = SPINT_ACTIVE;
  // Reserved identifies the entry for the detail call.
  data->Reserved = index + 1;
  return TRUE;
}

BOOL WINAPI GetInterfaceDetail(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                               PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                               PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) {
  std::lock_guard<std::mutex> guard(State().lock);
  InterfaceList* list = FindList(handle);
  if (list == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (data->cbSize != kInterfaceDataSize) return Fail(ERROR_INVALID_USER_BUFFER);
  if (data->Reserved == 0 || data->Reserved > list->entries.size() ||
      !SameGuid(data->InterfaceClassGuid, list->interfaceClass)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::string& path = list->entries[data->Reserved - 1].path;
  // The header, the path and its terminating NUL: a 70-character path needs kDetailHeaderSize + 71
  // bytes.
  const DWORD required = kDetailHeaderSize + static_cast<DWORD>(path.size()) + 1;
  if (detail == nullptr) {
    // A size probe must pass detailSize 0 together with the null buffer.
    if (detailSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    // The size probe: fails, and reports the size it needs.
    if (requiredSize != nullptr) *requiredSize = required;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // cbSize is the fixed structure size, not the size of the caller's whole buffer; detailSize
  // carries that.
  if (detailSize < kDetailSize || detail->cbSize != kDetailSize) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (deviceInfo != nullptr && deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  // The required size is reported on success as well as when the buffer is too small.
  if (requiredSize != nullptr) *requiredSize = required;
  if (detailSize < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
  memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  if (deviceInfo != nullptr) {
    deviceInfo->ClassGuid = list->interfaceClass;
    // The 1-based entry number, so the same entry always yields the same DevInst within this set.
    deviceInfo->DevInst = data->Reserved;
    deviceInfo->Reserved = 0;
  }
  return TRUE;
}

// Through void (*)(void), the type that converts to and from any function
// pointer type without a warning.
template <class Function>
FARPROC AsProc(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

// Any index outside 0 to 3 yields null.
FARPROC EntryPoint(int index) {
  switch (index) {
    case 0:
      return AsProc(&GetClassDevs);
    case 1:
      return AsProc(&DestroyList);
    case 2:
      return AsProc(&EnumInterfaces);
    case 3:
      return AsProc(&GetInterfaceDetail);
  }
  return nullptr;
}

// "setupapi.dll", "SETUPAPI", "C:\Windows\System32\setupapi.dll" name it.
bool NamesSetupApi(const char* fileName) {
  // Only the part after the last slash or backslash is kept, and it is lowercased in ASCII, so
  // both the directory and the letter case are ignored.
  std::string name(fileName);
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return name == "setupapi.dll" || name == "setupapi";
}

}  // namespace

// Only later LoadLibraryA calls are affected; a module already loaded keeps answering
// GetProcAddress, which checks only the load count.
void SetSetupApiAvailable(bool available) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().available = available;
}

// A name not in kEntryNames changes nothing.
void SetSetupApiEntryAvailable(const std::string& name, bool available) {
  std::lock_guard<std::mutex> guard(State().lock);
  for (int i = 0; i < 4; ++i) {
    if (name == kEntryNames[i]) State().entryAvailable[i] = available;
  }
}

int SetupApiLoadCount() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().loads;
}

int OpenDeviceInfoListCount() {
  std::lock_guard<std::mutex> guard(State().lock);
  return static_cast<int>(State().lists.size());
}

// The load count and the open sets are kept; only the availability switches return to true.
void ResetSetupApi() {
  std::lock_guard<std::mutex> guard(State().lock);
  State().available = true;
  for (bool& entry : State().entryAvailable) entry = true;
}

}  // namespace posixplat

using posixplat::State;

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // kernel32 and winmm are handed to their own loaders before this module's lock is taken.
  if (posixplat::NamesModule(fileName, "kernel32")) return posixplat::LoadKernel32();
  if (posixplat::NamesModule(fileName, "winmm")) return posixplat::LoadWinmm();
  std::lock_guard<std::mutex> guard(State().lock);
  if (!posixplat::NamesSetupApi(fileName) || !State().available) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Every successful load returns the same handle and adds one to the count; FreeLibrary takes one
  // away.
  ++State().loads;
  return posixplat::SetupApiModule();
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
  if (posixplat::IsKernel32(module)) return posixplat::Kernel32Entry(procName);
  if (posixplat::IsWinmm(module)) return posixplat::WinmmEntry(procName);
  std::lock_guard<std::mutex> guard(State().lock);
  // After the last FreeLibrary the handle is refused even though its address is unchanged. Sets
  // already made stay usable, since their functions do not check the count.
  if (module != posixplat::SetupApiModule() || State().loads == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Lookups by ordinal (values below 0x10000) find nothing here.
  if (reinterpret_cast<uintptr_t>(procName) >= 0x10000) {
    for (int i = 0; i < 4; ++i) {
      // A name that has been switched off fails with ERROR_PROC_NOT_FOUND, exactly like an unknown
      // name.
      if (strcmp(procName, posixplat::kEntryNames[i]) == 0 && State().entryAvailable[i]) {
        return posixplat::EntryPoint(i);
      }
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  if (posixplat::IsKernel32(module)) return posixplat::FreeKernel32();
  if (posixplat::IsWinmm(module)) return posixplat::FreeWinmm();
  std::lock_guard<std::mutex> guard(State().lock);
  if (module != posixplat::SetupApiModule() || State().loads == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  --State().loads;
  return TRUE;
}

}  // extern "C"
