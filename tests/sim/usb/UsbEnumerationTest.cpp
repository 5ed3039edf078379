// Descriptors, configuration and interface selection as a USB client driver sees them.
#include "TestUsbDriver.h"

namespace sim::usb::testing {
namespace {

// The capability walk a client driver makes over alternate setting 1 of a streaming interface:
// format-type descriptor, endpoint, and the vendor rate-mask descriptor (subtype 0xF1, kind 4).
struct StreamCaps {
  bool valid = false;
  uint16_t mask = 0;
  uint16_t maxPacket = 0;
};
StreamCaps ParseStream(const std::vector<uint8_t>& cd, uint8_t number) {
  StreamCaps caps;
  size_t at = 0;
  for (; at + 4 <= cd.size(); at += cd[at]) {
    if (cd[at + 1] == 4 && cd[at + 2] == number && cd[at + 3] == 1) break;
  }
  bool format = false, endpoint = false, mask = false;
  for (at += cd[at]; at + 2 <= cd.size() && cd[at] != 0 && cd[at + 1] != 4; at += cd[at]) {
    const uint8_t* d = &cd[at];
    if (d[1] == 0x24 && d[2] == 2 && d[0] == 11) format = true;
    if (d[1] == 5) endpoint = true, caps.maxPacket = static_cast<uint16_t>(d[4] | d[5] << 8);
    if (d[1] == 0x24 && d[2] == 0xF1 && d[0] == 6 && d[3] == 4) mask = true, caps.mask = static_cast<uint16_t>(d[4] | d[5] << 8);
  }
  caps.valid = format && endpoint && mask && caps.mask != 0;
  return caps;
}

TEST_F(InstrumentOnBus, DeviceDescriptorReadsBackByteExact) {
  instrument::InstrumentOptions options;
  options.idProduct = 0x4472;
  options.bcdDevice = 0x0213;
  Plug(options);
  USBD_STATUS status = 0;
  const auto d = driver_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, &status);
  EXPECT_EQ(status, USBD_STATUS_SUCCESS);
  const std::vector<uint8_t> expected = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x71, 0x3A, 0x72, 0x44, 0x13, 0x02, 1, 2, 0, 1};
  EXPECT_EQ(d, expected);
  // A short read returns the first bytes, as the 9-byte configuration header read does.
  const auto head = driver_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
  ASSERT_EQ(head.size(), 9u);
  EXPECT_EQ(head[4], 4) << "four interfaces";
  EXPECT_EQ(driver_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 4096).size(), size_t(head[2] | head[3] << 8));
  driver_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 9, &status);
  EXPECT_EQ(status, USBD_STATUS_STALL_PID) << "there is one configuration";
}

// A device's configuration descriptor is outside input to the bus as well: an interface
// descriptor cut short at the end of what the device returned is never read past that end, and
// selecting it fails as selecting an interface the device does not have.
class TruncatedConfiguration : public instrument::Instrument {
 public:
  TruncatedConfiguration() : Instrument({}) {}
  ControlResult Control(const SetupPacket& setup, const std::vector<uint8_t>& data) override {
    auto result = Instrument::Control(setup, data);
    if (setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR &&
        (setup.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
      // Interface 0 whole, interface 1 three bytes long and last; exactly this long, so that the
      // address sanitizer sees a read past it.
      std::vector<uint8_t> bytes = {9, 2, 21, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0, 0, 3, 4, 1};
      bytes.resize(std::min<size_t>(bytes.size(), setup.wLength));
      bytes.shrink_to_fit();
      result.data = std::move(bytes);
    }
    return result;
  }
};

TEST_F(InstrumentOnBus, AnInterfaceDescriptorCutShortIsNeverRead) {
  TruncatedConfiguration device;
  UsbPort& port = world().Get<HostController>().Plug(device, {}, 0);
  TestUsbDriver driver(port);
  EXPECT_EQ(driver.Configure(), STATUS_UNSUCCESSFUL);
  world().Get<HostController>().Unplug(0);
}

TEST_F(InstrumentOnBus, StreamingInterfacesCarryTheRateMaskTheClientParses) {
  struct Case {
    uint16_t playbackMask, captureMask;
    bool captureMaskDescriptor;
    bool captureValid;
  };
  for (const Case c : {Case{0x01FF, 0x01FF, true, true}, Case{0x0007, 0xFE04, true, true}, Case{0x0004, 0x0004, false, false}}) {
    instrument::InstrumentOptions options;
    options.playbackRateMask = c.playbackMask;
    options.captureRateMask = c.captureMask;
    options.captureRateMaskDescriptor = c.captureMaskDescriptor;
    Plug(options);
    const auto cd = driver_->GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 4096);
    const StreamCaps playback = ParseStream(cd, 1), capture = ParseStream(cd, 2);
    EXPECT_TRUE(playback.valid);
    EXPECT_EQ(playback.mask, c.playbackMask);
    EXPECT_EQ(playback.maxPacket, 192);
    EXPECT_EQ(capture.valid, c.captureValid);
    if (c.captureValid) {
      EXPECT_EQ(capture.mask, c.captureMask);
    }
    EXPECT_EQ(capture.maxPacket, 1024);
    world().Get<HostController>().Unplug(0);
  }
}

