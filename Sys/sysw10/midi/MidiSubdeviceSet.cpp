#include "Sys/sysw10/midi/MidiSubdeviceSet.h"

#include "Sys/sysw10/midi/MidiTransport.h"

namespace orlanx {
namespace {

constexpr LONG kNone = -1;

// The subdevices in registration order: the output port and the input port each one serves.
struct SubdeviceRow {
  LONG outputPort;
  LONG inputPort;
};
constexpr SubdeviceRow kSubdeviceTable[MidiSubdeviceSet::kSubdevices] = {
    {0, kNone}, {1, kNone}, {2, kNone}, {3, kNone}, {kNone, 0}, {kNone, 1}, {kNone, 2},
};

// Reference-string prefixes by name kind; the numbers are the device (always 1) and the port.
constexpr const char* kNamePrefixes[] = {"MidiOut", "MidiIn", "Midi"};

void AppendNumber(WCHAR* buffer, ULONG chars, ULONG* length, ULONG number) {
  WCHAR digits[10];
  ULONG count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(WIDE('0') + number % 10);
    number /= 10;
  } while (number != 0 && count < 10);
  while (count > 0 && *length + 1 < chars) buffer[(*length)++] = digits[--count];
}

// "<prefix><first>-<second>", zero-terminated and cut to the buffer.
void FormatName(WCHAR* buffer, ULONG chars, const char* prefix, ULONG first, ULONG second) {
  ULONG length = 0;
  for (const char* p = prefix; *p != 0 && length + 1 < chars; ++p) buffer[length++] = static_cast<WCHAR>(*p);
  AppendNumber(buffer, chars, &length, first);
  if (length + 1 < chars) buffer[length++] = WIDE('-');
  AppendNumber(buffer, chars, &length, second);
  buffer[length] = 0;
}

}  // namespace

void MidiSubdeviceSet::FormatNames() {
  for (ULONG kind = 0; kind < kNameKinds; ++kind) {
    for (ULONG i = 0; i < kNamesPerKind; ++i) {
      FormatName(names_[kind][i], MidiSubdevice::kNameChars, kNamePrefixes[kind], 1, i + 1);
    }
  }
}

void MidiSubdeviceSet::Initialize(MidiTransport* transport) {
  FormatNames();
  ULONG used[kNameKinds] = {};
  for (ULONG i = 0; i < kSubdevices; ++i) {
    const SubdeviceRow& row = kSubdeviceTable[i];
    MidiOutPortEntry* output = row.outputPort != kNone ? transport->Output().PortEntry(row.outputPort) : nullptr;
    MidiInPortEntry* input = row.inputPort != kNone ? transport->Input().PortEntry(row.inputPort) : nullptr;
    const ULONG kind = output != nullptr && input != nullptr ? kBothNames : (output != nullptr ? kOutputNames : kInputNames);
    subdevices_[i].Configure(transport, names_[kind][used[kind]++], output, input);
  }
}

bool MidiSubdeviceSet::Register(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
  for (MidiSubdevice& subdevice : subdevices_) {
    if (!NT_SUCCESS(subdevice.Register(deviceObject, irp, adapter))) return false;
  }
  return true;
}

}  // namespace orlanx
