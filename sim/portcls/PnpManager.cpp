#include "sim/portcls/PnpManager.h"

#include "sim/nt/KernelState.h"
#include "sim/portcls/WaitedRequest.h"

namespace sim::portcls {
namespace {

constexpr sim::VTime kRemoveWatchPeriod = sim::kVTimeMillisecond;

}  // namespace

PnpManager& Pnp() { return sim::CurrentWorld().Get<PnpManager>(); }

class PnpManager::Turn {
 public:
  explicit Turn(PnpManager& manager) : manager_(manager) {
    KeWaitForSingleObject(&manager_.turn_, Executive, KernelMode, FALSE, nullptr);
  }
  ~Turn() { KeSetEvent(&manager_.turn_, IO_NO_INCREMENT, FALSE); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  PnpManager& manager_;
};

PnpManager::PnpManager(sim::World& world) : world_(world) { KeInitializeEvent(&turn_, SynchronizationEvent, TRUE); }

PnpManager::~PnpManager() = default;

PDRIVER_OBJECT PnpManager::LoadDriver(const std::u16string& service, sim::nt::IoManager::DriverEntry entry) {
  PDRIVER_OBJECT driver = nullptr;
  if (!NT_SUCCESS(sim::nt::Io().LoadDriver(service, std::move(entry), &driver))) return nullptr;
  drivers_.push_back(driver);
  return driver;
}

PnpManager::Node* PnpManager::FindByPdo(PDEVICE_OBJECT pdo) {
  for (auto& node : nodes_) {
    if (node->pdo == pdo && node->state != NodeState::Removed) return node.get();
  }
  return nullptr;
}

NTSTATUS PnpManager::Send(Node& node, PIRP irp) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.pdo);
  const NTSTATUS status = CallAndWait(top, irp);
  ObDereferenceObject(top);
  IoFreeIrp(irp);
  return status;
}

// A request for the whole stack, its status preset as the PnP manager presets it.
PIRP PnpManager::NewRequest(Node& node, UCHAR major, UCHAR minor) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  ObDereferenceObject(top);
  if (irp == nullptr) return nullptr;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  return irp;
}

NTSTATUS PnpManager::SendPnp(Node& node, UCHAR minor, PDEVICE_CAPABILITIES capabilities) {
  PIRP irp = NewRequest(node, IRP_MJ_PNP, minor);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  if (minor == IRP_MN_QUERY_CAPABILITIES) next->Parameters.DeviceCapabilities.Capabilities = capabilities;
  return Send(node, irp);
}

NTSTATUS PnpManager::SendSystemPower(Node& node, UCHAR minor, SYSTEM_POWER_STATE state) {
  PIRP irp = NewRequest(node, IRP_MJ_POWER, minor);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Power.Type = SystemPowerState;
  next->Parameters.Power.State.SystemState = state;
  next->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
  return Send(node, irp);
}

PnpManager::Node* PnpManager::Plug(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver, std::string name) {
  Turn turn(*this);
  auto owned = std::make_unique<Node>();
  Node* node = owned.get();
  node->name = std::move(name);
  node->pdo = pdo;
  node->driver = driver;
  // The device node holds the PDO until the remove is done: its bus may delete it during the
  // remove while the drivers above still detach from it.
  ObReferenceObject(pdo);
  nodes_.push_back(std::move(owned));
  const NTSTATUS added = driver->DriverExtension->AddDevice(driver, pdo);
  if (!NT_SUCCESS(added)) {
    node->state = NodeState::FailedStart;
    ObDereferenceObject(pdo);
    return node;
  }
  StartNode(*node);
  return node;
}

NTSTATUS PnpManager::Start(Node* node) {
  Turn turn(*this);
  return StartNode(*node);
}

NTSTATUS PnpManager::StartNode(Node& node) {
  const NTSTATUS status = SendPnp(node, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(status)) {
    // A device that fails to start is removed again, as Windows does.
    node.state = NodeState::FailedStart;
    Remove(node);
    return status;
  }
  node.state = NodeState::Started;
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Size = sizeof(capabilities);
  capabilities.Version = 1;
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_CAPABILITIES, &capabilities))) {
    node.surpriseRemovalOk = capabilities.SurpriseRemovalOK != 0;
  }
  return status;
}

NTSTATUS PnpManager::Stop(Node* node) {
  Turn turn(*this);
  const NTSTATUS answer = SendPnp(*node, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(answer)) {
    SendPnp(*node, IRP_MN_CANCEL_STOP_DEVICE);
    return answer;
  }
  SendPnp(*node, IRP_MN_STOP_DEVICE);
  node->state = NodeState::Stopped;
  return answer;
}

