#ifndef VELKOR_APP_DEVICES_H
#define VELKOR_APP_DEVICES_H

// Lists the handsets present, one line each: location, identifiers and
// serial number, separated by tabs. Returns 0 when one was listed, else 1
// after "KV30 not found.".
int devicesCommand();

#endif
