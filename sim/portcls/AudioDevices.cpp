// The registered subdevices of the world, PcRegisterSubdevice, and the reference-string rules.
#include "sim/portcls/AudioDevices.h"

#include <algorithm>

namespace sim::portcls {
namespace {

// A reference string as the list keeps it (reference strings are ASCII in practice).
std::string NarrowName(PCWSTR name) {
  std::string narrow;
  for (; name != nullptr && *name != 0; ++name) narrow.push_back(*name < 0x80 ? static_cast<char>(*name) : '?');
  return narrow;
}

}  // namespace

uint32_t AudioDevices::IndexOf(PDEVICE_OBJECT device) {
  auto it = std::find(devices_.begin(), devices_.end(), device);
  if (it != devices_.end()) return static_cast<uint32_t>(it - devices_.begin());
  devices_.push_back(device);
  return static_cast<uint32_t>(devices_.size() - 1);
}

NTSTATUS AudioDevices::Register(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN port) {
  if (device == nullptr || port == nullptr || name == nullptr || *name == 0) return STATUS_INVALID_PARAMETER;
  PSUBDEVICE subdevice = nullptr;
  if (!NT_SUCCESS(port->QueryInterface(IID_ISubdeviceSim, reinterpret_cast<PVOID*>(&subdevice)))) {
    return STATUS_INVALID_PARAMETER;
  }
  // A port whose Init did not succeed has no filter to offer.
  if (subdevice->Descriptor() == nullptr) {
    subdevice->Release();
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  const std::string reference = NarrowName(name);
  for (const Entry& entry : entries_) {
    if (entry.device == device && entry.referenceString == reference) {
      subdevice->Release();
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  entries_.push_back(Entry{IndexOf(device), device, reference, subdevice});
  subdevice->OnRegistered();
  world_.Trace("portcls: registered subdevice " + reference);
  return STATUS_SUCCESS;
}

void AudioDevices::Drop(size_t index) {
  PSUBDEVICE subdevice = entries_[index].subdevice;
  world_.Trace("portcls: unregistered subdevice " + entries_[index].referenceString);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  subdevice->ReleaseChildren();
  subdevice->Release();
}

NTSTATUS AudioDevices::Unregister(PDEVICE_OBJECT device, PUNKNOWN port) {
  PSUBDEVICE subdevice = nullptr;
  if (port == nullptr || !NT_SUCCESS(port->QueryInterface(IID_ISubdeviceSim, reinterpret_cast<PVOID*>(&subdevice)))) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = STATUS_NOT_FOUND;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].device == device && entries_[i].subdevice == subdevice) {
      Drop(i);
      status = STATUS_SUCCESS;
      break;
    }
  }
  subdevice->Release();
  return status;
}

size_t AudioDevices::UnregisterDevice(PDEVICE_OBJECT device) {
  size_t dropped = 0;
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].device != device) continue;
    Drop(i);
    ++dropped;
  }
  return dropped;
}

std::vector<AudioDeviceInfo> AudioDevices::List() const {
  std::vector<AudioDeviceInfo> list;
  for (const Entry& entry : entries_) {
    list.push_back(AudioDeviceInfo{entry.deviceIndex, entry.device, entry.referenceString, entry.subdevice->Kind(),
                                   entry.subdevice->Descriptor()});
  }
  return list;
}

PSUBDEVICE AudioDevices::Open(const std::string& referenceString, uint32_t deviceIndex) {
  for (const Entry& entry : entries_) {
    if (entry.deviceIndex != deviceIndex || entry.referenceString != referenceString) continue;
    entry.subdevice->AddRef();
    return entry.subdevice;
  }
  return nullptr;
}

PSUBDEVICE AudioDevices::OpenOn(PDEVICE_OBJECT device, const std::string& referenceString) {
  for (const Entry& entry : entries_) {
    if (entry.device != device || entry.referenceString != referenceString) continue;
    entry.subdevice->AddRef();
    return entry.subdevice;
  }
  return nullptr;
}

bool AudioDevices::ReferenceStringOf(PDEVICE_OBJECT device, PSUBDEVICE subdevice, std::string* referenceString) const {
  for (const Entry& entry : entries_) {
    if (entry.device != device || entry.subdevice != subdevice) continue;
    *referenceString = entry.referenceString;
    return true;
  }
  return false;
}

void AudioDevices::OnWorldEnd() {
  while (!entries_.empty()) Drop(entries_.size() - 1);
}

}  // namespace sim::portcls

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown) {
  return sim::portcls::AudioDevices::Of(sim::CurrentWorld()).Register(deviceObject, name, unknown);
}
