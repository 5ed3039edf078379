// The router as a kernel-mode caller sees it: every code of the table reaches its family, codes
// outside it are refused, and every request is completed with its full output length.
#include <gtest/gtest.h>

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

TEST_F(RequestRouter, EveryCodeReachesItsFamilyWithTheFullOutputLength) {
  machine().Plug();
  for (ULONG function = 0; function < 0x1000; ++function) {
    const ULONG code = (0x22u << 16) | (function << 2);
    const RouteEntry* route = FindRoute(code);
    const Completion completion = Call(code, 0, 24);
    EXPECT_EQ(completion.information, 24u) << std::hex << code;
    if (route == nullptr) {
      EXPECT_EQ(completion.status, STATUS_INVALID_PARAMETER) << std::hex << code;
    } else if (route->family != RequestFamily::Device) {
      EXPECT_EQ(completion.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code << ": not built yet";
    }
  }
  EXPECT_NE(FindRoute(0x222167), nullptr);
  EXPECT_EQ(FindRoute(0x222167)->family, RequestFamily::Asio);
  EXPECT_EQ(FindRoute(IOCTL_DEVICE_RESERVED)->family, RequestFamily::Device);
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
  EXPECT_EQ(Call(0x222050, 8, 8).status, STATUS_INVALID_DEVICE_REQUEST) << "the clock family is asked at any speed";
}

TEST_F(RequestRouter, WithoutRequestOrContextNothingIsCompleted) {
  machine().Plug();
  EXPECT_EQ(RouteControlRequest(ContextOn(0)->control.Object(), nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace orlanx::testing
