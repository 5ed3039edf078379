// Driver entry, device addition, the one dispatch routine that decides for every request whether
// the framework or the driver handles it, shutdown and unload.
#include "Sys/sysw10/asio/SyncHub.h"
#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/ControlDevice.h"
#include "Sys/sysw10/core/DeviceRole.h"
#include "Sys/sysw10/core/Driver.h"

namespace orlanx {

PWSTR gRegistryPath = nullptr;

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

namespace {

constexpr ULONG kRegistryPathTag = 'pRxV';
constexpr ULONG kAdapterHandleTag = 'hAxV';
constexpr ULONG kMaxAdapterObjects = 28;
SharedDeviceTable gSharedDeviceTableStorage;

void CopyRegistryPath(PCUNICODE_STRING path) {
  const SIZE_T bytes = path->Length + sizeof(WCHAR);
  gRegistryPath = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kRegistryPathTag));
  if (gRegistryPath == nullptr) return;
  RtlCopyMemory(gRegistryPath, path->Buffer, path->Length);
  gRegistryPath[path->Length / sizeof(WCHAR)] = 0;
}

// A framework handle of the adapter and the context its create took a reference on. The close
// releases that context, whichever start the adapter is in by then.
struct AdapterHandle {
  LIST_ENTRY link;
  PFILE_OBJECT file;
  AdapterContext* context;
};

void KeepAdapterHandle(AdapterExtension* extension, AdapterHandle* handle) {
  KIRQL old;
  KeAcquireSpinLock(&extension->handleLock, &old);
  InsertTailList(&extension->handles, &handle->link);
  KeReleaseSpinLock(&extension->handleLock, old);
}

// The record of the handle of `file`, taken off the list; null for a handle opened without a context.
AdapterHandle* TakeAdapterHandle(AdapterExtension* extension, PFILE_OBJECT file) {
  AdapterHandle* found = nullptr;
  KIRQL old;
  KeAcquireSpinLock(&extension->handleLock, &old);
  for (PLIST_ENTRY entry = extension->handles.Flink; entry != &extension->handles; entry = entry->Flink) {
    auto* handle = CONTAINING_RECORD(entry, AdapterHandle, link);
    if (handle->file == file) {
      RemoveEntryList(entry);
      found = handle;
      break;
    }
  }
  KeReleaseSpinLock(&extension->handleLock, old);
  return found;
}

bool IsSystemWorkingSetPower(PIO_STACK_LOCATION stack) {
  return stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER &&
         stack->Parameters.Power.Type == SystemPowerState &&
         stack->Parameters.Power.State.SystemState == PowerSystemWorking;
}

// The system is working again: the MIDI output restarts at the next D0, and a powered-down
// device waits for that D0.
void OnSystemWorking(AdapterContext* context) {
  PAGED_CODE();
  UsbDevice& device = context->device;
  if (device.IsHighSpeed()) {
    KeWaitForSingleObject(&device.midiEvent, Executive, KernelMode, FALSE, nullptr);
    device.midi.MarkResuming();
    KeSetEvent(&device.midiEvent, IO_NO_INCREMENT, FALSE);
  }
  if (device.State() == DeviceState::PoweredDown) device.SetState(DeviceState::SystemResumed);
}

