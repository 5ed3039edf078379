#include "sim/nt/IoInternal.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>

#include "sim/nt/KernelState.h"
#include "sim/nt/Pool.h"
#include "sim/nt/Registry.h"
#include "sim/nt/ZwRegistry.h"

namespace sim::nt {
namespace io_detail {
namespace {

constexpr const char16_t* kServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr const char16_t* kDriverDirectory = u"\\Driver\\";

constexpr const char* kMajorNames[IRP_MJ_MAXIMUM_FUNCTION + 1] = {
    "IRP_MJ_CREATE", "IRP_MJ_CREATE_NAMED_PIPE", "IRP_MJ_CLOSE", "IRP_MJ_READ", "IRP_MJ_WRITE",
    "IRP_MJ_QUERY_INFORMATION", "IRP_MJ_SET_INFORMATION", "IRP_MJ_QUERY_EA", "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS", "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN", "IRP_MJ_LOCK_CONTROL", "IRP_MJ_CLEANUP",
    "IRP_MJ_CREATE_MAILSLOT", "IRP_MJ_QUERY_SECURITY", "IRP_MJ_SET_SECURITY", "IRP_MJ_POWER",
    "IRP_MJ_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CHANGE", "IRP_MJ_QUERY_QUOTA", "IRP_MJ_SET_QUOTA", "IRP_MJ_PNP",
};

// What a driver object's major functions point to until the driver takes them over.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

DriverBody* CreateDriverObject(const std::u16string& service) {
  const std::u16string name = kDriverDirectory + service;
  auto* body = static_cast<DriverBody*>(Objects().Create(DriverType(), sizeof(DriverBody), name));
  std::copy(name.begin(), name.end(), body->name);
  std::copy(service.begin(), service.end(), body->service);
  DRIVER_OBJECT& driver = body->object;
  driver.Type = IO_TYPE_DRIVER;
  driver.Size = sizeof(DRIVER_OBJECT);
  driver.DriverExtension = &body->extension;
  body->extension.DriverObject = &driver;
  body->extension.ServiceKeyName = {static_cast<USHORT>(service.size() * 2), static_cast<USHORT>(service.size() * 2),
                                    body->service};
  driver.DriverName = {static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), body->name};
  for (auto& dispatch : driver.MajorFunction) dispatch = &InvalidDeviceRequest;
  return body;
}

}  // namespace

ObjectType* DriverType() {
  static ObjectType type{"Driver", nullptr, &OnDriverDeleted};
  return &type;
}

DriverBody* DriverBodyOf(PDRIVER_OBJECT driver) {
  const ObjectHeader* header = ObjectManager::HeaderOf(driver);
  if (header == nullptr || header->type != DriverType()) return nullptr;
  return reinterpret_cast<DriverBody*>(driver);
}

void OnDriverDeleted(void* body) {
  if (IoManager* io = LiveIo()) io->ForgetDriver(static_cast<PDRIVER_OBJECT>(body));
}

std::string MajorName(UCHAR major) {
  return major <= IRP_MJ_MAXIMUM_FUNCTION ? kMajorNames[major] : "IRP_MJ_" + std::to_string(major);
}

void RequireIrql(KIRQL highest, const char* what) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql <= highest) return;
  sim::CurrentWorld().GetVerifier().Report(sim::Violation::Irql, std::string(what) + " called at IRQL " +
                                                                     std::to_string(irql) + ", above " +
                                                                     std::to_string(highest));
}

void ReportIrp(const std::string& message) {
  sim::CurrentWorld().GetVerifier().Report(sim::Violation::Irp, message);
}

IoManager* LiveIo() {
  sim::World* world = sim::World::Current();
  if (world == nullptr || world->Ended()) return nullptr;
  return world->Find<IoManager>();
}

}  // namespace io_detail

using namespace io_detail;

