// The requests the bus finishes at once: descriptors, configuration and interface selection,
// vendor and class requests, pipe reset and abort.
#include <cstring>
#include <string>

#include "sim/usb/HostController.h"
#include "sim/usb/UsbPipe.h"

namespace sim::usb {
namespace {

constexpr uint8_t kDeviceToHost = 0x80;

const USB_INTERFACE_DESCRIPTOR* FindInterface(const std::vector<uint8_t>& cd, uint8_t number, uint8_t alt,
                                              std::vector<const USB_ENDPOINT_DESCRIPTOR*>* endpoints) {
  // The device's descriptors are outside input: a descriptor is read only where it lies whole
  // inside what the device returned, and interface and endpoint descriptors too short for their
  // fields are skipped.
  const USB_INTERFACE_DESCRIPTOR* found = nullptr;
  for (size_t at = 0; at + 2 <= cd.size() && cd[at] != 0 && cd[at] <= cd.size() - at; at += cd[at]) {
    const uint8_t length = cd[at];
    const uint8_t type = cd[at + 1];
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      const auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&cd[at]);
      if (found) break;
      if (d->bInterfaceNumber == number && d->bAlternateSetting == alt) found = d;
    } else if (found && type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
               endpoints) {
      endpoints->push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&cd[at]));
    }
  }
  return found;
}

}  // namespace

