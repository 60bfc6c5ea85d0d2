/* The test kernel driver: its entry, its dispatch routine, and the control
 * device's own requests. */
#include "winbench/driver/bench.h"

/* Creates the control device and its link, routes every IRP of the driver by the kind in its
   device extension, and carries out the control device's own requests. A server registers through
   the control device. It first gets a server entry and free slots under the lock; then, without
   the lock, the instance devices and their listing are made, and any failure there takes the
   registration back. Client handles on instance devices become bench_file records whose opens and
   closes go to the server as notices, while their reads, writes and controls are held by queue.c.
   A server's cleanup or close takes its instances away in two phases around the unlisting, and
   unload does the same for every server left. */
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

/* Fills the snapshot for QUERY and for reads of the control device. A server counts while its file
   is set, and an instance while its slot has a registration number, so a server being taken away
   no longer counts, nor do its slots, though its entry and owners are still held. */
static void state_locked(struct winbench_state* state) {
  ULONG i;
  RtlZeroMemory(state, sizeof *state);
  for (i = 0; i < BENCH_MAX_SERVERS; i++) {
    if (bench.servers[i].file) state->serving++;
  }
  for (i = 0; i < WINBENCH_MAX_INSTANCES; i++) {
    if (bench.slotGeneration[i] != 0) state->instanceCount++;
    state->pending[i] = bench.pending[i];
    state->pendingTotal += bench.pending[i];
  }
  state->mode = bench.mode;
}

/* The lock is taken only for the copy; `state` is the request's system buffer, whose room the
   caller has already checked. */
static void read_state(struct winbench_state* state) {
  KIRQL irql;
  KeAcquireSpinLock(&bench.lock, &irql);
  state_locked(state);
  KeReleaseSpinLock(&bench.lock, irql);
}

/* Takes a server's instances away and ends what it held; its slots are
 * free again once their links and registry entries are gone. */
static void end_server_locked_entry(struct bench_server* server, KIRQL irql) {
  /* Called with the lock held at `irql`; returns with it released. */
  ULONG slots[WINBENCH_MAX_INSTANCES];
  struct winbench_guid interfaceClass = server->interfaceClass;
  const ULONG count = server->count;
  ULONG i;
  /* Clearing the file makes bench_server_of_locked miss this entry, so fetches, answers and a
     second cleanup or close of the server handle find no server. Zeroing each slot's generation
     makes new opens fail and existing handles unusable while the lists are drained. */
  server->file = NULL;
  for (i = 0; i < count; i++) {
    slots[i] = server->slots[i];
    bench.slotGeneration[slots[i]] = 0;
  }
  /* The lock is dropped because unlisting works on the registry and symbolic links at passive
     level, and bench_end_service takes the lock itself. */
  KeReleaseSpinLock(&bench.lock, irql);
  bench_end_service(server);
  bench_unlist(&interfaceClass, slots, count);
  KeAcquireSpinLock(&bench.lock, &irql);
  /* Only now do the slots and the entry become free. Until the links and keys are gone, owner
     stays set and count stays nonzero, so take_entry_locked cannot hand them to another server
     whose listing would clash with the old one. */
  for (i = 0; i < count; i++) bench.owner[slots[i]] = 0;
  server->count = 0;
  KeReleaseSpinLock(&bench.lock, irql);
}

/* The server whose handle `file` is goes, when there is one. */
static void end_server(PFILE_OBJECT file) {
  struct bench_server* server;
  KIRQL irql;
  KeAcquireSpinLock(&bench.lock, &irql);
  server = bench_server_of_locked(file);
  /* A file object that is not a registered server's handle ends here, and so does a second call
     for the same handle. */
  if (!server) {
    KeReleaseSpinLock(&bench.lock, irql);
    return;
  }
  end_server_locked_entry(server, irql);
}

/* Gives a new server an entry and the lowest free slots; false when either
 * has run out (or the handle serves already). */
