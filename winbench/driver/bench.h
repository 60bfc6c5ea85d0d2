/* The test kernel driver's shared state.
 *
 * One control device, through which user-mode servers register and serve
 * instances, and up to WINBENCH_MAX_INSTANCES instance devices in all that
 * clients open. Each server owns the instance slots it was given when it
 * registered, until its handle goes; it knows its instances by its own
 * numbers (0 to its count - 1), the driver and its listing by the slots.
 * Every request of a client handle is held here until the handle's server
 * answers it; the driver keeps no data of the device it stands for.
 *
 * All state below is guarded by `lock`. IRPs are never completed with it
 * held: whoever finishes requests collects them and completes them after
 * releasing it. */
#ifndef VELKOR_WINBENCH_DRIVER_BENCH_H
#define VELKOR_WINBENCH_DRIVER_BENCH_H

#include <ddk/wdm.h>

#include "winbench/protocol.h"

#define BENCH_TAG 0x686e6276u /* 'vbnh' */

enum bench_device_kind { BENCH_DEVICE_CONTROL = 1, BENCH_DEVICE_INSTANCE = 2 };

/* The extension of every device object of the driver. */
struct bench_extension {
  ULONG kind;
  ULONG index; /* instance devices: the slot */
};

/* A client handle on an instance (the FILE_OBJECT's FsContext). */
struct bench_file {
  ULONG handle; /* its number in the protocol */
  ULONG slot;
  ULONG server;     /* its server's entry in bench.servers */
  ULONG local;      /* the instance's number for that server */
  ULONG generation; /* the registration of the slot it was opened under */
  LONG refs;        /* the file object and each request or notice for it */
  BOOLEAN closing;  /* the close went to the server */
};

/* A client request held for the server, or a notice for the server. */
struct bench_request {
  LIST_ENTRY link;         /* on the delivery queue or the in-service list */
  ULONG kind;              /* WINBENCH_REQUEST_* */
  ULONG id;                /* requests: their id; CANCEL: the id withdrawn */
  PIRP irp;                /* null for notices */
  struct bench_file* file; /* null for STOP */
  BOOLEAN delivered;       /* handed to the server */
  BOOLEAN cancelSpent;     /* the cancel routine ran and left the IRP to the answer */
  BOOLEAN answered;        /* the answer is kept for a cancel routine that is due */
  NTSTATUS answerStatus;
  ULONG_PTR answerInformation;
};

/* Every server has at least one instance. */
#define BENCH_MAX_SERVERS WINBENCH_MAX_INSTANCES

/* A registered server. An entry is free when `file` is null and `count` 0;
 * while its instances are taken away `file` is null already and `count`
 * still holds them. */
struct bench_server {
  PFILE_OBJECT file; /* the server's handle */
  struct winbench_guid interfaceClass;
  ULONG count;                         /* its instances */
  ULONG slots[WINBENCH_MAX_INSTANCES]; /* the slot of each */
  LIST_ENTRY toDeliver;                /* requests and notices not yet handed over, in order */
  LIST_ENTRY inService;                /* requests the server holds */
  LIST_ENTRY fetchers;                 /* the server's pending NEXT_REQUEST IRPs */
};

struct bench_state {
  KSPIN_LOCK lock;
  PDRIVER_OBJECT driver;
  PDEVICE_OBJECT control;
  PDEVICE_OBJECT instances[WINBENCH_MAX_INSTANCES];
  struct bench_server servers[BENCH_MAX_SERVERS];
  /* Per slot: its server's entry + 1 (0: free), the instance's number for
   * that server, and the registration it is served under (0: not served,
   * while it is being taken away for one). */
  ULONG owner[WINBENCH_MAX_INSTANCES];
  ULONG local[WINBENCH_MAX_INSTANCES];
  ULONG slotGeneration[WINBENCH_MAX_INSTANCES];
  ULONG generation; /* the last registration's number */
  ULONG mode;       /* WINBENCH_MODE_* */
  ULONG nextId;
  ULONG nextHandle;
  ULONG pending[WINBENCH_MAX_INSTANCES]; /* client IRPs held, per slot */
};

extern struct bench_state bench;

/* The NTSTATUS with which a client sees a driver status (0, a Windows error
 * code or a 0xE000xxxx status) through GetLastError. */
NTSTATUS bench_ntstatus(ULONG status);

NTSTATUS bench_complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
/* Completes every IRP on `done` (linked through Tail.Overlay.ListEntry). */
void bench_complete_list(PLIST_ENTRY done);

/* queue.c */
void bench_queue_init(void);
/* Holds a client request (CONTROL, READ, WRITE) for the server; returns
 * what the dispatch routine returns. */
NTSTATUS bench_hold(PIRP irp, struct bench_file* file, ULONG kind);
/* Tells the server that a handle was opened or closed (CREATE, CLOSE);
 * false when the handle's server is gone. */
BOOLEAN bench_notify(struct bench_file* file, ULONG kind);
/* The server entry whose handle `file` is, or null; with the lock held. */
struct bench_server* bench_server_of_locked(PFILE_OBJECT file);
/* With the lock held: whether a handle's slot is still served under the
 * registration it was opened under. */
BOOLEAN bench_file_usable_locked(const struct bench_file* file);
NTSTATUS bench_fetch(PIRP irp);
NTSTATUS bench_answer(PIRP irp);
/* Asks every registered server to end. */
NTSTATUS bench_stop_server(void);
/* Ends everything the server held; the caller has made its `file` null. */
void bench_end_service(struct bench_server* server);
void bench_release_file(struct bench_file* file);

/* listing.c: instance devices, their links and registry entries. Called
 * at PASSIVE_LEVEL without the lock. */
NTSTATUS bench_create_instances(const ULONG* slots, ULONG count);
NTSTATUS bench_list(const struct winbench_guid* interfaceClass, const ULONG* slots, ULONG count);
void bench_unlist(const struct winbench_guid* interfaceClass, const ULONG* slots, ULONG count);
void bench_delete_instances(void);

#endif
