#pragma once
// The plug-and-play and power manager: binds a driver to a device a bus reports, starts, stops
// and removes it, and moves the system between working and sleeping, sending each request in the
// order Windows sends it and waiting for its completion. Like Windows, it works off one such
// operation at a time: a removal a bus reports while a start, a stop or a power transition is
// still in progress waits until that is done.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/IoManager.h"

namespace sim::portcls {

class PnpManager : public sim::WorldComponent {
 public:
  enum class NodeState { Added, Started, Stopped, SurpriseRemoved, Removed, FailedStart };

  struct Node {
    std::string name;
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    NodeState state = NodeState::Added;
    bool removePending = false;    // surprise-removed, remove waits for the last handle
    bool surpriseRemovalOk = false;
  };

  explicit PnpManager(sim::World& world);
  ~PnpManager() override;
  // At the end of the world every device still present is removed and every driver unloaded,
  // so the verifier can check what the drivers left behind.
  void OnWorldEnd() override;

  // Loads a driver by its service name (DriverEntry runs now).
  PDRIVER_OBJECT LoadDriver(const std::u16string& service, sim::nt::IoManager::DriverEntry entry);
  // A bus reported a new device: the driver's AddDevice, then start and the capability query.
  Node* Plug(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver, std::string name);
  Node* FindByPdo(PDEVICE_OBJECT pdo);

  NTSTATUS Start(Node* node);
  // Query-stop then stop (a resource rebalance); Start restarts it.
  NTSTATUS Stop(Node* node);
  // Query-remove; on success the remove follows, on refusal a cancel-remove. Returns the answer.
  NTSTATUS QueryRemove(Node* node);
  // The device was pulled: surprise removal now, the remove once no handle to the stack is open.
  void SurpriseRemove(Node* node);
  // System sleep (S3) and wake (S0) for every started device.
  NTSTATUS Sleep();
  NTSTATUS Wake();

 private:
  // Holds the manager's one turn for the life of an operation.
  class Turn;

  NTSTATUS StartNode(Node& node);
  PIRP NewRequest(Node& node, UCHAR major, UCHAR minor);
  NTSTATUS SendPnp(Node& node, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr);
  NTSTATUS SendSystemPower(Node& node, UCHAR minor, SYSTEM_POWER_STATE state);
  NTSTATUS Send(Node& node, PIRP irp);
  void Remove(Node& node);
  void WatchPendingRemoves();
  bool StackHasOpenHandles(const Node& node) const;
  bool AnyRemovePending() const;
  // A surprise-removed node whose stack has no open handle left, or null.
  Node* ReadyForRemove() const;

  sim::World& world_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<PDRIVER_OBJECT> drivers_;
  bool watching_ = false;
  KEVENT turn_;  // signalled while no operation is in progress
};

PnpManager& Pnp();  // of the current world

}  // namespace sim::portcls