static BOOLEAN take_entry_locked(PFILE_OBJECT file, const struct winbench_register* request,
                                 struct bench_server** taken) {
  struct bench_server* server = NULL;
  ULONG i, n, free = 0;
  /* One handle registers at most once. */
  if (bench_server_of_locked(file)) return FALSE;
  /* An entry with a null file but a nonzero count is still being taken away and is not reused. */
  for (i = 0; i < BENCH_MAX_SERVERS && !server; i++) {
    if (!bench.servers[i].file && bench.servers[i].count == 0) server = &bench.servers[i];
  }
  for (i = 0; i < WINBENCH_MAX_INSTANCES; i++) {
    if (bench.owner[i] == 0) free++;
  }
  /* The free slots are counted before anything changes, so a refused registration leaves the state
     as it was. */
  if (!server || free < request->instanceCount) return FALSE;
  /* Registration numbers skip 0, which slotGeneration uses for a slot that is not served. */
  if (++bench.generation == 0) ++bench.generation;
  server->file = file;
  server->interfaceClass = request->interfaceClass;
  server->count = request->instanceCount;
  /* Slots are taken lowest first and numbered for the server in that order. With slots 0 and 3
     owned and three instances asked for, the server gets slots 1, 2 and 4 as its instances 0, 1
     and 2. */
  for (i = 0, n = 0; n < request->instanceCount; i++) {
    if (bench.owner[i] != 0) continue;
    /* owner stores the entry's index plus one, so that 0 can mean free. */
    bench.owner[i] = (ULONG)(server - bench.servers) + 1;
    bench.local[i] = n;
    bench.slotGeneration[i] = bench.generation;
    server->slots[n++] = i;
  }
  *taken = server;
  return TRUE;
}

/* `request` and `slotsOut` (room for `outSize` bytes) may share a buffer. */
static NTSTATUS register_server(PFILE_OBJECT file, const struct winbench_register* request,
                                ULONG* slotsOut, ULONG outSize, ULONG_PTR* information) {
  struct bench_server* server;
  ULONG slots[WINBENCH_MAX_INSTANCES];
  /* The class and count are copied first because `slotsOut` may overwrite the request in the same
     buffer. */
  struct winbench_guid interfaceClass = request->interfaceClass;
  const ULONG count = request->instanceCount;
  NTSTATUS status;
  KIRQL irql;
  ULONG i;
  /* Checked before the lock, so a count beyond the slot arrays never reaches take_entry_locked,
     and a server never registers without instances. */
  if (count == 0 || count > WINBENCH_MAX_INSTANCES) return STATUS_INVALID_PARAMETER;
  KeAcquireSpinLock(&bench.lock, &irql);
  if (!take_entry_locked(file, request, &server)) {
    KeReleaseSpinLock(&bench.lock, irql);
    return STATUS_DEVICE_BUSY;
  }
  /* The slots are copied under the lock; the devices and the listing are made from this copy after
     the lock is released. */
  for (i = 0; i < count; i++) slots[i] = server->slots[i];
  KeReleaseSpinLock(&bench.lock, irql);

  /* Instance devices that already exist for a slot are kept; the listing for this server's class
     comes after them. */
  status = bench_create_instances(slots, count);
  if (NT_SUCCESS(status)) status = bench_list(&interfaceClass, slots, count);
  /* A failure takes the whole registration back through end_server, which unlists every slot of
     the server, including any listed before the failure. */
  if (!NT_SUCCESS(status)) {
    end_server(file);
    return status;
  }
  /* The slots are returned only when the output has room for all of them: three instances need 12
     bytes. With less room the registration still succeeds and reports 0 bytes. */
  if (outSize >= count * sizeof(ULONG)) {
    for (i = 0; i < count; i++) slotsOut[i] = slots[i];
    *information = count * sizeof(ULONG);
  }
  return status;
}

