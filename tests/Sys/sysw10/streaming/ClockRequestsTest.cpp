// The clock and rate requests as the settings program and the ASIO library send them from user
// mode: what each code reports, when a rate is taken at once, refused or kept for later, and that
// a short buffer changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Sys/sysw10/core/ConfigStore.h"
#include "sim/clients/bus/BusClient.h"
#include "sim/nt/Registry.h"
#include "tests/Sys/sysw10/core/ControlDeviceTest.h"

namespace orlanx::testing {
namespace {

const std::u16string kDeviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471\\Parameters\\Device0";
const std::u16string kDefaults =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5E2D7C41-0B3A-4F6E-9D21-7A64C3B8E0F5}\\VXCF9917";

// Stands in for the wave ports and the ASIO service, which the clock only tells.
struct FakeRateClients final : RateFollower, RateListener {
  void FollowRate(ULONG rate, bool respect) override { follows.push_back({rate, respect}); }
  LONG OpenStreamCount() override { return waveStreams; }
  void NotifyRate(ULONG rate) override { notified.push_back(rate); }
  bool IsAttached() override { return asioAttached; }
  struct Follow {
    ULONG rate;
    bool respectFsSyncOff;
    bool operator==(const Follow&) const = default;
  };
  std::vector<Follow> follows;
  std::vector<ULONG> notified;
  LONG waveStreams = 0;
  bool asioAttached = false;
};

std::vector<uint8_t> RateInput(uint32_t rate, size_t bytes = 8) {
  std::vector<uint8_t> input(bytes, 0);
  std::memcpy(input.data() + 4, &rate, 4);
  return input;
}

class ClockRequests : public ControlDeviceTest {
 protected:
  AudioEngine& Plugged(sim::instrument::InstrumentOptions options = {}) {
    machine().Plug(options);
    AudioEngine& engine = ContextOn(0)->device.engine;
    engine.Clock().SetClients(&clients, &clients);
    return engine;
  }
  uint32_t Current() { return Send(app64, IOCTL_GET_CURRENT_RATE, {}, 8).Dword(4); }
  uint32_t Selected() { return Send(app64, IOCTL_GET_SELECTED_RATE, {}, 8).Dword(4); }
  Reply SetRate(uint32_t rate) { return Send(app64, IOCTL_SET_SAMPLE_RATE, RateInput(rate), 8); }
  uint32_t Check(uint32_t rate) { return Send(app64, IOCTL_CHECK_SAMPLE_RATE, RateInput(rate, 12), 12).Dword(8); }

  sim::nt::Registry& registry() { return world().Get<sim::nt::Registry>(); }

  FakeRateClients clients;
};

TEST_F(ClockRequests, IdleDeviceTakesASupportedRateAtOnceAndKeepsIt) {
  Plugged();
  const Reply status = Send(app64, IOCTL_GET_CLOCK_STATUS, std::vector<uint8_t>(20, 0x5A), 20);
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.Dword(4), 48000u) << "selected, from the installation's DrvFreq";
  EXPECT_EQ(status.Dword(8), 48000u) << "current";
  EXPECT_EQ(std::vector<uint8_t>(status.output.begin() + 12, status.output.begin() + 16),
            (std::vector<uint8_t>{0, 0, 0x5A, 0x5A}))
      << "the two flags, then two bytes left alone";
  EXPECT_EQ(status.Dword(16), 0u) << "not busy";

  ASSERT_TRUE(SetRate(96000).ok);
  EXPECT_EQ(Current(), 96000u);
  EXPECT_EQ(Selected(), 96000u);
  EXPECT_EQ(Send(app64, IOCTL_GET_SAMPLE_RATE, {}, 8).Dword(4), 96000u);
  EXPECT_EQ(registry().QueryDword(kDeviceKey, u"DrvFreq"), std::optional<uint32_t>(96000));
  EXPECT_EQ(clients.follows, (std::vector<FakeRateClients::Follow>{{96000, false}}))
      << "the user's own choice re-registers the wave ports whatever FsSyncOff says";
  EXPECT_EQ(clients.notified, (std::vector<ULONG>{96000}));

  ASSERT_TRUE(SetRate(96000).ok) << "the rate already current";
  EXPECT_EQ(clients.follows.size(), 1u) << "nobody is told again";
  const Reply refused = SetRate(12345);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(Current(), 96000u);
}

