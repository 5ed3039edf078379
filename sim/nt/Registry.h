#pragma once
// The registry of the simulated machine: one tree of keys and typed values that kernel code
// reaches through the Zw functions (\Registry\Machine\...) and user mode through the Win32 layer
// (HKEY_LOCAL_MACHINE is \Registry\Machine; a 32-bit process sees the 32-bit view of SOFTWARE).
// The tree can be saved to and loaded from a state file, so settings persist between runs.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/core/World.h"
#include "sim/nt/NtTypes.h"
#include "sim/nt/Object.h"

namespace sim::nt {

// One value: its type and bytes exactly as stored.
struct RegistryValue {
  std::u16string name;  // empty for the key's default value
  ULONG type = 0;
  std::vector<uint8_t> data;
};

struct RegistryKey {
  std::u16string name;            // own name, as it was created
  RegistryKey* parent = nullptr;  // null for the root and for deleted keys
  // Subkeys keyed by their case-folded name: enumeration runs in that (sorted) order.
  std::map<std::u16string, std::shared_ptr<RegistryKey>> children;
  std::vector<RegistryValue> values;  // in creation order
  LONGLONG lastWriteTime = 0;         // system time, 100 ns units
  bool isVolatile = false;            // not saved to the state file
  bool deleted = false;

  RegistryValue* FindValue(const std::u16string& valueName);
  const RegistryValue* FindValue(const std::u16string& valueName) const;
  std::shared_ptr<RegistryKey> FindChild(const std::u16string& childName) const;
};

using RegistryKeyPtr = std::shared_ptr<RegistryKey>;

class Registry : public sim::WorldComponent {
 public:
  explicit Registry(sim::World& world);
  ~Registry() override;

  // --- the tree, by full path ("\Registry\Machine\SOFTWARE\X"; case-insensitive) -----------
  RegistryKeyPtr Root() const { return root_; }
  RegistryKeyPtr Find(const std::u16string& path) const;
  // Walks `relative` ("A\B", may be empty) below `base`; null when a key is missing.
  static RegistryKeyPtr Walk(const RegistryKeyPtr& base, const std::u16string& relative);
  // Creates every missing key along the path (as RegCreateKeyEx does).
  RegistryKeyPtr CreatePath(const std::u16string& path, bool* created = nullptr);
  // Creates or opens one subkey of an existing key (as NtCreateKey does). Disposition is
  // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  NTSTATUS CreateChild(const RegistryKeyPtr& parent, const std::u16string& childName, bool isVolatile,
                       RegistryKeyPtr* key, ULONG* disposition);
  // Deletes a key without subkeys (STATUS_CANNOT_DELETE otherwise, and for the root keys).
  NTSTATUS DeleteKey(const RegistryKeyPtr& key);
  // Deletes a key with everything below it.
  bool DeleteTree(const std::u16string& path);
  static std::u16string PathOf(const RegistryKey& key);

  // --- values --------------------------------------------------------------------------------
  void SetValue(RegistryKey& key, const std::u16string& valueName, ULONG type, const void* data, size_t bytes);
  bool DeleteValue(RegistryKey& key, const std::u16string& valueName);
  // By path; SetValue creates the key path.
  void SetValue(const std::u16string& path, const std::u16string& valueName, ULONG type, const void* data,
                size_t bytes);
  std::optional<RegistryValue> QueryValue(const std::u16string& path, const std::u16string& valueName) const;
  void SetDword(const std::u16string& path, const std::u16string& valueName, uint32_t value);
  std::optional<uint32_t> QueryDword(const std::u16string& path, const std::u16string& valueName) const;
  // REG_SZ, stored with its terminating zero.
  void SetString(const std::u16string& path, const std::u16string& valueName, const std::u16string& value);

  // The path a 32-bit process's access to `path` goes to: most of \Registry\Machine\SOFTWARE is
  // redirected below SOFTWARE\WOW6432Node; SOFTWARE\Classes is shared except for the class
  // registration keys (CLSID, Interface, ...), which go below Classes\WOW6432Node.
  static std::u16string Redirect32(const std::u16string& path);

  // --- state file (format described in RegistryFile.cpp) --------------------------------------
  std::string Serialize() const;
  // Replaces the whole tree. On a malformed file the tree is left unchanged and false returned.
  bool Deserialize(const std::string& text, std::string* error = nullptr);
  bool SaveToFile(const std::string& file, std::string* error = nullptr) const;
  bool LoadFromFile(const std::string& file, std::string* error = nullptr);

  // --- key objects: keys opened through handles -----------------------------------------------
  // Creates a key object for `key` and a handle to it: a kernel handle, or one in the current
  // process's table. `kernelApi` marks keys opened by kernel code (checked at driver unload).
  HANDLE OpenHandle(const RegistryKeyPtr& key, ACCESS_MASK access, bool kernelHandle, bool kernelApi = true);
  // The key behind a handle, checked for the needed access and for deletion.
  NTSTATUS KeyOfHandle(HANDLE handle, ACCESS_MASK needed, RegistryKeyPtr* key) const;
  void ReleaseKeyObject(const void* body);
  // Paths of keys still open through handles made by the kernel API.
  std::vector<std::u16string> OpenKernelKeys() const;

 private:
  void CreateStandardKeys();
  LONGLONG Now() const;

  sim::World& world_;
  RegistryKeyPtr root_;
  struct OpenKey {
    RegistryKeyPtr key;
    bool kernel;
  };
  std::unordered_map<const void*, OpenKey> open_;  // by key object body
};

Registry& RegistryTree();  // of the current world
ObjectType* KeyObjectType();

// Access rights of a key handle from the rights asked for (generic rights mapped to key rights).
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);

// Splits "A\B\C" into its components; false when a component is empty.
bool SplitRegistryPath(const std::u16string& path, std::vector<std::u16string>* components);

}  // namespace sim::nt
