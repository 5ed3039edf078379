// The port-class framework's handling of the adapter device: its creation over the PDO, the
// dispatch of create, close, PnP and power requests (filters' and pins' creates and closes in
// KsObjects.cpp), the adapter's start routine and its power object. Stream and filter requests
// belong to the ports.
#include <map>
#include <memory>

#include "sim/portcls/AdapterState.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/KsObjects.h"
#include "sim/portcls/WaitedRequest.h"

namespace sim::portcls {
namespace {

// Owns every adapter state of the world, by adapter device.
class AdapterStates : public sim::WorldComponent {
 public:
  explicit AdapterStates(sim::World&) {}
  std::map<PDEVICE_OBJECT, std::unique_ptr<AdapterState>> states;
};

AdapterStates& States() { return sim::CurrentWorld().Get<AdapterStates>(); }

// An empty resource list: a USB adapter gets no hardware resources of its own.
class CEmptyResourceList : public IResourceList, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(CEmptyResourceList);
  STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
  STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE) override { return 0; }
  STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
    return nullptr;
  }
  STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
    return nullptr;
  }
  STDMETHODIMP AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override {
    return STATUS_NOT_SUPPORTED;
  }
  STDMETHODIMP AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) override { return STATUS_NOT_SUPPORTED; }
  STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return nullptr; }
  STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return nullptr; }
};

STDMETHODIMP CEmptyResourceList::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IResourceList)) {
    *object = static_cast<IResourceList*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
}

NTSTATUS ForwardAndWait(AdapterState& state, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  return CallAndWait(state.lower, irp);
}

