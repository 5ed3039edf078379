#pragma once
// Basic types, status codes and helpers of the Windows kernel API, declared from the public
// documentation. Everything here keeps the documented names so system code reads as it would
// against the real kit.
#include <cstddef>
#include <cstdint>
#include <cstring>

using UCHAR = uint8_t;
using PUCHAR = UCHAR*;
using CHAR = char;
using PCHAR = CHAR*;
using CCHAR = int8_t;
using USHORT = uint16_t;
using PUSHORT = USHORT*;
using SHORT = int16_t;
using ULONG = uint32_t;
using PULONG = ULONG*;
using LONG = int32_t;
using PLONG = LONG*;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using PULONG_PTR = ULONG_PTR*;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using PSIZE_T = SIZE_T*;
using BOOLEAN = uint8_t;
using PBOOLEAN = BOOLEAN*;
using VOID = void;
using PVOID = void*;
using PCVOID = const void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using NTSTATUS = int32_t;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using KAFFINITY = ULONG_PTR;
using PHYSICAL_ADDRESS_VALUE = int64_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NTAPI
#define NTAPI
#endif
#ifndef IN
#define IN
#define OUT
#define OPTIONAL
#endif
#ifndef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#endif

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

struct UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using LPGUID = GUID*;
using REFGUID = const GUID&;
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<PCHAR>(address) - offsetof(type, field)))
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)

inline void RtlCopyMemory(void* dst, const void* src, SIZE_T n) { std::memcpy(dst, src, n); }
inline void RtlMoveMemory(void* dst, const void* src, SIZE_T n) { std::memmove(dst, src, n); }
inline void RtlZeroMemory(void* dst, SIZE_T n) { std::memset(dst, 0, n); }
inline void RtlFillMemory(void* dst, SIZE_T n, UCHAR fill) { std::memset(dst, fill, n); }
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n) {
  const UCHAR* pa = static_cast<const UCHAR*>(a);
  const UCHAR* pb = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < n && pa[i] == pb[i]) ++i;
  return i;
}
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);

// --- status codes ----------------------------------------------------------------------------
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#define NT_INFORMATION(status) ((static_cast<ULONG>(status) >> 30) == 1)
#define NT_WARNING(status) ((static_cast<ULONG>(status) >> 30) == 2)
#define NT_ERROR(status) ((static_cast<ULONG>(status) >> 30) == 3)

constexpr NTSTATUS NtStatus(uint32_t value) { return static_cast<NTSTATUS>(value); }

#define STATUS_SUCCESS NtStatus(0x00000000)
#define STATUS_WAIT_0 NtStatus(0x00000000)
#define STATUS_WAIT_1 NtStatus(0x00000001)
#define STATUS_WAIT_2 NtStatus(0x00000002)
#define STATUS_WAIT_3 NtStatus(0x00000003)
#define STATUS_ABANDONED_WAIT_0 NtStatus(0x00000080)
#define STATUS_USER_APC NtStatus(0x000000C0)
#define STATUS_ALERTED NtStatus(0x00000101)
#define STATUS_TIMEOUT NtStatus(0x00000102)
#define STATUS_PENDING NtStatus(0x00000103)
#define STATUS_REPARSE NtStatus(0x00000104)
#define STATUS_MORE_ENTRIES NtStatus(0x00000105)
#define STATUS_BUFFER_OVERFLOW NtStatus(0x80000005)
#define STATUS_NO_MORE_ENTRIES NtStatus(0x8000001A)
#define STATUS_UNSUCCESSFUL NtStatus(0xC0000001)
#define STATUS_NOT_IMPLEMENTED NtStatus(0xC0000002)
#define STATUS_INVALID_INFO_CLASS NtStatus(0xC0000003)
#define STATUS_INFO_LENGTH_MISMATCH NtStatus(0xC0000004)
#define STATUS_ACCESS_VIOLATION NtStatus(0xC0000005)
#define STATUS_INVALID_HANDLE NtStatus(0xC0000008)
#define STATUS_INVALID_PARAMETER NtStatus(0xC000000D)
#define STATUS_NO_SUCH_DEVICE NtStatus(0xC000000E)
#define STATUS_NO_SUCH_FILE NtStatus(0xC000000F)
#define STATUS_INVALID_DEVICE_REQUEST NtStatus(0xC0000010)
#define STATUS_END_OF_FILE NtStatus(0xC0000011)
#define STATUS_MORE_PROCESSING_REQUIRED NtStatus(0xC0000016)
#define STATUS_NO_MEMORY NtStatus(0xC0000017)
#define STATUS_CONFLICTING_ADDRESSES NtStatus(0xC0000018)
#define STATUS_ACCESS_DENIED NtStatus(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL NtStatus(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH NtStatus(0xC0000024)
#define STATUS_INVALID_PARAMETER_MIX NtStatus(0xC0000030)
#define STATUS_OBJECT_NAME_INVALID NtStatus(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND NtStatus(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION NtStatus(0xC0000035)
#define STATUS_OBJECT_PATH_NOT_FOUND NtStatus(0xC000003A)
#define STATUS_DATA_ERROR NtStatus(0xC000003E)
#define STATUS_DELETE_PENDING NtStatus(0xC0000056)
#define STATUS_INSUFFICIENT_RESOURCES NtStatus(0xC000009A)
#define STATUS_DEVICE_NOT_READY NtStatus(0xC00000A3)
#define STATUS_IO_TIMEOUT NtStatus(0xC00000B5)
#define STATUS_NOT_SUPPORTED NtStatus(0xC00000BB)
#define STATUS_INVALID_DEVICE_STATE NtStatus(0xC0000184)
#define STATUS_DEVICE_NOT_CONNECTED NtStatus(0xC000009D)
#define STATUS_DEVICE_DATA_ERROR NtStatus(0xC000009C)
#define STATUS_DEVICE_BUSY NtStatus(0x80000011)
#define STATUS_CANCELLED NtStatus(0xC0000120)
#define STATUS_NOT_FOUND NtStatus(0xC0000225)
#define STATUS_DEVICE_REMOVED NtStatus(0xC00002B6)
#define STATUS_INVALID_BUFFER_SIZE NtStatus(0xC0000206)
#define STATUS_NO_SUCH_DEVICE_FOUND STATUS_NO_SUCH_DEVICE
#define STATUS_OBJECT_NAME_EXISTS NtStatus(0x40000000)
#define STATUS_INTEGER_OVERFLOW NtStatus(0xC0000095)
#define STATUS_ALREADY_COMMITTED NtStatus(0xC0000021)
#define STATUS_PROCESS_IS_TERMINATING NtStatus(0xC000010A)
#define STATUS_DEVICE_CONFIGURATION_ERROR NtStatus(0xC0000182)
#define STATUS_DEVICE_POWER_FAILURE NtStatus(0xC000028E)
#define STATUS_NOT_FOUND_ALIAS STATUS_NOT_FOUND

// --- IRQL ---------------------------------------------------------------------------------
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// --- processor modes, pool, priorities -----------------------------------------------------
enum KPROCESSOR_MODE_VALUES : CCHAR { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = CCHAR;

enum POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
};

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

#define PAGE_SIZE 4096
#define PAGE_SHIFT 12
#define BYTE_OFFSET(va) (static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(va) (reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(va) & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1)))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, size) \
  (static_cast<ULONG>((BYTE_OFFSET(va) + static_cast<ULONG_PTR>(size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))