TEST_F(ClockRequests, BusyDeviceOnlyConfirmsItsCurrentRate) {
  AudioEngine& engine = Plugged();
  clients.waveStreams = 1;
  EXPECT_EQ(Check(96000), 0u);
  EXPECT_EQ(Check(48000), 1u);
  EXPECT_EQ(Send(app64, IOCTL_GET_WAVE_STREAMING, {}, 4).Dword(0), 1u);
  EXPECT_FALSE(SetRate(96000).ok);
  clients.waveStreams = 0;
  clients.asioAttached = true;
  EXPECT_EQ(Send(app64, IOCTL_GET_ASIO_STREAMING, {}, 4).Dword(0), 1u);
  EXPECT_EQ(Send(app64, IOCTL_GET_CLOCK_STATUS, {}, 20).Dword(16), 1u);
  EXPECT_FALSE(SetRate(96000).ok) << "the busy rule holds for the request";
  engine.LockOperations();
  EXPECT_EQ(engine.PostCommand(EngineCommand::SetRateByAsio, 96000), 1u) << "the ASIO client itself may change it";
  engine.UnlockOperations();
  EXPECT_EQ(Current(), 96000u) << "no stream runs: applied at once";
  EXPECT_EQ(clients.follows.back(), (FakeRateClients::Follow{96000, true}));
}

TEST_F(ClockRequests, RateSetWhileStreamingWaitsForTheLastClient) {
  Plugged();
  sim::clients::BusClient client(ContextOn(0), 48000);
  client.AddTone(0, 1000, 0.5f);
  ASSERT_TRUE(client.Attach());
  ASSERT_TRUE(SetRate(44100).ok) << "accepted and kept for later";
  EXPECT_EQ(Current(), 48000u);
  EXPECT_EQ(Selected(), 44100u);
  EXPECT_TRUE(clients.follows.empty());
  client.Detach();
  EXPECT_EQ(Current(), 44100u);
  EXPECT_EQ(clients.follows, (std::vector<FakeRateClients::Follow>{{44100, true}}));
  EXPECT_EQ(clients.notified, (std::vector<ULONG>{44100}));
  EXPECT_EQ(ContextOn(0)->device.engine.Clock().DeferredRate(), 0u);
}

TEST_F(ClockRequests, ShortBuffersAndReadOnlyHandlesChangeNothing) {
  Plugged();
  struct Case {
    ULONG code;
    size_t input;
    ULONG output;
  } cases[] = {
      {IOCTL_GET_SAMPLE_RATE, 0, 7},   {IOCTL_GET_CURRENT_RATE, 0, 7}, {IOCTL_GET_SELECTED_RATE, 0, 7},
      {IOCTL_SET_SAMPLE_RATE, 7, 8},   {IOCTL_CHECK_SAMPLE_RATE, 12, 11}, {IOCTL_CHECK_SAMPLE_RATE, 7, 12},
      {IOCTL_GET_CLOCK_STATUS, 0, 19}, {IOCTL_GET_ASIO_STREAMING, 0, 3}, {IOCTL_GET_WAVE_STREAMING, 0, 3},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> input = RateInput(96000, std::max<size_t>(c.input, 8));
    input.resize(c.input);
    const Reply reply = Send(app64, c.code, input, c.output);
    EXPECT_FALSE(reply.ok) << std::hex << c.code;
    EXPECT_EQ(reply.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << std::hex << c.code;
  }
  const Reply readOnly = Send(app64, IOCTL_SET_SAMPLE_RATE, RateInput(96000), 8, GENERIC_READ);
  EXPECT_FALSE(readOnly.ok);
  EXPECT_EQ(readOnly.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Current(), 48000u);
  EXPECT_TRUE(clients.follows.empty());
}

TEST_F(ClockRequests, MissingDrvFreqSelectsTheFirstSupportedRateAndStoresIt) {
  registry().DeleteValue(*registry().Find(kDefaults), u"DrvFreq");
  sim::instrument::InstrumentOptions options;
  options.playbackRateMask = 0b110;  // 44100 and 48000
  Plugged(options);
  EXPECT_EQ(Selected(), 44100u);
  EXPECT_EQ(Current(), 44100u);
  EXPECT_EQ(registry().QueryDword(kDeviceKey, u"DrvFreq"), std::optional<uint32_t>(44100));
}

}  // namespace
}  // namespace orlanx::testing