NTSTATUS PassDown(AdapterState& state, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(state.lower, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The adapter's objects the framework holds, one of each kind: a new registration replaces (and
// releases) the one before.
template <typename Interface>
void ReleaseHeld(Interface*& slot) {
  Interface* held = slot;
  if (held == nullptr) return;
  slot = nullptr;
  held->Release();
}

template <typename Interface>
NTSTATUS HoldInterface(PDEVICE_OBJECT device, PUNKNOWN unknown, REFIID interfaceId, Interface* AdapterState::*slot) {
  AdapterState* state = AdapterStateOf(device);
  if (state == nullptr || unknown == nullptr) return STATUS_INVALID_PARAMETER;
  Interface* object = nullptr;
  const NTSTATUS status = unknown->QueryInterface(interfaceId, reinterpret_cast<PVOID*>(&object));
  if (!NT_SUCCESS(status)) return status;
  ReleaseHeld(state->*slot);
  state->*slot = object;
  return STATUS_SUCCESS;
}

template <typename Interface>
NTSTATUS DropInterface(PDEVICE_OBJECT device, Interface* AdapterState::*slot) {
  AdapterState* state = AdapterStateOf(device);
  if (state == nullptr) return STATUS_INVALID_PARAMETER;
  ReleaseHeld(state->*slot);
  return STATUS_SUCCESS;
}

void StopAdapter(AdapterState& state) {
  // The subdevices go first: their miniports hold the adapter's interfaces.
  AudioDevices::Of(sim::CurrentWorld()).UnregisterDevice(state.device);
  ReleaseHeld(state.power);
  state.started = false;
}

// Sends a device power request to the top of the adapter's stack, as the power policy owner asks
// the power manager for one, and waits for it.
NTSTATUS RequestDevicePower(AdapterState& state, UCHAR minor, DEVICE_POWER_STATE target) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(state.pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State.DeviceState = target;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  const NTSTATUS status = CallAndWait(top, irp);
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

NTSTATUS StartAdapter(AdapterState& state, PIRP irp) {
  NTSTATUS status = ForwardAndWait(state, irp);
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  auto* resources = new (NonPagedPoolNx, 'lRcP') CEmptyResourceList(nullptr);
  if (resources == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  resources->NonDelegatingAddRef();
  status = state.startDevice(state.device, irp, resources);
  resources->Release();
  state.stopPending = false;  // creates held since the query-stop go on
  if (NT_SUCCESS(status)) {
    state.started = true;
    state.devicePower = PowerDeviceD0;
  } else {
    StopAdapter(state);
  }
  return Complete(irp, status);
}

// The framework stops an adapter only for a rebalance it supports: the adapter registered its PnP
// management and removes and re-registers its own subdevices, and every subdevice it has is on a
// port type that can be stopped (topology and WaveRT, which this framework does not offer, so any
// registered subdevice keeps the device from stopping).
bool CanStopForRebalance(AdapterState& state) {
  if (state.pnp == nullptr || state.pnp->GetSupportedRebalanceType() != PcRebalanceRemoveSubdevices) return false;
  for (const AudioDeviceInfo& subdevice : AudioDevices::Of(sim::CurrentWorld()).List()) {
    if (subdevice.device == state.device) return false;
  }
  return true;
}

NTSTATUS QueryStopAdapter(AdapterState& state, PIRP irp) {
  if (!CanStopForRebalance(state)) return Complete(irp, STATUS_UNSUCCESSFUL);
  const NTSTATUS status = ForwardAndWait(state, irp);
  if (NT_SUCCESS(status)) {
    state.stopPending = true;
    state.pnp->PnpQueryStop();  // just before the query-stop succeeds
  }
  return Complete(irp, status);
}

// Told even when the query-stop was refused before the adapter heard of it; held creates go on.
NTSTATUS CancelStopAdapter(AdapterState& state, PIRP irp) {
  state.stopPending = false;
  if (state.pnp != nullptr) state.pnp->PnpCancelStop();
  return PassDown(state, irp);
}

// The framework's objects (the power object among them) stay: the adapter unregisters its
// subdevices and gives back its hardware in PnpStop, and its start routine runs again at the next
// start.
NTSTATUS StopAdapterForRebalance(AdapterState& state, PIRP irp) {
  state.started = false;
  if (state.pnp != nullptr) state.pnp->PnpStop();
  return PassDown(state, irp);
}

NTSTATUS DispatchPnp(AdapterState& state, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return StartAdapter(state, irp);
    case IRP_MN_QUERY_CAPABILITIES: {
      const NTSTATUS status = ForwardAndWait(state, irp);
      if (NT_SUCCESS(status) && state.power != nullptr) {
        state.power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
      }
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
      return QueryStopAdapter(state, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return CancelStopAdapter(state, irp);
    case IRP_MN_STOP_DEVICE:
      return StopAdapterForRebalance(state, irp);
    case IRP_MN_REMOVE_DEVICE: {
      state.stopPending = false;
      StopAdapter(state);
      ReleaseHeld(state.pnp);
      const NTSTATUS status = PassDown(state, irp);
      PDEVICE_OBJECT device = state.device;
      IoDetachDevice(state.lower);
      IoDeleteDevice(device);
      States().states.erase(device);  // `state` is gone from here on
      return status;
    }
    default:
      return PassDown(state, irp);
  }
}

DEVICE_POWER_STATE DeviceStateFor(SYSTEM_POWER_STATE system) {
  return system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS DispatchDevicePower(AdapterState& state, PIRP irp, UCHAR minor, DEVICE_POWER_STATE target) {
  POWER_STATE newState;
  newState.DeviceState = target;
  if (minor == IRP_MN_QUERY_POWER) {
    if (state.power != nullptr) {
      const NTSTATUS answer = state.power->QueryPowerChangeState(newState);
      if (!NT_SUCCESS(answer)) return Complete(irp, answer);
    }
    return Complete(irp, ForwardAndWait(state, irp));
  }
  const bool powerUp = target < state.devicePower;
  const bool change = target != state.devicePower && state.power != nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (powerUp) status = ForwardAndWait(state, irp);
  if (change) state.power->PowerChangeState(newState);
  state.devicePower = target;
  if (!powerUp) status = ForwardAndWait(state, irp);
  return Complete(irp, status);
}

NTSTATUS DispatchSystemPower(AdapterState& state, PIRP irp, UCHAR minor, SYSTEM_POWER_STATE system) {
  const DEVICE_POWER_STATE target = DeviceStateFor(system);
  // A stopped or removed adapter has no device state to move.
  const bool involvesDevice = state.started && target != state.devicePower;
  if (target == PowerDeviceD0) {
    // Waking: the system request travels down first, then the device follows.
    const NTSTATUS status = ForwardAndWait(state, irp);
    if (NT_SUCCESS(status) && involvesDevice) RequestDevicePower(state, minor, target);
    return Complete(irp, status);
  }
  if (involvesDevice) {
    const NTSTATUS answer = RequestDevicePower(state, minor, target);
    if (minor == IRP_MN_QUERY_POWER && !NT_SUCCESS(answer)) return Complete(irp, answer);
  }
  return Complete(irp, ForwardAndWait(state, irp));
}

NTSTATUS DispatchPower(AdapterState& state, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR minor = stack->MinorFunction;
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) return PassDown(state, irp);
  if (stack->Parameters.Power.Type == DevicePowerState) {
    return DispatchDevicePower(state, irp, minor, stack->Parameters.Power.State.DeviceState);
  }
  return DispatchSystemPower(state, irp, minor, stack->Parameters.Power.State.SystemState);
}

// From a successful query-stop until the stop is cancelled or the device starts again, a new
// create waits. The state is looked up afresh each time: the device may be removed meanwhile.
void HoldCreateWhileStopPending(PDEVICE_OBJECT device) {
  for (;;) {
    AdapterState* state = AdapterStateOf(device);
    if (state == nullptr || !state->stopPending) return;
    sim::CurrentWorld().Burn(sim::Milliseconds(1), "a create held while a stop is pending");
  }
}

}  // namespace

AdapterState* AdapterStateOf(PDEVICE_OBJECT device) {
  if (device == nullptr) return nullptr;
  auto& states = States().states;
  auto it = states.find(device);
  return it == states.end() ? nullptr : it->second.get();
}

}  // namespace sim::portcls

using sim::portcls::AdapterState;
using sim::portcls::AdapterStateOf;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING, PDRIVER_ADD_DEVICE addDevice) {
  for (auto& dispatch : driver->MajorFunction) dispatch = PcDispatchIrp;
  driver->DriverExtension->AddDevice = addDevice;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE startDevice,
                            ULONG /*maxObjects*/, ULONG extensionSize) {
  if (driver == nullptr || pdo == nullptr || startDevice == nullptr) return STATUS_INVALID_PARAMETER;
  if (extensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) extensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, extensionSize, nullptr, FILE_DEVICE_KS,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto state = std::make_unique<AdapterState>();
  state->device = device;
  state->pdo = pdo;
  state->startDevice = startDevice;
  state->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (state->lower == nullptr) {
    IoDeleteDevice(device);
    return STATUS_DEVICE_REMOVED;
  }
  sim::portcls::States().states[device] = std::move(state);
  device->Flags |= DO_POWER_PAGABLE;
  device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp) {
  AdapterState* state = AdapterStateOf(device);
  if (state == nullptr) return sim::portcls::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
      sim::portcls::HoldCreateWhileStopPending(device);
      return sim::portcls::DispatchObjectCreate(device, irp);
    case IRP_MJ_CLOSE:
      return sim::portcls::DispatchObjectClose(device, irp);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_SHUTDOWN:
      irp->IoStatus.Information = 0;
      return sim::portcls::Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_PNP:
      return sim::portcls::DispatchPnp(*state, irp);
    case IRP_MJ_POWER:
      return sim::portcls::DispatchPower(*state, irp);
    case IRP_MJ_SYSTEM_CONTROL:
      return sim::portcls::PassDown(*state, irp);
    default:
      return sim::portcls::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT, PIRP irp, NTSTATUS status) { return sim::portcls::Complete(irp, status); }

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT device, PIRP irp) {
  AdapterState* state = AdapterStateOf(device);
  return state == nullptr ? STATUS_INVALID_PARAMETER : sim::portcls::ForwardAndWait(*state, irp);
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID context) {
  return sim::portcls::HoldInterface(static_cast<PDEVICE_OBJECT>(context), unknown, IID_IAdapterPowerManagement,
                                     &AdapterState::power);
}

NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT device) {
  return sim::portcls::DropInterface(device, &AdapterState::power);
}

NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT device, DEVICE_POWER_STATE target) {
  AdapterState* state = AdapterStateOf(device);
  if (state == nullptr) return STATUS_INVALID_PARAMETER;
  return sim::portcls::RequestDevicePower(*state, IRP_MN_SET_POWER, target);
}

NTSTATUS PcRegisterAdapterPnpManagement(PUNKNOWN unknown, PDEVICE_OBJECT device) {
  return sim::portcls::HoldInterface(device, unknown, IID_IAdapterPnpManagement, &AdapterState::pnp);
}

NTSTATUS PcUnregisterAdapterPnpManagement(PDEVICE_OBJECT device) {
  return sim::portcls::DropInterface(device, &AdapterState::pnp);
}