NTSTATUS PnpManager::QueryRemove(Node* node) {
  Turn turn(*this);
  const NTSTATUS answer = SendPnp(*node, IRP_MN_QUERY_REMOVE_DEVICE);
  if (!NT_SUCCESS(answer)) {
    SendPnp(*node, IRP_MN_CANCEL_REMOVE_DEVICE);
    return answer;
  }
  Remove(*node);
  return answer;
}

void PnpManager::Remove(Node& node) {
  // The stack takes no new opens from here on: an open that came in while the remove runs would
  // find the device half torn down, and its handle would outlive the device objects.
  for (PDEVICE_OBJECT device = node.pdo; device != nullptr; device = device->AttachedDevice) {
    device->DeviceObjectExtension->ExtensionFlags |= DOE_REMOVE_PENDING;
  }
  SendPnp(node, IRP_MN_REMOVE_DEVICE);
  node.state = NodeState::Removed;
  node.removePending = false;
  ObDereferenceObject(node.pdo);
}

bool PnpManager::StackHasOpenHandles(const Node& node) const {
  for (PDEVICE_OBJECT device = node.pdo->AttachedDevice; device != nullptr; device = device->AttachedDevice) {
    if (device->ReferenceCount > 0) return true;
  }
  return node.pdo->ReferenceCount > 0;
}

void PnpManager::SurpriseRemove(Node* node) {
  Turn turn(*this);
  if (node->state == NodeState::Removed || node->state == NodeState::SurpriseRemoved) return;
  SendPnp(*node, IRP_MN_SURPRISE_REMOVAL);
  node->state = NodeState::SurpriseRemoved;
  node->removePending = true;
  WatchPendingRemoves();
}

bool PnpManager::AnyRemovePending() const {
  for (const auto& node : nodes_) {
    if (node->removePending) return true;
  }
  return false;
}

PnpManager::Node* PnpManager::ReadyForRemove() const {
  for (const auto& node : nodes_) {
    if (node->removePending && !StackHasOpenHandles(*node)) return node.get();
  }
  return nullptr;
}

// The remove after a surprise removal waits for the last handle to the stack to close. The
// watch runs on a system worker thread, as the PnP manager's own requests do.
void PnpManager::WatchPendingRemoves() {
  while (Node* ready = ReadyForRemove()) Remove(*ready);
  if (!AnyRemovePending() || watching_) return;
  watching_ = true;
  world_.CreateThread("PnP remove watch", 8, [this] {
    while (AnyRemovePending()) {
      if (ReadyForRemove() != nullptr) {
        Turn turn(*this);
        // Looked for again in turn: an operation that ran meanwhile may have removed it.
        if (Node* ready = ReadyForRemove()) Remove(*ready);
        continue;
      }
      world_.Burn(kRemoveWatchPeriod, "PnP manager waits for the last handle before the remove");
    }
    watching_ = false;
  });
}

NTSTATUS PnpManager::Sleep() {
  Turn turn(*this);
  NTSTATUS result = STATUS_SUCCESS;
  for (auto& node : nodes_) {
    if (node->state != NodeState::Started) continue;
    const NTSTATUS answer = SendSystemPower(*node, IRP_MN_QUERY_POWER, PowerSystemSleeping3);
    if (!NT_SUCCESS(answer)) {
      result = answer;
      continue;
    }
    SendSystemPower(*node, IRP_MN_SET_POWER, PowerSystemSleeping3);
  }
  return result;
}

NTSTATUS PnpManager::Wake() {
  Turn turn(*this);
  NTSTATUS result = STATUS_SUCCESS;
  for (auto& node : nodes_) {
    if (node->state != NodeState::Started) continue;
    const NTSTATUS status = SendSystemPower(*node, IRP_MN_SET_POWER, PowerSystemWorking);
    if (!NT_SUCCESS(status)) result = status;
  }
  return result;
}

void PnpManager::OnWorldEnd() {
  // The system shuts down first; the devices are then removed and the drivers unloaded so that
  // the verifier can see what they left behind.
  sim::nt::Io().SendShutdownNotifications();
  for (auto& node : nodes_) {
    switch (node->state) {
      case NodeState::Started:
      case NodeState::Stopped:
      case NodeState::Added:
        if (!NT_SUCCESS(QueryRemove(node.get()))) {
          SendPnp(*node, IRP_MN_SURPRISE_REMOVAL);
          Remove(*node);
        }
        break;
      case NodeState::SurpriseRemoved:
        Remove(*node);
        break;
      default:
        break;
    }
  }
  for (PDRIVER_OBJECT driver : drivers_) sim::nt::Io().UnloadDriver(driver);
  drivers_.clear();
}

}  // namespace sim::portcls
