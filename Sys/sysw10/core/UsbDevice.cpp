#include "Sys/sysw10/core/UsbDevice.h"

#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/DescriptorWalker.h"

namespace orlanx {
namespace {

constexpr ULONG kUsbTag = 'bUxV';
constexpr ULONG kConfigurationProbeBytes = 136;  // first read: the header and what follows it
constexpr ULONG kSettingsChangedNotice = 21;
constexpr ULONG kFineTimerResolution100ns = 10000;  // 1 ms

PVOID AllocateZeroed(SIZE_T bytes) {
  PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kUsbTag);
  if (memory != nullptr) RtlZeroMemory(memory, bytes);
  return memory;
}

void FreeIfAny(PVOID memory) {
  if (memory != nullptr) ExFreePoolWithTag(memory, kUsbTag);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

void DeviceInfo::NotifySettingsChanged() {
  if (owner != nullptr) owner->NotifySettingsChanged();
}

LONG_PTR DeviceInfo::CallService(ULONG operation, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4) {
  KIRQL old;
  KeAcquireSpinLock(&serviceLock, &old);
  const LONG_PTR result = service != nullptr ? service(serviceContext, operation, a1, a2, a3, a4) : 0;
  KeReleaseSpinLock(&serviceLock, old);
  return result;
}

void DeviceInfo::InstallService(DeviceServiceFunction function, PVOID context) {
  KIRQL old;
  KeAcquireSpinLock(&serviceLock, &old);
  service = function;
  serviceContext = context;
  KeReleaseSpinLock(&serviceLock, old);
}

UsbDevice::UsbDevice() {
  info_.owner = this;
  KeInitializeSpinLock(&info_.serviceLock);
  KeInitializeSpinLock(&timerResolutionLock);
  KeInitializeSpinLock(&noticeLock);
  KeInitializeEvent(&midiEvent, SynchronizationEvent, TRUE);
}

UsbDevice::~UsbDevice() = default;

NTSTATUS UsbDevice::CallLowerSync(ULONG code, PVOID argument1, PVOID argument2) {
  PAGED_CODE();
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus = {};
  PIRP irp = IoBuildDeviceIoControlRequest(code, lowerDevice, nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Others.Argument1 = argument1;
  next->Parameters.Others.Argument2 = argument2;
  NTSTATUS status = IofCallDriver(lowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return status;
}

NTSTATUS UsbDevice::SubmitUrbSync(PURB urb) { return CallLowerSync(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

UsbDevice::PortState UsbDevice::QueryPort() {
  ULONG portStatus = 0;
  const NTSTATUS status = CallLowerSync(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return PortState::Unknown;
  return NT_SUCCESS(status) && (portStatus & USBD_PORT_CONNECTED) != 0 ? PortState::Connected
                                                                       : PortState::NotConnected;
}

bool UsbDevice::IsPortConnected() { return QueryPort() == PortState::Connected; }

bool UsbDevice::ResetPipe(USBD_PIPE_HANDLE pipe) {
  auto* urb = static_cast<PURB>(AllocateZeroed(sizeof(_URB_PIPE_REQUEST)));
  if (urb == nullptr) return false;
  urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb->UrbPipeRequest.PipeHandle = pipe;
  const bool ok = NT_SUCCESS(SubmitUrbSync(urb)) && urb->UrbHeader.Status == USBD_STATUS_SUCCESS;
  FreeIfAny(urb);
  return ok;
}

PIRP UsbDevice::AllocateRequest() {
  const CCHAR stackSize = static_cast<CCHAR>(lowerDevice->StackSize + 1);
  PIRP irp = IoAllocateIrp(stackSize, FALSE);
  if (irp != nullptr) IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
  return irp;
}

void UsbDevice::TakeTimerResolution() {
  KIRQL old;
  KeAcquireSpinLock(&timerResolutionLock, &old);
  const bool first = ++timerResolutionUsers == 1;
  KeReleaseSpinLock(&timerResolutionLock, old);
  if (first) ExSetTimerResolution(kFineTimerResolution100ns, TRUE);
}

void UsbDevice::ReleaseTimerResolution() {
  KIRQL old;
  KeAcquireSpinLock(&timerResolutionLock, &old);
  const bool last = --timerResolutionUsers <= 0;
  KeReleaseSpinLock(&timerResolutionLock, old);
  if (last) ExSetTimerResolution(0, FALSE);
}

NTSTATUS UsbDevice::ReadDescriptor(UCHAR type, PVOID buffer, ULONG bytes, ULONG* bytesRead) {
  auto* urb = static_cast<PURB>(AllocateZeroed(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildGetDescriptorRequest(urb, static_cast<USHORT>(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)), type, 0, 0, buffer,
                               nullptr, bytes, nullptr);
  NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
  // The bus reports how much it wrote; never trust more than the buffer holds.
  const ULONG transferred = urb->UrbControlDescriptorRequest.TransferBufferLength;
  *bytesRead = transferred < bytes ? transferred : bytes;
  FreeIfAny(urb);
  return status;
}

bool UsbDevice::ReadDescriptorsAndSelectConfiguration() {
  if (!ReadDescriptors()) {
    FreeDescriptors();
    return false;
  }
  return SelectConfiguration();
}

// The device descriptor, then the configuration descriptor: a short read of its header first for
// wTotalLength, then the whole of it. What fails leaves what was allocated for the caller to free.
bool UsbDevice::ReadDescriptors() {
  deviceDescriptor_ = static_cast<USB_DEVICE_DESCRIPTOR*>(AllocateZeroed(sizeof(USB_DEVICE_DESCRIPTOR)));
  if (deviceDescriptor_ == nullptr) return false;
  deviceDescriptorBytes_ = sizeof(USB_DEVICE_DESCRIPTOR);
  ULONG read = 0;
  if (!NT_SUCCESS(ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, deviceDescriptor_, sizeof(USB_DEVICE_DESCRIPTOR), &read)) ||
      read != sizeof(USB_DEVICE_DESCRIPTOR) || deviceDescriptor_->bLength != sizeof(USB_DEVICE_DESCRIPTOR)) {
    return false;
  }
  auto* probe = static_cast<PUCHAR>(AllocateZeroed(kConfigurationProbeBytes));
  if (probe == nullptr) return false;
  const NTSTATUS probed = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, probe, kConfigurationProbeBytes, &read);
  const ULONG totalLength = read >= kConfigurationHeaderBytes ? DescriptorWalker::ReadU16(probe + 2) : 0;
  FreeIfAny(probe);
  if (!NT_SUCCESS(probed) || totalLength < kConfigurationHeaderBytes) return false;
  configuration_ = static_cast<PUCHAR>(AllocateZeroed(totalLength));
  if (configuration_ == nullptr) return false;
  configurationBytes_ = totalLength;
  if (!NT_SUCCESS(ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration_, totalLength, &read)) ||
      !IsWellFormedConfiguration(configuration_, read)) {
    return false;
  }
  configurationLength_ = read;
  return true;
}

bool UsbDevice::SelectConfiguration() {
  USHORT urbBytes = 0;
  PURB urb = USBD_CreateConfigurationRequest(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_),
                                             &urbBytes);
  if (urb == nullptr) return false;
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbHeader.Length = urbBytes;
  const NTSTATUS status = SubmitUrbSync(urb);
  const bool ok = NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status);
  if (ok) {
    configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    selectedConfiguration_ = configuration_;
    selectedConfigurationLength_ = configurationLength_;
  }
  ExFreePool(urb);
  return ok;
}

void UsbDevice::QueryBusInterface() {
  PAGED_CODE();
  info_.highSpeed = 0;
  PIRP irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
  if (irp == nullptr) return;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&busInterface_);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  if (IofCallDriver(lowerDevice, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  // A bus that answers the query has referenced the interface for us, whatever it fills in: the
  // reference is ours to give back even where the speed cannot be asked.
  if (NT_SUCCESS(irp->IoStatus.Status)) {
    busInterfaceHeld_ = true;
    if (busInterface_.IsDeviceHighSpeed != nullptr) {
      info_.highSpeed = busInterface_.IsDeviceHighSpeed(busInterface_.BusContext) & 0xFF;
    }
  }
  IoFreeIrp(irp);
}

void UsbDevice::ReleaseBusInterface() {
  if (busInterfaceHeld_ && busInterface_.InterfaceDereference != nullptr) {
    busInterface_.InterfaceDereference(busInterface_.BusContext);
  }
  busInterfaceHeld_ = false;
}

ULONG UsbDevice::QueryBusFrame() {
  ULONG frame = 0;
  if (busInterfaceHeld_ && busInterface_.QueryBusTime != nullptr) {
    busInterface_.QueryBusTime(busInterface_.BusContext, &frame);
  }
  return frame;
}

bool UsbDevice::ReadCapabilitiesAndSelectMidiMode() {
  if (!IsHighSpeed()) return true;
  info_.usbStreamRate = info_.currentRate = info_.pendingRate = 48000;
  ParseStreamCapabilities(configuration_, configurationLength_, &info_.capabilities);
  info_.clockWord = 0;
  midiAlternateSetting = gConfigStore.EffectiveMidiInputMode() != 0 ? 1 : 0;
  return SelectInterface(kMidiInterface, static_cast<UCHAR>(midiAlternateSetting));
}

NTSTATUS UsbDevice::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting) {
  if (interfaceNumber >= kInterfaceSlots || configuration_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
  PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptor(
      reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_), interfaceNumber, alternateSetting);
  if (descriptor == nullptr) return STATUS_NOT_FOUND;
  const ULONG endpoints = descriptor->bNumEndpoints;
  const USHORT urbBytes = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints));
  auto* urb = static_cast<PURB>(AllocateZeroed(urbBytes));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbHeader.Length = urbBytes;
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbSelectInterface.ConfigurationHandle = configurationHandle_;
  PUSBD_INTERFACE_INFORMATION request = &urb->UrbSelectInterface.Interface;
  request->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
  request->InterfaceNumber = interfaceNumber;
  request->AlternateSetting = alternateSetting;
  for (ULONG pipe = 0; pipe < endpoints; ++pipe) {
    request->Pipes[pipe].MaximumTransferSize = 0xFFFFFFFF;
    request->Pipes[pipe].PipeFlags = 0;
  }
  NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    FreeIfAny(urb);
    return status;
  }
  const ULONG copyBytes = static_cast<ULONG>(GET_USBD_INTERFACE_SIZE(endpoints));
  auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateZeroed(copyBytes));
  if (copy == nullptr) {
    FreeIfAny(urb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(copy, request, copyBytes);
  // The copy has room for the interface's own endpoints, whatever number of pipes the bus reports.
  if (copy->NumberOfPipes > endpoints) copy->NumberOfPipes = endpoints;
  FreeIfAny(slots_[interfaceNumber].information);
  slots_[interfaceNumber] = {copy, copyBytes};
  FreeIfAny(urb);
  return STATUS_SUCCESS;
}

PUSBD_INTERFACE_INFORMATION UsbDevice::InterfaceSlot(ULONG interfaceNumber) const {
  return interfaceNumber < kInterfaceSlots ? slots_[interfaceNumber].information : nullptr;
}

void UsbDevice::RemoveConfiguration() {
  if (configuration_ != nullptr && selectedConfiguration_ != nullptr) {
    // A select-configuration request without a descriptor unconfigures the device.
    auto* urb = static_cast<PURB>(AllocateZeroed(sizeof(_URB_SELECT_CONFIGURATION)));
    if (urb != nullptr) {
      urb->UrbHeader.Length = sizeof(_URB_SELECT_CONFIGURATION);
      urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
      urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
      SubmitUrbSync(urb);
      FreeIfAny(urb);
    }
  }
  selectedConfiguration_ = nullptr;
  selectedConfigurationLength_ = 0;
  for (auto& slot : slots_) {
    FreeIfAny(slot.information);
    slot = {};
  }
  FreeDescriptors();
}

void UsbDevice::FreeDescriptors() {
  FreeIfAny(deviceDescriptor_);
  deviceDescriptor_ = nullptr;
  deviceDescriptorBytes_ = 0;
  FreeIfAny(configuration_);
  configuration_ = nullptr;
  configurationBytes_ = 0;
  configurationLength_ = 0;
  configurationHandle_ = nullptr;
}

void UsbDevice::NotifySettingsChanged() {
  if (!IsHighSpeed()) return;
  KIRQL old;
  KeAcquireSpinLock(&noticeLock, &old);
  if (noticeHook != nullptr) noticeHook(noticeContext, kSettingsChangedNotice);
  KeReleaseSpinLock(&noticeLock, old);
}

NTSTATUS UsbDevice::ApplyMidiInputMode() {
  PAGED_CODE();
  KeWaitForSingleObject(&midiEvent, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  const LONG wanted = gConfigStore.EffectiveMidiInputMode() != 0 ? 1 : 0;
  // Only a running transport switches now, decided under the MIDI event that every halt, resume
  // and teardown holds: a teardown that got the event first has freed the transport, and a halted
  // one (the device below D0) stays halted until its resume, which selects the new setting itself.
  if (midi.OutState() == MidiOutState::Running && wanted != midiAlternateSetting) {
    midi.Halt();
    status = midi.Resume();
  }
  KeSetEvent(&midiEvent, IO_NO_INCREMENT, FALSE);
  return status;
}

}  // namespace orlanx
