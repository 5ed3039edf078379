#pragma once
// The object manager: typed, reference-counted objects with an optional name in one namespace,
// and per-process handle tables.
#include <map>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/NtTypes.h"
#include "sim/nt/Ob.h"
#include "sim/nt/Process.h"

namespace sim::nt {
class Process;

struct ObjectType {
  const char* name;
  // Runs when the last handle of a process to the object closes (the I/O manager sends cleanup).
  void (*onLastHandleClosed)(Process* process, void* body) = nullptr;
  // Runs when the last reference goes, before the memory is freed (the I/O manager sends close).
  void (*onDelete)(void* body) = nullptr;
};

struct ObjectHeader {
  static constexpr uint32_t kMagic = 0x4F424A48;  // 'OBJH'
  uint32_t magic = kMagic;
  LONG pointerCount = 1;
  LONG handleCount = 0;
  ObjectType* type = nullptr;
  std::u16string name;  // full path in the namespace, empty for unnamed objects
  bool permanent = false;
  bool deleted = false;
  size_t bodySize = 0;
};

// Bit of a handle value that marks a kernel handle (OBJ_KERNEL_HANDLE).
constexpr ULONG_PTR kKernelHandleBit = ULONG_PTR(1) << 31;

class ObjectManager : public sim::WorldComponent {
 public:
  explicit ObjectManager(sim::World& world);
  ~ObjectManager() override;

  // A new object with one reference held by the caller and a zeroed body.
  void* Create(ObjectType* type, size_t bodySize, std::u16string name = {});
  static ObjectHeader* HeaderOf(const void* body);  // null when body is no object of ours
  void Reference(void* body);
  void Dereference(void* body);

  // Namespace: case-insensitive full paths ("\Device\X", "\DosDevices\Y", "\GLOBAL??\Y").
  NTSTATUS InsertName(const std::u16string& path, void* body);
  void RemoveName(const std::u16string& path);
  void* LookupName(const std::u16string& path) const;  // no reference taken

  // Handles: a handle holds one reference. A null process means the kernel handle table.
  HANDLE InsertHandle(Process* process, void* body, ACCESS_MASK access);
  NTSTATUS CloseHandle(Process* process, HANDLE handle);
  // Looks a handle up (no reference taken); null when not found.
  void* LookupHandle(Process* process, HANDLE handle, ACCESS_MASK* grantedAccess = nullptr) const;
  // Closes every handle of a process (process exit).
  void CloseAllHandles(Process* process);

  Process* SystemProcess() { return system_; }
  size_t LiveObjectCount() const { return live_.size(); }
  std::vector<const ObjectHeader*> LiveObjects() const;

 private:
  struct HandleEntry {
    void* body;
    ACCESS_MASK access;
  };
  using HandleTable = std::map<ULONG_PTR, HandleEntry>;
  HandleTable& TableOf(Process* process, HANDLE handle);

  sim::World& world_;
  std::map<std::u16string, void*> names_;  // key folded to upper case
  std::map<Process*, HandleTable> tables_;
  std::map<const void*, ObjectHeader*> live_;
  Process* system_ = nullptr;
  ULONG_PTR nextHandle_ = 4;
};

ObjectManager& Objects();  // of the current world
std::u16string FoldCase(const std::u16string& path);
std::u16string ToU16(const char* text);
std::string ToUtf8(const std::u16string& text);
std::u16string FromUnicodeString(PCUNICODE_STRING string);

}  // namespace sim::nt
