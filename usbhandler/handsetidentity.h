// What tells one handset from another: where it sits (its location) and its
// USB serial number, as the listing shows them and the selector names them.
#ifndef VELKOR_USBHANDLER_HANDSETIDENTITY_H
#define VELKOR_USBHANDLER_HANDSETIDENTITY_H

#include <stddef.h>

#include "usbio/usbiodevice.h"

// Room for a location and for a shown serial number, with the terminating
// NUL. A string descriptor holds at most 126 characters, each shown in at
// most four.
const size_t KV30_LOCATION_SIZE = 256;
const size_t KV30_SERIAL_SIZE = 4 * 126 + 1;

// True when the descriptor's identifiers are in the program's table.
bool IsKv30(const USBIO_DEVICE_DESCRIPTOR& descriptor);

// The location of the instance behind a device interface path
// (\\?\ENUMERATOR#DEVICE#INSTANCE#{CLASS}): the instance part when it names
// its own place as SCHEME:TEXT (as the platform layers do), else "usbio:"
// and the instance part. A path without that shape gives the path itself.
void HandsetLocation(const char* devicePath, char* location, size_t size);

// Reads the serial number string that the descriptor's iSerialNumber names
// (US English) from the open device and shows it: printable ASCII as it is,
// other characters up to 0xFF as \xNN, any beyond as '?'. "-" when the
// handset has none or it cannot be read.
void ReadHandsetSerial(CUsbIoDevice* device, const USBIO_DEVICE_DESCRIPTOR& descriptor,
                       char* serial, size_t size);

// True when the selector equals the location or the shown serial number.
bool MatchesSelector(const char* selector, const char* location, const char* serial);

#endif
