#pragma once
// The MIDI port and miniport interfaces and the byte streams a MIDI miniport creates for each
// open pin. Declared from the public documentation of the port-class framework.
#include "sim/portcls/PortInterfaces.h"

ORLANX_DEFINE_GUID(CLSID_PortMidi, 0xB4C90A43, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IPortMidi, 0xB4C90A40, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IMiniportMidi, 0xB4C90A41, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IMiniportMidiStream, 0xB4C90A42, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

DECLARE_INTERFACE_(IPortMidi, IPort) {
  // Called by the miniport when input arrived or output room became free: the port services
  // the group, which reads capture streams until they are empty and retries pending writes.
  STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
  // The group the port services its render streams with when the miniport notifies it.
  STDMETHOD_(void, RegisterServiceGroup)(PSERVICEGROUP ServiceGroup) PURE;
};
using PPORTMIDI = IPortMidi*;

DECLARE_INTERFACE_(IMiniportMidiStream, IUnknown) {
  STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) PURE;
  STDMETHOD_(NTSTATUS, Read)(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) PURE;
  STDMETHOD_(NTSTATUS, Write)(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) PURE;
};
using PMINIPORTMIDISTREAM = IMiniportMidiStream*;

DECLARE_INTERFACE_(IMiniportMidi, IMiniport) {
  STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                             PSERVICEGROUP* ServiceGroup) PURE;
  STDMETHOD_(void, Service)() PURE;
  STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                                  BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) PURE;
};
using PMINIPORTMIDI = IMiniportMidi*;
