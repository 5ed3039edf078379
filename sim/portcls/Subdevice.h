#pragma once
// The framework's own view of a registered port: what the subdevice list keeps and what clients
// open pins through. Ports implement it beside their public interfaces; drivers never see it.
#include <vector>

#include "sim/portcls/PortInterfaces.h"

namespace sim::portcls {

class WavePin;
class MidiPin;

ORLANX_DEFINE_GUID(IID_ISubdeviceSim, 0x6A1F0C52, 0x3B7D, 0x4E19, 0x8C, 0x2A, 0x51, 0x90, 0xD4, 0x7E, 0x0B, 0x33);

enum class SubdeviceKind { Wave, Midi };

DECLARE_INTERFACE_(ISubdevice, IUnknown) {
  virtual SubdeviceKind Kind() = 0;
  // Null until the port's Init succeeded.
  virtual const PCFILTER_DESCRIPTOR* Descriptor() = 0;
  // The format a pin would be opened with for a client's range: the miniport's intersection,
  // or the framework's own when the miniport leaves it (STATUS_NOT_IMPLEMENTED).
  virtual NTSTATUS DataIntersection(ULONG pinId, const KSDATARANGE* clientRange, std::vector<UCHAR>& format) = 0;
  // What a client calls: opens a pin instance with one reference for the caller;
  // STATUS_INVALID_DEVICE_REQUEST when the port is of the other kind. A port on an adapter device
  // opens the filter and the pin through the adapter's driver (KsObjects.h), and the pin's Close
  // closes them; a port registered for a test's stand-in device object creates the pin directly.
  virtual NTSTATUS OpenWavePin(ULONG pinId, const KSDATAFORMAT* format, WavePin** pin) = 0;
  virtual NTSTATUS OpenMidiPin(ULONG pinId, const KSDATAFORMAT* format, MidiPin** pin) = 0;
  // The framework's creation of the pin instance itself, at the pin's create request.
  virtual NTSTATUS CreateWavePin(ULONG pinId, const KSDATAFORMAT* format, WavePin** pin) = 0;
  virtual NTSTATUS CreateMidiPin(ULONG pinId, const KSDATAFORMAT* format, MidiPin** pin) = 0;
  // The subdevice entered the list: the port now holds its miniport.
  virtual void OnRegistered() = 0;
  // The subdevice left the list: the port lets go of its miniport, which holds the port in turn.
  // Pins already open keep their streams; new opens fail.
  virtual void ReleaseChildren() = 0;
};
using PSUBDEVICE = ISubdevice*;

}  // namespace sim::portcls
