/*
 * Lists the handsets matching /device, searching again every WAIT_RETRY_MS until one is printed or
 * /wait's seconds run out.
 */
#include "app/devices.h"

#include <stdio.h>
#include <windows.h>

#include "app/selection.h"
#include "usbhandler/usbhandler.h"

namespace {

void printHandset(const KV30_HANDSET_INFO& handset, void*) {
  printf("%s\t%04x:%04x\t%s\n", handset.location, handset.idVendor, handset.idProduct,
         handset.serial);
}

}  // namespace

int devicesCommand() {
  const DWORD start = GetTickCount();
  for (;;) {
    if (CUsbHandler::ListHandsets(deviceSelector, printHandset, NULL) > 0) return 0;
    // Unsigned subtraction keeps the elapsed time right across GetTickCount's wrap.
    if (GetTickCount() - start >= (DWORD)waitSeconds * 1000) break;
    Sleep(WAIT_RETRY_MS);
  }
  printf("KV30 not found.");
  return 1;
}
