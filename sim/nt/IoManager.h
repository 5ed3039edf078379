#pragma once
// The I/O manager of the simulated machine: loads and unloads drivers, opens files on devices
// (create, cleanup and close requests), keeps track of every request packet for the verifier's
// IRP rules, and sends the shutdown requests at the end of the world.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/Io.h"
#include "sim/nt/Process.h"

namespace sim::nt {

// Where a request packet is in its life. The verifier's IRP rules are checked against it.
enum class IrpState {
  Idle,        // allocated or reused, not sent yet
  InFlight,    // sent to a driver and not completed
  Completing,  // IofCompleteRequest is running its completion routines
  Halted,      // a completion routine returned STATUS_MORE_PROCESSING_REQUIRED: the driver has it back
  Completed,   // completed all the way up
};

// A dispatch routine's answer for a stack location the completion walk has not passed yet: whether
// it returned STATUS_PENDING is held against the location's pending mark once the walk passes it
// (a pass-through driver's completion routine marks it only then).
struct PendingCheck {
  CHAR location;
  bool returnedPending;
  std::string dispatch;  // "<device> in <major function>", for the report
};

struct IrpRecord {
  IrpState state = IrpState::Idle;
  bool allocated = false;       // by IoAllocateIrp: IoFreeIrp may free it
  bool threaded = false;        // built for a caller that waits (the I/O manager finishes and frees it)
  bool freePending = false;     // freed while in flight: freed for real when it comes to rest
  bool inRoutine = false;       // a completion routine of it is running
  uint64_t generation = 0;      // bumped by every (re)initialisation
  sim::SimThread* completer = nullptr;  // thread running its completion routines
  Process* requestor = nullptr;        // originating process (IoIs32bitProcess); null: none known
  ULONG outputLength = 0;              // of a buffered device-control request, for the copy back
  std::vector<PendingCheck> pendingChecks;
};

// What the I/O manager keeps about an open file object.
struct FileRecord {
  Process* requestor = nullptr;
  KPROCESSOR_MODE mode = KernelMode;
  bool opened = false;     // the driver accepted IRP_MJ_CREATE: it gets cleanup and close
  bool cleanedUp = false;  // IRP_MJ_CLEANUP was sent
};

class IoManager : public sim::WorldComponent {
 public:
  explicit IoManager(sim::World& world);
  ~IoManager() override;
  // Sends IRP_MJ_SHUTDOWN to every device registered for shutdown notification, newest first.
  void OnWorldEnd() override;
  // The same, at once (the PnP manager shuts the system down before it removes the devices).
  void SendShutdownNotifications();

  // --- drivers -------------------------------------------------------------------------------
  using DriverEntry = std::function<NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING)>;
  // Creates \Driver\<service> and runs its entry point at PASSIVE_LEVEL with the service key
  // \Registry\Machine\System\CurrentControlSet\Services\<service> (created when missing; the path
  // string lives only during the call, as on Windows). A failing entry leaves no driver object.
  NTSTATUS LoadDriver(const std::u16string& service, DriverEntry entry, PDRIVER_OBJECT* driver);
  // Calls the driver's unload routine and reports what it left behind to the verifier: device
  // objects still in its list, deleted devices still referenced, registry keys still open, pool
  // still allocated. Then the driver object goes. Refused when the driver has no unload routine.
  NTSTATUS UnloadDriver(PDRIVER_OBJECT driver);

