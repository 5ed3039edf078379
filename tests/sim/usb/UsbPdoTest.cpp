// The bus's PDO as a client driver reaches it: internal device-control requests in IRPs, the
// USBDI bus interface, and the USBD library routines over the instrument's descriptors.
#include <gtest/gtest.h>

#include <vector>

#include "sim/instrument/Instrument.h"
#include "sim/nt/IoManager.h"
#include "sim/testing/OwnPacket.h"
#include "sim/testing/WorldTest.h"
#include "sim/usb/UsbBusDriver.h"
#include "sim/usb/UsbBusInterface.h"
#include "sim/usb/UsbIoctl.h"
#include "sim/usb/Usbd.h"

namespace sim::usb {
namespace {

class UsbPdo : public testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    bus = &world().Get<UsbBusDriver>();
    bus->SetArrival([this](PDEVICE_OBJECT device, UsbPort&) { pdo = device; });
    world().Get<HostController>().Plug(instrument);
    ASSERT_NE(pdo, nullptr);
  }

  // Sends an internal request with two arguments to the PDO and waits for it.
  NTSTATUS Internal(ULONG code, PVOID argument1, PVOID argument2 = nullptr) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &status);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument2 = argument2;
    const NTSTATUS result = IofCallDriver(pdo, irp);
    if (result != STATUS_PENDING) return result;  // a request that did not pend leaves the status block alone
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return status.Status;
  }

  // Sends a PnP request of `minor` to the PDO, its parameters filled in by `fill`, and returns the
  // status it completed with.
  template <class Fill>
  NTSTATUS SendPnp(UCHAR minor, Fill fill) {
    return sim::testing::SendOwnPacket(pdo, [&](PIO_STACK_LOCATION next) {
      next->MajorFunction = IRP_MJ_PNP;
      next->MinorFunction = minor;
      fill(next->Parameters);
    });
  }

  NTSTATUS QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* out, USHORT version) {
    return SendPnp(IRP_MN_QUERY_INTERFACE, [&](auto& parameters) {
      parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
      parameters.QueryInterface.Size = sizeof(*out);
      parameters.QueryInterface.Version = version;
      parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
    });
  }

  instrument::Instrument instrument{instrument::InstrumentOptions{}};
  UsbBusDriver* bus = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(UsbPdo, PortStatusFollowsTheCable) {
  ULONG status = 0;
  ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
  EXPECT_TRUE(status & USBD_PORT_CONNECTED);
  world().Get<HostController>().Unplug(0);
  EXPECT_EQ(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_DEVICE_NOT_CONNECTED);
}

// The port status and the configuration and pipe-reset requests are taken only at PASSIVE_LEVEL
// (transfers may come at DISPATCH_LEVEL), and a URB sent after the unplug says the device is gone.
TEST_F(UsbPdo, PassiveOnlyRequestsAreCheckedAndAGoneDeviceSaysSoInTheUrb) {
  ULONG status = 0;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  sim::testing::SendOwnPacket(pdo, [&](PIO_STACK_LOCATION next) {
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
    next->Parameters.Others.Argument1 = &status;
  });
  KeLowerIrql(old);
  ASSERT_EQ(verifier().Count(sim::Violation::Irql), 1u);
  EXPECT_NE(verifier().All().back().message.find("IOCTL_INTERNAL_USB_GET_PORT_STATUS"), std::string::npos);
  verifier().Expect(sim::Violation::Irql, 1);

  world().Get<HostController>().Unplug(0);
  URB urb{};
  urb.UrbHeader.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
  urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  UCHAR descriptor[18] = {};
  urb.UrbControlDescriptorRequest.TransferBuffer = descriptor;
  urb.UrbControlDescriptorRequest.TransferBufferLength = sizeof(descriptor);
  urb.UrbControlDescriptorRequest.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  EXPECT_EQ(Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
}

TEST_F(UsbPdo, ControllerNameIsBoundedByTheCallersBuffer) {
  std::vector<uint8_t> small(sizeof(ULONG) + 4 * sizeof(WCHAR), 0xEE);
  ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, small.data(),
                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(small.size()))),
            STATUS_SUCCESS);
  auto* name = reinterpret_cast<USB_HUB_NAME*>(small.data());
  const std::u16string full = u"\\DosDevices\\HCD0";
  EXPECT_EQ(name->ActualLength, sizeof(ULONG) + (full.size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(std::u16string(name->HubName, 4), full.substr(0, 4));
  std::vector<uint8_t> whole(name->ActualLength);
  ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, whole.data(),
                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(whole.size()))),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<USB_HUB_NAME*>(whole.data())->HubName), full);
}

