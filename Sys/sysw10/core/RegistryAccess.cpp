#include "Sys/sysw10/core/RegistryAccess.h"

namespace orlanx {
namespace {

constexpr ULONG kRegistryTag = 'gRxV';
// Room for the value's data beyond the information header and the name.
constexpr ULONG kValueDataRoomBytes = 24;

}  // namespace

HANDLE RegistryAccess::OpenKey(HANDLE parent, PCWSTR name, bool create) {
  PAGED_CODE();
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
  if (NT_SUCCESS(status)) return key;
  if (!create) return nullptr;
  ULONG disposition = 0;
  status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
  return NT_SUCCESS(status) ? key : nullptr;
}

void RegistryAccess::CloseKey(HANDLE key) {
  PAGED_CODE();
  if (key != nullptr) ZwClose(key);
}

bool RegistryAccess::ReadDword(HANDLE key, PCWSTR name, ULONG* value) {
  PAGED_CODE();
  *value = 0;
  if (key == nullptr) return false;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  const ULONG bufferBytes = sizeof(KEY_VALUE_FULL_INFORMATION) + valueName.Length + kValueDataRoomBytes;
  auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, bufferBytes, kRegistryTag));
  if (info == nullptr) return false;
  ULONG resultBytes = 0;
  const NTSTATUS status =
      ZwQueryValueKey(key, &valueName, KeyValueFullInformation, info, bufferBytes, &resultBytes);
  bool found = false;
  // Whatever its type, the value gives its first four bytes at most (a shorter one leaves the rest
  // zero), taken only from what the query returned into the buffer. A value without data is there
  // and reads as zero; its DataOffset points nowhere (0xFFFFFFFF).
  if (NT_SUCCESS(status) && info->DataLength == 0) {
    found = true;
  } else if (NT_SUCCESS(status) && info->DataOffset <= resultBytes && resultBytes <= bufferBytes) {
    ULONG bytes = info->DataLength < sizeof(ULONG) ? info->DataLength : static_cast<ULONG>(sizeof(ULONG));
    if (bytes > resultBytes - info->DataOffset) bytes = resultBytes - info->DataOffset;
    RtlCopyMemory(value, reinterpret_cast<PUCHAR>(info) + info->DataOffset, bytes);
    found = true;
  }
  ExFreePoolWithTag(info, kRegistryTag);
  return found;
}

bool RegistryAccess::WriteDword(HANDLE key, PCWSTR name, ULONG value) {
  PAGED_CODE();
  if (key == nullptr) return false;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  return NT_SUCCESS(ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value)));
}

}  // namespace orlanx
