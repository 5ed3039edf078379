#pragma once
// A bus with nothing behind its devices: PDOs that accept every PnP and power request. Tests of
// the framework stand an adapter on one; the USB bus provides the real thing.
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/IoManager.h"

namespace sim::portcls {

class RootBus : public sim::WorldComponent {
 public:
  explicit RootBus(sim::World& world);
  // Deletes the PDOs that are still there (after the PnP manager removed their stacks).
  void OnWorldEnd() override;

  PDEVICE_OBJECT CreatePdo(const std::string& name);
  // The device is gone from the bus: its PDO is deleted at the remove that follows.
  void MarkMissing(PDEVICE_OBJECT pdo);

  // PnP and power requests the PDOs saw, in order: "<name>: PNP 0x00", "<name>: POWER 0x02 D3".
  const std::vector<std::string>& Log() const { return log_; }
  std::vector<std::string>& MutableLog() { return log_; }

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

  sim::World& world_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> pdos_;
  std::vector<std::string> log_;
};

}  // namespace sim::portcls
