// The ASIO family is routed already, so that user-mode programs get a definite answer for every
// code; until its handlers exist every code of it is refused. Its table is the list of its codes
// that the router asks.
#include "Sys/sysw10/core/RequestFamilies.h"

namespace orlanx {
namespace {

constexpr RequestFamily kAsio = RequestFamily::Asio;

constexpr RouteEntry kAsioCodes[] = {
    {IOCTL_ASIO_START, kAsio, false},
    {IOCTL_ASIO_STOP, kAsio, false},
    {IOCTL_ASIO_DISPOSE_BUFFERS, kAsio, false},
    {IOCTL_ASIO_GET_PATH_DELAYS, kAsio, false},
    {IOCTL_ASIO_RESERVED_12C, kAsio, false},
    {IOCTL_ASIO_GET_BUFFER_SIZE, kAsio, false},
    {IOCTL_ASIO_RESERVED_134, kAsio, false},
    {IOCTL_ASIO_GET_SAMPLE_WIDTH, kAsio, false},
    {IOCTL_ASIO_GET_PERIOD_TIME, kAsio, false},
    {IOCTL_ASIO_CREATE_BUFFERS, kAsio, false},
    {IOCTL_ASIO_SEND_VENDOR_COMMAND, kAsio, false},
    {IOCTL_ASIO_REGISTER_EVENTS, kAsio, false},
    {IOCTL_ASIO_UNREGISTER_EVENTS, kAsio, false},
    {IOCTL_ASIO_SET_TIME_BASE, kAsio, false},
    {IOCTL_ASIO_SET_STREAM_INFO, kAsio, false},
    {IOCTL_ASIO_GET_STREAM_INFO, kAsio, false},
    {IOCTL_ASIO_NOP, kAsio, false},
    {IOCTL_ASIO_SET_SAMPLE_RATE, kAsio, false},
    {IOCTL_ASIO_CAN_SAMPLE_RATE, kAsio, false},
    {IOCTL_ASIO_GET_NOTIFICATIONS, kAsio, false},
    {IOCTL_ASIO_GET_SAMPLE_RATE, kAsio, false},
    {IOCTL_ASIO_GET_MODE_FLAG, kAsio, false},
};

static_assert(FamilyTableIsWellFormed(kAsioCodes, kAsio, [](const RouteEntry& row) -> const RouteEntry& {
  return row;
}));
static_assert(sizeof(kAsioCodes) / sizeof(kAsioCodes[0]) == 22);

}  // namespace

const RouteEntry* FindAsioRoute(ULONG code) {
  for (const RouteEntry& route : kAsioCodes) {
    if (route.code == code) return &route;
  }
  return nullptr;
}

NTSTATUS HandleAsioRequest(AudioEngine&, PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }

}  // namespace orlanx
