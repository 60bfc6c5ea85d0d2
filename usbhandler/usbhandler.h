// The device link: one object per command that finds the handset, attaches
// a pair of bulk endpoints, keeps reads queued on a worker thread that hands
// every completed read to a callback, and writes blocks to the handset.
#ifndef VELKOR_USBHANDLER_USBHANDLER_H
#define VELKOR_USBHANDLER_USBHANDLER_H

#include "usbhandler/handsetidentity.h"
#include "usbhandler/usbcallback.h"
#include "usbhandler/usbcallbackreader.h"
#include "usbio/usbiothread.h"

// How a search ended.
const int KV30_CONNECTED = 0;
const int KV30_NOT_FOUND = 1;
const int KV30_IN_USE = 2;  // the selected handset is held by another program

// One handset of a listing.
struct KV30_HANDSET_INFO {
  char location[KV30_LOCATION_SIZE];
  char serial[KV30_SERIAL_SIZE];  // as shown; "-" for none
  WORD idVendor;
  WORD idProduct;
};
typedef void (*KV30_HANDSET_SINK)(const KV30_HANDSET_INFO& handset, void* context);

class CUsbHandler {
 public:
  explicit CUsbHandler(CUsbCallback* callback);
  virtual ~CUsbHandler();

  // Finds the handset and attaches IN (endpoint | 0x80) and OUT (endpoint).
  bool Connect(int endpoint);
  // The same for the handset whose location or serial number is the
  // selector (null: the first usable one): KV30_CONNECTED, KV30_NOT_FOUND,
  // or KV30_IN_USE when a selected handset was found but another program
  // holds it. Handsets held by another program are passed over.
  int ConnectSelected(int endpoint, const char* selector);
  // Hands every handset present (only the selected ones, when a selector is
  // given) to the sink, in search order, and returns their number. It opens,
  // reads descriptors and closes: nothing is configured or bound.
  static int ListHandsets(const char* selector, KV30_HANDSET_SINK sink, void* context);
  // Gives the reader 32 buffers of 4096 bytes and starts its thread.
  bool StartReceiving();
  // Writes the block and waits for it, at most 5000 ms; returns the moved
  // count, 0 on failure. A write not taken in time is withdrawn, and the
  // link is stuck from then on: every later Send returns 0 at once.
  int Send(const void* data, int length);
  // True once a write has timed out: the handset takes nothing more.
  bool IsStuck() const;
  // Stops the reader, frees its buffers and closes both endpoints.
  void Disconnect();

 private:
  CUsbHandler(const CUsbHandler&) = delete;
  CUsbHandler& operator=(const CUsbHandler&) = delete;

  int instanceIndex;
  bool receiving;
  bool stuck;  // command thread only, like every call of the link
  CUsbCallbackReader reader;
  CUsbIoWriteThread writer;
};

#endif
