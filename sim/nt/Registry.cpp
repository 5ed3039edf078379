#include "sim/nt/Registry.h"

#include <algorithm>

#include "sim/nt/Ke.h"
#include "sim/nt/Process.h"
#include "sim/nt/ZwRegistry.h"

namespace sim::nt {
namespace {

// The key objects handles refer to: plain data, the key itself stays in the Registry.
struct KeyBody {
  uint64_t unused;
};

void OnKeyObjectDeleted(void* body) {
  sim::World* world = sim::World::Current();
  if (world == nullptr) return;
  if (Registry* registry = world->Find<Registry>()) registry->ReleaseKeyObject(body);
}

// Keys every machine has; the installation and the PnP manager fill them.
constexpr const char16_t* kStandardKeys[] = {
    u"\\Registry\\Machine\\HARDWARE",
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID",
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID",
    u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node",
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class",
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
    u"\\Registry\\User",
};

constexpr const char16_t* kRegistryRoot = u"\\Registry";
constexpr const char16_t* kSoftware = u"\\Registry\\Machine\\SOFTWARE";
constexpr const char16_t* kWow64Node = u"WOW6432Node";

// Keys below SOFTWARE\Classes that have a view of their own for 32-bit processes; the rest of
// Classes is shared by both views.
constexpr const char16_t* kRedirectedClassKeys[] = {u"CLSID", u"DirectShow", u"Interface", u"Media Type",
                                                    u"MediaFoundation"};

bool EqualFolded(const std::u16string& a, const std::u16string& b) { return FoldCase(a) == FoldCase(b); }

}  // namespace

// --- keys ----------------------------------------------------------------------------------

RegistryValue* RegistryKey::FindValue(const std::u16string& valueName) {
  const std::u16string folded = FoldCase(valueName);
  for (auto& value : values) {
    if (FoldCase(value.name) == folded) return &value;
  }
  return nullptr;
}

const RegistryValue* RegistryKey::FindValue(const std::u16string& valueName) const {
  return const_cast<RegistryKey*>(this)->FindValue(valueName);
}

RegistryKeyPtr RegistryKey::FindChild(const std::u16string& childName) const {
  auto it = children.find(FoldCase(childName));
  return it == children.end() ? nullptr : it->second;
}

bool SplitRegistryPath(const std::u16string& path, std::vector<std::u16string>* components) {
  components->clear();
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(u'\\', start), path.size());
    if (end == start) return false;
    components->push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// --- the registry ------------------------------------------------------------------------------

Registry::Registry(sim::World& world) : world_(world) {
  root_ = std::make_shared<RegistryKey>();
  root_->name = u"Registry";
  CreateStandardKeys();
}

Registry::~Registry() = default;

void Registry::CreateStandardKeys() {
  for (const char16_t* path : kStandardKeys) CreatePath(path);
}

LONGLONG Registry::Now() const {
  LARGE_INTEGER time{};
  KeQuerySystemTime(&time);
  return time.QuadPart;
}

RegistryKeyPtr Registry::Walk(const RegistryKeyPtr& base, const std::u16string& relative) {
  if (relative.empty()) return base;
  std::vector<std::u16string> parts;
  if (!SplitRegistryPath(relative, &parts)) return nullptr;
  RegistryKeyPtr key = base;
  for (const auto& part : parts) {
    key = key->FindChild(part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

RegistryKeyPtr Registry::Find(const std::u16string& path) const {
  const std::u16string root = kRegistryRoot;
  if (FoldCase(path.substr(0, root.size())) != FoldCase(root)) return nullptr;
  if (path.size() == root.size()) return root_;
  if (path[root.size()] != u'\\') return nullptr;
  return Walk(root_, path.substr(root.size() + 1));
}

RegistryKeyPtr Registry::CreatePath(const std::u16string& path, bool* created) {
  if (created != nullptr) *created = false;
  const std::u16string root = kRegistryRoot;
  if (FoldCase(path.substr(0, root.size())) != FoldCase(root)) return nullptr;
  if (path.size() == root.size()) return root_;
  std::vector<std::u16string> parts;
  if (path[root.size()] != u'\\' || !SplitRegistryPath(path.substr(root.size() + 1), &parts)) return nullptr;
  RegistryKeyPtr key = root_;
  for (const auto& part : parts) {
    RegistryKeyPtr child;
    ULONG disposition = 0;
    if (!NT_SUCCESS(CreateChild(key, part, key->isVolatile, &child, &disposition))) return nullptr;
    if (disposition == REG_CREATED_NEW_KEY && created != nullptr) *created = true;
    key = child;
  }
  return key;
}

NTSTATUS Registry::CreateChild(const RegistryKeyPtr& parent, const std::u16string& childName, bool isVolatile,
                               RegistryKeyPtr* key, ULONG* disposition) {
  if (parent->deleted) return STATUS_KEY_DELETED;
  if (childName.empty() || childName.find(u'\\') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
  if (RegistryKeyPtr existing = parent->FindChild(childName)) {
    *key = existing;
    *disposition = REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
  }
  if (parent->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
  auto child = std::make_shared<RegistryKey>();
  child->name = childName;
  child->parent = parent.get();
  child->isVolatile = isVolatile;
  child->lastWriteTime = Now();
  parent->children.emplace(FoldCase(childName), child);
  parent->lastWriteTime = child->lastWriteTime;
  *key = child;
  *disposition = REG_CREATED_NEW_KEY;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteKey(const RegistryKeyPtr& key) {
  if (key->deleted) return STATUS_KEY_DELETED;
  if (key->parent == nullptr || key->parent == root_.get() || !key->children.empty()) return STATUS_CANNOT_DELETE;
  RegistryKey* parent = key->parent;
  key->deleted = true;
  key->parent = nullptr;
  parent->lastWriteTime = Now();
  parent->children.erase(FoldCase(key->name));  // open handles keep the node alive
  return STATUS_SUCCESS;
}

bool Registry::DeleteTree(const std::u16string& path) {
  RegistryKeyPtr key = Find(path);
  if (key == nullptr || key->parent == nullptr || key->parent == root_.get()) return false;
  std::vector<RegistryKeyPtr> pending{key};
  while (!pending.empty()) {
    RegistryKeyPtr current = pending.back();
    pending.pop_back();
    current->deleted = true;
    for (auto& [name, child] : current->children) pending.push_back(child);
  }
  RegistryKey* parent = key->parent;
  key->parent = nullptr;
  parent->children.erase(FoldCase(key->name));
  return true;
}

std::u16string Registry::PathOf(const RegistryKey& key) {
  std::vector<const RegistryKey*> chain;
  for (const RegistryKey* k = &key; k != nullptr; k = k->parent) chain.push_back(k);
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += u"\\" + (*it)->name;
  return path;
}

// --- values --------------------------------------------------------------------------------

void Registry::SetValue(RegistryKey& key, const std::u16string& valueName, ULONG type, const void* data,
                        size_t bytes) {
  RegistryValue* value = key.FindValue(valueName);
  if (value == nullptr) {
    key.values.push_back(RegistryValue{valueName, type, {}});
    value = &key.values.back();
  }
  value->type = type;
  const auto* begin = static_cast<const uint8_t*>(data);
  value->data.assign(begin, begin + (data == nullptr ? 0 : bytes));
  key.lastWriteTime = Now();
}

bool Registry::DeleteValue(RegistryKey& key, const std::u16string& valueName) {
  const RegistryValue* value = key.FindValue(valueName);
  if (value == nullptr) return false;
  key.values.erase(key.values.begin() + (value - key.values.data()));
  key.lastWriteTime = Now();
  return true;
}

void Registry::SetValue(const std::u16string& path, const std::u16string& valueName, ULONG type, const void* data,
                        size_t bytes) {
  if (RegistryKeyPtr key = CreatePath(path)) SetValue(*key, valueName, type, data, bytes);
}

std::optional<RegistryValue> Registry::QueryValue(const std::u16string& path, const std::u16string& valueName) const {
  RegistryKeyPtr key = Find(path);
  if (key == nullptr) return std::nullopt;
  const RegistryValue* value = key->FindValue(valueName);
  if (value == nullptr) return std::nullopt;
  return *value;
}

void Registry::SetDword(const std::u16string& path, const std::u16string& valueName, uint32_t value) {
  uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  SetValue(path, valueName, REG_DWORD, bytes, sizeof(bytes));
}

std::optional<uint32_t> Registry::QueryDword(const std::u16string& path, const std::u16string& valueName) const {
  auto value = QueryValue(path, valueName);
  if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
  const auto& d = value->data;
  return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}

void Registry::SetString(const std::u16string& path, const std::u16string& valueName, const std::u16string& value) {
  std::vector<uint8_t> bytes;
  for (char16_t c : value) {
    bytes.push_back(uint8_t(c));
    bytes.push_back(uint8_t(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  SetValue(path, valueName, REG_SZ, bytes.data(), bytes.size());
}

std::u16string Registry::Redirect32(const std::u16string& path) {
  const std::u16string software = kSoftware;
  if (path.size() <= software.size() + 1 || !EqualFolded(path.substr(0, software.size()), software) ||
      path[software.size()] != u'\\') {
    return path;
  }
  const std::u16string rest = path.substr(software.size() + 1);
  const std::u16string first = rest.substr(0, rest.find(u'\\'));
  if (EqualFolded(first, kWow64Node)) return path;
  if (!EqualFolded(first, u"Classes")) return software + u"\\" + kWow64Node + u"\\" + rest;
  if (rest.size() <= first.size() + 1) return path;
  const std::u16string classesRest = rest.substr(first.size() + 1);
  const std::u16string second = classesRest.substr(0, classesRest.find(u'\\'));
  for (const char16_t* redirected : kRedirectedClassKeys) {
    if (EqualFolded(second, redirected)) return software + u"\\Classes\\" + kWow64Node + u"\\" + classesRest;
  }
  return path;
}

// --- key objects -------------------------------------------------------------------------------

ObjectType* KeyObjectType() {
  static ObjectType type{"Key", nullptr, &OnKeyObjectDeleted};
  return &type;
}

HANDLE Registry::OpenHandle(const RegistryKeyPtr& key, ACCESS_MASK access, bool kernelHandle, bool kernelApi) {
  void* body = world_.Get<ObjectManager>().Create(KeyObjectType(), sizeof(KeyBody));
  open_[body] = OpenKey{key, kernelApi};
  Process* current = world_.Get<ProcessTable>().Current();
  Process* table = (kernelHandle || current->IsSystem()) ? nullptr : current;
  HANDLE handle = world_.Get<ObjectManager>().InsertHandle(table, body, access);
  world_.Get<ObjectManager>().Dereference(body);  // the handle holds the object now
  return handle;
}

NTSTATUS Registry::KeyOfHandle(HANDLE handle, ACCESS_MASK needed, RegistryKeyPtr* key) const {
  Process* current = world_.Find<ProcessTable>() ? world_.Find<ProcessTable>()->Current() : nullptr;
  Process* table = (current == nullptr || current->IsSystem()) ? nullptr : current;
  ACCESS_MASK granted = 0;
  void* body = world_.Find<ObjectManager>()->LookupHandle(table, handle, &granted);
  if (body == nullptr || ObjectManager::HeaderOf(body)->type != KeyObjectType()) return STATUS_INVALID_HANDLE;
  auto it = open_.find(body);
  if (it == open_.end()) return STATUS_INVALID_HANDLE;
  if ((granted & needed) != needed) return STATUS_ACCESS_DENIED;
  if (it->second.key->deleted) return STATUS_KEY_DELETED;
  *key = it->second.key;
  return STATUS_SUCCESS;
}

void Registry::ReleaseKeyObject(const void* body) { open_.erase(body); }

std::vector<std::u16string> Registry::OpenKernelKeys() const {
  std::vector<std::u16string> paths;
  for (const auto& [body, open] : open_) {
    if (open.kernel) paths.push_back(PathOf(*open.key));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

Registry& RegistryTree() { return sim::CurrentWorld().Get<Registry>(); }

ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
  ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) mapped |= KEY_READ;
  if (desired & GENERIC_WRITE) mapped |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) mapped |= KEY_EXECUTE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= KEY_ALL_ACCESS;
  return mapped;
}

}  // namespace sim::nt
