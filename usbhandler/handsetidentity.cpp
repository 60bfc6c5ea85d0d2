/*
 * Tells handsets apart for the search and the listing. IsKv30 checks a descriptor's vendor and
 * product against the id table, and HandsetLocation takes the location out of the device path.
 * ReadHandsetSerial turns the serial string descriptor into printable text. MatchesSelector
 * compares a selector with both.
 */
#include "usbhandler/handsetidentity.h"

#include <stdio.h>
#include <string.h>

#include "usbhandler/kv30ids.h"

bool IsKv30(const USBIO_DEVICE_DESCRIPTOR& descriptor) {
  for (int i = 0; i < KV30_DEVICE_ID_COUNT; i++) {
    if (descriptor.idVendor == KV30_DEVICE_IDS[i].idVendor &&
        descriptor.idProduct == KV30_DEVICE_IDS[i].idProduct) {
      return true;
    }
  }
  return false;
}

void HandsetLocation(const char* devicePath, char* location, size_t size) {
  if (size == 0) return;
  location[0] = '\0';
  if (devicePath == NULL) return;
  const char* text = devicePath;
  // Drops the four-character "\\?\" or "\\.\" prefix, so the '#' search starts at the enumerator.
  if (strncmp(text, "\\\\?\\", 4) == 0 || strncmp(text, "\\\\.\\", 4) == 0) text += 4;
  const char* first = strchr(text, '#');
  const char* second = first != NULL ? strchr(first + 1, '#') : NULL;
  const char* last = strrchr(text, '#');
  // The path needs at least three '#'. In "\\?\USB#DEV#usb:1-1.2#{class}", the text between the
  // second and last '#' gives "usb:1-1.2", and "5&ab" would give "usbio:5&ab".
  if (second == NULL || last == second) {
    snprintf(location, size, "%s", devicePath);
    return;
  }
  const char* instance = second + 1;
  const int length = (int)(last - instance);
  if (memchr(instance, ':', (size_t)length) != NULL) {
    snprintf(location, size, "%.*s", length, instance);
  } else {
    snprintf(location, size, "usbio:%.*s", length, instance);
  }
}

void ReadHandsetSerial(CUsbIoDevice* device, const USBIO_DEVICE_DESCRIPTOR& descriptor,
                       char* serial, size_t size) {
  if (size == 0) return;
  snprintf(serial, size, "-");
  if (descriptor.iSerialNumber == 0) return;
  BYTE text[255];
  DWORD length = sizeof(text);
  if (device->FetchDescriptor(text, &length, USBIO_RECIPIENT_DEVICE, USBIO_DESCRIPTOR_TYPE_STRING,
                              descriptor.iSerialNumber, USBIO_LANGUAGE_US_ENGLISH) != 0) {
    return;
  }
  // Trusts no more bytes than the descriptor's own length byte in text[0].
  if (length > text[0]) length = text[0];
  if (length < 4 || text[1] != USBIO_DESCRIPTOR_TYPE_STRING) return;
  size_t used = 0;
  // Reads the UTF-16LE units from byte 2 and drops a lone trailing byte.
  for (DWORD i = 2; i + 1 < length; i += 2) {
    const unsigned unit = text[i] | (text[i + 1] << 8);
    char shown[5];
    if (unit >= 0x20 && unit < 0x7F) {
      snprintf(shown, sizeof(shown), "%c", (char)unit);
    } else if (unit <= 0xFF) {
      snprintf(shown, sizeof(shown), "\\x%02x", unit);
    } else {
      snprintf(shown, sizeof(shown), "?");
    }
    const size_t add = strlen(shown);
    // Drops a whole unit's text rather than part of it, keeping room for the NUL.
    if (used + add >= size) break;
    memcpy(serial + used, shown, add);
    used += add;
  }
  serial[used] = '\0';
}

bool MatchesSelector(const char* selector, const char* location, const char* serial) {
  if (strcmp(selector, location) == 0) return true;
  // A missing serial ("-") never matches, so a selector "-" can only match a location.
  return strcmp(serial, "-") != 0 && strcmp(selector, serial) == 0;
}
