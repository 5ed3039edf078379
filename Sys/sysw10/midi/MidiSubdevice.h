#pragma once
// One of the device's MIDI subdevices: a MIDI port driven by a MidiMiniport, made visible to
// Windows under its reference string, with the transport's port entries it serves.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class MidiMiniport;
class MidiTransport;
struct MidiOutPortEntry;
struct MidiInPortEntry;

class MidiSubdevice {
 public:
  static constexpr ULONG kNameChars = 20;

  virtual ~MidiSubdevice() = default;

  // --- the subdevice's operations ----------------------------------------------------------
  // A new miniport with one reference for the caller.
  virtual NTSTATUS CreateMiniport(MidiMiniport** miniport);
  virtual void Attach(MidiMiniport* miniport);
  // The port's extra interface; MIDI ports have none.
  virtual PUNKNOWN PortInterface() { return nullptr; }

  void Configure(MidiTransport* transport, PCWSTR name, MidiOutPortEntry* output, MidiInPortEntry* input);
  // Creates the port and the miniport, binds them and registers the subdevice under its name. The
  // registration then holds the port, and the port its miniport: MIDI subdevices stay registered
  // for the life of the device and are never unregistered by the driver.
  NTSTATUS Register(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter);

  MidiOutPortEntry* OutputEntry() const { return output_; }
  MidiInPortEntry* InputEntry() const { return input_; }
  MidiTransport* Transport() const { return transport_; }

 private:
  MidiMiniport* miniport_ = nullptr;  // while it is being registered
  MidiOutPortEntry* output_ = nullptr;
  MidiInPortEntry* input_ = nullptr;
  MidiTransport* transport_ = nullptr;
  PCWSTR name_ = nullptr;
};

}  // namespace orlanx
