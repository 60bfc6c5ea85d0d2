#include "app/link.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "app/selection.h"

namespace {

// Searches for the handset, again every WAIT_RETRY_MS while /wait allows.
int findHandset(CUsbHandler* link, int endpoint) {
  const DWORD start = GetTickCount();
  for (;;) {
    const int result = link->ConnectSelected(endpoint, deviceSelector);
    if (result == KV30_CONNECTED) return result;
    if (GetTickCount() - start >= (DWORD)waitSeconds * 1000) return result;
    Sleep(WAIT_RETRY_MS);
  }
}

}  // namespace

CUsbHandler* openLink(CUsbCallback* callback, int endpoint) {
  CUsbHandler* link = new CUsbHandler(callback);
  const int result = findHandset(link, endpoint);
  if (result != KV30_CONNECTED) {
    if (result == KV30_IN_USE) {
      printf("KV30 %s is in use.\n", deviceSelector);
    } else {
      printf("KV30 not found.");
    }
    delete link;
    return NULL;
  }
  // Its result is not needed: a link that receives nothing shows as waits
  // running out.
  link->StartReceiving();
  return link;
}

void closeLink(CUsbHandler* link) {
  link->Disconnect();
  delete link;
}

void sendText(CUsbHandler* link, const char* text) { link->Send(text, (int)strlen(text)); }