TEST_F(InstrumentOnBus, SelectConfigurationFillsEveryInterfaceAndUnconfigureUndoesIt) {
  Plug();
  ASSERT_EQ(driver_->Configure(), STATUS_SUCCESS);
  EXPECT_NE(driver_->ConfigHandle(), nullptr);
  EXPECT_EQ(device_->Configuration(), 1);
  // Alternate setting 0 of the MIDI interface has both bulk pipes; streaming alt 0 none.
  const auto midi = driver_->SelectInterface(3, 0, 2);
  EXPECT_EQ(TestUsbDriver::Pipe(midi, 0).EndpointAddress, 0x03);
  EXPECT_EQ(TestUsbDriver::Pipe(midi, 0).MaximumPacketSize, 512);
  EXPECT_EQ(TestUsbDriver::Pipe(midi, 1).EndpointAddress, 0x84);
  EXPECT_EQ(TestUsbDriver::Pipe(midi, 0).PipeType, UsbdPipeTypeBulk);

  UrbBuffer urb(sizeof(_URB_SELECT_CONFIGURATION));
  UsbBuildSelectConfigurationRequest(urb.get(), sizeof(_URB_SELECT_CONFIGURATION), nullptr);
  EXPECT_EQ(port_->SubmitUrb(urb.get(), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(device_->Configuration(), 0);
  NTSTATUS status = STATUS_SUCCESS;
  driver_->SelectInterface(3, 1, 2, &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "the configuration handle is gone";
}

TEST_F(InstrumentOnBus, SelectInterfaceReportsTheChosenSettingsPipes) {
  Plug();
  ASSERT_EQ(driver_->Configure(), STATUS_SUCCESS);
  struct Case {
    UCHAR number, alt;
    UCHAR endpoint;
    USHORT maxPacket;
    USBD_PIPE_TYPE type;
  };
  const Case cases[] = {{1, 1, 0x01, 192, UsbdPipeTypeIsochronous}, {2, 1, 0x82, 1024, UsbdPipeTypeIsochronous},
                        {3, 1, 0x03, 64, UsbdPipeTypeBulk}, {3, 0, 0x03, 512, UsbdPipeTypeBulk}};
  for (const auto& c : cases) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const auto info = driver_->SelectInterface(c.number, c.alt, c.number == 3 ? 2 : 1, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    const auto* i = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info.data());
    EXPECT_EQ(i->AlternateSetting, c.alt);
    EXPECT_EQ(i->NumberOfPipes, c.number == 3 ? 2u : 1u);
    EXPECT_EQ(i->Pipes[0].EndpointAddress, c.endpoint);
    EXPECT_EQ(i->Pipes[0].MaximumPacketSize, c.maxPacket);
    EXPECT_EQ(i->Pipes[0].PipeType, c.type);
    EXPECT_NE(i->Pipes[0].PipeHandle, nullptr);
    EXPECT_EQ(device_->AlternateSetting(c.number), c.alt);
  }
  NTSTATUS status = STATUS_SUCCESS;
  driver_->SelectInterface(2, 2, 1, &status);
  EXPECT_FALSE(NT_SUCCESS(status)) << "no alternate setting 2";
  EXPECT_EQ(device_->AlternateSetting(2), 1) << "a failed selection leaves the setting in force";
}

TEST_F(InstrumentOnBus, VendorCommandsAreLoggedAndUnknownOnesStall) {
  Plug();
  ASSERT_EQ(driver_->Configure(), STATUS_SUCCESS);
  for (UCHAR request : {2, 9}) {
    UrbBuffer urb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          request, 0x1234, 0, nullptr, nullptr, 0, nullptr);
    const NTSTATUS status = port_->SubmitUrb(urb.get(), nullptr);
    EXPECT_EQ(NT_SUCCESS(status), request == 2);
    EXPECT_EQ(urb.get()->UrbHeader.Status, request == 2 ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID);
  }
  ASSERT_EQ(device_->VendorLog().size(), 2u);
  EXPECT_EQ(device_->VendorLog()[0].setup.bmRequestType, 0x40);
  EXPECT_EQ(device_->VendorLog()[0].setup.bRequest, 2);
  EXPECT_EQ(device_->VendorLog()[0].setup.wValue, 0x1234);
  EXPECT_TRUE(device_->VendorLog()[0].accepted);
  EXPECT_FALSE(device_->VendorLog()[1].accepted);
}

TEST_F(InstrumentOnBus, FullSpeedEnumerationShrinksTheBulkPackets) {
  instrument::InstrumentOptions options;
  options.fullSpeed = true;
  Plug(options);
  EXPECT_FALSE(port_->IsHighSpeed());
  ASSERT_EQ(driver_->Configure(), STATUS_SUCCESS);
  const auto midi = driver_->SelectInterface(3, 0, 2);
  EXPECT_EQ(TestUsbDriver::Pipe(midi, 0).MaximumPacketSize, 64);
}

}  // namespace
}  // namespace sim::usb::testing
