// The clock and rate family of control requests. Every code states the buffer it needs; a request
// with less is refused before a byte of its buffer is read or written, and changes nothing.
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/DeviceInfo.h"
#include "Sys/sysw10/core/RequestFamilies.h"
#include "Sys/sysw10/streaming/AudioEngine.h"

namespace orlanx {
namespace {

struct ClockRequest {
  SampleClock& clock;
  AudioEngine& engine;
  PUCHAR buffer;  // the system buffer: the input, then the output over it
};

void PutDword(PUCHAR at, ULONG value) { RtlCopyMemory(at, &value, sizeof(value)); }

ULONG GetDword(const UCHAR* at) {
  ULONG value = 0;
  RtlCopyMemory(&value, at, sizeof(value));
  return value;
}

NTSTATUS GetSelectedRate(ClockRequest& request) {
  PutDword(request.buffer + offsetof(RateBuffer, rate), request.clock.SelectedRate());
  return STATUS_SUCCESS;
}

NTSTATUS GetCurrentRate(ClockRequest& request) {
  PutDword(request.buffer + offsetof(RateBuffer, rate), request.engine.Info()->currentRate);
  return STATUS_SUCCESS;
}

NTSTATUS SetSampleRate(ClockRequest& request) {
  const ULONG rate = GetDword(request.buffer + offsetof(RateBuffer, rate));
  // The command runs on the engine's worker; a worker that is gone, a suspended or removed engine
  // and a refused rate all answer 0.
  request.engine.LockOperations();
  const ULONG accepted = request.engine.PostCommand(EngineCommand::SetRateByRequest, rate);
  request.engine.UnlockOperations();
  return accepted != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS CheckSampleRate(ClockRequest& request) {
  const ULONG rate = GetDword(request.buffer + offsetof(RateCheckBuffer, rate));
  PutDword(request.buffer + offsetof(RateCheckBuffer, allowed), request.clock.CanSetRate(rate) ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS GetClockStatus(ClockRequest& request) {
  PutDword(request.buffer + offsetof(ClockStatusBuffer, selectedRate), request.clock.SelectedRate());
  PutDword(request.buffer + offsetof(ClockStatusBuffer, currentRate), request.engine.Info()->currentRate);
  request.buffer[offsetof(ClockStatusBuffer, flagA)] = 0;
  request.buffer[offsetof(ClockStatusBuffer, flagB)] = 0;
  PutDword(request.buffer + offsetof(ClockStatusBuffer, busy), request.clock.IsBusy() ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS GetAsioStreaming(ClockRequest& request) {
  PutDword(request.buffer, request.clock.IsAsioAttached() ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS GetWaveStreaming(ClockRequest& request) {
  PutDword(request.buffer, request.clock.IsWaveStreaming() ? 1 : 0);
  return STATUS_SUCCESS;
}

struct ClockCode {
  RouteEntry route;
  ULONG inputBytes;   // the least input the code reads
  ULONG outputBytes;  // the least output the code writes into
  NTSTATUS (*handler)(ClockRequest& request);
};

constexpr RequestFamily kClock = RequestFamily::Clock;

// Setting the rate changes the driver's state: the handle must have been opened for writing.
constexpr ClockCode kClockCodes[] = {
    {{IOCTL_GET_SAMPLE_RATE, kClock, false}, 0, sizeof(RateBuffer), GetSelectedRate},
    {{IOCTL_GET_CURRENT_RATE, kClock, false}, 0, sizeof(RateBuffer), GetCurrentRate},
    {{IOCTL_GET_SELECTED_RATE, kClock, false}, 0, sizeof(RateBuffer), GetSelectedRate},
    {{IOCTL_SET_SAMPLE_RATE, kClock, true}, sizeof(RateBuffer), 0, SetSampleRate},
    {{IOCTL_CHECK_SAMPLE_RATE, kClock, false}, offsetof(RateCheckBuffer, allowed), sizeof(RateCheckBuffer),
     CheckSampleRate},
    {{IOCTL_GET_CLOCK_STATUS, kClock, false}, 0, sizeof(ClockStatusBuffer), GetClockStatus},
    {{IOCTL_GET_ASIO_STREAMING, kClock, false}, 0, kDwordOutputBytes, GetAsioStreaming},
    {{IOCTL_GET_WAVE_STREAMING, kClock, false}, 0, kDwordOutputBytes, GetWaveStreaming},
};
static_assert(FamilyTableIsWellFormed(kClockCodes, kClock, [](const ClockCode& row) -> const RouteEntry& {
  return row.route;
}));

const ClockCode* FindClockCode(ULONG code) {
  for (const ClockCode& entry : kClockCodes) {
    if (entry.route.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

const RouteEntry* FindClockRoute(ULONG code) {
  const ClockCode* entry = FindClockCode(code);
  return entry != nullptr ? &entry->route : nullptr;
}

NTSTATUS SampleClock::HandleRequest(PIRP irp) {
  PAGED_CODE();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ClockCode* entry = FindClockCode(stack->Parameters.DeviceIoControl.IoControlCode);
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  // A full-speed device has no audio engine, and so no clock to ask.
  if (engine_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  ClockRequest request{*this, *engine_, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer)};
  if (request.buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  if (stack->Parameters.DeviceIoControl.InputBufferLength < entry->inputBytes ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < entry->outputBytes) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  return entry->handler(request);
}

NTSTATUS HandleClockRequest(AudioEngine& engine, PIRP irp) { return engine.Clock().HandleRequest(irp); }

}  // namespace orlanx
