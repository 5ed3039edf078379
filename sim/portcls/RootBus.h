#pragma once
// A bus with nothing behind its devices: PDOs that accept every PnP and power request. Tests of
// the framework stand an adapter on one; the USB bus provides the real thing.
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/IoManager.h"

namespace sim::portcls {

class RootBus : public sim::WorldComponent {
 public:
  explicit RootBus(sim::World&);
  // Deletes the PDOs that are still there (after the PnP manager removed their stacks).
  void OnWorldEnd() override;

  PDEVICE_OBJECT CreatePdo();
  // The device is gone from the bus: its PDO is deleted at the remove that follows.
  void MarkMissing(PDEVICE_OBJECT pdo);

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> pdos_;
};

}  // namespace sim::portcls
