#include "sim/nt/Object.h"

#include <cstdlib>
#include <new>

#include "sim/nt/KernelState.h"
#include "sim/nt/Process.h"

using sim::Violation;

namespace sim::nt {
namespace {

constexpr size_t kHeaderSpace = (sizeof(ObjectHeader) + 15) / 16 * 16;

Process* NormalisedProcess(Process* process) {
  return (process != nullptr && process->IsSystem()) ? nullptr : process;
}

Process* CurrentProcessOfThread() {
  sim::SimThread* thread = sim::CurrentWorld().CurrentThread();
  return NormalisedProcess(thread ? static_cast<Process*>(thread->process) : nullptr);
}

}  // namespace

ObjectManager& Objects() { return sim::CurrentWorld().Get<ObjectManager>(); }

std::u16string FoldCase(const std::u16string& path) {
  std::u16string folded = path;
  for (auto& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

std::u16string ToU16(const char* text) {
  std::u16string result;
  for (const char* p = text; *p != '\0'; ++p) result.push_back(static_cast<unsigned char>(*p));
  return result;
}

std::string ToUtf8(const std::u16string& text) {
  std::string result;
  for (char16_t c : text) result.push_back(c < 128 ? static_cast<char>(c) : '?');
  return result;
}

std::u16string FromUnicodeString(PCUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

ObjectManager::ObjectManager(sim::World& world) : world_(world) {}

ObjectManager::~ObjectManager() {
  for (auto& entry : live_) {
    entry.second->~ObjectHeader();
    std::free(entry.second);
  }
}

void* ObjectManager::Create(ObjectType* type, size_t bodySize, std::u16string name) {
  void* memory = std::aligned_alloc(16, kHeaderSpace + ((bodySize + 15) / 16 * 16));
  auto* header = new (memory) ObjectHeader();
  header->type = type;
  header->name = std::move(name);
  header->bodySize = bodySize;
  void* body = static_cast<char*>(memory) + kHeaderSpace;
  std::memset(body, 0, bodySize);
  live_[body] = header;
  return body;
}

ObjectHeader* ObjectManager::HeaderOf(const void* body) {
  if (body == nullptr) return nullptr;
  World* world = sim::World::Current();
  if (world == nullptr) return nullptr;
  auto* self = world->Find<ObjectManager>();
  if (self == nullptr) return nullptr;
  auto it = self->live_.find(body);
  return it == self->live_.end() ? nullptr : it->second;
}

void ObjectManager::Reference(void* body) {
  ObjectHeader* header = HeaderOf(body);
  if (header == nullptr) {
    world_.GetVerifier().Report(Violation::ReferenceBalance, "reference to something that is no object");
    return;
  }
  if (header->deleted) {
    world_.GetVerifier().Report(Violation::ReferenceBalance, "reference to an object whose count reached zero");
    return;
  }
  // The count goes up before another thread may run: a lookup followed by a reference (a handle
  // or a name resolved to its object) is one step, as on Windows, where the object cannot go
  // between them.
  ++header->pointerCount;
  world_.SwitchPoint();
}

void ObjectManager::Dereference(void* body) {
  ObjectHeader* header = HeaderOf(body);
  if (header == nullptr) {
    world_.GetVerifier().Report(Violation::ReferenceBalance, "dereference of something that is no object (freed?)");
    return;
  }
  world_.SwitchPoint();
  if (--header->pointerCount > 0) return;
  if (header->pointerCount < 0 || header->deleted) {
    world_.GetVerifier().Report(Violation::ReferenceBalance, "object dereferenced below zero");
    return;
  }
  header->deleted = true;
  // The name goes first, so a lookup while the type's delete routine runs cannot find the object.
  if (!header->name.empty()) {
    auto it = names_.find(FoldCase(header->name));
    if (it != names_.end() && it->second == body) names_.erase(it);
  }
  if (header->type != nullptr && header->type->onDelete != nullptr) header->type->onDelete(body);
  live_.erase(body);
  header->~ObjectHeader();
  std::free(header);
}

NTSTATUS ObjectManager::InsertName(const std::u16string& path, void* body) {
  auto key = FoldCase(path);
  if (names_.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
  names_[key] = body;
  return STATUS_SUCCESS;
}

void ObjectManager::RemoveName(const std::u16string& path) { names_.erase(FoldCase(path)); }

void* ObjectManager::LookupName(const std::u16string& path) const {
  auto it = names_.find(FoldCase(path));
  return it == names_.end() ? nullptr : it->second;
}

ObjectManager::HandleTable& ObjectManager::TableOf(Process* process, HANDLE handle) {
  const bool kernel = (reinterpret_cast<ULONG_PTR>(handle) & kKernelHandleBit) != 0;
  return tables_[kernel ? nullptr : NormalisedProcess(process)];
}

HANDLE ObjectManager::InsertHandle(Process* process, void* body, ACCESS_MASK access) {
  process = NormalisedProcess(process);
  ULONG_PTR value = nextHandle_;
  nextHandle_ += 4;
  if (process == nullptr) value |= kKernelHandleBit;
  tables_[process][value] = HandleEntry{body, access};
  if (ObjectHeader* header = HeaderOf(body)) ++header->handleCount;
  Reference(body);
  return reinterpret_cast<HANDLE>(value);
}

NTSTATUS ObjectManager::CloseHandle(Process* process, HANDLE handle) {
  auto& table = TableOf(process, handle);
  auto it = table.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == table.end()) return STATUS_INVALID_HANDLE;
  void* body = it->second.body;
  table.erase(it);
  ObjectHeader* header = HeaderOf(body);
  if (header != nullptr && --header->handleCount == 0 && header->type != nullptr &&
      header->type->onLastHandleClosed != nullptr) {
    header->type->onLastHandleClosed(NormalisedProcess(process), body);
  }
  Dereference(body);
  return STATUS_SUCCESS;
}

void* ObjectManager::LookupHandle(Process* process, HANDLE handle, ACCESS_MASK* grantedAccess) const {
  const bool kernel = (reinterpret_cast<ULONG_PTR>(handle) & kKernelHandleBit) != 0;
  auto table = tables_.find(kernel ? nullptr : NormalisedProcess(process));
  if (table == tables_.end()) return nullptr;
  auto it = table->second.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == table->second.end()) return nullptr;
  if (grantedAccess != nullptr) *grantedAccess = it->second.access;
  return it->second.body;
}

void ObjectManager::CloseAllHandles(Process* process) {
  process = NormalisedProcess(process);
  for (;;) {
    auto table = tables_.find(process);
    if (table == tables_.end() || table->second.empty()) break;
    CloseHandle(process, reinterpret_cast<HANDLE>(table->second.begin()->first));
  }
  tables_.erase(process);
}

std::vector<const ObjectHeader*> ObjectManager::LiveObjects() const {
  std::vector<const ObjectHeader*> result;
  for (const auto& entry : live_) result.push_back(entry.second);
  return result;
}

}  // namespace sim::nt

using sim::nt::Objects;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation) {
  *object = nullptr;
  sim::nt::Process* process = sim::nt::CurrentProcessOfThread();
  const bool kernelHandle = (reinterpret_cast<ULONG_PTR>(handle) & sim::nt::kKernelHandleBit) != 0;
  if (kernelHandle && accessMode == UserMode) return STATUS_INVALID_HANDLE;
  ACCESS_MASK granted = 0;
  void* body = Objects().LookupHandle(process, handle, &granted);
  if (body == nullptr) return STATUS_INVALID_HANDLE;
  if (!kernelHandle && accessMode == KernelMode && process != nullptr) {
    // Like the Windows driver verifier: a user-mode handle is the process's to close or replace
    // at any moment, so referencing it as a kernel one either trusts the process with the kernel's
    // object or skips the access check its caller needs.
    sim::CurrentWorld().GetVerifier().Report(
        Violation::Usage, "ObReferenceObjectByHandle in kernel mode on a handle of user process '" + process->Name() +
                              "' (a driver's own handle needs OBJ_KERNEL_HANDLE, one from the caller UserMode)");
  }
  const sim::nt::ObjectHeader* header = sim::nt::ObjectManager::HeaderOf(body);
  if (objectType != nullptr && header->type != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
  if (accessMode == UserMode && (granted & desiredAccess) != desiredAccess) return STATUS_ACCESS_DENIED;
  Objects().Reference(body);
  *object = body;
  if (handleInformation != nullptr) {
    handleInformation->HandleAttributes = 0;
    handleInformation->GrantedAccess = granted;
  }
  return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID object) {
  Objects().Reference(object);
  const auto* header = sim::nt::ObjectManager::HeaderOf(object);
  return header ? header->pointerCount : 0;
}

LONG_PTR ObfDereferenceObject(PVOID object) {
  const auto* header = sim::nt::ObjectManager::HeaderOf(object);
  const LONG_PTR after = header ? header->pointerCount - 1 : 0;
  Objects().Dereference(object);
  return after;
}

NTSTATUS ZwClose(HANDLE handle) { return Objects().CloseHandle(sim::nt::CurrentProcessOfThread(), handle); }

NTSTATUS ObCloseHandle(HANDLE handle, KPROCESSOR_MODE) { return ZwClose(handle); }
