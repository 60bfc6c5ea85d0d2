/* The requests held for the server: handing them over, their answers,
 * their cancellation, and the end of the service. */
#include "winbench/driver/bench.h"

#include "usbdrv/requests.h"

/* Holds client requests for their server and passes them, together with notices of opens, closes,
   cancels and stops, through a queue per server. bench_hold puts a request on toDeliver, and
   pump_locked or bench_fetch packs queued items into the server's NEXT_REQUEST IRPs. Delivered
   requests then wait on inService until bench_answer matches an answer by id; notices are freed
   once handed over. Answers and cancellation can race, and the cancelSpent and answered flags let
   whichever comes second end the IRP with the right outcome. Each request or notice holds a
   reference on its bench_file, so the record outlives the handle's close. */
struct bench_state bench;

/* Must run before any request arrives; every entry's lists start empty. */
void bench_queue_init(void) {
  ULONG i;
  KeInitializeSpinLock(&bench.lock);
  for (i = 0; i < BENCH_MAX_SERVERS; i++) {
    InitializeListHead(&bench.servers[i].toDeliver);
    InitializeListHead(&bench.servers[i].inService);
    InitializeListHead(&bench.servers[i].fetchers);
  }
}

/* A null file object matches nothing, so a free entry, whose file is null, is never found. */
struct bench_server* bench_server_of_locked(PFILE_OBJECT file) {
  ULONG i;
  if (!file) return NULL;
  for (i = 0; i < BENCH_MAX_SERVERS; i++) {
    if (bench.servers[i].file == file) return &bench.servers[i];
  }
  return NULL;
}

/* A handle is usable while its slot carries the registration it was opened under and its server's
   entry has a file. Once a server is taken away the slot's generation is 0, and a later
   registration of the slot gets a new number, so old handles stay unusable. */
BOOLEAN bench_file_usable_locked(const struct bench_file* file) {
  return bench.slotGeneration[file->slot] == file->generation &&
         bench.servers[file->server].file != NULL;
}

/* The server of a handle; the caller has checked that it is usable or
 * that the handle has a request on one of that server's lists. */
static struct bench_server* server_of_file(const struct bench_file* file) {
  return &bench.servers[file->server];
}

NTSTATUS bench_ntstatus(ULONG status) {
  /* For example, Windows error code 5 becomes 0xC0070005, and 0xE0001234 passes unchanged; a value
     above 0xFFFF without the top three bits set gives STATUS_UNSUCCESSFUL. */
  if (status == 0) return STATUS_SUCCESS;
  if (status == USBDRV_ERROR_OPERATION_ABORTED) return STATUS_CANCELLED;
  /* Customer statuses reach the client's GetLastError unchanged. */
  if ((status & 0xE0000000u) == 0xE0000000u) return (NTSTATUS)status;
  /* So does a Windows error code wrapped as a Win32 failure status. A
   * pending status is no result: it reads as a general failure. */
  if (status <= 0xFFFFu && status != USBDRV_ERROR_IO_PENDING)
    return (NTSTATUS)(0xC0070000u | status);
  return STATUS_UNSUCCESSFUL;
}

/* Returns the status so a dispatch routine can return what it completed with; never called with
   the lock held. */
