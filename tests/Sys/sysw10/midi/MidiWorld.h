#pragma once
// A machine with one ORLAN-X plugged in and the driver started on it, for the MIDI world tests:
// MIDI applications on the driver's ports, the instrument's own view of its MIDI endpoints, and a
// log of every request the driver sent to the bus, taken at the bus's door.
#include <memory>
#include <string>
#include <vector>

#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/DeviceRole.h"
#include "sim/clients/MidiClient.h"
#include "sim/instrument/TimedMidiInstrument.h"
#include "sim/machine/Machine.h"
#include "sim/testing/WorldTest.h"

namespace orlanx::testing {

// One internal request the driver sent to the USB bus.
struct WireRequest {
  sim::VTime time;
  ULONG code;          // IOCTL_INTERNAL_USB_...
  USHORT function;     // URB function, for URB submissions
  USBD_PIPE_HANDLE pipe;
  ULONG length;        // bytes asked for by a bulk transfer
};

class MidiWorld : public sim::testing::WorldTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs the instrument (into port 0) and starts the driver on it.
  sim::instrument::TimedMidiInstrument& Plug(sim::instrument::InstrumentOptions options = {},
                                             sim::usb::PortOptions port = {});
  sim::Machine& machine() { return world().Get<sim::Machine>(); }
  // The instrument's node and the driver's context, as they were found at the plug (the bus
  // forgets an unplugged device's PDO, the context lives on until the device's teardown).
  sim::portcls::PnpManager::Node* Node() { return node_; }
  AdapterContext* Context() { return context_; }
  MidiTransport& Transport() { return Context()->device.midi; }
  sim::instrument::TimedMidiInstrument& Instrument() { return *instrument_; }

  // A MIDI application with the output port "MidiOut1-<n>" and/or the input port "MidiIn1-<n>"
  // (n from 1; 0 for none) of the device plugged last, opened and running.
  std::unique_ptr<sim::clients::MidiClient> OpenClient(int outputPort, int inputPort);
  void RunMs(int64_t ms) { world().RunFor(sim::Milliseconds(ms)); }

  // Requests the driver sent to the bus from `from` on; URB submissions on `pipe` only when given.
  std::vector<WireRequest> Wire(sim::VTime from = 0) const;
  size_t CountUrbs(USHORT function, USBD_PIPE_HANDLE pipe, sim::VTime from = 0) const;

  USBD_PIPE_HANDLE OutPipe() { return Context()->device.midiOutPipe.Handle(); }
  USBD_PIPE_HANDLE InPipe() { return Context()->device.midiInPipe.Handle(); }

 private:
  void ObserveWire();

  sim::instrument::TimedMidiInstrument* instrument_ = nullptr;
  sim::portcls::PnpManager::Node* node_ = nullptr;
  AdapterContext* context_ = nullptr;
  PDRIVER_OBJECT bus_ = nullptr;
  PDRIVER_DISPATCH busInternalControl_ = nullptr;
};

// The bytes a run of packets carries, as the instrument's own decoder reads them.
std::vector<UCHAR> DecodedBytes(const std::vector<sim::instrument::UsbMidiPacket>& packets);
// "09 90 3C 64" for logs and failure messages.
std::string Hex(const std::vector<UCHAR>& bytes);
// "09 90 3C 64 | 29 90 3E 64": packets as failure messages show them.
std::string Packets(const std::vector<sim::instrument::UsbMidiPacket>& packets);

}  // namespace orlanx::testing
