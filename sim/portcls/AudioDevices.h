#pragma once
// The list of registered subdevices: what PcRegisterSubdevice adds and UnregisterSubdevice removes,
// what clients open pins through and what `orlanx-sim devices` shows. One per world. Each entry
// holds a reference on its port, so a registered port lives until it is unregistered, its adapter
// device goes away, or the world ends.
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/portcls/Subdevice.h"

namespace sim::portcls {

struct AudioDeviceInfo {
  uint32_t deviceIndex;  // adapter devices numbered from 0 in the order they first registered
  PDEVICE_OBJECT device;
  std::string referenceString;
  SubdeviceKind kind;
  const PCFILTER_DESCRIPTOR* descriptor;
};

class AudioDevices : public sim::WorldComponent {
 public:
  explicit AudioDevices(sim::World& world) : world_(world) {}
  static AudioDevices& Of(sim::World& world) { return world.Get<AudioDevices>(); }

  NTSTATUS Register(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN port);
  NTSTATUS Unregister(PDEVICE_OBJECT device, PUNKNOWN port);
  // Everything the adapter device registered (it stopped or was removed); returns how many.
  size_t UnregisterDevice(PDEVICE_OBJECT device);

  std::vector<AudioDeviceInfo> List() const;
  // The subdevice with that reference string on the given adapter device, referenced for the
  // caller; null when there is none.
  PSUBDEVICE Open(const std::string& referenceString, uint32_t deviceIndex = 0);
  // The same by adapter device object, as a filter's create names it.
  PSUBDEVICE OpenOn(PDEVICE_OBJECT device, const std::string& referenceString);
  // The reference string `subdevice` is registered under on `device`; false once it is not.
  bool ReferenceStringOf(PDEVICE_OBJECT device, PSUBDEVICE subdevice, std::string* referenceString) const;

  void OnWorldEnd() override;

 private:
  struct Entry {
    uint32_t deviceIndex;
    PDEVICE_OBJECT device;
    std::string referenceString;
    PSUBDEVICE subdevice;
  };
  uint32_t IndexOf(PDEVICE_OBJECT device);
  void Drop(size_t index);

  sim::World& world_;
  std::vector<Entry> entries_;
  std::vector<PDEVICE_OBJECT> devices_;
};

}  // namespace sim::portcls