NTSTATUS bench_complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Each IRP's IoStatus was already set by the code that put it on the list. */
void bench_complete_list(PLIST_ENTRY done) {
  while (!IsListEmpty(done)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

/* The last reference frees the record, whichever reference it was. */
static void release_file_locked(struct bench_file* file) {
  if (--file->refs == 0) ExFreePoolWithTag(file, BENCH_TAG);
}

void bench_release_file(struct bench_file* file) {
  KIRQL irql;
  KeAcquireSpinLock(&bench.lock, &irql);
  release_file_locked(file);
  KeReleaseSpinLock(&bench.lock, irql);
}

/* Ids wrap around and skip 0, the id that notices other than CANCEL carry. */
static ULONG next_id_locked(void) {
  if (++bench.nextId == 0) ++bench.nextId;
  return bench.nextId;
}

/* The low two bits of an IOCTL code are its transfer method. */
static ULONG control_method(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode & 3;
}

static const void* control_input(PIRP irp) {
  if (control_method(irp) == METHOD_NEITHER)
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer;
  return irp->AssociatedIrp.SystemBuffer;
}

/* The direct methods map the MDL into system space; a missing MDL or a failed mapping gives null,
   and answer_locked then copies nothing. */
static void* control_output(PIRP irp) {
  switch (control_method(irp)) {
    case METHOD_BUFFERED:
      return irp->AssociatedIrp.SystemBuffer;
    case METHOD_NEITHER:
      return irp->UserBuffer;
    default:
      return irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                             : NULL;
  }
}

/* With the lock held: ends a client request. Its IRP goes on `done`, and
 * the request and its reference to the file go. */
static void finish_locked(struct bench_request* request, NTSTATUS status, ULONG_PTR information,
                          PLIST_ENTRY done) {
  /* The request must be off every list. This also undoes the slot's pending count and the file
     reference that bench_hold took; the IRP is completed later by bench_complete_list. */
  PIRP irp = request->irp;
  struct bench_file* file = request->file;
  bench.pending[file->slot]--;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  InsertTailList(done, &irp->Tail.Overlay.ListEntry);
  release_file_locked(file);
  ExFreePoolWithTag(request, BENCH_TAG);
}

/* With the lock held, the request on no list: ends it with this outcome,
 * unless its cancel routine is due; that one then ends it with the outcome
 * kept here. */
static void conclude_locked(struct bench_request* request, NTSTATUS status, ULONG_PTR information,
                            PLIST_ENTRY done) {
  /* cancelSpent is tested first because once the cancel routine has run, the IRP's routine is
     already null, which would look like a routine still due. A null previous routine without
     cancelSpent means IoCancelIrp has taken the IRP and cancel_request will run; it finds the
     answer kept here. */
  if (!request->cancelSpent && IoSetCancelRoutine(request->irp, NULL) == NULL) {
    request->answered = TRUE;
    request->answerStatus = status;
    request->answerInformation = information;
    return;
  }
  finish_locked(request, status, information, done);
}

/* Only notices that name a handle hold a file reference; STOP names none. */
static void free_notice_locked(struct bench_request* notice) {
  if (notice->file) release_file_locked(notice->file);
  ExFreePoolWithTag(notice, BENCH_TAG);
}

static BOOLEAN queue_notice_locked(struct bench_server* server, ULONG kind, ULONG id,
                                   struct bench_file* file) {
  /* Fails only when no memory is left, and then nothing is queued. */
  struct bench_request* notice = ExAllocatePoolWithTag(NonPagedPool, sizeof *notice, BENCH_TAG);
  if (!notice) return FALSE;
  RtlZeroMemory(notice, sizeof *notice);
  notice->kind = kind;
  notice->id = id;
  notice->file = file;
  /* The reference keeps the handle's record alive until the notice is handed over or dropped. */
  if (file) file->refs++;
  InsertTailList(&server->toDeliver, &notice->link);
  return TRUE;
}

/* What a request carries to the server: its input bytes (control input,
 * write data), or none. */
static const void* message_input(const struct bench_request* request, ULONG* length) {
  PIO_STACK_LOCATION stack;
  const void* input = NULL;
  *length = 0;
  /* Notices carry no bytes. */
  if (!request->irp) return NULL;
  stack = IoGetCurrentIrpStackLocation(request->irp);
  if (request->kind == WINBENCH_REQUEST_CONTROL) {
    *length = stack->Parameters.DeviceIoControl.InputBufferLength;
    input = control_input(request->irp);
  } else if (request->kind == WINBENCH_REQUEST_WRITE) {
    *length = stack->Parameters.Write.Length;
    input = request->irp->AssociatedIrp.SystemBuffer;
  }
  /* A null buffer counts as zero bytes, so the record claims only what it copies. */
  if (!input) *length = 0;
  return input;
}

/* The room a request's record takes. */
static ULONG message_size(const struct bench_request* request) {
  ULONG length;
  message_input(request, &length);
  /* The header plus the input, rounded up by WINBENCH_PADDED; hand_over_locked advances by this
     same size to the next record. */
  return WINBENCH_PADDED(sizeof(struct winbench_request) + length);
}

/* Writes what the server is told about a request into `buffer`, which has
 * room for message_size bytes. */
static void build_message(const struct bench_request* request, void* buffer) {
  struct winbench_request* message = buffer;
  ULONG length;
  const void* input = message_input(request, &length);
  /* Only the header is zeroed; the input is copied directly after it. */
  RtlZeroMemory(message, sizeof *message);
  message->kind = request->kind;
  message->id = request->id;
  /* Notices and requests name the handle and the server's own number for the instance, not the
     slot. */
  if (request->file) {
    message->handle = request->file->handle;
    message->instance = request->file->local;
  }
  if (request->irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->irp);
    if (request->kind == WINBENCH_REQUEST_CONTROL) {
      message->code = stack->Parameters.DeviceIoControl.IoControlCode;
      message->outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    } else if (request->kind == WINBENCH_REQUEST_READ) {
      message->outputLength = stack->Parameters.Read.Length;
    }
  }
  message->inputLength = length;
  if (length != 0) RtlCopyMemory(message + 1, input, length);
}

/* With the lock held: moves the queued items that fit into a fetch IRP (at
 * least the first), which goes on `done`. */
static void hand_over_locked(struct bench_server* server, PIRP fetch, PLIST_ENTRY done) {
  /* The fetch's system buffer; control_request has made sure it holds at least WINBENCH_FETCH_ROOM
     bytes. */
  UCHAR* out = fetch->AssociatedIrp.SystemBuffer;
  const ULONG room =
      IoGetCurrentIrpStackLocation(fetch)->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG used = 0;
  while (!IsListEmpty(&server->toDeliver)) {
    struct bench_request* request =
        CONTAINING_RECORD(server->toDeliver.Flink, struct bench_request, link);
    const ULONG size = message_size(request);
    /* Items go in order, and packing stops at the first one that does not fit, so a later, smaller
       item never overtakes it. */
    if (used + size > room) break;
    RemoveEntryList(&request->link);
    build_message(request, out + used);
    used += size;
    /* Requests move to inService marked delivered, so a later cancel sends the server a CANCEL
       notice instead of withdrawing them; notices need no answer and are freed now. */
    if (request->irp) {
      request->delivered = TRUE;
      InsertTailList(&server->inService, &request->link);
    } else {
      free_notice_locked(request);
    }
  }
  /* The fetch completes with the number of bytes filled. */
  fetch->IoStatus.Status = STATUS_SUCCESS;
  fetch->IoStatus.Information = used;
  InsertTailList(done, &fetch->Tail.Overlay.ListEntry);
}

/* With the lock held: hands queued items to the server's waiting fetches. */
static void pump_locked(struct bench_server* server, PLIST_ENTRY done) {
  PLIST_ENTRY entry = server->fetchers.Flink;
  /* Stops when nothing is left queued or every waiting fetch has been tried; each fetch takes as
     many items as fit, so one fetch can empty the queue. */
  while (!IsListEmpty(&server->toDeliver) && entry != &server->fetchers) {
    PIRP fetch = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    /* The next entry is read before this fetch may be unlinked. */
    entry = entry->Flink;
    /* A fetch whose cancel routine is due stays for that routine. */
    if (IoSetCancelRoutine(fetch, NULL) == NULL) continue;
    RemoveEntryList(&fetch->Tail.Overlay.ListEntry);
    hand_over_locked(server, fetch, done);
  }
}

static VOID NTAPI cancel_request(PDEVICE_OBJECT device, PIRP irp) {
  struct bench_request* request = irp->Tail.Overlay.DriverContext[0];
  LIST_ENTRY done;
  KIRQL irql;
  (void)device;
  InitializeListHead(&done);
  /* The cancel spin lock is released before bench.lock is taken, so this routine never holds both. */
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&bench.lock, &irql);
  /* Set in every branch: once this routine has run, conclude_locked ends the request at once
     instead of keeping the answer. */
  request->cancelSpent = TRUE;
  if (request->answered) {
    finish_locked(request, request->answerStatus, request->answerInformation, &done);
  } else if (bench.mode & WINBENCH_MODE_IGNORE_CANCEL) {
    /* Left as it is: it ends with the server's answer. */
  } else if (!request->delivered) {
    /* An undelivered request is still on toDeliver, and it is ended here as cancelled. */
    RemoveEntryList(&request->link);
    finish_locked(request, STATUS_CANCELLED, 0, &done);
  } else if (queue_notice_locked(server_of_file(request->file), WINBENCH_REQUEST_CANCEL,
                                 request->id, request->file)) {
    /* The server withdraws it and answers. */
    pump_locked(server_of_file(request->file), &done);
  }
  /* When the CANCEL notice cannot be allocated, the request waits for the server's answer, as in
     the ignore mode. */
  KeReleaseSpinLock(&bench.lock, irql);
  bench_complete_list(&done);
}

