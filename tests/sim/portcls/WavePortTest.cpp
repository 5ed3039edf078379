// The WaveCyclic port as a miniport sees it: Init binds and describes, pins open through the
// miniport's stream and walk the KS states, subdevices come and go from the list.
#include <gtest/gtest.h>

#include "sim/nt/Pool.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/WavePin.h"
#include "sim/testing/WorldTest.h"
#include "tests/sim/portcls/TestWaveMiniport.h"

namespace {

using sim::portcls::AudioDevices;
using testminiports::RegisterTestWave;
using testminiports::WaveMiniportLog;
using testminiports::WaveMiniportOptions;

class WavePort : public sim::testing::WorldTest {
 protected:
  PDEVICE_OBJECT Device(int n = 0) { return reinterpret_cast<PDEVICE_OBJECT>(&deviceStorage_[n]); }
  AudioDevices& Devices() { return AudioDevices::Of(world()); }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& info : Devices().List()) names.push_back(info.referenceString);
    return names;
  }

  // A 16-bit stereo PCM format, 48 kHz unless asked otherwise.
  static KSDATAFORMAT_WAVEFORMATEX Pcm(ULONG rate = 48000) { return testminiports::Pcm16Stereo(rate); }

  void ExpectNoPoolLeft() {
    for (const auto& block : sim::nt::LivePoolBlocks()) {
      ADD_FAILURE() << "pool block still allocated, tag " << std::hex << block.tag << ", " << std::dec
                    << block.bytes << " bytes";
    }
  }

  int deviceStorage_[2] = {};
  WaveMiniportLog log_;
};

TEST_F(WavePort, InitInitialisesTheMiniportBeforeAskingForItsDescription) {
  ASSERT_EQ(RegisterTestWave(Device(), u"WaveOut1-1-2", {}, log_), STATUS_SUCCESS);
  EXPECT_EQ(log_.initCalls, 1u);
  EXPECT_EQ(log_.describeCalls, 1u);
  EXPECT_TRUE(log_.describedAfterInit);
  EXPECT_EQ(Names(), std::vector<std::string>{"WaveOut1-1-2"});
}

TEST_F(WavePort, AFailedMiniportInitFailsThePortAndNothingIsRegistered) {
  WaveMiniportOptions options;
  options.failInit = true;
  PPORT port = nullptr;
  ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
  WaveMiniportLog log;
  auto* miniport = new (NonPagedPoolNx, 'tseT') testminiports::CTestWaveMiniport(nullptr, options, log);
  miniport->AddRef();
  EXPECT_EQ(port->Init(Device(), nullptr, static_cast<IMiniportWaveCyclic*>(miniport), nullptr, nullptr),
            STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(log.describeCalls, 0u);
  EXPECT_EQ(PcRegisterSubdevice(Device(), u"WaveOut1-1-2", port), STATUS_INVALID_DEVICE_REQUEST);
  miniport->Release();
  port->Release();
  EXPECT_TRUE(Names().empty());
  ExpectNoPoolLeft();
}

TEST_F(WavePort, PcNewPortRefusesClassesItDoesNotOffer) {
  PPORT port = reinterpret_cast<PPORT>(this);
  EXPECT_EQ(PcNewPort(&port, KSCATEGORY_AUDIO), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port, nullptr);
}

TEST_F(WavePort, APinWalksEveryStateUpToRunAndBackToStop) {
  ASSERT_EQ(RegisterTestWave(Device(), u"WaveOut1-1-2", {}, log_), STATUS_SUCCESS);
  auto* subdevice = Devices().Open("WaveOut1-1-2");
  ASSERT_NE(subdevice, nullptr);
  const auto format = Pcm();
  sim::portcls::WavePin* pin = nullptr;
  ASSERT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &pin), STATUS_SUCCESS);
  EXPECT_EQ(log_.streamsCreated, 1u);
  EXPECT_EQ(log_.notificationMsAsked, sim::portcls::WavePin::kDefaultNotificationMs);
  EXPECT_EQ(pin->NotificationMs(), 10u);
  EXPECT_EQ(pin->BufferBytes(), 48000u / 10 * 4);

  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(log_.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
  world().RunFor(sim::Milliseconds(35));
  EXPECT_EQ(pin->ServiceCount(), 3u) << "one service per notification";
  EXPECT_EQ(pin->ServicedPosition(), 3u * 480 * 4);
  pin->Close();
  EXPECT_EQ(log_.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                               KSSTATE_ACQUIRE, KSSTATE_STOP}));
  EXPECT_EQ(log_.streamsDestroyed, 1u);
  pin->Release();
  subdevice->Release();
}