// The context the adapter names, with a reference for the caller; null when it names none. A
// teardown may be running on another thread: the reference is taken under the lock under which
// the teardown forgets the context (ForgetContext), and so before it drops the started device's
// reference, which keeps the count above zero until then.
AdapterContext* ReferenceAdapterContext(AdapterExtension* extension) {
  KIRQL old;
  KeAcquireSpinLock(&extension->handleLock, &old);
  AdapterContext* context = extension->context;
  if (context != nullptr) context->AddReference();
  KeReleaseSpinLock(&extension->handleLock, old);
  return context;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DispatchAdapter(PDEVICE_OBJECT deviceObject, PIRP irp) {
  AdapterContext* context = AdapterExtensionOf(deviceObject)->context;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      // The framework's create of a filter or pin may block, and a stop or removal may tear the
      // adapter down meanwhile: the reference is taken before it, and dropped again when the
      // framework refuses the create. The record is allocated before it too, so that a create the
      // framework accepts is always recorded.
      context = ReferenceAdapterContext(AdapterExtensionOf(deviceObject));
      AdapterHandle* handle = nullptr;
      if (context != nullptr) {
        handle = static_cast<AdapterHandle*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AdapterHandle), kAdapterHandleTag));
        if (handle == nullptr) {
          context->Release();
          return CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        handle->file = stack->FileObject;
        handle->context = context;
      }
      const NTSTATUS status = PcDispatchIrp(deviceObject, irp);
      if (handle == nullptr) return status;
      if (NT_SUCCESS(status)) {
        KeepAdapterHandle(AdapterExtensionOf(deviceObject), handle);
      } else {
        ExFreePoolWithTag(handle, kAdapterHandleTag);
        context->Release();
      }
      return status;
    }
    case IRP_MJ_CLOSE: {
      AdapterHandle* handle = TakeAdapterHandle(AdapterExtensionOf(deviceObject), stack->FileObject);
      // The framework closes its object first, which may still use the context.
      const NTSTATUS status = PcDispatchIrp(deviceObject, irp);
      if (handle != nullptr) {
        handle->context->Release();
        ExFreePoolWithTag(handle, kAdapterHandleTag);
      }
      return status;
    }
    case IRP_MJ_POWER:
      if (context != nullptr && IsSystemWorkingSetPower(stack)) OnSystemWorking(context);
      return PcDispatchIrp(deviceObject, irp);
    case IRP_MJ_PNP:
      if (context != nullptr && stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL &&
          IsPresent(context->device.State())) {
        context->device.SetState(DeviceState::SurpriseRemoved);
      }
      // A stop is refused like a removal while streams are open: the open streams keep the old
      // start's objects, whose teardown would otherwise come at their close and unconfigure the
      // device under the next start.
      if (context != nullptr && context->IsBusy() &&
          (stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE || stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE)) {
        return CompleteRequest(irp, STATUS_DEVICE_BUSY);
      }
      return PcDispatchIrp(deviceObject, irp);
    default:
      return PcDispatchIrp(deviceObject, irp);
  }
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  PAGED_CODE();
  const NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxAdapterObjects,
                                             PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterExtension));
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT adapter = IoGetAttachedDeviceReference(physicalDeviceObject);
  const NTSTATUS registered = IoRegisterShutdownNotification(adapter);
  if (!NT_SUCCESS(registered)) {
    // The device is not added: the adapter device the framework created and attached goes again,
    // since nothing else would ever detach or delete it.
    ObfDereferenceObject(adapter);
    IoDetachDevice(physicalDeviceObject);
    IoDeleteDevice(adapter);
    return registered;
  }
  auto* extension = AdapterExtensionOf(adapter);
  new (&extension->role) AdapterRole();
  extension->context = nullptr;
  extension->driverObject = driverObject;
  extension->physicalDeviceObject = physicalDeviceObject;
  KeInitializeSpinLock(&extension->handleLock);
  InitializeListHead(&extension->handles);
  ObfDereferenceObject(adapter);
  return registered;
}

NTSTATUS DispatchRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DeviceRole* role = RoleOf(deviceObject);
  if (role == nullptr) return STATUS_INVALID_PARAMETER;
  return role->IsAdapterDevice() ? DispatchAdapter(deviceObject, irp) : DispatchControlRequest(deviceObject, irp);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) return STATUS_INVALID_PARAMETER;
  return CompleteRequest(irp, STATUS_SUCCESS);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
void DriverUnload(PDRIVER_OBJECT) {
  PAGED_CODE();
  if (gRegistryPath != nullptr) ExFreePoolWithTag(gRegistryPath, kRegistryPathTag);
  gRegistryPath = nullptr;
  gSharedDeviceTable = nullptr;
  ClearAsioGroup();
}

}  // namespace orlanx

_IRQL_requires_(PASSIVE_LEVEL)
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  PAGED_CODE();
  using namespace orlanx;
  const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchRequest;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchRequest;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchRequest;
  driverObject->MajorFunction[IRP_MJ_POWER] = DispatchRequest;
  driverObject->MajorFunction[IRP_MJ_PNP] = DispatchRequest;
  driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
  driverObject->DriverUnload = DriverUnload;
  CopyRegistryPath(registryPath);
  if (gSharedDeviceTable == nullptr) {
    gConfigStore.Initialize(gRegistryPath, &gSharedDeviceTableStorage);
    gConfigStore.InitializeRecords();
    gSharedDeviceTable = &gSharedDeviceTableStorage;
  }
  InitializeAsioGroup();
  return status;
}
