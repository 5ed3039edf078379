// The driver's settings as the registry holds them: option values bounded to their low words,
// per-rate defaults migrated into Common, values of any registry type, the device's rate, and
// the saved form of AsioSmaller.
#include "tests/Sys/sysw10/core/DriverLifecycleFixture.h"

namespace orlanx {
namespace {

class DriverSettings : public DriverLifecycle {};

TEST(DriverRegistrySettings, OptionValuesAreBoundedToTheirLowWords) {
  struct Case {
    const char16_t* name;
    uint32_t stored;
    uint32_t SettingsRecord::*field;
    uint32_t expected;
  };
  const Case cases[] = {
      {u"BufSize2", 12, &SettingsRecord::BufSize2, 9},
      {u"BufSize2", 0x10003, &SettingsRecord::BufSize2, 3},
      {u"BufSize2", 0, &SettingsRecord::BufSize2, 0},
      {u"MidiInLite", 0x10001, &SettingsRecord::MidiInLite, 1},
      {u"FsSyncOff", 0x20000, &SettingsRecord::FsSyncOff, 0},
      {u"AsioSmaller", 7, &SettingsRecord::AsioSmaller, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::nt::ToUtf8(c.name) + " = " + std::to_string(c.stored));
    sim::World world;
    auto& machine = world.Get<sim::Machine>();
    machine.Boot();
    world.Get<sim::nt::Registry>().SetDword(kCommon, c.name, c.stored);
    machine.Plug();
    EXPECT_EQ(gSharedDeviceTable->active.*c.field, c.expected);
    EXPECT_EQ(gSharedDeviceTable->requested.*c.field, c.expected);
    world.End();
    EXPECT_TRUE(world.GetVerifier().Unexpected().empty());
  }
}

TEST_F(DriverSettings, PerRateDefaultsMigrateIntoCommonAndUpdateTheRow) {
  registry().DeleteTree(kCommon);
  registry().SetDword(kDefaults, u"As48", 480);
  machine().Plug();
  EXPECT_EQ(registry().QueryDword(kCommon, u"As48"), std::optional<uint32_t>(480)) << "copied into Common";
  const RateTableEntry& row48 = gSharedDeviceTable->requested.rateTable[2];
  EXPECT_EQ(row48.rate, 48000);
  EXPECT_EQ(row48.extraLatency, 480);
  EXPECT_EQ(row48.extraLatencyMs, 10);
  EXPECT_EQ(row48.extraLatencyMicroframes, 80);
}

// A value of any type gives its first four bytes, a shorter one zero-extended, one without data
// zero; nothing stored in Common is replaced by the installation default because of its type or
// length.
TEST_F(DriverSettings, RegistryValuesGiveTheirFirstFourBytesWhateverTheirType) {
  const uint64_t wide = 7;
  registry().SetValue(kCommon, u"BufSize2", REG_BINARY, &wide, sizeof(wide));
  registry().SetString(kCommon, u"FsSyncOff", u"1");  // UTF-16 '1' and its terminator: 0x31
  const uint8_t narrow[2] = {1, 0};
  registry().SetValue(kCommon, u"MidiInLite", REG_BINARY, narrow, sizeof(narrow));
  const uint64_t quad = 480;
  registry().SetValue(kCommon, u"As48", REG_QWORD, &quad, sizeof(quad));
  registry().SetDword(kDefaults, u"As48", 97);
  registry().SetValue(kCommon, u"As96", REG_DWORD, nullptr, 0);
  registry().SetDword(kDefaults, u"As96", 97);
  machine().Plug();
  const RateTableEntry& row96 = gSharedDeviceTable->requested.rateTable[4];
  EXPECT_EQ(row96.rate, 96000);
  EXPECT_EQ(row96.extraLatency, 0);
  const std::optional<sim::nt::RegistryValue> empty = registry().QueryValue(kCommon, u"As96");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->data.empty()) << "the empty value stays as it was";
  EXPECT_EQ(gSharedDeviceTable->active.BufSize2, 7u);
  EXPECT_EQ(gSharedDeviceTable->active.FsSyncOff, 0x31u);
  EXPECT_EQ(gSharedDeviceTable->active.MidiInLite, 1u);
  EXPECT_EQ(gSharedDeviceTable->requested.rateTable[2].extraLatency, 480);
  const std::optional<sim::nt::RegistryValue> stored = registry().QueryValue(kCommon, u"As48");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, static_cast<ULONG>(REG_QWORD)) << "the stored value stays as it was";
}

TEST_F(DriverSettings, DeviceRateComesFromTheDeviceKeyOrTheDefaults) {
  machine().Plug();
  EXPECT_EQ(gConfigStore.ReadDeviceRate(0), 48000u) << "from the installation defaults";
  EXPECT_EQ(registry().QueryDword(kService + u"\\Parameters\\Device0", u"DrvFreq"), std::optional<uint32_t>(48000));
  gConfigStore.WriteDeviceRate(0, 96000);
  EXPECT_EQ(gConfigStore.ReadDeviceRate(0), 96000u);
  registry().DeleteTree(kService + u"\\Parameters\\Device1");
  registry().DeleteTree(kDefaults);
  EXPECT_EQ(gConfigStore.ReadDeviceRate(1), 0u);
}

TEST_F(DriverSettings, AsioSmallerIsSavedAsABoolean) {
  machine().Plug();
  gSharedDeviceTable->requested.AsioSmaller = 7;
  gConfigStore.SaveSettings();
  EXPECT_EQ(registry().QueryDword(kCommon, u"AsioSmaller"), std::optional<uint32_t>(1));
}

}  // namespace
}  // namespace orlanx
