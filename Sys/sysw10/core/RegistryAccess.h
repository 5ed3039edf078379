#pragma once
// Small helpers over the kernel registry calls: open or create a key relative to a parent, read
// and write one 32-bit value. Every key is opened with full access as a kernel handle.
#include "Sys/sysw10/core/Platform.h"

namespace orlanx {

class RegistryAccess {
 public:
  // Opens `name` below `parent` (null parent: `name` is a full path); creates it when opening fails
  // and `create` is set. Returns null on failure.
  static HANDLE OpenKey(HANDLE parent, PCWSTR name, bool create);
  static void CloseKey(HANDLE key);
  // Reads a value as a 32-bit number: its first four bytes, whatever its type, zero-extended when
  // it is shorter. Missing values and values the small query buffer cannot hold count as absent
  // (returns false).
  static bool ReadDword(HANDLE key, PCWSTR name, ULONG* value);
  static bool WriteDword(HANDLE key, PCWSTR name, ULONG value);
};

}  // namespace orlanx
