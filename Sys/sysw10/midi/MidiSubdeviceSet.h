#pragma once
// The device's seven MIDI subdevices, in the order they are registered: four output-only ones for
// cables 0 to 3 and three input-only ones for cables 0 to 2, with the reference strings Windows
// shows for them.
#include "Sys/sysw10/midi/MidiSubdevice.h"

namespace orlanx {

class MidiSubdeviceSet {
 public:
  static constexpr ULONG kSubdevices = 7;
  static constexpr ULONG kNamesPerKind = 16;

  // Formats the names and gives each subdevice its ports on the transport.
  void Initialize(MidiTransport* transport);
  // Registers the subdevices in order; the first failure stops, and those registered before it
  // stay registered.
  bool Register(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter);

  MidiSubdevice& Subdevice(ULONG index) { return subdevices_[index]; }

 private:
  // Name kinds: output only, input only, both directions.
  enum NameKind { kOutputNames, kInputNames, kBothNames, kNameKinds };
  void FormatNames();

  MidiSubdevice subdevices_[kSubdevices];
  WCHAR names_[kNameKinds][kNamesPerKind][MidiSubdevice::kNameChars] = {};
};

}  // namespace orlanx
