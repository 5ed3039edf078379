// The device-level family of control requests: what the driver and the USB device are, whether
// the device is in use, and the driver's settings. Every code states the buffer it needs; a
// request with less is refused before a byte of its buffer is read or written.
#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/RequestFamilies.h"

namespace orlanx {
namespace {

constexpr ULONG kRequestTag = 'qRxV';
// The name the bus gets room for, and the zeroed buffer that holds its answer behind a 4-byte
// length word.
constexpr ULONG kControllerNameOfferedBytes = 2046;
constexpr ULONG kControllerNameQueryBytes = 2052;
// An allocation failure of the controller-name buffer is reported with this status.
constexpr NTSTATUS kNoMemoryForName = static_cast<NTSTATUS>(0xFFFFFFFF);
// The value query of "InfPath" fits this buffer or fails.
constexpr ULONG kInfPathQueryBytes = 255;

struct DeviceRequest {
  UsbDevice& device;
  PUCHAR buffer;  // the system buffer: the input, then the output over it
};

void PutDword(PUCHAR at, ULONG value) { RtlCopyMemory(at, &value, sizeof(value)); }

// The device is still plugged in: its physical device object and its USB configuration exist.
bool Present(const UsbDevice& device) { return IsPresent(device.State()); }

NTSTATUS GetInfPath(DeviceRequest& request) {
  PAGED_CODE();
  AdapterContext* context = request.device.context;
  if (!Present(request.device) || context == nullptr) return STATUS_INVALID_HANDLE;
  HANDLE key = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(context->physicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
  if (!NT_SUCCESS(status)) return STATUS_INVALID_HANDLE;
  ULONG storage[(kInfPathQueryBytes + sizeof(ULONG) - 1) / sizeof(ULONG)] = {};
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(storage);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, WIDE("InfPath"));
  ULONG resultBytes = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, kInfPathQueryBytes, &resultBytes);
  ZwClose(key);
  const ULONG dataRoom = kInfPathQueryBytes - static_cast<ULONG>(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data));
  if (!NT_SUCCESS(status) || info->DataLength > dataRoom || info->DataLength > kInfPathMaxBytes) {
    return STATUS_INVALID_HANDLE;
  }
  RtlCopyMemory(request.buffer + kInfPathOffset, info->Data, info->DataLength);
  return STATUS_SUCCESS;
}

NTSTATUS GetDeviceBusy(DeviceRequest& request) {
  const AdapterContext* context = request.device.context;
  PutDword(request.buffer, context != nullptr && context->IsBusy() ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS GetHostControllerName(DeviceRequest& request) {
  auto* query = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kControllerNameQueryBytes, kRequestTag));
  if (query == nullptr) return kNoMemoryForName;
  RtlZeroMemory(query, kControllerNameQueryBytes);
  // A device that is gone has no bus to ask; that is a failed request like any other.
  NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
  if (Present(request.device)) {
    status = request.device.CallLowerSync(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, query,
                                          reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(kControllerNameOfferedBytes)));
  }
  auto* output = reinterpret_cast<HostControllerNameBuffer*>(request.buffer);
  if (NT_SUCCESS(status)) {
    // The bus reports the length; the name and its terminator must stay inside both buffers.
    ULONG nameBytes = 0;
    RtlCopyMemory(&nameBytes, query, sizeof(nameBytes));
    if (nameBytes > kHostControllerNameMaxBytes) nameBytes = kHostControllerNameMaxBytes;
    RtlCopyMemory(output->name, query + sizeof(ULONG), nameBytes);
    output->name[nameBytes] = 0;
    output->name[nameBytes + 1] = 0;
    PutDword(request.buffer + offsetof(HostControllerNameBuffer, nameBytes), nameBytes);
  } else {
    static constexpr WCHAR kNoHostName[] = WIDE("NoHostName");
    RtlCopyMemory(output->name, kNoHostName, sizeof(kNoHostName));
    PutDword(request.buffer + offsetof(HostControllerNameBuffer, nameBytes), sizeof(kNoHostName) - sizeof(WCHAR));
  }
  ExFreePoolWithTag(query, kRequestTag);
  return STATUS_SUCCESS;
}

NTSTATUS GetChannelCounts(DeviceRequest& request) {
  PutDword(request.buffer + offsetof(ChannelCountsBuffer, one), 1);
  request.buffer[offsetof(ChannelCountsBuffer, playbackChannels)] = kPlaybackChannels;
  request.buffer[offsetof(ChannelCountsBuffer, captureChannels)] = kCaptureChannels;
  return STATUS_SUCCESS;
}

NTSTATUS GetHighSpeed(DeviceRequest& request) {
  PutDword(request.buffer, request.device.Info().highSpeed);
  return STATUS_SUCCESS;
}

NTSTATUS Reserved(DeviceRequest&) { return STATUS_INVALID_PARAMETER; }

NTSTATUS GetReservedZero(DeviceRequest& request) {
  PutDword(request.buffer, 0);
  return STATUS_SUCCESS;
}

// The requested record, not the active one: a program reads back exactly what it wrote, even while
// the change waits for clients to stop.
NTSTATUS GetSettings(DeviceRequest& request) {
  if (gConfigStore.Table() == nullptr) return STATUS_INVALID_HANDLE;
  gConfigStore.CopyRequested(request.buffer);
  PutDword(request.buffer + offsetof(SettingsRequestBuffer, requestStatus), 1);
  return STATUS_SUCCESS;
}

