#pragma once
// The named device user-mode programs open to reach one adapter: "\Device\Vexo4471NNN" with the
// link "\DosDevices\Vexo4471NNN", numbered 1 to 4 by the lowest free name, and the dispatch of
// the requests sent to it.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class AdapterContext;

class ControlDevice {
 public:
  static constexpr ULONG kNameChars = 260;

  // Creates the device under the lowest free number; returns that number (1 to 4) or 0.
  ULONG Create(PDRIVER_OBJECT driver, AdapterContext* context);
  NTSTATUS CreateLink();
  // Deletes the link (if any) and the device; an open still on its way finds no context.
  void Delete();
  // The lock under which opens take their reference on the context (ControlExtension), or null
  // while there is no device object, and so no open to keep out.
  PKSPIN_LOCK ContextLock() const;
  // The device stops naming the context: its last reference is gone. With ContextLock held.
  void ForgetContext();

  PDEVICE_OBJECT Object() const { return object_; }
  PCUNICODE_STRING Name() const { return &deviceName_; }

  USHORT productId = 0;

 private:
  void FormatNames(ULONG number);

  PDEVICE_OBJECT object_ = nullptr;
  WCHAR deviceNameBuffer_[kNameChars] = {};
  WCHAR linkNameBuffer_[kNameChars] = {};
  UNICODE_STRING deviceName_ = {};
  UNICODE_STRING linkName_ = {};
};

// Every request to a control device: opens take a reference on the adapter context, closes give
// it back, device-control requests go to the router one at a time; anything else is refused.
NTSTATUS DispatchControlRequest(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace orlanx