TEST_F(WavePort, OpensAreRefusedOnBridgePinsAndForFormatsOutsideThePinsRanges) {
  ASSERT_EQ(RegisterTestWave(Device(), u"WaveOut1-1-2", {}, log_), STATUS_SUCCESS);
  auto* subdevice = Devices().Open("WaveOut1-1-2");
  ASSERT_NE(subdevice, nullptr);
  struct Case {
    const char* what;
    ULONG pin;
    KSDATAFORMAT_WAVEFORMATEX format;
    NTSTATUS status;
  };
  auto mono8 = Pcm();
  mono8.WaveFormatEx.wBitsPerSample = 8;
  auto music = Pcm();
  music.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  const Case cases[] = {
      {"bridge pin", 1, Pcm(), STATUS_INVALID_DEVICE_REQUEST},
      {"no such pin", 2, Pcm(), STATUS_INVALID_PARAMETER},
      {"other rate", 0, Pcm(44100), STATUS_NO_MATCH},
      {"8 bits", 0, mono8, STATUS_NO_MATCH},
      {"music", 0, music, STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    sim::portcls::WavePin* pin = nullptr;
    EXPECT_EQ(subdevice->OpenWavePin(c.pin, &c.format.DataFormat, &pin), c.status) << c.what;
    EXPECT_EQ(pin, nullptr) << c.what;
  }
  EXPECT_EQ(log_.streamsCreated, 0u);
  subdevice->Release();
}

TEST_F(WavePort, UnregisteringRemovesTheSubdeviceFromTheListAndFailsNewOpens) {
  PPORT port = nullptr;
  ASSERT_EQ(RegisterTestWave(Device(), u"WaveOut1-1-2", {}, log_, &port), STATUS_SUCCESS);
  WaveMiniportLog otherLog;
  ASSERT_EQ(RegisterTestWave(Device(), u"WaveOut1-2-2", {}, otherLog), STATUS_SUCCESS);
  EXPECT_EQ(Names(), (std::vector<std::string>{"WaveOut1-1-2", "WaveOut1-2-2"}));
  EXPECT_EQ(RegisterTestWave(Device(), u"WaveOut1-2-2", {}, otherLog), STATUS_OBJECT_NAME_COLLISION);
  auto* heldBefore = Devices().Open("WaveOut1-1-2");
  ASSERT_NE(heldBefore, nullptr);

  PUNREGISTERSUBDEVICE unregister = nullptr;
  ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)), STATUS_SUCCESS);
  EXPECT_EQ(unregister->UnregisterSubdevice(Device(), port), STATUS_SUCCESS);
  EXPECT_EQ(unregister->UnregisterSubdevice(Device(), port), STATUS_NOT_FOUND);
  unregister->Release();
  port->Release();

  EXPECT_EQ(Names(), std::vector<std::string>{"WaveOut1-2-2"});
  EXPECT_EQ(Devices().Open("WaveOut1-1-2"), nullptr);
  const auto format = Pcm();
  sim::portcls::WavePin* pin = nullptr;
  EXPECT_EQ(heldBefore->OpenWavePin(0, &format.DataFormat, &pin), STATUS_DEVICE_REMOVED);
  heldBefore->Release();

  // The adapter device going away takes the rest with it.
  EXPECT_EQ(Devices().UnregisterDevice(Device()), 1u);
  EXPECT_TRUE(Names().empty());
  ExpectNoPoolLeft();
}