NTSTATUS NtStatusForUsbd(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
  if (status == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
  if (status == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
  if (status == USBD_STATUS_INVALID_PARAMETER || status == USBD_STATUS_INVALID_PIPE_HANDLE ||
      status == USBD_STATUS_INVALID_URB_FUNCTION || status == USBD_STATUS_BUFFER_TOO_SMALL) {
    return STATUS_INVALID_PARAMETER;
  }
  if (status == USBD_STATUS_INSUFFICIENT_RESOURCES) return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS UsbPort::Finish(URB* urb, USBD_STATUS status) {
  urb->UrbHeader.Status = status;
  return NtStatusForUsbd(status);
}

bool UsbPort::DeviceAnswers(URB* urb, NTSTATUS* status) {
  if (!pulled_) return true;
  *status = Finish(urb, USBD_STATUS_DEV_NOT_RESPONDING);
  return false;
}

NTSTATUS UsbPort::ControlRequest(URB* urb) {
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return GetDescriptor(urb);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: return VendorOrClass(urb);
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(urb);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(urb);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: return ResetPipe(urb);
    case URB_FUNCTION_ABORT_PIPE: return AbortPipe(urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
      urb->UrbGetCurrentFrameNumber.FrameNumber = CurrentFrame();
      return Finish(urb, USBD_STATUS_SUCCESS);
    default:
      return Finish(urb, USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

NTSTATUS UsbPort::GetDescriptor(URB* urb) {
  auto& r = urb->UrbControlDescriptorRequest;
  if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) || r.TransferBuffer == nullptr) {
    if (r.TransferBuffer == nullptr && r.TransferBufferMDL != nullptr) NotImplemented("USB transfer buffer given only as an MDL");
    return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  }
  SetupPacket setup{kDeviceToHost, USB_REQUEST_GET_DESCRIPTOR,
                    static_cast<uint16_t>(r.DescriptorType << 8 | r.Index), r.LanguageId,
                    static_cast<uint16_t>(r.TransferBufferLength > 0xFFFF ? 0xFFFF : r.TransferBufferLength)};
  if (NTSTATUS status; !DeviceAnswers(urb, &status)) return status;
  ControlResult result = device_->Control(setup, {});
  if (result.handshake != Handshake::Ack) return Finish(urb, USBD_STATUS_STALL_PID);
  const size_t n = std::min<size_t>(result.data.size(), setup.wLength);
  std::memcpy(r.TransferBuffer, result.data.data(), n);
  r.TransferBufferLength = static_cast<ULONG>(n);
  return Finish(urb, USBD_STATUS_SUCCESS);
}

NTSTATUS UsbPort::VendorOrClass(URB* urb) {
  auto& r = urb->UrbControlVendorClassRequest;
  if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  if (r.TransferBufferLength != 0 && r.TransferBuffer == nullptr) {
    if (r.TransferBufferMDL != nullptr) NotImplemented("USB transfer buffer given only as an MDL");
    return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  }
  const USHORT f = urb->UrbHeader.Function;
  const bool vendor = f >= URB_FUNCTION_VENDOR_DEVICE && f <= URB_FUNCTION_VENDOR_ENDPOINT ? true : f == URB_FUNCTION_VENDOR_OTHER;
  uint8_t recipient = 3;  // other
  if (f == URB_FUNCTION_VENDOR_DEVICE || f == URB_FUNCTION_CLASS_DEVICE) recipient = 0;
  if (f == URB_FUNCTION_VENDOR_INTERFACE || f == URB_FUNCTION_CLASS_INTERFACE) recipient = 1;
  if (f == URB_FUNCTION_VENDOR_ENDPOINT || f == URB_FUNCTION_CLASS_ENDPOINT) recipient = 2;
  const bool in = USBD_TRANSFER_DIRECTION(r.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
  SetupPacket setup{static_cast<uint8_t>((in ? kDeviceToHost : 0) | (vendor ? 0x40 : 0x20) | recipient |
                                         r.RequestTypeReservedBits),
                    r.Request, r.Value, r.Index, static_cast<uint16_t>(r.TransferBufferLength)};
  std::vector<uint8_t> hostData;
  if (!in && r.TransferBufferLength) {
    const auto* p = static_cast<const uint8_t*>(r.TransferBuffer);
    hostData.assign(p, p + r.TransferBufferLength);
  }
  if (NTSTATUS status; !DeviceAnswers(urb, &status)) return status;
  ControlResult result = device_->Control(setup, hostData);
  if (result.handshake != Handshake::Ack) return Finish(urb, USBD_STATUS_STALL_PID);
  if (in) {
    const size_t n = std::min<size_t>(result.data.size(), r.TransferBufferLength);
    if (n) std::memcpy(r.TransferBuffer, result.data.data(), n);
    r.TransferBufferLength = static_cast<ULONG>(n);
  }
  return Finish(urb, USBD_STATUS_SUCCESS);
}

bool UsbPort::FillInterface(USBD_INTERFACE_INFORMATION* info, size_t roomBytes, bool setInterface,
                            USBD_STATUS* status) {
  std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
  const auto* d = FindInterface(configurationDescriptor_, info->InterfaceNumber, info->AlternateSetting, &eps);
  if (d == nullptr) return *status = USBD_STATUS_INTERFACE_NOT_FOUND, false;
  if (info->Length < GET_USBD_INTERFACE_SIZE(eps.size()) || roomBytes < GET_USBD_INTERFACE_SIZE(eps.size())) {
    return *status = USBD_STATUS_BUFFER_TOO_SMALL, false;
  }
  SetupPacket setup{0x01, USB_REQUEST_SET_INTERFACE, d->bAlternateSetting, d->bInterfaceNumber, 0};
  // SET_CONFIGURATION already put every interface in alternate setting 0.
  if (setInterface || d->bAlternateSetting != 0) {
    if (pulled_) return *status = USBD_STATUS_DEV_NOT_RESPONDING, false;
    if (device_->Control(setup, {}).handshake != Handshake::Ack) return *status = USBD_STATUS_STALL_PID, false;
  }
  DestroyPipes(d->bInterfaceNumber);
  auto& handle = interfaceHandles_[d->bInterfaceNumber];
  if (!handle) handle = std::make_unique<uint8_t>(d->bInterfaceNumber);
  info->Class = d->bInterfaceClass;
  info->SubClass = d->bInterfaceSubClass;
  info->Protocol = d->bInterfaceProtocol;
  info->InterfaceHandle = handle.get();
  info->NumberOfPipes = static_cast<ULONG>(eps.size());
  for (size_t i = 0; i < eps.size(); ++i) {
    auto pipe = std::make_unique<Pipe>();
    pipe->handle = controller_.NewPipeHandle();
    pipe->endpoint = eps[i]->bEndpointAddress;
    pipe->type = static_cast<USBD_PIPE_TYPE>(eps[i]->bmAttributes & USB_ENDPOINT_TYPE_MASK);
    const uint16_t raw = eps[i]->wMaxPacketSize;
    pipe->maxPacketBytes = static_cast<uint16_t>((raw & 0x7FF) * (1 + ((raw >> 11) & 3)));
    pipe->interval = eps[i]->bInterval;
    pipe->interfaceNumber = d->bInterfaceNumber;
    USBD_PIPE_INFORMATION& p = info->Pipes[i];
    p.MaximumPacketSize = pipe->maxPacketBytes;
    p.EndpointAddress = pipe->endpoint;
    p.Interval = pipe->interval;
    p.PipeType = pipe->type;
    p.PipeHandle = pipe->handle;
    if (p.MaximumTransferSize == 0) p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    pipes_[pipe->endpoint] = std::move(pipe);
  }
  return true;
}

NTSTATUS UsbPort::SelectConfiguration(URB* urb) {
  auto& r = urb->UrbSelectConfiguration;
  if (urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  DestroyPipes(-1);
  if (NTSTATUS status; !DeviceAnswers(urb, &status)) return status;
  if (r.ConfigurationDescriptor == nullptr) {  // unconfigure
    device_->Control({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, {});
    configurationHandle_.reset();
    interfaceHandles_.clear();
    return Finish(urb, USBD_STATUS_SUCCESS);
  }
  const uint8_t value = r.ConfigurationDescriptor->bConfigurationValue;
  if (device_->Control({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, {}).handshake != Handshake::Ack) {
    return Finish(urb, USBD_STATUS_SET_CONFIG_FAILED);
  }
  configurationHandle_ = std::make_unique<uint8_t>(value);
  auto* bytes = reinterpret_cast<uint8_t*>(urb);
  size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (uint8_t i = 0; i < r.ConfigurationDescriptor->bNumInterfaces; ++i) {
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes + at);
    if (at + GET_USBD_INTERFACE_SIZE(0) > urb->UrbHeader.Length || info->Length == 0) {
      return Finish(urb, USBD_STATUS_BUFFER_TOO_SMALL);
    }
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (!FillInterface(info, urb->UrbHeader.Length - at, false, &status)) return Finish(urb, status);
    at += info->Length;
  }
  r.ConfigurationHandle = configurationHandle_.get();
  return Finish(urb, USBD_STATUS_SUCCESS);
}

NTSTATUS UsbPort::SelectInterface(URB* urb) {
  auto& r = urb->UrbSelectInterface;
  const size_t infoAt = offsetof(_URB_SELECT_INTERFACE, Interface);
  if (urb->UrbHeader.Length < infoAt + GET_USBD_INTERFACE_SIZE(0)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  if (!configurationHandle_ || r.ConfigurationHandle != configurationHandle_.get()) {
    return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  }
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  if (!FillInterface(&r.Interface, urb->UrbHeader.Length - infoAt, true, &status)) return Finish(urb, status);
  return Finish(urb, USBD_STATUS_SUCCESS);
}

UsbPort::Pipe* UsbPort::LookupPipe(USBD_PIPE_HANDLE handle) {
  for (auto& [ep, pipe] : pipes_) {
    if (pipe->handle == handle) return pipe.get();
  }
  return nullptr;
}

NTSTATUS UsbPort::ResetPipe(URB* urb) {
  if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  Pipe* pipe = LookupPipe(urb->UrbPipeRequest.PipeHandle);
  if (pipe == nullptr) return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  const USHORT f = urb->UrbHeader.Function;
  if (!pipe->queue.empty()) {
    // A pipe is reset once nothing is queued on it (aborted first): the reset would otherwise
    // clear the toggle and halt state under transfers the host controller is still running.
    world_.GetVerifier().Report(sim::Violation::Usage,
                                "pipe reset of endpoint " + std::to_string(pipe->endpoint) + " with " +
                                    std::to_string(pipe->queue.size()) + " transfer(s) still queued on it");
  }
  if (f != URB_FUNCTION_SYNC_CLEAR_STALL) {
    pipe->hostHalted = false;
    pipe->streaming = false;
  }
  if (f != URB_FUNCTION_SYNC_RESET_PIPE && pipe->type != UsbdPipeTypeIsochronous) {
    if (NTSTATUS status; !DeviceAnswers(urb, &status)) return status;
    if (device_->Control({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->endpoint, 0}, {})
            .handshake != Handshake::Ack) {
      return Finish(urb, USBD_STATUS_STALL_PID);
    }
  }
  bulkDirty_ = true;
  Reschedule();
  return Finish(urb, USBD_STATUS_SUCCESS);
}

NTSTATUS UsbPort::AbortPipe(URB* urb) {
  if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
  Pipe* pipe = LookupPipe(urb->UrbPipeRequest.PipeHandle);
  if (pipe == nullptr) return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  while (!pipe->queue.empty()) Retire(*pipe, pipe->queue.begin(), USBD_STATUS_CANCELED);
  Reschedule();
  return Finish(urb, USBD_STATUS_SUCCESS);
}

void UsbPort::DestroyPipes(int interfaceNumber) {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    Pipe& pipe = *it->second;
    if (interfaceNumber >= 0 && pipe.interfaceNumber != interfaceNumber) {
      ++it;
      continue;
    }
    while (!pipe.queue.empty()) Retire(pipe, pipe.queue.begin(), USBD_STATUS_CANCELED);
    it = pipes_.erase(it);
  }
  Reschedule();
}

}  // namespace sim::usb
