// The router as a kernel-mode caller sees it: every code of the table reaches its family, codes
// outside it are refused, and every request is completed with its full output length.
#include <gtest/gtest.h>

#include "Sys/sysw10/core/DeviceRole.h"
#include "Sys/sysw10/core/RequestRouter.h"
#include "tests/Sys/sysw10/core/ControlDeviceTest.h"

namespace orlanx::testing {
namespace {

struct Completion {
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
};

NTSTATUS Record(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* completion = static_cast<Completion*>(context);
  completion->status = irp->IoStatus.Status;
  completion->information = irp->IoStatus.Information;
  return STATUS_SUCCESS;  // continue the completion
}

class RequestRouter : public ControlDeviceTest {
 protected:
  // A buffered request of the given lengths straight to the control device.
  Completion Call(ULONG code, ULONG inputBytes, ULONG outputBytes) {
    PDEVICE_OBJECT control = ContextOn(0)->control.Object();
    std::vector<uint8_t> input(inputBytes), output(outputBytes);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, control, input.data(), inputBytes, output.data(), outputBytes,
                                             FALSE, &done, &iosb);
    Completion completion;
    IoSetCompletionRoutine(irp, Record, &completion, TRUE, TRUE, TRUE);
    const NTSTATUS status = IofCallDriver(control, irp);
    EXPECT_EQ(status, completion.status) << "the router returns the status it completed with";
    return completion;
  }
};

// The routing table as the protocol fixes it, written out rather than read from the router: a code
// routed to the wrong family, or a state-changing code left open to read-only handles, shows here.
enum class Expected { Device, DeviceChangesState, Clock, ClockChangesState, Asio };
struct ExpectedRoute {
  ULONG code;
  Expected family;
};
constexpr ExpectedRoute kExpectedRoutes[] = {
    {0x222034, Expected::Device}, {0x222038, Expected::Device}, {0x22203C, Expected::Device},
    {0x222040, Expected::Device}, {0x222044, Expected::Device}, {0x222048, Expected::Device},
    {0x22204C, Expected::Device}, {0x2221E8, Expected::Device}, {0x2221EC, Expected::DeviceChangesState},
    {0x2221F8, Expected::Device}, {0x222640, Expected::Device}, {0x222648, Expected::Device},
    {0x222050, Expected::Clock},  {0x222320, Expected::Clock},  {0x222324, Expected::Clock},
    {0x222328, Expected::ClockChangesState},  {0x22232C, Expected::Clock},  {0x222340, Expected::Clock},
    {0x222344, Expected::Clock},  {0x222348, Expected::Clock},  {0x22211C, Expected::Asio},
    {0x222120, Expected::Asio},   {0x222124, Expected::Asio},   {0x222128, Expected::Asio},
    {0x22212C, Expected::Asio},   {0x222130, Expected::Asio},   {0x222134, Expected::Asio},
    {0x222138, Expected::Asio},   {0x22213C, Expected::Asio},   {0x222140, Expected::Asio},
    {0x222144, Expected::Asio},   {0x222150, Expected::Asio},   {0x222154, Expected::Asio},
    {0x222158, Expected::Asio},   {0x22215C, Expected::Asio},   {0x222160, Expected::Asio},
    {0x222167, Expected::Asio},   {0x2223E8, Expected::Asio},   {0x2223EC, Expected::Asio},
    {0x2223F0, Expected::Asio},   {0x2223F4, Expected::Asio},   {0x222644, Expected::Asio},
};

const ExpectedRoute* ExpectedRouteOf(ULONG code) {
  for (const ExpectedRoute& route : kExpectedRoutes) {
    if (route.code == code) return &route;
  }
  return nullptr;
}

TEST_F(RequestRouter, EveryCodeReachesItsFamilyWithTheFullOutputLength) {
  machine().Plug();
  // Every function number with each transfer method: only the table's codes are answered.
  for (ULONG function = 0; function < 0x1000; ++function) {
    for (ULONG method = 0; method < 4; ++method) {
      const ULONG code = (0x22u << 16) | (function << 2) | method;
      const ExpectedRoute* expected = ExpectedRouteOf(code);
      const RouteEntry* route = FindRoute(code);
      if (expected == nullptr) {
        EXPECT_EQ(route, nullptr) << std::hex << code;
        if (method == 0) {
          EXPECT_EQ(Call(code, 0, 24).status, STATUS_INVALID_PARAMETER) << std::hex << code;
        }
        continue;
      }
      ASSERT_NE(route, nullptr) << std::hex << code;
      const bool device = expected->family == Expected::Device || expected->family == Expected::DeviceChangesState;
      const bool clock = expected->family == Expected::Clock || expected->family == Expected::ClockChangesState;
      EXPECT_EQ(route->family, device ? RequestFamily::Device : clock ? RequestFamily::Clock : RequestFamily::Asio)
          << std::hex << code;
      EXPECT_EQ(route->changesState, expected->family == Expected::DeviceChangesState ||
                                         expected->family == Expected::ClockChangesState)
          << std::hex << code;
      if (method != 0) continue;  // the one METHOD_NEITHER code is not sent with buffers here
      const Completion completion = Call(code, 0, 24);
      EXPECT_EQ(completion.information, 24u) << std::hex << code;
      // The family still to be built refuses every code; the others answer their own.
      EXPECT_EQ(completion.status == STATUS_INVALID_DEVICE_REQUEST, !device && !clock) << std::hex << code;
    }
  }
  EXPECT_EQ(Call(IOCTL_DEVICE_RESERVED, 0, 0).status, STATUS_INVALID_PARAMETER);
}

TEST_F(RequestRouter, AsioCodesAtFullSpeedAreNotImplemented) {
  sim::instrument::InstrumentOptions options;
  options.fullSpeed = true;
  machine().Plug(options);
  for (ULONG code : {0x22211Cu, 0x222160u, 0x2223F4u, 0x222644u}) {
    const Completion completion = Call(code, 8, 16);
    EXPECT_EQ(completion.status, STATUS_NOT_IMPLEMENTED) << std::hex << code;
    EXPECT_EQ(completion.information, 16u);
  }
  EXPECT_EQ(Call(0x222050, 8, 8).status, STATUS_INVALID_DEVICE_REQUEST)
      << "the clock family is asked at any speed, and a full-speed device has no clock";
}

// The router leaves a request it cannot route to its caller: without a request there is nothing
// to complete, and without a context the caller completes it (a second completion by the router
// would be reported by the verifier).
NTSTATUS RouteOrCancel(PDEVICE_OBJECT device, PIRP irp) {
  const NTSTATUS status = RouteControlRequest(device, irp);
  if (status != STATUS_INVALID_PARAMETER) return status;
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_CANCELLED;
}

TEST_F(RequestRouter, WithoutRequestOrContextNothingIsCompleted) {
  machine().Plug();
  PDEVICE_OBJECT control = ContextOn(0)->control.Object();
  EXPECT_EQ(RouteControlRequest(control, nullptr), STATUS_INVALID_PARAMETER);

  ControlExtension* extension = ControlExtensionOf(control);
  AdapterContext* context = extension->context;
  PDRIVER_DISPATCH& dispatch = control->DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL];
  const PDRIVER_DISPATCH driverDispatch = dispatch;
  extension->context = nullptr;
  dispatch = RouteOrCancel;
  const Completion completion = Call(IOCTL_GET_HIGH_SPEED, 0, 4);
  dispatch = driverDispatch;
  extension->context = context;
  EXPECT_EQ(completion.status, STATUS_CANCELLED) << "completed by the caller, not the router";
}

}  // namespace
}  // namespace orlanx::testing