NTSTATUS bench_hold(PIRP irp, struct bench_file* file, ULONG kind) {
  /* Allocated before the lock; if that fails, the IRP completes at once and is never marked
     pending. */
  struct bench_request* request = ExAllocatePoolWithTag(NonPagedPool, sizeof *request, BENCH_TAG);
  LIST_ENTRY done;
  KIRQL irql;
  BOOLEAN usable;
  if (!request) return bench_complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  RtlZeroMemory(request, sizeof *request);
  request->kind = kind;
  request->irp = irp;
  request->file = file;
  InitializeListHead(&done);

  KeAcquireSpinLock(&bench.lock, &irql);
  /* A handle whose close has already gone to the server, or whose slot is no longer served under
     its registration, takes no new requests. */
  usable = bench_file_usable_locked(file) && !file->closing;
  if (!usable) {
    /* The handle's device is gone: the handset was pulled out. */
    KeReleaseSpinLock(&bench.lock, irql);
    ExFreePoolWithTag(request, BENCH_TAG);
    /* The status comes from bench_ntstatus, so the client's GetLastError shows the
       device-not-connected code. */
    return bench_complete(irp, bench_ntstatus(USBDRV_ERROR_DEVICE_NOT_CONNECTED), 0);
  }
  /* The id, the file reference and the pending count are taken together; finish_locked undoes the
     last two. */
  request->id = next_id_locked();
  file->refs++;
  bench.pending[file->slot]++;
  irp->Tail.Overlay.DriverContext[0] = request;
  /* From here the IRP is pending, and the routine returns STATUS_PENDING even when it completes
     the IRP itself. */
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, cancel_request);
  /* IoCancelIrp may have run before the routine was set. If clearing the routine gets it back, no
     cancel routine will run and the request ends here; if clearing gets null, cancel_request is
     due and will find the request undelivered on toDeliver. In the ignore mode a cancelled IRP is
     queued anyway. */
  if (irp->Cancel && !(bench.mode & WINBENCH_MODE_IGNORE_CANCEL) &&
      IoSetCancelRoutine(irp, NULL) != NULL) {
    /* Withdrawn before it was queued. */
    finish_locked(request, STATUS_CANCELLED, 0, &done);
    KeReleaseSpinLock(&bench.lock, irql);
    bench_complete_list(&done);
    return STATUS_PENDING;
  }
  /* Queued behind the server's earlier items, then handed at once to any waiting fetch. */
  InsertTailList(&server_of_file(file)->toDeliver, &request->link);
  pump_locked(server_of_file(file), &done);
  KeReleaseSpinLock(&bench.lock, irql);
  bench_complete_list(&done);
  return STATUS_PENDING;
}