TEST_F(WavePort, AnOpenPinOutlivesItsUnregisteredSubdevice) {
  ASSERT_EQ(RegisterTestWave(Device(), u"WaveOut1-3-2", {}, log_), STATUS_SUCCESS);
  auto* subdevice = Devices().Open("WaveOut1-3-2");
  const auto format = Pcm();
  sim::portcls::WavePin* pin = nullptr;
  ASSERT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &pin), STATUS_SUCCESS);
  subdevice->Release();
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Devices().UnregisterDevice(Device()), 1u);
  world().RunFor(sim::Milliseconds(25));
  EXPECT_EQ(pin->ServiceCount(), 2u);
  pin->Close();
  pin->Release();
  EXPECT_EQ(log_.streamsDestroyed, 1u);
  ExpectNoPoolLeft();
}


// The descriptors allow one instance of the streaming pin: a second open is refused by the
// framework before the miniport hears of it, and the pin opens again once the first has closed,
// also after an open the miniport itself failed.
TEST_F(WavePort, TheStreamingPinOpensOnceAtATime) {
  WaveMiniportOptions options;
  options.failNewStreams = 1;
  ASSERT_EQ(RegisterTestWave(Device(), u"WaveOut1-1-2", options, log_), STATUS_SUCCESS);
  auto* subdevice = Devices().Open("WaveOut1-1-2");
  ASSERT_NE(subdevice, nullptr);
  const auto format = Pcm();
  sim::portcls::WavePin* first = nullptr;
  sim::portcls::WavePin* second = nullptr;
  EXPECT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &first), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &first), STATUS_SUCCESS) << "the failed open took no instance";
  EXPECT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &second), STATUS_DEVICE_BUSY);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(log_.streamsCreated, 1u) << "the miniport never saw the second open";
  ASSERT_EQ(first->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  first->Close();
  first->Release();
  ASSERT_EQ(subdevice->OpenWavePin(0, &format.DataFormat, &second), STATUS_SUCCESS);
  EXPECT_EQ(log_.streamsCreated, 2u);
  second->Close();
  second->Release();
  subdevice->Release();
}

// A format change reaches the stream only when it lies inside the pin's ranges; the pin then
// carries the format the stream took, and keeps its own when the stream refuses.
TEST_F(WavePort, AFormatChangeIsCheckedByTheFrameworkThenDecidedByTheStream) {
  ASSERT_EQ(RegisterTestWave(Device(), u"WaveOut1-1-2", {}, log_), STATUS_SUCCESS);
  auto* subdevice = Devices().Open("WaveOut1-1-2");
  const auto stereo = Pcm();
  sim::portcls::WavePin* pin = nullptr;
  ASSERT_EQ(subdevice->OpenWavePin(0, &stereo.DataFormat, &pin), STATUS_SUCCESS);
  auto mono = Pcm();
  mono.WaveFormatEx.nChannels = 1;
  mono.WaveFormatEx.nBlockAlign = 2;
  mono.WaveFormatEx.nAvgBytesPerSec = 96000;
  struct Case {
    const char* what;
    KSSTATE state;
    KSDATAFORMAT_WAVEFORMATEX format;
    NTSTATUS status;
    size_t offered;        // SetFormat calls the stream has seen after this case
    USHORT channelsAfter;  // what the pin carries after it
  };
  const Case cases[] = {
      {"a rate outside the range", KSSTATE_PAUSE, Pcm(44100), STATUS_NO_MATCH, 0, 2},
      {"mono while paused", KSSTATE_PAUSE, mono, STATUS_SUCCESS, 1, 1},
      {"stereo while running", KSSTATE_RUN, stereo, STATUS_INVALID_DEVICE_REQUEST, 2, 1},
      {"stereo once stopped", KSSTATE_STOP, stereo, STATUS_SUCCESS, 3, 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(pin->SetState(c.state), STATUS_SUCCESS) << c.what;
    EXPECT_EQ(pin->SetFormat(&c.format.DataFormat), c.status) << c.what;
    EXPECT_EQ(log_.formatsOffered.size(), c.offered) << c.what;
    EXPECT_EQ(pin->Wave().nChannels, c.channelsAfter) << c.what;
  }
  pin->Close();
  EXPECT_EQ(pin->SetFormat(&stereo.DataFormat), STATUS_DEVICE_REMOVED);
  pin->Release();
  subdevice->Release();
}

}  // namespace