NTSTATUS SetSettings(DeviceRequest& request) {
  if (gConfigStore.Table() == nullptr) return STATUS_INVALID_HANDLE;
  UsbDevice& device = request.device;
  // Stored, committed and saved under the settings lock: a start on another device that loads the
  // registry meanwhile would otherwise put the old values back over this write.
  ULONG changes = 0;
  gConfigStore.WriteRequested(request.buffer, &changes);
  device.NotifySettingsChanged();
  PutDword(request.buffer + offsetof(SettingsRequestBuffer, requestStatus), changes);
  // The MIDI input mode is switched to only when nothing waits; a change that waits for clients
  // or a power cycle leaves the interface as it is until then. Only a started high-speed device
  // has a MIDI transport to switch over; a device that is gone or runs at full speed picks the
  // mode up at its next start. The settings stay stored when the switch fails: its status tells
  // the program that the device did not follow.
  if (changes != 0 || !device.IsHighSpeed() || !Present(device)) return STATUS_SUCCESS;
  return device.ApplyMidiInputMode();
}

NTSTATUS GetSettingsStatus(DeviceRequest& request) {
  if (gConfigStore.Table() == nullptr) return STATUS_INVALID_HANDLE;
  PutDword(request.buffer, gConfigStore.PendingChanges());
  return STATUS_SUCCESS;
}

USHORT ReleaseBcd(const UsbDevice& device) {
  const USB_DEVICE_DESCRIPTOR* descriptor = device.DeviceDescriptor();
  return descriptor != nullptr ? descriptor->bcdDevice : 0;
}

NTSTATUS GetDeviceRelease(DeviceRequest& request) {
  PutDword(request.buffer, ReleaseBcd(request.device));
  return STATUS_SUCCESS;
}

// 0x0102 reads as 102: each nibble is one decimal digit, most significant first.
NTSTATUS GetDeviceReleaseNumber(DeviceRequest& request) {
  const USHORT bcd = ReleaseBcd(request.device);
  const USHORT number = static_cast<USHORT>((bcd >> 12 & 0xF) * 1000 + (bcd >> 8 & 0xF) * 100 +
                                            (bcd >> 4 & 0xF) * 10 + (bcd & 0xF));
  PutDword(request.buffer, number);
  return STATUS_SUCCESS;
}

struct DeviceCode {
  RouteEntry route;
  ULONG inputBytes;   // the least input the code reads
  ULONG outputBytes;  // the least output the code writes into
  NTSTATUS (*handler)(DeviceRequest& request);
};

constexpr RequestFamily kDevice = RequestFamily::Device;

constexpr DeviceCode kDeviceCodes[] = {
    {{IOCTL_GET_INF_PATH, kDevice, false}, 0, kInfPathOutputBytes, GetInfPath},
    {{IOCTL_GET_DEVICE_BUSY, kDevice, false}, 0, kDwordOutputBytes, GetDeviceBusy},
    {{IOCTL_GET_HOST_CONTROLLER_NAME, kDevice, false}, 0, sizeof(HostControllerNameBuffer), GetHostControllerName},
    {{IOCTL_GET_CHANNEL_COUNTS, kDevice, false}, 0, sizeof(ChannelCountsBuffer), GetChannelCounts},
    {{IOCTL_GET_HIGH_SPEED, kDevice, false}, 0, kDwordOutputBytes, GetHighSpeed},
    {{IOCTL_DEVICE_RESERVED, kDevice, false}, 0, 0, Reserved},
    {{IOCTL_GET_RESERVED_ZERO, kDevice, false}, 0, kDwordOutputBytes, GetReservedZero},
    {{IOCTL_GET_SETTINGS, kDevice, false}, 0, sizeof(SettingsRequestBuffer), GetSettings},
    {{IOCTL_SET_SETTINGS, kDevice, true}, sizeof(SettingsRequestBuffer), sizeof(SettingsRequestBuffer), SetSettings},
    {{IOCTL_GET_SETTINGS_STATUS, kDevice, false}, 0, kDwordOutputBytes, GetSettingsStatus},
    {{IOCTL_GET_DEVICE_RELEASE, kDevice, false}, 0, kDwordOutputBytes, GetDeviceRelease},
    {{IOCTL_GET_DEVICE_RELEASE_NUMBER, kDevice, false}, 0, kDwordOutputBytes, GetDeviceReleaseNumber},
};
static_assert(FamilyTableIsWellFormed(kDeviceCodes, kDevice, [](const DeviceCode& row) -> const RouteEntry& {
  return row.route;
}));

const DeviceCode* FindDeviceCode(ULONG code) {
  for (const DeviceCode& entry : kDeviceCodes) {
    if (entry.route.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

const RouteEntry* FindDeviceRoute(ULONG code) {
  const DeviceCode* entry = FindDeviceCode(code);
  return entry != nullptr ? &entry->route : nullptr;
}

NTSTATUS HandleDeviceRequest(UsbDevice& device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const DeviceCode* entry = FindDeviceCode(stack->Parameters.DeviceIoControl.IoControlCode);
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  DeviceRequest request{device, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer)};
  if (entry->outputBytes == 0) return entry->handler(request);
  if (request.buffer == nullptr) return STATUS_INVALID_HANDLE;
  if (stack->Parameters.DeviceIoControl.InputBufferLength < entry->inputBytes ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < entry->outputBytes) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  return entry->handler(request);
}

}  // namespace orlanx
