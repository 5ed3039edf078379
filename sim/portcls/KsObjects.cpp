#include "sim/portcls/KsObjects.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/nt/IoManager.h"
#include "sim/nt/Object.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/FilterDescription.h"
#include "sim/portcls/KsGuids.h"
#include "sim/portcls/MidiPin.h"
#include "sim/portcls/WavePin.h"

namespace sim::portcls {
namespace {

// A filter object holds its subdevice; a pin object holds its pin and its filter's file.
struct KsObject {
  PDEVICE_OBJECT device = nullptr;
  PSUBDEVICE subdevice = nullptr;
  PFILE_OBJECT filter = nullptr;
  WavePin* wave = nullptr;
  MidiPin* midi = nullptr;
  ULONG pinId = 0;
  bool IsFilter() const { return subdevice != nullptr; }
};

class KsObjects : public sim::WorldComponent {
 public:
  explicit KsObjects(sim::World&) {}
  std::map<const FILE_OBJECT*, KsObject> objects;
};

KsObjects& Table() { return sim::CurrentWorld().Get<KsObjects>(); }

const std::u16string kPinPrefix = u"\\" KSSTRING_Pin u"\\";

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The pin's name: the pin object type, then the connection and the format as raw bytes.
std::u16string PinName(ULONG pinId, const KSDATAFORMAT* format) {
  std::vector<UCHAR> bytes(sizeof(KSPIN_CONNECT) + format->FormatSize + 1, 0);
  KSPIN_CONNECT connect{};
  connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
  connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
  connect.PinId = pinId;
  connect.Priority = {KSPRIORITY_NORMAL, 1};
  std::memcpy(bytes.data(), &connect, sizeof(connect));
  std::memcpy(bytes.data() + sizeof(connect), format, format->FormatSize);
  std::u16string name = kPinPrefix;
  const size_t units = (sizeof(connect) + format->FormatSize + 1) / sizeof(char16_t);
  const size_t start = name.size();
  name.resize(start + units);
  std::memcpy(name.data() + start, bytes.data(), units * sizeof(char16_t));
  return name;
}

// The connection and format a pin's create carries, copied out of its name and checked: null
// when the name is no pin's, or too short for what it claims to carry.
const KSPIN_CONNECT* ParsePinName(const UNICODE_STRING& name, std::vector<ULONGLONG>& storage) {
  const size_t prefixBytes = kPinPrefix.size() * sizeof(char16_t);
  if (name.Length < prefixBytes || std::memcmp(name.Buffer, kPinPrefix.data(), prefixBytes) != 0) return nullptr;
  // At most a counted string's 65535 bytes (a wider type lets GCC's optimiser see a huge copy).
  const USHORT bytes = static_cast<USHORT>(name.Length - prefixBytes);
  if (bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return nullptr;
  storage.assign((bytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
  std::memcpy(storage.data(), reinterpret_cast<const UCHAR*>(name.Buffer) + prefixBytes, bytes);
  auto* connect = reinterpret_cast<const KSPIN_CONNECT*>(storage.data());
  auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
  if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > bytes - sizeof(KSPIN_CONNECT)) return nullptr;
  return connect;
}

NTSTATUS CreateFilter(PDEVICE_OBJECT device, PFILE_OBJECT file) {
  const std::string name = sim::nt::ToUtf8(sim::nt::FromUnicodeString(&file->FileName));
  if (name.size() < 2 || name[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
  PSUBDEVICE subdevice = AudioDevices::Of(sim::CurrentWorld()).OpenOn(device, name.substr(1));
  if (subdevice == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  Table().objects[file] = KsObject{device, subdevice, nullptr, nullptr, nullptr, 0};
  return STATUS_SUCCESS;
}

// The filter's own limit on instances of one pin factory; the port counts the global one.
NTSTATUS CheckFilterInstances(PFILE_OBJECT filter, PSUBDEVICE subdevice, ULONG pinId) {
  const PCFILTER_DESCRIPTOR* descriptor = subdevice->Descriptor();
  if (descriptor == nullptr || pinId >= descriptor->PinCount) return STATUS_SUCCESS;  // the port refuses those
  ULONG open = 0;
  for (const auto& [file, object] : Table().objects) {
    if (!object.IsFilter() && object.filter == filter && object.pinId == pinId) ++open;
  }
  return open >= PinAt(*descriptor, pinId).MaxFilterInstanceCount ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

NTSTATUS CreatePin(PDEVICE_OBJECT device, PFILE_OBJECT file) {
  auto& objects = Table().objects;
  auto filter = objects.find(file->RelatedFileObject);
  if (filter == objects.end() || !filter->second.IsFilter()) return STATUS_INVALID_DEVICE_REQUEST;
  std::vector<ULONGLONG> storage;
  const KSPIN_CONNECT* connect = ParsePinName(file->FileName, storage);
  if (connect == nullptr) return STATUS_INVALID_PARAMETER;
  auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
  PSUBDEVICE subdevice = filter->second.subdevice;
  NTSTATUS status = CheckFilterInstances(file->RelatedFileObject, subdevice, connect->PinId);
  if (!NT_SUCCESS(status)) return status;
  KsObject pin{device, nullptr, file->RelatedFileObject, nullptr, nullptr, connect->PinId};
  status = subdevice->Kind() == SubdeviceKind::Wave
                              ? subdevice->CreateWavePin(connect->PinId, format, &pin.wave)
                              : subdevice->CreateMidiPin(connect->PinId, format, &pin.midi);
  if (!NT_SUCCESS(status)) return status;
  ObReferenceObject(pin.filter);
  objects[file] = pin;
  return STATUS_SUCCESS;
}

// Opens the filter and the pin; the pin's file comes back with the caller's reference.
NTSTATUS OpenPinFile(PDEVICE_OBJECT adapter, PSUBDEVICE subdevice, ULONG pinId, const KSDATAFORMAT* format,
                     PFILE_OBJECT* pinFile) {
  *pinFile = nullptr;
  std::string reference;
  if (format == nullptr) return STATUS_INVALID_PARAMETER;
  if (!AudioDevices::Of(sim::CurrentWorld()).ReferenceStringOf(adapter, subdevice, &reference)) {
    return STATUS_DEVICE_REMOVED;
  }
  auto& io = sim::nt::Io();
  sim::nt::Process* requestor = sim::nt::Processes().System();
  PFILE_OBJECT filter = nullptr;
  // Built by appending: GCC 12's optimiser warns falsely about `u"\\" + std::u16string(...)`.
  std::u16string filterName(1, u'\\');
  filterName.append(reference.begin(), reference.end());
  NTSTATUS status =
      io.OpenDeviceObject(requestor, KernelMode, adapter, &filter, FILE_READ_DATA | FILE_WRITE_DATA, filterName);
  if (!NT_SUCCESS(status)) return status;
  status = io.OpenRelatedFile(requestor, KernelMode, filter, PinName(pinId, format), pinFile);
  ObDereferenceObject(filter);
  return status;
}

template <class Pin>
NTSTATUS OpenPin(PDEVICE_OBJECT adapter, PSUBDEVICE subdevice, ULONG pinId, const KSDATAFORMAT* format, Pin** pin,
                 Pin* KsObject::*member) {
  *pin = nullptr;
  PFILE_OBJECT file = nullptr;
  const NTSTATUS status = OpenPinFile(adapter, subdevice, pinId, format, &file);
  if (!NT_SUCCESS(status)) return status;
  auto& objects = Table().objects;
  auto it = objects.find(file);
  if (it == objects.end() || it->second.*member == nullptr) {
    ObDereferenceObject(file);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  *pin = it->second.*member;
  (*pin)->AddRef();
  (*pin)->HoldFile(file);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OpenWavePinFile(PDEVICE_OBJECT adapter, PSUBDEVICE subdevice, ULONG pinId, const KSDATAFORMAT* format,
                         WavePin** pin) {
  return OpenPin(adapter, subdevice, pinId, format, pin, &KsObject::wave);
}

NTSTATUS OpenMidiPinFile(PDEVICE_OBJECT adapter, PSUBDEVICE subdevice, ULONG pinId, const KSDATAFORMAT* format,
                         MidiPin** pin) {
  return OpenPin(adapter, subdevice, pinId, format, pin, &KsObject::midi);
}

NTSTATUS DispatchObjectCreate(PDEVICE_OBJECT device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // A create that names nothing opens the device itself, which carries no filter or pin.
  if (file == nullptr || (file->RelatedFileObject == nullptr && file->FileName.Length == 0)) {
    return Complete(irp, STATUS_SUCCESS);
  }
  const NTSTATUS status = file->RelatedFileObject == nullptr ? CreateFilter(device, file) : CreatePin(device, file);
  return Complete(irp, status);
}

NTSTATUS DispatchObjectClose(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  auto& objects = Table().objects;
  auto it = objects.find(file);
  if (it == objects.end()) return Complete(irp, STATUS_SUCCESS);
  const KsObject object = it->second;
  objects.erase(it);
  if (object.wave != nullptr) {
    object.wave->CloseStream();
    object.wave->Release();
  }
  if (object.midi != nullptr) {
    object.midi->CloseStream();
    object.midi->Release();
  }
  if (object.subdevice != nullptr) object.subdevice->Release();
  const NTSTATUS status = Complete(irp, STATUS_SUCCESS);
  // The filter's own close, when the pin was what kept it, follows the pin's.
  if (object.filter != nullptr) ObDereferenceObject(object.filter);
  return status;
}

size_t OpenObjectCount(PDEVICE_OBJECT device) {
  size_t count = 0;
  for (const auto& [file, object] : Table().objects) count += object.device == device ? 1 : 0;
  return count;
}

bool ClosePinFile(PFILE_OBJECT* file) {
  PFILE_OBJECT open = *file;
  *file = nullptr;
  if (open == nullptr) return false;
  ObDereferenceObject(open);
  return true;
}

}  // namespace sim::portcls
