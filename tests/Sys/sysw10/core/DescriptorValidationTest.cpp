// Devices whose descriptors break the rules: a malformed configuration, MIDI endpoints smaller
// than an event packet, or of the wrong direction or type. Each fails the start cleanly.
#include "tests/Sys/sysw10/core/DriverLifecycleFixture.h"

namespace orlanx {
namespace {

class DescriptorValidation : public DriverLifecycle {};

// A device whose configuration descriptor breaks the rules: the start succeeds without the
// driver's functions and leaves nothing behind.
class BrokenInstrument : public sim::instrument::Instrument {
 public:
  BrokenInstrument(size_t corruptAt, uint8_t value) : Instrument({}), corruptAt_(corruptAt), value_(value) {}
  sim::usb::ControlResult Control(const sim::usb::SetupPacket& setup, const std::vector<uint8_t>& data) override {
    auto result = Instrument::Control(setup, data);
    const bool configuration = setup.bmRequestType == 0x80 && setup.bRequest == 6 && (setup.wValue >> 8) == 2;
    if (configuration && result.data.size() > corruptAt_) result.data[corruptAt_] = value_;
    return result;
  }

 private:
  size_t corruptAt_;
  uint8_t value_;
};

TEST_F(DescriptorValidation, MalformedConfigurationFailsTheStartCleanly) {
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  for (const Case& c : {Case{"zero bLength", 9, 0}, Case{"overlong bLength", 9, 250},
                        Case{"endpoints claimed that do not follow", 9 + 4, 9}}) {
    SCOPED_TRACE(c.what);
    machine().Plug(std::make_unique<BrokenInstrument>(c.offset, c.value));
  }
  for (uint32_t port = 0; port < 3; ++port) {
    EXPECT_EQ(ContextOn(port), nullptr) << port;
    ASSERT_NE(machine().NodeOf(port), nullptr);
    EXPECT_EQ(machine().NodeOf(port)->state, PnpManager::NodeState::Started);
  }
  EXPECT_FALSE(ContextTagLive());
}

// A MIDI endpoint smaller than one event packet could never carry a message: such a device fails
// the start like any other malformed one, instead of taking bytes it can never send or receive.
// Four bytes, a single packet, is enough.
TEST_F(DescriptorValidation, MidiEndpointsSmallerThanAnEventPacketFailTheStart) {
  struct Case {
    const char* what;
    uint16_t out;
    uint16_t in;
    bool starts;
  };
  const Case cases[] = {{"OUT endpoint of 3 bytes", 3, 0, false},
                        {"IN endpoint of 3 bytes", 0, 3, false},
                        {"OUT and IN endpoints of 1 byte", 1, 1, false},
                        {"OUT and IN endpoints of 4 bytes", 4, 4, true}};
  for (uint32_t port = 0; port < std::size(cases); ++port) {
    const Case& c = cases[port];
    SCOPED_TRACE(c.what);
    sim::instrument::InstrumentOptions options;
    options.midiOutPacketBytes[0] = c.out;
    options.midiInPacketBytes[0] = c.in;
    machine().Plug(options);
    ASSERT_NE(machine().NodeOf(port), nullptr);
    EXPECT_EQ(machine().NodeOf(port)->state, PnpManager::NodeState::Started);
    AdapterContext* context = ContextOn(port);
    EXPECT_EQ(context != nullptr, c.starts);
    if (context != nullptr) {
      EXPECT_EQ(context->device.midiOutPipe.MaximumPacketSize(), 4);
    }
  }
}

// The MIDI interface's first pipe must be a bulk OUT endpoint and its second a bulk IN one. A
// device that lists them the other way round, or offers isochronous ones, fails the start instead
// of starting with MIDI ports whose every transfer fails.
class MidiEndpointsInstrument : public sim::instrument::Instrument {
 public:
  enum class Change { SwapDirections, Isochronous, Interrupt };
  explicit MidiEndpointsInstrument(Change change) : Instrument({}), change_(change) {}
  sim::usb::ControlResult Control(const sim::usb::SetupPacket& setup, const std::vector<uint8_t>& data) override {
    auto result = Instrument::Control(setup, data);
    const bool configuration = setup.bmRequestType == 0x80 && setup.bRequest == 6 && (setup.wValue >> 8) == 2;
    std::vector<uint8_t>& d = result.data;
    for (size_t at = 0; configuration && at + 4 <= d.size() && d[at] >= 2; at += d[at]) {
      const bool midi = d[at + 2] == sim::instrument::kMidiOutEndpoint || d[at + 2] == sim::instrument::kMidiInEndpoint;
      if (d[at + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE || !midi) continue;
      switch (change_) {
        case Change::SwapDirections:
          d[at + 2] = d[at + 2] == sim::instrument::kMidiOutEndpoint ? 0x83 : 0x04;
          break;
        case Change::Isochronous: d[at + 3] = (d[at + 3] & ~USB_ENDPOINT_TYPE_MASK) | USB_ENDPOINT_TYPE_ISOCHRONOUS; break;
        case Change::Interrupt: d[at + 3] = (d[at + 3] & ~USB_ENDPOINT_TYPE_MASK) | USB_ENDPOINT_TYPE_INTERRUPT; break;
      }
    }
    return result;
  }

 private:
  Change change_;
};

TEST_F(DescriptorValidation, MidiEndpointsOfTheWrongDirectionOrTypeFailTheStart) {
  using Change = MidiEndpointsInstrument::Change;
  struct Case {
    const char* what;
    Change change;
    bool starts;
  };
  const Case cases[] = {{"IN endpoint first, OUT second", Change::SwapDirections, false},
                        {"isochronous endpoints", Change::Isochronous, false},
                        {"interrupt endpoints", Change::Interrupt, true}};
  for (uint32_t port = 0; port < std::size(cases); ++port) {
    const Case& c = cases[port];
    SCOPED_TRACE(c.what);
    machine().Plug(std::make_unique<MidiEndpointsInstrument>(c.change));
    ASSERT_NE(machine().NodeOf(port), nullptr);
    EXPECT_EQ(machine().NodeOf(port)->state, PnpManager::NodeState::Started);
    EXPECT_EQ(ContextOn(port) != nullptr, c.starts);
  }
}

}  // namespace
}  // namespace orlanx
