#include "sim/install/Installer.h"

#include "sim/nt/Registry.h"

namespace sim::install {
namespace {

constexpr const char16_t kDefaultsKeyPath[] =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5E2D7C41-0B3A-4F6E-9D21-7A64C3B8E0F5}\\VXCF9917";
constexpr const char16_t* kRateValueNames[9] = {u"As32", u"As44", u"As48", u"As88", u"As96",
                                                 u"As176", u"As192", u"As352", u"As384"};
constexpr const char16_t kAudioClassKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}";

}  // namespace

void InstallDriverPackage(World& world, const InstallOptions& options) {
  auto& registry = world.Get<nt::Registry>();
  registry.SetDword(kDefaultsKeyPath, u"DrvFreq", options.defaultRateHz);
  for (int i = 0; i < 9; ++i) registry.SetDword(kDefaultsKeyPath, kRateValueNames[i], options.perRateDefaults[i]);
  registry.SetString(kDefaultsKeyPath, u"", options.folder);
  registry.SetString(kDefaultsKeyPath, u"version", options.version);
  registry.SetString(kDefaultsKeyPath, u"copyright", options.copyright);
}

void AssignDeviceKeys(World& world, PDEVICE_OBJECT pdo, uint32_t instance, const InstallOptions& options) {
  std::u16string number = u"0000";
  for (int i = 3, v = static_cast<int>(instance % 10000); i >= 0; --i, v /= 10) {
    number[static_cast<size_t>(i)] = static_cast<char16_t>(u'0' + v % 10);
  }
  const std::u16string driverKey = std::u16string(kAudioClassKey) + u"\\" + number;
  const std::u16string deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_3A71&PID_4471\\" + number;
  auto& registry = world.Get<nt::Registry>();
  registry.SetString(driverKey, u"InfPath", options.infName);
  registry.CreatePath(deviceKey);
  nt::Io().SetDeviceRegistryKeys(pdo, deviceKey, driverKey);
}

}  // namespace sim::install