TEST_F(UsbPdo, BusInterfaceAnswersSpeedAndTimeAndIsReferenced) {
  USB_BUS_INTERFACE_USBDI_V1 bi{};
  EXPECT_EQ(QueryBusInterface(&bi, USB_BUSIF_USBDI_VERSION_0), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(QueryBusInterface(&bi, USB_BUSIF_USBDI_VERSION_1), STATUS_SUCCESS);
  EXPECT_TRUE(bi.IsDeviceHighSpeed(bi.BusContext));
  ULONG before = 0, after = 0;
  ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &before), STATUS_SUCCESS);
  world().RunFor(Milliseconds(5));
  ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &after), STATUS_SUCCESS);
  EXPECT_EQ(after - before, 5u);
  EXPECT_EQ(bus->BusInterfaceReferences(), 1);
  bi.InterfaceDereference(bi.BusContext);
  EXPECT_EQ(bus->BusInterfaceReferences(), 0);
}

// The function driver gives the bus interface back before it passes the removal down; a PDO
// removed with a reference still held is reported.
TEST_F(UsbPdo, RemovalWithTheBusInterfaceStillReferencedIsReported) {
  USB_BUS_INTERFACE_USBDI_V1 bi{};
  ASSERT_EQ(QueryBusInterface(&bi, USB_BUSIF_USBDI_VERSION_1), STATUS_SUCCESS);
  SendPnp(IRP_MN_REMOVE_DEVICE, [](auto&) {});
  ASSERT_EQ(verifier().Count(sim::Violation::ReferenceBalance), 1u);
  EXPECT_NE(verifier().All().back().message.find("1 bus interface reference(s) still held"), std::string::npos);
  verifier().Expect(sim::Violation::ReferenceBalance, 1);
}

TEST_F(UsbPdo, UsbdRoutinesBuildTheSelectionOverTheRealDescriptor) {
  std::vector<uint8_t> config = instrument.Descriptors().Configuration();
  auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  PUSB_INTERFACE_DESCRIPTOR midi = USBD_ParseConfigurationDescriptor(descriptor, 3, 1);
  ASSERT_NE(midi, nullptr);
  EXPECT_EQ(midi->bNumEndpoints, 2);
  EXPECT_EQ(USBD_ParseConfigurationDescriptor(descriptor, 3, 2), nullptr);
  USHORT size = 0;
  PURB urb = USBD_CreateConfigurationRequest(descriptor, &size);
  ASSERT_NE(urb, nullptr);
  // Alternate setting 0 of interfaces 0 to 3 (only the MIDI interface has endpoints there), each
  // interface's information inside the request.
  EXPECT_EQ(size, urb->UrbHeader.Length);
  auto* info = &urb->UrbSelectConfiguration.Interface;
  std::vector<int> numbers, pipes;
  PUSBD_INTERFACE_INFORMATION midiInfo = nullptr;
  for (int i = 0; i < 4; ++i) {
    if (info->InterfaceNumber == 3) midiInfo = info;
    numbers.push_back(info->InterfaceNumber);
    pipes.push_back(static_cast<int>(info->NumberOfPipes));
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    EXPECT_LE(reinterpret_cast<PUCHAR>(info), reinterpret_cast<PUCHAR>(urb) + size);
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pipes, (std::vector<int>{0, 0, 0, 2}));
  ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb), STATUS_SUCCESS);
  EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
  EXPECT_EQ(instrument.Configuration(), 1);
  // A new selection makes new pipes, and a handle of the old ones is refused from then on, whatever
  // memory the new pipes took.
  ASSERT_NE(midiInfo, nullptr);
  const USBD_PIPE_HANDLE old = midiInfo->Pipes[0].PipeHandle;
  ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb), STATUS_SUCCESS);
  EXPECT_NE(midiInfo->Pipes[0].PipeHandle, old);
  UCHAR packet[4] = {0x09, 0x90, 0x3C, 0x40};
  URB transfer{};
  UsbBuildInterruptOrBulkTransferRequest(&transfer, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), old, packet, nullptr,
                                         sizeof(packet), 0, nullptr);
  EXPECT_FALSE(NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, &transfer)));
  EXPECT_EQ(transfer.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  ExFreePool(urb);
}