  // --- files ---------------------------------------------------------------------------------
  // Opens an NT path ("\Device\X", "\??\X\rest", "\DosDevices\X") for a requestor: resolves
  // symbolic links, creates the file object, sends IRP_MJ_CREATE to the top of the device's stack
  // and waits for it. On success the caller holds one reference on the file object.
  NTSTATUS OpenFile(Process* requestor, KPROCESSOR_MODE mode, const std::u16string& path, ACCESS_MASK access,
                    PFILE_OBJECT* file);
  // Opens a device object itself, named or not (what a component that holds the object does):
  // the same create as OpenFile, with `rest` as the file name. A file object that never gets a
  // handle receives its cleanup together with its close, when its last reference goes.
  NTSTATUS OpenDeviceObject(Process* requestor, KPROCESSOR_MODE mode, PDEVICE_OBJECT device, PFILE_OBJECT* file,
                            ACCESS_MASK access = FILE_READ_DATA | FILE_WRITE_DATA, const std::u16string& rest = {});
  // Opens `rest` relative to an open file object (a create with a root directory handle): the
  // create goes to the related file's device and names it as RelatedFileObject. As on Windows, the
  // new file does not reference the related one; a driver that needs it kept takes its own reference.
  NTSTATUS OpenRelatedFile(Process* requestor, KPROCESSOR_MODE mode, PFILE_OBJECT related, const std::u16string& rest,
                           PFILE_OBJECT* file, ACCESS_MASK access = FILE_READ_DATA | FILE_WRITE_DATA);
  // Sends a packet built by the caller to `device` and waits for its completion when the driver
  // returns STATUS_PENDING. Returns the final status.
  NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb);

  FileRecord* FindFile(const FILE_OBJECT* file);
  FileRecord& TrackFile(const FILE_OBJECT* file);
  void ForgetFile(const FILE_OBJECT* file);

  // --- request packets -----------------------------------------------------------------------
  PIRP AllocatePacket(CCHAR stackSize, bool countsAsAllocation);
  IrpRecord* Find(const IRP* irp);
  // Starts the packet's record afresh (allocated, reinitialised or reused): a new generation, so a
  // completion walk still running on the old one knows to keep its hands off.
  IrpRecord& ResetRecord(PIRP irp, bool allocated);
  void ReleasePacket(PIRP irp);  // drops the record and frees memory from AllocatePacket
  size_t LivePacketCount() const { return irps_.size(); }
  PKSPIN_LOCK CancelLock() { return &cancelLock_; }

  // --- memory descriptor lists ---------------------------------------------------------------
  void TrackMdl(PMDL mdl) { mdls_.insert(mdl); }
  bool ForgetMdl(PMDL mdl) { return mdls_.erase(mdl) != 0; }

  // --- shutdown notification ------------------------------------------------------------------
  void RegisterShutdown(PDEVICE_OBJECT device);
  void UnregisterShutdown(PDEVICE_OBJECT device);

  // --- device registry keys (IoOpenDeviceRegistryKey), given by the PnP manager --------------
  void SetDeviceRegistryKeys(PDEVICE_OBJECT pdo, std::u16string deviceKey, std::u16string driverKey);
  const std::u16string* DeviceRegistryKey(PDEVICE_OBJECT device, ULONG keyType) const;
  void TrackDevice(PDEVICE_OBJECT device);
  void ForgetDevice(PDEVICE_OBJECT device);

  // --- driver object extensions (IoAllocateDriverObjectExtension) ----------------------------
  PVOID AllocateClientExtension(PDRIVER_OBJECT driver, PVOID id, ULONG bytes);
  PVOID FindClientExtension(PDRIVER_OBJECT driver, PVOID id) const;
  void ForgetDriver(PDRIVER_OBJECT driver);

 private:
  struct DeviceKeys {
    std::u16string device;
    std::u16string driver;
  };
  void ReportLeftovers(PDRIVER_OBJECT driver);
  NTSTATUS Open(Process* requestor, KPROCESSOR_MODE mode, PDEVICE_OBJECT device, PFILE_OBJECT related,
                const std::u16string& rest, ACCESS_MASK access, PFILE_OBJECT* file);

  sim::World& world_;
  std::vector<PDRIVER_OBJECT> drivers_;
  std::unordered_map<const IRP*, IrpRecord> irps_;
  std::unordered_map<const FILE_OBJECT*, FileRecord> files_;
  std::vector<PDEVICE_OBJECT> shutdown_;
  std::map<PDEVICE_OBJECT, DeviceKeys> deviceKeys_;
  std::set<PDEVICE_OBJECT> devices_;  // every device object still in memory
  std::set<PMDL> mdls_;
  static constexpr size_t kPacketQuarantine = 256;
  static constexpr UCHAR kFreedPacketPattern = 0xDB;
  struct QuarantinedPacket {
    void* memory;
    size_t size;
  };
  std::deque<QuarantinedPacket> quarantine_;
  // Gives a quarantined packet's memory back, after checking that nothing wrote it meanwhile.
  void FreeQuarantined(const QuarantinedPacket& packet);
  struct ClientExtension {
    PVOID id;
    std::unique_ptr<std::max_align_t[]> memory;
  };
  std::map<PDRIVER_OBJECT, std::vector<ClientExtension>> clientExtensions_;
  KSPIN_LOCK cancelLock_ = 0;
  uint64_t nextGeneration_ = 1;
};

IoManager& Io();  // of the current world

}  // namespace sim::nt