BOOLEAN bench_notify(struct bench_file* file, ULONG kind) {
  LIST_ENTRY done;
  KIRQL irql;
  BOOLEAN sent = FALSE;
  InitializeListHead(&done);
  KeAcquireSpinLock(&bench.lock, &irql);
  /* Nothing is queued for an unusable handle, so a server that has gone gets no CREATE or CLOSE; a
     failed allocation also reports false. */
  if (bench_file_usable_locked(file) && queue_notice_locked(server_of_file(file), kind, 0, file)) {
    pump_locked(server_of_file(file), &done);
    sent = TRUE;
  }
  KeReleaseSpinLock(&bench.lock, irql);
  bench_complete_list(&done);
  return sent;
}

static VOID NTAPI cancel_fetch(PDEVICE_OBJECT device, PIRP irp) {
  KIRQL irql;
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&bench.lock, &irql);
  /* The fetch is still linked on fetchers, because pump_locked and bench_end_service leave any
     fetch whose cancel routine has been taken. */
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&bench.lock, irql);
  bench_complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS bench_fetch(PIRP irp) {
  struct bench_server* server;
  LIST_ENTRY done;
  KIRQL irql;
  InitializeListHead(&done);
  KeAcquireSpinLock(&bench.lock, &irql);
  /* Only a registered server's own handle may fetch. */
  server = bench_server_of_locked(IoGetCurrentIrpStackLocation(irp)->FileObject);
  if (!server) {
    KeReleaseSpinLock(&bench.lock, irql);
    return bench_complete(irp, STATUS_ACCESS_DENIED, 0);
  }
  /* Queued items are handed over at once, and the IRP completes without pending. */
  if (!IsListEmpty(&server->toDeliver)) {
    hand_over_locked(server, irp, &done);
    KeReleaseSpinLock(&bench.lock, irql);
    bench_complete_list(&done);
    return STATUS_SUCCESS;
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, cancel_fetch);
  /* Same order as in bench_hold: when clearing the routine gets it back, no cancel routine will
     run, so the fetch ends here. */
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    KeReleaseSpinLock(&bench.lock, irql);
    bench_complete(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  /* Waits until pump_locked hands it items or bench_end_service cancels it. */
  InsertTailList(&server->fetchers, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&bench.lock, irql);
  return STATUS_PENDING;
}

static ULONG smallest(ULONG a, ULONG b) { return a < b ? a : b; }

/* With the lock held: ends the request that `answer` answers, when the
 * driver still holds it; its data follows the record. */
static void answer_locked(struct bench_server* server, const struct winbench_completion* answer,
                          PLIST_ENTRY done) {
  /* The answer's data follows its header in the same buffer. */
  const UCHAR* data = (const UCHAR*)(answer + 1);
  struct bench_request* request = NULL;
  PLIST_ENTRY entry;
  ULONG_PTR information = 0;
  for (entry = server->inService.Flink; entry != &server->inService; entry = entry->Flink) {
    struct bench_request* held = CONTAINING_RECORD(entry, struct bench_request, link);
    if (held->id == answer->id) {
      request = held;
      break;
    }
  }
  /* Unknown ids are ignored: the request may already have ended through a cancel or the end of the
     service. */
  if (!request) return;
  RemoveEntryList(&request->link);
  {
    PIO_STACK_LOCATION client = IoGetCurrentIrpStackLocation(request->irp);
    ULONG count;
    void* out;
    switch (request->kind) {
      case WINBENCH_REQUEST_READ:
        /* Limited to both the data present and the client's buffer: an answer with length 100 and
           64 data bytes for a 512-byte read copies and reports 64. */
        count =
            smallest(smallest(answer->length, answer->dataLength), client->Parameters.Read.Length);
        if (count != 0) RtlCopyMemory(request->irp->AssociatedIrp.SystemBuffer, data, count);
        information = count;
        break;
      case WINBENCH_REQUEST_CONTROL:
        count = smallest(smallest(answer->length, answer->dataLength),
                         client->Parameters.DeviceIoControl.OutputBufferLength);
        out = control_output(request->irp);
        if (!out) count = 0;
        if (count != 0) RtlCopyMemory(out, data, count);
        information = count;
        break;
      case WINBENCH_REQUEST_WRITE:
        /* Writes carry no data back; the reported count is capped at the bytes the client wrote. */
        information = smallest(answer->length, client->Parameters.Write.Length);
        break;
      default:
        break;
    }
  }
  /* The answer's status goes through bench_ntstatus, and conclude_locked leaves the IRP to a
     cancel routine that is due. */
  conclude_locked(request, bench_ntstatus(answer->status), information, done);
}

NTSTATUS bench_answer(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG size = stack->Parameters.DeviceIoControl.InputBufferLength;
  const UCHAR* records = irp->AssociatedIrp.SystemBuffer;
  ULONG at = 0;
  struct bench_server* server;
  LIST_ENTRY done;
  KIRQL irql;
  InitializeListHead(&done);
  KeAcquireSpinLock(&bench.lock, &irql);
  /* Only a registered server may answer, and it reaches only requests on its own inService list. */
  server = bench_server_of_locked(stack->FileObject);
  if (!server) {
    KeReleaseSpinLock(&bench.lock, irql);
    return bench_complete(irp, STATUS_ACCESS_DENIED, 0);
  }
  if (records == NULL || size < sizeof(struct winbench_completion)) {
    KeReleaseSpinLock(&bench.lock, irql);
    return bench_complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  /* Each record is a header, its data and padding; the walk stops at a header or data that the end
     of the buffer cuts short. */
  while (size - at >= sizeof(struct winbench_completion)) {
    const struct winbench_completion* answer = (const struct winbench_completion*)(records + at);
    if (answer->dataLength > size - at - sizeof *answer) break; /* a record cut short */
    answer_locked(server, answer, &done);
    at += WINBENCH_PADDED(sizeof *answer + answer->dataLength);
    /* The padding may run past the end of the buffer; stopping here keeps size - at from wrapping
       below zero. */
    if (at > size) break;
  }
  KeReleaseSpinLock(&bench.lock, irql);
  bench_complete_list(&done);
  /* The answer IRP succeeds even when no record matched a request. */
  return bench_complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS bench_stop_server(void) {
  LIST_ENTRY done;
  KIRQL irql;
  /* Stays STATUS_DEVICE_NOT_READY when no server is registered. One failed allocation makes the
     result STATUS_INSUFFICIENT_RESOURCES, even when other servers got their notice. */
  NTSTATUS status = STATUS_DEVICE_NOT_READY;
  ULONG i;
  InitializeListHead(&done);
  KeAcquireSpinLock(&bench.lock, &irql);
  for (i = 0; i < BENCH_MAX_SERVERS; i++) {
    struct bench_server* server = &bench.servers[i];
    /* Servers being taken away have a null file and get no notice. */
    if (!server->file) continue;
    if (!queue_notice_locked(server, WINBENCH_REQUEST_STOP, 0, NULL)) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      continue;
    }
    if (status == STATUS_DEVICE_NOT_READY) status = STATUS_SUCCESS;
    pump_locked(server, &done);
  }
  KeReleaseSpinLock(&bench.lock, irql);
  bench_complete_list(&done);
  return status;
}

void bench_end_service(struct bench_server* server) {
  /* Every held request ends with the status a client sees for a device that is not connected. */
  const NTSTATUS gone = bench_ntstatus(USBDRV_ERROR_DEVICE_NOT_CONNECTED);
  LIST_ENTRY done;
  PLIST_ENTRY entry;
  KIRQL irql;
  InitializeListHead(&done);
  /* Runs after the server's file was cleared, so bench_hold, bench_notify and bench_fetch no
     longer find this server while its lists are drained. */
  KeAcquireSpinLock(&bench.lock, &irql);
  while (!IsListEmpty(&server->toDeliver)) {
    struct bench_request* request =
        CONTAINING_RECORD(RemoveHeadList(&server->toDeliver), struct bench_request, link);
    /* Queued requests go through conclude_locked because their cancel routine may be due; notices
       are dropped together with their file references. */
    if (request->irp)
      conclude_locked(request, gone, 0, &done);
    else
      free_notice_locked(request);
  }
  while (!IsListEmpty(&server->inService)) {
    struct bench_request* request =
        CONTAINING_RECORD(RemoveHeadList(&server->inService), struct bench_request, link);
    /* A request whose cancel routine is due is only marked answered here, and cancel_request ends
       it with this outcome. */
    conclude_locked(request, gone, 0, &done);
  }
  entry = server->fetchers.Flink;
  while (entry != &server->fetchers) {
    PIRP fetch = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    /* A fetch whose cancel routine is due stays for cancel_fetch, which unlinks it itself. */
    if (IoSetCancelRoutine(fetch, NULL) == NULL) continue;
    RemoveEntryList(&fetch->Tail.Overlay.ListEntry);
    fetch->IoStatus.Status = STATUS_CANCELLED;
    fetch->IoStatus.Information = 0;
    InsertTailList(&done, &fetch->Tail.Overlay.ListEntry);
  }
  KeReleaseSpinLock(&bench.lock, irql);
  bench_complete_list(&done);
}
