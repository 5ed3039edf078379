// The kernel's registry interface over the Registry tree.
#include "sim/nt/ZwRegistry.h"

#include <algorithm>
#include <initializer_list>

#include "sim/nt/Ke.h"
#include "sim/nt/Registry.h"

using namespace sim::nt;

namespace {

constexpr ULONG kNoClass = 0xFFFFFFFF;
constexpr ULONG kNoData = 0xFFFFFFFF;
constexpr ULONG kDataAlignment = 8;  // value data offsets in a 64-bit kernel

void CheckPassive(const char* what) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql == PASSIVE_LEVEL) return;
  sim::CurrentWorld().GetVerifier().Report(
      sim::Violation::Irql, std::string(what) + " called at IRQL " + std::to_string(irql) + " (registry access needs PASSIVE_LEVEL)");
}

ULONG AlignUp(ULONG value, ULONG alignment) { return (value + alignment - 1) / alignment * alignment; }

ULONG Bytes(const std::u16string& text) { return static_cast<ULONG>(text.size() * sizeof(WCHAR)); }

// One variable part of an information structure: where it goes and what it holds.
struct Part {
  ULONG offset;
  const void* data;
  ULONG bytes;
};

// The rule every registry query follows: the result length is always what the whole answer
// needs; a buffer shorter than the fixed part gets nothing (STATUS_BUFFER_TOO_SMALL); otherwise
// the fixed part is written and each variable part is copied as far as the buffer reaches, with
// STATUS_BUFFER_OVERFLOW when any of it was cut.
NTSTATUS Fill(PVOID buffer, ULONG length, const void* fixed, ULONG fixedBytes, std::initializer_list<Part> parts,
              ULONG required, PULONG resultLength) {
  if (resultLength != nullptr) *resultLength = required;
  if (length < fixedBytes || (buffer == nullptr && fixedBytes > 0)) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, fixed, fixedBytes);
  NTSTATUS status = STATUS_SUCCESS;
  for (const Part& part : parts) {
    if (part.bytes == 0) continue;
    const ULONG room = length > part.offset ? length - part.offset : 0;
    const ULONG copied = std::min(room, part.bytes);
    if (copied < part.bytes) status = STATUS_BUFFER_OVERFLOW;
    if (copied > 0) std::memcpy(out + part.offset, part.data, copied);
  }
  return status;
}

