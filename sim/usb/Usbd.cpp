#include "sim/usb/Usbd.h"

#include <vector>

#include "sim/core/World.h"

namespace {

constexpr ULONG kUsbdTag = 'DBSU';

// The interface descriptors of a configuration descriptor, bounded by its wTotalLength.
template <class F>
void ForEachInterface(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start, F visit) {
  auto* base = reinterpret_cast<PUCHAR>(configuration);
  const ULONG total = configuration->wTotalLength;
  ULONG offset = start != nullptr ? static_cast<ULONG>(static_cast<PUCHAR>(start) - base) : 0;
  while (offset + 2 <= total) {
    const UCHAR length = base[offset];
    if (length < 2 || offset + length > total) return;
    if (base[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      if (visit(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(base + offset))) return;
    }
    offset += length;
  }
}

}  // namespace

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                              PVOID startPosition, LONG number, LONG alternate,
                                                              LONG interfaceClass, LONG subClass, LONG protocol) {
  if (configuration == nullptr) return nullptr;
  PUSB_INTERFACE_DESCRIPTOR found = nullptr;
  ForEachInterface(configuration, startPosition, [&](PUSB_INTERFACE_DESCRIPTOR d) {
    if ((number == -1 || d->bInterfaceNumber == number) && (alternate == -1 || d->bAlternateSetting == alternate) &&
        (interfaceClass == -1 || d->bInterfaceClass == interfaceClass) &&
        (subClass == -1 || d->bInterfaceSubClass == subClass) && (protocol == -1 || d->bInterfaceProtocol == protocol)) {
      found = d;
      return true;
    }
    return false;
  });
  return found;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                                            UCHAR number, UCHAR alternate) {
  return USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, alternate, -1, -1, -1);
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY list) {
  ULONG interfaces = 0;
  ULONG pipes = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor != nullptr; ++e) {
    ++interfaces;
    pipes += e->InterfaceDescriptor->bNumEndpoints;
  }
  if (interfaces == 0) return nullptr;
  const ULONG pipeSlots = pipes > interfaces ? pipes : interfaces;
  const ULONG bytes = static_cast<ULONG>(GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipeSlots));
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kUsbdTag));
  if (urb == nullptr) return nullptr;
  RtlZeroMemory(urb, bytes);
  urb->UrbHeader.Length = static_cast<USHORT>(bytes);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
  auto* info = &urb->UrbSelectConfiguration.Interface;
  for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor != nullptr; ++e) {
    const ULONG endpoints = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = endpoints;
    for (ULONG p = 0; p < endpoints; ++p) info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    e->Interface = info;
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
  }
  return urb;
}

PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR configuration, PUSHORT size) {
  // Windows writes the request's size through the pointer without looking: a null one is a crash
  // there, and so a fault of the caller here rather than an argument to skip.
  if (size == nullptr) {
    sim::CurrentWorld().GetVerifier().Report(sim::Violation::Usage,
                                             "USBD_CreateConfigurationRequest with a null size pointer");
    return nullptr;
  }
  *size = 0;
  if (configuration == nullptr) return nullptr;
  // Alternate setting 0 of every interface, in descriptor order.
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  for (UCHAR n = 0; n < configuration->bNumInterfaces; ++n) {
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptor(configuration, n, 0);
    if (d != nullptr) list.push_back({d, nullptr});
  }
  list.push_back({nullptr, nullptr});
  PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
  if (urb != nullptr) *size = urb->UrbHeader.Length;
  return urb;
}
