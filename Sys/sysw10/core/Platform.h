#pragma once
// The driver's one door to its platform. Every driver source includes this header and nothing
// else of the system's: on Windows it brings in the kit's kernel, audio and USB headers, here on
// the simulated machine the kernel interface of sim/ with the same names and signatures.
//
// What the two platforms cannot share is a helper with one body per platform, declared below.

#if defined(_WIN32)

extern "C" {
#include <ntddk.h>
#include <ntstrsafe.h>
}
#include <portcls.h>
#include <ksmedia.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbbusif.h>

// A wide string literal in the platform's WCHAR (wchar_t here).
#define WIDE(text) L##text

// Locks a user buffer for the driver to write. A buffer the requesting process may not write
// raises an exception inside the probe; here it becomes a false result.
inline bool ProbeAndLockForWrite(PMDL mdl) {
  __try {
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    return false;
  }
  return true;
}

#else

#include "sim/nt/Kernel.h"
// The USB and port-class interfaces of the simulated machine join here as sim/usb and
// sim/portcls provide them.

// A wide string literal in the platform's WCHAR (char16_t here).
#define WIDE(text) u##text

// Locks a user buffer for the driver to write; false when it is not writable memory of the
// requesting process.
inline bool ProbeAndLockForWrite(PMDL mdl) { return sim::nt::ProbeAndLock(mdl, UserMode, IoWriteAccess); }

#endif
