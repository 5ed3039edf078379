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
  // Reads a REG_DWORD value. Missing values, values of another type or size, and values the
  // small query buffer cannot hold all count as absent (returns false).
  static bool ReadDword(HANDLE key, PCWSTR name, ULONG* value);
  static bool WriteDword(HANDLE key, PCWSTR name, ULONG value);
};

}  // namespace orlanx
