#include "sim/install/Installer.h"

#include <string>

#include "sim/nt/ZwRegistry.h"

namespace sim::install {

const char16_t kDefaultsKeyPath[] =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5E2D7C41-0B3A-4F6E-9D21-7A64C3B8E0F5}\\VXCF9917";

namespace {

constexpr const char16_t* kRateValueNames[9] = {u"As32", u"As44", u"As48", u"As88", u"As96",
                                                 u"As176", u"As192", u"As352", u"As384"};
constexpr const char16_t kAudioClassKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}";

// Creates every key along a full path and returns the last one open.
HANDLE CreatePath(const std::u16string& path) {
  HANDLE key = nullptr;
  size_t next = 0;
  while (next != std::u16string::npos) {
    next = path.find(u'\\', next + 1);
    std::u16string prefix = path.substr(0, next);
    UNICODE_STRING name;
    name.Buffer = prefix.data();
    name.Length = name.MaximumLength = static_cast<USHORT>(prefix.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE created = nullptr;
    ULONG disposition = 0;
    if (!NT_SUCCESS(ZwCreateKey(&created, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                &disposition))) {
      if (key != nullptr) ZwClose(key);
      return nullptr;
    }
    if (key != nullptr) ZwClose(key);
    key = created;
  }
  return key;
}

void SetValue(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG bytes) {
  std::u16string text = name;
  UNICODE_STRING valueName;
  valueName.Buffer = text.data();
  valueName.Length = valueName.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), bytes);
}

void SetDword(HANDLE key, const char16_t* name, ULONG value) { SetValue(key, name, REG_DWORD, &value, sizeof(value)); }

void SetString(HANDLE key, const char16_t* name, const std::u16string& value) {
  SetValue(key, name, REG_SZ, value.c_str(), static_cast<ULONG>((value.size() + 1) * sizeof(WCHAR)));
}

}  // namespace

void InstallDriverPackage(World&, const InstallOptions& options) {
  HANDLE defaults = CreatePath(kDefaultsKeyPath);
  if (defaults == nullptr) return;
  SetDword(defaults, u"DrvFreq", options.defaultRateHz);
  for (int i = 0; i < 9; ++i) SetDword(defaults, kRateValueNames[i], options.perRateDefaults[i]);
  SetString(defaults, u"", options.folder);
  SetString(defaults, u"version", options.version);
  SetString(defaults, u"copyright", options.copyright);
  ZwClose(defaults);
}

void AssignDeviceKeys(World&, PDEVICE_OBJECT pdo, uint32_t instance, const InstallOptions& options) {
  std::u16string number = u"0000";
  for (int i = 3, v = static_cast<int>(instance % 10000); i >= 0; --i, v /= 10) {
    number[static_cast<size_t>(i)] = static_cast<char16_t>(u'0' + v % 10);
  }
  const std::u16string driverKey = std::u16string(kAudioClassKey) + u"\\" + number;
  const std::u16string deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_3A71&PID_4471\\" + number;
  HANDLE driver = CreatePath(driverKey);
  if (driver != nullptr) {
    SetString(driver, u"InfPath", options.infName);
    ZwClose(driver);
  }
  HANDLE device = CreatePath(deviceKey);
  if (device != nullptr) ZwClose(device);
  nt::Io().SetDeviceRegistryKeys(pdo, deviceKey, driverKey);
}

}  // namespace sim::install