// Windows writes the size through the pointer it is given; a caller that passes none crashes there,
// so the simulated routine reports it instead of skipping the write.
TEST_F(UsbPdo, ConfigurationRequestWithoutASizeIsAFault) {
  std::vector<uint8_t> config = instrument.Descriptors().Configuration();
  auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  EXPECT_EQ(USBD_CreateConfigurationRequest(descriptor, nullptr), nullptr);
  ASSERT_EQ(verifier().Count(sim::Violation::Usage), 1u);
  EXPECT_NE(verifier().All().back().message.find("null size"), std::string::npos);
  verifier().Expect(sim::Violation::Usage, 1);
}

// A request on the default pipe pends, as on Windows, and runs a microframe later; requests sent
// together run one after another. One cancelled before it runs, or left queued when the device is
// unplugged, completes without reaching the device.
TEST_F(UsbPdo, DefaultPipeRequestsPendAndRunInTurn) {
  struct Sent {
    KEVENT done;
    IO_STATUS_BLOCK status{};
    PIRP irp = nullptr;
    _URB_CONTROL_DESCRIPTOR_REQUEST urb{};
    UCHAR data[18]{};
  };
  const auto send = [&](Sent& s) {
    KeInitializeEvent(&s.done, NotificationEvent, FALSE);
    UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&s.urb), sizeof(s.urb), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 s.data, nullptr, sizeof(s.data), nullptr);
    s.irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &s.done,
                                          &s.status);
    IoGetNextIrpStackLocation(s.irp)->Parameters.Others.Argument1 = &s.urb;
    return IofCallDriver(pdo, s.irp);
  };
  const VTime sentAt = world().Now();
  Sent first, second, cancelled;
  ASSERT_EQ(send(first), STATUS_PENDING);
  ASSERT_EQ(send(second), STATUS_PENDING);
  ASSERT_EQ(send(cancelled), STATUS_PENDING);
  EXPECT_EQ(first.urb.Hdr.Status, USBD_STATUS_PENDING);
  IoCancelIrp(cancelled.irp);
  KeWaitForSingleObject(&cancelled.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(cancelled.status.Status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.urb.Hdr.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(cancelled.data[0], 0);

  KeWaitForSingleObject(&first.done, Executive, KernelMode, FALSE, nullptr);
  const VTime firstAt = world().Now();
  KeWaitForSingleObject(&second.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_GT(firstAt, sentAt);
  EXPECT_LE(firstAt, sentAt + UsbPort::kMicroframe);
  EXPECT_EQ(world().Now(), firstAt + UsbPort::kMicroframe);
  for (const Sent* s : {&first, &second}) {
    EXPECT_EQ(s->status.Status, STATUS_SUCCESS);
    EXPECT_EQ(s->urb.TransferBufferLength, sizeof(s->data));
    EXPECT_EQ(s->data[1], USB_DEVICE_DESCRIPTOR_TYPE);
  }

  // Two left queued at the unplug, whose client cancels its other request when one fails: each
  // completes once, in the order they were sent.
  struct Orphan {
    PIRP irp = nullptr;
    Orphan* other = nullptr;
    std::vector<int>* order = nullptr;
    int index = 0;
    NTSTATUS status = STATUS_PENDING;
    _URB_CONTROL_DESCRIPTOR_REQUEST urb{};
    UCHAR data[18]{};
  };
  std::vector<int> order;
  Orphan orphans[2];
  for (int i = 0; i < 2; ++i) {
    Orphan& o = orphans[i];
    o = Orphan{nullptr, &orphans[1 - i], &order, i};
    UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&o.urb), sizeof(o.urb), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 o.data, nullptr, sizeof(o.data), nullptr);
    o.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(o.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &o.urb;
    IoSetCompletionRoutine(
        o.irp,
        [](PDEVICE_OBJECT, PIRP irp, PVOID context) -> NTSTATUS {
          auto& self = *static_cast<Orphan*>(context);
          self.status = irp->IoStatus.Status;
          self.order->push_back(self.index);
          if (self.other->status == STATUS_PENDING) IoCancelIrp(self.other->irp);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &o, TRUE, TRUE, TRUE);
    ASSERT_EQ(IofCallDriver(pdo, o.irp), STATUS_PENDING);
  }
  world().Get<HostController>().Unplug(0);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  for (Orphan& o : orphans) {
    EXPECT_EQ(o.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(o.urb.Hdr.Status, USBD_STATUS_DEVICE_GONE);
    IoFreeIrp(o.irp);
  }
}

// Inside a pull's error window the PDO is still there: the port status answers as the option
// says, a request on the default pipe waits out the controller's time-out and fails, one still
// waiting when the hub reports the change fails as the device is gone, and the removal is
// reported when the window has passed.
TEST_F(UsbPdo, APullIsReportedWhenItsErrorWindowHasPassed) {
  struct Case {
    UnplugOptions::PortStatus portStatus;
    NTSTATUS statusAnswer;
  };
  for (const Case c : {Case{UnplugOptions::PortStatus::StillConnected, STATUS_SUCCESS},
                       Case{UnplugOptions::PortStatus::Fails, STATUS_UNSUCCESSFUL}}) {
    SCOPED_TRACE(static_cast<int>(c.portStatus));
    VTime removedAt = kVTimeNever;
    bus->SetRemoval([&](PDEVICE_OBJECT) { removedAt = world().Now(); });
    UnplugOptions pull;
    pull.errorWindow = Milliseconds(40);
    pull.controlTimeout = Milliseconds(5);
    pull.portStatus = c.portStatus;
    const VTime pulledAt = world().Now();
    world().Get<HostController>().Unplug(0, pull);
    ULONG status = 0;
    EXPECT_EQ(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), c.statusAnswer);
    if (NT_SUCCESS(c.statusAnswer)) {
      EXPECT_TRUE(status & USBD_PORT_CONNECTED);
    }

    URB urb{};
    UCHAR data[18] = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, data,
                                 nullptr, sizeof(data), nullptr);
    EXPECT_EQ(Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_GE(world().Now() - pulledAt, pull.controlTimeout);
    EXPECT_EQ(data[0], 0);

    world().RunFor(pull.errorWindow - (world().Now() - pulledAt) - Milliseconds(2));
    EXPECT_EQ(removedAt, kVTimeNever);
    EXPECT_EQ(Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_DEVICE_NOT_CONNECTED)
        << "still waiting for an answer when the hub reports the change";
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(removedAt, pulledAt + pull.errorWindow);
    EXPECT_EQ(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_DEVICE_NOT_CONNECTED);

    // The same instrument back in the same port: a new PDO that answers at once.
    pdo = nullptr;
    world().Get<HostController>().Plug(instrument, {}, 0);
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb), STATUS_SUCCESS);
  }
}

TEST_F(UsbPdo, MissingBusInterfaceIsNotAnswered) {
  world().Get<HostController>().Unplug(0);
  PortOptions options;
  options.answersBusInterfaceQuery = false;
  world().Get<HostController>().Plug(instrument, options, 0);
  USB_BUS_INTERFACE_USBDI_V1 bi{};
  EXPECT_EQ(QueryBusInterface(&bi, USB_BUSIF_USBDI_VERSION_1), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace sim::usb