namespace {
// File objects send cleanup at their last handle and close at their last reference; a device
// object lets go of its driver object when it goes.
ObjectType gFileType{"File", &OnFileLastHandleClosed, &OnFileDeleted};
ObjectType gDeviceType{"Device", nullptr, &OnDeviceDeleted};
POBJECT_TYPE gFileTypePointer = &gFileType;
POBJECT_TYPE gDeviceTypePointer = &gDeviceType;
}  // namespace

IoManager::IoManager(sim::World& world) : world_(world) {
  KeInitializeSpinLock(&cancelLock_);
  NameSpinLock(&cancelLock_, "IoCancelSpinLock");
}

IoManager::~IoManager() {
  // Packets nobody finished (a driver kept them at the world's end): give their memory back. Their
  // system buffers are pool blocks, which the pool gives back itself.
  for (auto& [irp, record] : irps_) {
    if (record.allocated) std::free(const_cast<PIRP>(irp));
  }
  for (const QuarantinedPacket& packet : quarantine_) FreeQuarantined(packet);
  for (PMDL mdl : mdls_) std::free(mdl);
}

// --- drivers -------------------------------------------------------------------------------------

NTSTATUS IoManager::LoadDriver(const std::u16string& service, DriverEntry entry, PDRIVER_OBJECT* driver) {
  RequireIrql(PASSIVE_LEVEL, "LoadDriver");
  *driver = nullptr;
  if (service.empty() || service.size() + 8 >= kMaxObjectPath) return STATUS_OBJECT_NAME_INVALID;
  if (Objects().LookupName(kDriverDirectory + service) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  DriverBody* body = CreateDriverObject(service);
  NTSTATUS status = Objects().InsertName(body->name, body);
  if (!NT_SUCCESS(status)) {
    Objects().Dereference(body);
    return status;
  }
  // The service key exists on a real machine once the driver is installed.
  const std::u16string keyPath = kServicesKey + service;
  world_.Get<Registry>().CreatePath(keyPath);
  std::vector<WCHAR> pathBuffer(keyPath.begin(), keyPath.end());
  pathBuffer.push_back(0);
  UNICODE_STRING registryPath{static_cast<USHORT>(keyPath.size() * 2), static_cast<USHORT>(pathBuffer.size() * 2),
                              pathBuffer.data()};
  {
    ProcessAttach system(world_.Get<ProcessTable>().System());
    status = entry(&body->object, &registryPath);
  }
  if (!NT_SUCCESS(status)) {
    ReportLeftovers(&body->object);
    Objects().RemoveName(body->name);
    Objects().Dereference(body);
    return status;
  }
  drivers_.push_back(&body->object);
  *driver = &body->object;
  return STATUS_SUCCESS;
}

NTSTATUS IoManager::UnloadDriver(PDRIVER_OBJECT driver) {
  RequireIrql(PASSIVE_LEVEL, "UnloadDriver");
  auto it = std::find(drivers_.begin(), drivers_.end(), driver);
  if (it == drivers_.end()) return STATUS_INVALID_PARAMETER;
  if (driver->DriverUnload == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  {
    ProcessAttach system(world_.Get<ProcessTable>().System());
    driver->DriverUnload(driver);
  }
  ReportLeftovers(driver);
  drivers_.erase(it);
  Objects().RemoveName(DriverBodyOf(driver)->name);
  Objects().Dereference(driver);  // goes with its last device
  return STATUS_SUCCESS;
}

void IoManager::ReportLeftovers(PDRIVER_OBJECT driver) {
  auto& verifier = world_.GetVerifier();
  const std::string driverName = ToUtf8(DriverBodyOf(driver)->name);
  for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    verifier.Report(sim::Violation::ReferenceBalance,
                    driverName + " left device object " + DeviceName(device) + " at unload (no IoDeleteDevice)");
  }
  for (PDEVICE_OBJECT device : devices_) {
    if (device->DriverObject != driver || !DeletePending(device)) continue;
    verifier.Report(sim::Violation::ReferenceBalance,
                    driverName + " unloaded while its deleted device " + DeviceName(device) + " still has " +
                        std::to_string(ObjectManager::HeaderOf(device)->pointerCount) +
                        " reference(s) (an open handle or an ObReferenceObject without ObDereferenceObject)");
  }
  size_t packets = 0;
  for (const auto& [irp, record] : irps_) packets += record.allocated ? 1 : 0;
  if (packets != 0) {
    verifier.Report(sim::Violation::ReferenceBalance,
                    driverName + " unloaded with " + std::to_string(packets) +
                        " request packet(s) still allocated (in flight, or no IoFreeIrp)");
  }
  for (const sim::SimThread* thread : sim::nt::Kernel().systemThreads) {
    verifier.Report(sim::Violation::ReferenceBalance,
                    driverName + " unloaded while system thread '" + thread->Name() + "' still runs");
  }
  for (const auto& key : world_.Get<Registry>().OpenKernelKeys()) {
    verifier.Report(sim::Violation::ReferenceBalance, driverName + " left registry key " + ToUtf8(key) +
                                                          " open at unload (no ZwClose)");
  }
  ReportPoolLeaks(("unload of " + driverName).c_str());
}

// --- files -------------------------------------------------------------------------------------

FileRecord* IoManager::FindFile(const FILE_OBJECT* file) {
  auto it = files_.find(file);
  return it == files_.end() ? nullptr : &it->second;
}

FileRecord& IoManager::TrackFile(const FILE_OBJECT* file) { return files_[file]; }

void IoManager::ForgetFile(const FILE_OBJECT* file) { files_.erase(file); }

// --- packets -------------------------------------------------------------------------------------

PIRP IoManager::AllocatePacket(CCHAR stackSize, bool countsAsAllocation) {
  if (stackSize < 1) return nullptr;
  if (countsAsAllocation && world_.GetVerifier().ShouldFailAllocation()) return nullptr;
  const USHORT size = IoSizeOfIrp(stackSize);
  auto* irp = static_cast<PIRP>(std::calloc(1, size));
  InitializePacket(irp, size, stackSize);
  ResetRecord(irp, true);
  return irp;
}

IrpRecord* IoManager::Find(const IRP* irp) {
  auto it = irps_.find(irp);
  return it == irps_.end() ? nullptr : &it->second;
}

IrpRecord& IoManager::ResetRecord(PIRP irp, bool allocated) {
  IrpRecord& record = irps_[irp];
  record = IrpRecord{};
  record.allocated = allocated;
  record.generation = nextGeneration_++;
  return record;
}

void IoManager::ReleasePacket(PIRP irp) {
  auto it = irps_.find(irp);
  const bool allocated = it != irps_.end() && it->second.allocated;
  if (it != irps_.end()) irps_.erase(it);
  if (!allocated) return;
  // Freed packets rest a while before their memory goes back, like the verifier's special pool:
  // a driver that completes or frees a packet twice then gets a report, not a corrupted heap, and
  // a new packet does not take the address of one just freed. Meanwhile the packet is filled with
  // a pattern and out of bounds for the address sanitizer, so a driver that still touches it is
  // caught there, or by the check of the pattern when the memory goes back.
  const QuarantinedPacket packet{irp, irp->Size};
  std::memset(packet.memory, kFreedPacketPattern, packet.size);
  ASAN_POISON_MEMORY_REGION(packet.memory, packet.size);
  quarantine_.push_back(packet);
  if (quarantine_.size() > kPacketQuarantine) {
    FreeQuarantined(quarantine_.front());
    quarantine_.pop_front();
  }
}

void IoManager::FreeQuarantined(const QuarantinedPacket& packet) {
  ASAN_UNPOISON_MEMORY_REGION(packet.memory, packet.size);
  const auto* bytes = static_cast<const UCHAR*>(packet.memory);
  for (size_t i = 0; i < packet.size; ++i) {
    if (bytes[i] != kFreedPacketPattern) {
      world_.GetVerifier().Report(sim::Violation::Irp, "an IRP was written after it was freed");
      break;
    }
  }
  std::free(packet.memory);
}

// --- shutdown notification ---------------------------------------------------------------------

void IoManager::RegisterShutdown(PDEVICE_OBJECT device) {
  Objects().Reference(device);
  device->Flags |= DO_SHUTDOWN_REGISTERED;
  shutdown_.push_back(device);
}

void IoManager::UnregisterShutdown(PDEVICE_OBJECT device) {
  auto it = std::find(shutdown_.begin(), shutdown_.end(), device);
  while (it != shutdown_.end()) {
    shutdown_.erase(it);
    Objects().Dereference(device);
    it = std::find(shutdown_.begin(), shutdown_.end(), device);
  }
  device->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

void IoManager::OnWorldEnd() { SendShutdownNotifications(); }

void IoManager::SendShutdownNotifications() {
  ProcessAttach system(world_.Get<ProcessTable>().System());
  while (!shutdown_.empty()) {
    PDEVICE_OBJECT device = shutdown_.back();
    shutdown_.pop_back();
    device->Flags &= ~DO_SHUTDOWN_REGISTERED;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, top, nullptr, 0, nullptr, &event, &iosb);
    if (irp != nullptr) CallAndWait(top, irp, &event, &iosb);
    Objects().Dereference(top);
    Objects().Dereference(device);
  }
}

// --- device registry keys and driver extensions -----------------------------------------------

void IoManager::SetDeviceRegistryKeys(PDEVICE_OBJECT pdo, std::u16string deviceKey, std::u16string driverKey) {
  deviceKeys_[pdo] = DeviceKeys{std::move(deviceKey), std::move(driverKey)};
}

const std::u16string* IoManager::DeviceRegistryKey(PDEVICE_OBJECT device, ULONG keyType) const {
  auto it = deviceKeys_.find(device);
  if (it == deviceKeys_.end()) return nullptr;
  if (keyType & PLUGPLAY_REGKEY_DRIVER) return &it->second.driver;
  if (keyType & PLUGPLAY_REGKEY_DEVICE) return &it->second.device;
  return nullptr;
}

void IoManager::TrackDevice(PDEVICE_OBJECT device) { devices_.insert(device); }

void IoManager::ForgetDevice(PDEVICE_OBJECT device) {
  deviceKeys_.erase(device);
  devices_.erase(device);
}

PVOID IoManager::AllocateClientExtension(PDRIVER_OBJECT driver, PVOID id, ULONG bytes) {
  auto& extensions = clientExtensions_[driver];
  for (const auto& extension : extensions) {
    if (extension.id == id) return nullptr;
  }
  const size_t units = (static_cast<size_t>(bytes) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  extensions.push_back(ClientExtension{id, std::make_unique<std::max_align_t[]>(std::max<size_t>(units, 1))});
  return extensions.back().memory.get();
}

PVOID IoManager::FindClientExtension(PDRIVER_OBJECT driver, PVOID id) const {
  auto it = clientExtensions_.find(driver);
  if (it == clientExtensions_.end()) return nullptr;
  for (const auto& extension : it->second) {
    if (extension.id == id) return extension.memory.get();
  }
  return nullptr;
}

void IoManager::ForgetDriver(PDRIVER_OBJECT driver) { clientExtensions_.erase(driver); }

IoManager& Io() { return sim::CurrentWorld().Get<IoManager>(); }

}  // namespace sim::nt

using namespace sim::nt;

POBJECT_TYPE* IoFileObjectType = &gFileTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &gDeviceTypePointer;

NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension) {
  *DriverObjectExtension = Io().AllocateClientExtension(DriverObject, ClientIdentificationAddress,
                                                        DriverObjectExtensionSize);
  return *DriverObjectExtension != nullptr ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
  return Io().FindClientExtension(DriverObject, ClientIdentificationAddress);
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey) {
  io_detail::RequireIrql(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
  *DeviceRegKey = nullptr;
  const std::u16string* path = Io().DeviceRegistryKey(DeviceObject, DevInstKeyType);
  if (path == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  RegistryKeyPtr key = RegistryTree().CreatePath(*path);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  *DeviceRegKey = RegistryTree().OpenHandle(key, MapKeyAccess(DesiredAccess), true);
  return STATUS_SUCCESS;
}