static NTSTATUS control_request(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  ULONG_PTR information = 0;
  NTSTATUS status;
  KIRQL irql;
  switch (code) {
    /* The input must hold a whole winbench_register; the same buffer then receives the slots. */
    case WINBENCH_IOCTL_REGISTER:
      if (inSize < sizeof(struct winbench_register))
        return bench_complete(irp, STATUS_INVALID_PARAMETER, 0);
      status = register_server(stack->FileObject, buffer, buffer, outSize, &information);
      return bench_complete(irp, status, information);
    case WINBENCH_IOCTL_NEXT_REQUEST:
      /* A fetch needs at least WINBENCH_FETCH_ROOM bytes of output before bench_fetch looks at it. */
      if (outSize < WINBENCH_FETCH_ROOM) return bench_complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return bench_fetch(irp);
    case WINBENCH_IOCTL_COMPLETE:
      return bench_answer(irp);
    case WINBENCH_IOCTL_QUERY:
      if (outSize < sizeof(struct winbench_state))
        return bench_complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      read_state(buffer);
      return bench_complete(irp, STATUS_SUCCESS, sizeof(struct winbench_state));
    case WINBENCH_IOCTL_SET_MODE:
      if (inSize < sizeof(uint32_t)) return bench_complete(irp, STATUS_INVALID_PARAMETER, 0);
      KeAcquireSpinLock(&bench.lock, &irql);
      /* The mode is stored as given; queue.c tests its WINBENCH_MODE_IGNORE_CANCEL bit when a
         request is held or cancelled. */
      bench.mode = *(const uint32_t*)buffer;
      KeReleaseSpinLock(&bench.lock, irql);
      return bench_complete(irp, STATUS_SUCCESS, 0);
    case WINBENCH_IOCTL_STOP_SERVER:
      /* The status is STATUS_DEVICE_NOT_READY when no server is registered. */
      return bench_complete(irp, bench_stop_server(), 0);
    default:
      return bench_complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

static NTSTATUS control_dispatch(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
      return control_request(irp);
    case IRP_MJ_READ:
      /* Completes at once: the driver's state. */
      if (stack->Parameters.Read.Length < sizeof(struct winbench_state))
        return bench_complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      read_state(irp->AssociatedIrp.SystemBuffer);
      return bench_complete(irp, STATUS_SUCCESS, sizeof(struct winbench_state));
    case IRP_MJ_WRITE:
      /* Completes at once: the bytes are taken and dropped. */
      return bench_complete(irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
    /* Whichever of the two comes first ends the server; the other finds no entry because the first
       cleared its file. */
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      /* A server's handle goes: so do its instances, and only those. */
      end_server(stack->FileObject);
      return bench_complete(irp, STATUS_SUCCESS, 0);
    /* Any create on the control device succeeds; a handle becomes a server only through REGISTER. */
    default: /* create */
      return bench_complete(irp, STATUS_SUCCESS, 0);
  }
}

/* Opens a handle at once: Wine does not wait for a driver to complete an
 * open. The server opens its session when it gets to the notice, before
 * any request of the handle. */
static NTSTATUS instance_create(ULONG index, PIRP irp) {
  PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  /* The record is allocated before the lock is taken and is freed again if the slot turns out not
     to be served. */
  struct bench_file* file = ExAllocatePoolWithTag(NonPagedPool, sizeof *file, BENCH_TAG);
  KIRQL irql;
  if (!file) return bench_complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  RtlZeroMemory(file, sizeof *file);
  KeAcquireSpinLock(&bench.lock, &irql);
  /* A slot whose generation is 0 either has no server or is being taken away. */
  if (index >= WINBENCH_MAX_INSTANCES || bench.slotGeneration[index] == 0) {
    KeReleaseSpinLock(&bench.lock, irql);
    ExFreePoolWithTag(file, BENCH_TAG);
    return bench_complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  /* Handle numbers wrap around and skip 0. */
  if (++bench.nextHandle == 0) ++bench.nextHandle;
  file->handle = bench.nextHandle;
  file->slot = index;
  /* The handle keeps its server entry, the server's number for the instance and the registration,
     so later requests can tell whether the same registration still serves the slot. */
  file->server = bench.owner[index] - 1;
  file->local = bench.local[index];
  file->generation = bench.slotGeneration[index];
  file->refs = 1; /* the file object's */
  KeReleaseSpinLock(&bench.lock, irql);
  /* The CREATE notice is queued after the lock is released, but bench_notify checks usability
     again under its own lock. If the server went in between, the record's single reference is
     dropped, which frees it, and the open fails. */
  if (!bench_notify(file, WINBENCH_REQUEST_CREATE)) {
    bench_release_file(file);
    return bench_complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  /* FsContext is set only on success, so reads, writes and controls on a failed handle find no
     file. */
  fileObject->FsContext = file;
  return bench_complete(irp, STATUS_SUCCESS, 0);
}

/* Cleanup, and close when no cleanup came before it: the server ends the
 * handle's session once, withdrawing what it still waits for. */
static NTSTATUS instance_close(PIRP irp, BOOLEAN last) {
  PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  struct bench_file* file = fileObject->FsContext;
  BOOLEAN first;
  KIRQL irql;
  if (file) {
    KeAcquireSpinLock(&bench.lock, &irql);
    /* `closing` makes the CLOSE notice go only once, from cleanup or from close, whichever comes
       first; it also stops bench_hold from taking new requests for the handle. */
    first = !file->closing;
    file->closing = TRUE;
    KeReleaseSpinLock(&bench.lock, irql);
    if (first) bench_notify(file, WINBENCH_REQUEST_CLOSE);
    /* Only the close drops the file object's reference; requests and notices that still hold
       references keep the record alive until they end. */
    if (last) {
      fileObject->FsContext = NULL;
      bench_release_file(file);
    }
  }
  return bench_complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS instance_dispatch(ULONG index, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  struct bench_file* file = stack->FileObject ? stack->FileObject->FsContext : NULL;
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      return instance_create(index, irp);
    case IRP_MJ_CLEANUP:
      return instance_close(irp, FALSE);
    case IRP_MJ_CLOSE:
      return instance_close(irp, TRUE);
    case IRP_MJ_READ:
      /* Reads and writes are limited to WINBENCH_MAX_DATA bytes, and so are controls in both
         directions. */
      if (!file) return bench_complete(irp, STATUS_INVALID_HANDLE, 0);
      if (stack->Parameters.Read.Length > WINBENCH_MAX_DATA)
        return bench_complete(irp, STATUS_INVALID_PARAMETER, 0);
      return bench_hold(irp, file, WINBENCH_REQUEST_READ);
    case IRP_MJ_WRITE:
      if (!file) return bench_complete(irp, STATUS_INVALID_HANDLE, 0);
      if (stack->Parameters.Write.Length > WINBENCH_MAX_DATA)
        return bench_complete(irp, STATUS_INVALID_PARAMETER, 0);
      return bench_hold(irp, file, WINBENCH_REQUEST_WRITE);
    case IRP_MJ_DEVICE_CONTROL:
      if (!file) return bench_complete(irp, STATUS_INVALID_HANDLE, 0);
      if (stack->Parameters.DeviceIoControl.InputBufferLength > WINBENCH_MAX_DATA ||
          stack->Parameters.DeviceIoControl.OutputBufferLength > WINBENCH_MAX_DATA)
        return bench_complete(irp, STATUS_INVALID_PARAMETER, 0);
      return bench_hold(irp, file, WINBENCH_REQUEST_CONTROL);
    default:
      return bench_complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

/* Every device of the driver carries a bench_extension; its kind tells the control device from an
   instance, whose index is its slot. */
static NTSTATUS NTAPI dispatch(PDEVICE_OBJECT device, PIRP irp) {
  const struct bench_extension* extension = device->DeviceExtension;
  if (extension->kind == BENCH_DEVICE_CONTROL) return control_dispatch(irp);
  return instance_dispatch(extension->index, irp);
}

static VOID NTAPI unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  ULONG i;
  KIRQL irql;
  (void)driver;
  /* The lock is taken anew for each entry because end_server_locked_entry releases it before
     returning. */
  for (i = 0; i < BENCH_MAX_SERVERS; i++) {
    KeAcquireSpinLock(&bench.lock, &irql);
    if (bench.servers[i].file)
      end_server_locked_entry(&bench.servers[i], irql);
    else
      KeReleaseSpinLock(&bench.lock, irql);
  }
  /* Instance devices are deleted only here; a later server reuses the device a slot already has. */
  bench_delete_instances();
  RtlInitUnicodeString(&link, WINBENCH_CONTROL_LINK_NAME);
  IoDeleteSymbolicLink(&link);
  /* The control device is deleted after the link that names it. */
  if (bench.control) IoDeleteDevice(bench.control);
  bench.control = NULL;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNICODE_STRING name, link;
  struct bench_extension* extension;
  NTSTATUS status;
  (void)registryPath;
  /* The lock and the lists must be ready before any device can receive a request. */
  bench_queue_init();
  bench.driver = driver;
  RtlInitUnicodeString(&name, WINBENCH_CONTROL_DEVICE_NAME);
  status = IoCreateDevice(driver, sizeof(struct bench_extension), &name, FILE_DEVICE_UNKNOWN, 0,
                          FALSE, &bench.control);
  if (!NT_SUCCESS(status)) return status;
  extension = bench.control->DeviceExtension;
  extension->kind = BENCH_DEVICE_CONTROL;
  extension->index = 0;
  /* Buffered I/O puts reads of the control device in the system buffer that read_state fills. */
  bench.control->Flags |= DO_BUFFERED_IO;
  bench.control->Flags &= ~DO_DEVICE_INITIALIZING;
  RtlInitUnicodeString(&link, WINBENCH_CONTROL_LINK_NAME);
  status = IoCreateSymbolicLink(&link, &name);
  /* Without its link the control device cannot be opened by name, so the device is deleted and
     loading fails. */
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(bench.control);
    bench.control = NULL;
    return status;
  }
  /* The same dispatch routine serves the control device and every instance device. */
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch;
  driver->MajorFunction[IRP_MJ_READ] = dispatch;
  driver->MajorFunction[IRP_MJ_WRITE] = dispatch;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}