NTSTATUS FillValueInformation(const RegistryValue& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer,
                              ULONG length, PULONG resultLength) {
  const ULONG nameBytes = Bytes(value.name);
  const ULONG dataBytes = static_cast<ULONG>(value.data.size());
  switch (infoClass) {
    case KeyValueBasicInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      KEY_VALUE_BASIC_INFORMATION info{0, value.type, nameBytes, {}};
      return Fill(buffer, length, &info, fixed, {{fixed, value.name.data(), nameBytes}}, fixed + nameBytes,
                  resultLength);
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
      const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      const ULONG dataOffset = dataBytes > 0 ? AlignUp(fixed + nameBytes, kDataAlignment) : kNoData;
      const ULONG required = dataBytes > 0 ? dataOffset + dataBytes : fixed + nameBytes;
      KEY_VALUE_FULL_INFORMATION info{0, value.type, dataOffset, dataBytes, nameBytes, {}};
      return Fill(buffer, length, &info, fixed,
                  {{fixed, value.name.data(), nameBytes}, {dataOffset, value.data.data(), dataBytes}}, required,
                  resultLength);
    }
    case KeyValuePartialInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      KEY_VALUE_PARTIAL_INFORMATION info{0, value.type, dataBytes, {}};
      return Fill(buffer, length, &info, fixed, {{fixed, value.data.data(), dataBytes}}, fixed + dataBytes,
                  resultLength);
    }
    case KeyValuePartialInformationAlign64: {
      const ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data);
      KEY_VALUE_PARTIAL_INFORMATION_ALIGN64 info{value.type, dataBytes, {}};
      return Fill(buffer, length, &info, fixed, {{fixed, value.data.data(), dataBytes}}, fixed + dataBytes,
                  resultLength);
    }
    case KeyValueLayerInformation:
      sim::NotImplemented("ZwQueryValueKey with KeyValueLayerInformation");
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS FillKeyInformation(const RegistryKey& key, KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                            PULONG resultLength) {
  const ULONG nameBytes = Bytes(key.name);
  LARGE_INTEGER written{};
  written.QuadPart = key.lastWriteTime;
  switch (infoClass) {
    case KeyBasicInformation: {
      const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
      KEY_BASIC_INFORMATION info{written, 0, nameBytes, {}};
      return Fill(buffer, length, &info, fixed, {{fixed, key.name.data(), nameBytes}}, fixed + nameBytes,
                  resultLength);
    }
    case KeyNodeInformation: {
      const ULONG fixed = offsetof(KEY_NODE_INFORMATION, Name);
      KEY_NODE_INFORMATION info{written, 0, kNoClass, 0, nameBytes, {}};
      return Fill(buffer, length, &info, fixed, {{fixed, key.name.data(), nameBytes}}, fixed + nameBytes,
                  resultLength);
    }
    case KeyFullInformation: {
      KEY_FULL_INFORMATION info{written, 0, kNoClass, 0, static_cast<ULONG>(key.children.size()), 0, 0,
                                static_cast<ULONG>(key.values.size()), 0, 0, {}};
      for (const auto& [folded, child] : key.children) info.MaxNameLen = std::max(info.MaxNameLen, Bytes(child->name));
      for (const auto& value : key.values) {
        info.MaxValueNameLen = std::max(info.MaxValueNameLen, Bytes(value.name));
        info.MaxValueDataLen = std::max(info.MaxValueDataLen, static_cast<ULONG>(value.data.size()));
      }
      const ULONG fixed = offsetof(KEY_FULL_INFORMATION, Class);
      return Fill(buffer, length, &info, fixed, {}, fixed, resultLength);
    }
    case KeyNameInformation: {
      const std::u16string path = Registry::PathOf(key);
      const ULONG fixed = offsetof(KEY_NAME_INFORMATION, Name);
      KEY_NAME_INFORMATION info{Bytes(path), {}};
      return Fill(buffer, length, &info, fixed, {{fixed, path.data(), Bytes(path)}}, fixed + Bytes(path),
                  resultLength);
    }
    case KeyCachedInformation:
    case KeyFlagsInformation:
    case KeyVirtualizationInformation:
    case KeyHandleTagsInformation:
      sim::NotImplemented("ZwQueryKey/ZwEnumerateKey with this key information class");
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Resolves the object attributes of an open or create to the key (creating the last component
// when asked).
NTSTATUS ResolveKey(POBJECT_ATTRIBUTES attributes, bool create, bool isVolatile, RegistryKeyPtr* key,
                    ULONG* disposition) {
  if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
  Registry& tree = RegistryTree();
  std::u16string name = FromUnicodeString(attributes->ObjectName);
  RegistryKeyPtr base;
  if (attributes->RootDirectory != nullptr) {
    const NTSTATUS status = tree.KeyOfHandle(attributes->RootDirectory, 0, &base);
    if (!NT_SUCCESS(status)) return status;
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  } else {
    static const std::u16string kRoot = u"\\Registry";
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (FoldCase(name.substr(0, kRoot.size())) != FoldCase(kRoot) ||
        (name.size() > kRoot.size() && name[kRoot.size()] != u'\\')) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    base = tree.Root();
    name = name.size() > kRoot.size() ? name.substr(kRoot.size() + 1) : std::u16string();
  }
  if (!name.empty() && name.back() == u'\\') name.pop_back();
  std::vector<std::u16string> parts;
  if (!name.empty() && !SplitRegistryPath(name, &parts)) return STATUS_OBJECT_NAME_INVALID;
  RegistryKeyPtr current = base;
  for (size_t i = 0; i < parts.size(); ++i) {
    RegistryKeyPtr child = current->FindChild(parts[i]);
    if (child == nullptr && create && i + 1 == parts.size()) {
      return tree.CreateChild(current, parts[i], isVolatile, key, disposition);
    }
    if (child == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    current = child;
  }
  if (current->deleted) return STATUS_KEY_DELETED;
  *key = current;
  *disposition = REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

NTSTATUS OpenOrCreate(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, bool create,
                      ULONG options, PULONG disposition) {
  if (keyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  RegistryKeyPtr key;
  ULONG result = 0;
  const NTSTATUS status = ResolveKey(attributes, create, (options & REG_OPTION_VOLATILE) != 0, &key, &result);
  if (!NT_SUCCESS(status)) return status;
  const bool kernelHandle = (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
  *keyHandle = RegistryTree().OpenHandle(key, MapKeyAccess(access), kernelHandle);
  if (disposition != nullptr) *disposition = result;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  CheckPassive("ZwOpenKey");
  return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, false, 0, nullptr);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  CheckPassive("ZwCreateKey");
  return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, true, CreateOptions, Disposition);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  CheckPassive("ZwDeleteKey");
  RegistryKeyPtr key;
  const NTSTATUS status = RegistryTree().KeyOfHandle(KeyHandle, DELETE, &key);
  return NT_SUCCESS(status) ? RegistryTree().DeleteKey(key) : status;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
  CheckPassive("ZwFlushKey");
  RegistryKeyPtr key;
  return RegistryTree().KeyOfHandle(KeyHandle, 0, &key);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
  CheckPassive("ZwQueryKey");
  RegistryKeyPtr key;
  const ACCESS_MASK needed = KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
  const NTSTATUS status = RegistryTree().KeyOfHandle(KeyHandle, needed, &key);
  if (!NT_SUCCESS(status)) return status;
  return FillKeyInformation(*key, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  CheckPassive("ZwEnumerateKey");
  RegistryKeyPtr key;
  const NTSTATUS status = RegistryTree().KeyOfHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
  if (!NT_SUCCESS(status)) return status;
  if (Index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
  auto it = std::next(key->children.begin(), static_cast<std::ptrdiff_t>(Index));
  return FillKeyInformation(*it->second, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  CheckPassive("ZwQueryValueKey");
  RegistryKeyPtr key;
  const NTSTATUS status = RegistryTree().KeyOfHandle(KeyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  const RegistryValue* value = key->FindValue(FromUnicodeString(ValueName));
  if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return FillValueInformation(*value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  CheckPassive("ZwEnumerateValueKey");
  RegistryKeyPtr key;
  const NTSTATUS status = RegistryTree().KeyOfHandle(KeyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  if (Index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
  return FillValueInformation(key->values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                              ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  CheckPassive("ZwSetValueKey");
  RegistryKeyPtr key;
  const NTSTATUS status = RegistryTree().KeyOfHandle(KeyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  if (Data == nullptr && DataSize > 0) return STATUS_INVALID_PARAMETER;
  RegistryTree().SetValue(*key, FromUnicodeString(ValueName), Type, Data, DataSize);
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  CheckPassive("ZwDeleteValueKey");
  RegistryKeyPtr key;
  const NTSTATUS status = RegistryTree().KeyOfHandle(KeyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  return RegistryTree().DeleteValue(*key, FromUnicodeString(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
