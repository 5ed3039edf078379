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
#include <intrin.h>
// Language support only (a brace-enclosed list in a range-for): no library code comes with it.
#include <initializer_list>
#include <xmmintrin.h>

// A wide string literal in the platform's WCHAR (wchar_t here).
#define WIDE(text) L##text

// A GUID constant of the driver's own, defined in the header that names it.
#define ORLANX_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Objects are constructed in place in memory the driver allocated from pool.
inline void* operator new(size_t, void* where) noexcept { return where; }

// CPUID leaf/subleaf into registers EAX, EBX, ECX, EDX.
inline void ProcessorCpuid(int leaf, int subleaf, int registers[4]) { __cpuidex(registers, leaf, subleaf); }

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

#include <xmmintrin.h>

#include <initializer_list>
#include <new>

#include "sim/nt/Kernel.h"
#include "sim/portcls/KsGuids.h"
#include "sim/portcls/MidiInterfaces.h"
#include "sim/portcls/PortCls.h"
#include "sim/portcls/WaveCyclicInterfaces.h"
#include "sim/usb/Urb.h"
#include "sim/usb/Usbd.h"
#include "sim/usb/UsbBusInterface.h"
#include "sim/usb/UsbDescriptors.h"
#include "sim/usb/UsbIoctl.h"

// A wide string literal in the platform's WCHAR (char16_t here).
#define WIDE(text) u##text

// CPUID leaf/subleaf into registers EAX, EBX, ECX, EDX, as the simulated processor answers.
inline void ProcessorCpuid(int leaf, int subleaf, int registers[4]) { sim::nt::Cpuid(leaf, subleaf, registers); }

// Locks a user buffer for the driver to write; false when it is not writable memory of the
// requesting process.
inline bool ProbeAndLockForWrite(PMDL mdl) { return sim::nt::ProbeAndLock(mdl, UserMode, IoWriteAccess); }

#endif

// The SSE control and status register of the current processor. A Windows x64 driver that changes
// its control bits puts them back before it returns: they belong to whoever was interrupted.
inline unsigned ReadFloatControl() { return _mm_getcsr(); }
inline void WriteFloatControl(unsigned value) { _mm_setcsr(value); }
