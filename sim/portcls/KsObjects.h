#pragma once
// The filter and pin objects of registered subdevices, as file objects on their adapter device.
// A client opens a filter by creating a file on the adapter device named after the subdevice's
// reference string, and a pin by creating a file relative to the filter's, named after the pin
// object type and carrying the connection and the data format. Both creates, and the cleanups and
// closes, go through the adapter driver's dispatch table, as on Windows: the driver sees every
// one of them and hands it to the framework with PcDispatchIrp, which lands here.
#include "sim/portcls/Subdevice.h"

namespace sim::portcls {

// Client side: opens a pin of `subdevice`, registered on `adapter`: the filter's create, the pin's
// create relative to it, then the filter's file is let go (the open pin keeps its filter, so the
// filter's close follows the pin's). On success the pin holds its file: the pin's Close closes it.
NTSTATUS OpenWavePinFile(PDEVICE_OBJECT adapter, PSUBDEVICE subdevice, ULONG pinId, const KSDATAFORMAT* format,
                         WavePin** pin);
NTSTATUS OpenMidiPinFile(PDEVICE_OBJECT adapter, PSUBDEVICE subdevice, ULONG pinId, const KSDATAFORMAT* format,
                         MidiPin** pin);

// A pin's Close: lets go of its file, whose cleanup and close then go through the adapter's driver
// to the framework, and returns true; false for a pin opened without a file (a stand-in device's),
// whose stream the caller closes itself.
bool ClosePinFile(PFILE_OBJECT* file);

// Framework side, from PcDispatchIrp: each completes the request.
NTSTATUS DispatchObjectCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchObjectClose(PDEVICE_OBJECT device, PIRP irp);

// How many filter and pin objects are open on `device` (for tests).
size_t OpenObjectCount(PDEVICE_OBJECT device);

}  // namespace sim::portcls
