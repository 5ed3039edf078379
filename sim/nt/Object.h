#pragma once
// The object manager: typed, reference-counted objects with an optional name in one namespace,
// and per-process handle tables.
#include <map>
#include <string>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/NtTypes.h"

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

// --- documented object manager interface --------------------------------------------------
using POBJECT_TYPE = sim::nt::ObjectType*;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_OPENIF 0x00000080L

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING n, ULONG a, HANDLE r, PVOID s) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = r;
  p->Attributes = a;
  p->ObjectName = n;
  p->SecurityDescriptor = s;
  p->SecurityQualityOfService = nullptr;
}

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTSTATUS ZwClose(HANDLE Handle);
NTSTATUS ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode);
