// The registry: the Zw interface as drivers use it, the documented layouts and buffer rules of the
// queries, the 32-bit view, and the state file.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "sim/nt/Registry.h"
#include "sim/nt/ZwRegistry.h"
#include "tests/sim/nt/TestDriver.h"

namespace sim::nt::testing {
namespace {

constexpr const char16_t* kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471";

class RegistryApi : public IoTest {
 protected:
  // Opens (or creates) a key the way the configuration store does.
  NTSTATUS OpenKey(const std::u16string& name, HANDLE parent, HANDLE* key, bool create = false,
                   ULONG* disposition = nullptr, ACCESS_MASK access = KEY_ALL_ACCESS) {
    UNICODE_STRING unicode = Unicode(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    if (!create) return ZwOpenKey(key, access, &attributes);
    return ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
  }
  NTSTATUS SetDword(HANDLE key, const std::u16string& name, ULONG value) {
    UNICODE_STRING unicode = Unicode(name);
    return ZwSetValueKey(key, &unicode, 0, REG_DWORD, &value, sizeof(value));
  }
  NTSTATUS Query(HANDLE key, const std::u16string& name, KEY_VALUE_INFORMATION_CLASS infoClass,
                 std::vector<uint8_t>* buffer, ULONG length, ULONG* result) {
    UNICODE_STRING unicode = Unicode(name);
    buffer->assign(length + 8, 0xCD);
    return ZwQueryValueKey(key, &unicode, infoClass, buffer->data(), length, result);
  }
  void SetUp() override {
    IoTest::SetUp();
    RegistryTree().CreatePath(kService);
  }
};

TEST_F(RegistryApi, CreateOpenAndDispositions) {
  HANDLE service = nullptr, parameters = nullptr, again = nullptr, missing = nullptr;
  ASSERT_EQ(OpenKey(kService, nullptr, &service), STATUS_SUCCESS);
  EXPECT_EQ(OpenKey(u"Parameters", service, &parameters), STATUS_OBJECT_NAME_NOT_FOUND);
  ULONG disposition = 0;
  ASSERT_EQ(OpenKey(u"Parameters", service, &parameters, true, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
  ASSERT_EQ(OpenKey(u"PARAMETERS", service, &again, true, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
  // One level at a time: the parent must exist.
  EXPECT_EQ(OpenKey(u"A\\B", service, &missing, true), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(OpenKey(u"\\Parameters", service, &missing), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(OpenKey(u"Relative\\Without\\Root", nullptr, &missing), STATUS_OBJECT_PATH_SYNTAX_BAD);
  HANDLE absolute = nullptr;
  ASSERT_EQ(OpenKey(std::u16string(kService) + u"\\parameters", nullptr, &absolute), STATUS_SUCCESS);
  for (HANDLE h : {service, parameters, again, absolute}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryApi, FullInformationLayout) {
  HANDLE key = nullptr;
  ASSERT_EQ(OpenKey(kService, nullptr, &key), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(key, u"BufSize2", 0x10003), STATUS_SUCCESS);
  std::vector<uint8_t> buffer;
  ULONG result = 0;
  // "BufSize2" is 16 bytes of name after the 20 fixed bytes; the data starts 8-aligned at 40.
  ASSERT_EQ(Query(key, u"BufSize2", KeyValueFullInformation, &buffer, 64, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, 44u);
  auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
  EXPECT_EQ(info->TitleIndex, 0u);
  EXPECT_EQ(info->Type, ULONG(REG_DWORD));
  EXPECT_EQ(info->DataOffset, 40u);
  EXPECT_EQ(info->DataLength, 4u);
  EXPECT_EQ(info->NameLength, 16u);
  EXPECT_EQ(std::u16string(info->Name, 8), u"BufSize2");
  ULONG value = 0;
  std::memcpy(&value, buffer.data() + info->DataOffset, 4);
  EXPECT_EQ(value, 0x10003u);
  EXPECT_EQ(buffer[44], 0xCD);  // nothing written past the result
  ZwClose(key);
}

TEST_F(RegistryApi, FullInformationBufferRules) {
  HANDLE key = nullptr;
  ASSERT_EQ(OpenKey(kService, nullptr, &key), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(key, u"BufSize2", 7), STATUS_SUCCESS);
  std::vector<uint8_t> buffer;
  ULONG result = 0;
  // Shorter than the fixed part: nothing written, the needed length reported.
  EXPECT_EQ(Query(key, u"BufSize2", KeyValueFullInformation, &buffer, 19, &result), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 44u);
  EXPECT_EQ(buffer[0], 0xCD);
  // Room for the fixed part and some of the name: fixed fields written, name cut, no data.
  EXPECT_EQ(Query(key, u"BufSize2", KeyValueFullInformation, &buffer, 26, &result), STATUS_BUFFER_OVERFLOW);
  EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));  // callers see a failure
  EXPECT_EQ(result, 44u);
  auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
  EXPECT_EQ(info->DataOffset, 40u);
  EXPECT_EQ(info->NameLength, 16u);
  EXPECT_EQ(std::u16string(info->Name, 3), u"Buf");
  EXPECT_EQ(buffer[26], 0xCD);
  // Name fits, data only partly.
  EXPECT_EQ(Query(key, u"BufSize2", KeyValueFullInformation, &buffer, 42, &result), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(buffer[40], 7);
  EXPECT_EQ(buffer[42], 0xCD);
  // Exactly the needed length.
  EXPECT_EQ(Query(key, u"BufSize2", KeyValueFullInformation, &buffer, 44, &result), STATUS_SUCCESS);
  // The configuration store's buffer: the name plus about 24 bytes, read up to 4 bytes of data.
  const ULONG storeBuffer = offsetof(KEY_VALUE_FULL_INFORMATION, Name) + 16 + 24;
  EXPECT_EQ(Query(key, u"BufSize2", KeyValueFullInformation, &buffer, storeBuffer, &result), STATUS_SUCCESS);
  // A value too long for that buffer fails.
  std::vector<uint8_t> longData(40, 1);
  UNICODE_STRING name = Unicode(u"BufSize2");
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, longData.data(), 40), STATUS_SUCCESS);
  EXPECT_EQ(Query(key, u"BufSize2", KeyValueFullInformation, &buffer, storeBuffer, &result), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(result, 80u);
  EXPECT_EQ(Query(key, u"Missing", KeyValueFullInformation, &buffer, 64, &result), STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

TEST_F(RegistryApi, PartialAndBasicInformation) {
  HANDLE key = nullptr;
  ASSERT_EQ(OpenKey(kService, nullptr, &key), STATUS_SUCCESS);
  const char16_t inf[] = u"oem12.inf";
  UNICODE_STRING name = Unicode(u"InfPath");
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(inf), sizeof(inf)), STATUS_SUCCESS);
  std::vector<uint8_t> buffer;
  ULONG result = 0;
  ASSERT_EQ(Query(key, u"InfPath", KeyValuePartialInformation, &buffer, 255, &result), STATUS_SUCCESS);
  EXPECT_EQ(result, 12u + sizeof(inf));
  auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  EXPECT_EQ(partial->Type, ULONG(REG_SZ));
  EXPECT_EQ(partial->DataLength, sizeof(inf));
  EXPECT_EQ(std::memcmp(partial->Data, inf, sizeof(inf)), 0);
  EXPECT_EQ(Query(key, u"InfPath", KeyValuePartialInformation, &buffer, 11, &result), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Query(key, u"InfPath", KeyValuePartialInformation, &buffer, 16, &result), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(partial->DataLength, sizeof(inf));
  EXPECT_EQ(buffer[16], 0xCD);

  ASSERT_EQ(Query(key, u"InfPath", KeyValueBasicInformation, &buffer, 64, &result), STATUS_SUCCESS);
  auto* basic = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
  EXPECT_EQ(result, 12u + 14u);
  EXPECT_EQ(basic->NameLength, 14u);
  EXPECT_EQ(std::u16string(basic->Name, 7), u"InfPath");
  ZwClose(key);
}

TEST_F(RegistryApi, EnumerationDeletionAndAccess) {
  HANDLE service = nullptr;
  ASSERT_EQ(OpenKey(kService, nullptr, &service), STATUS_SUCCESS);
  for (const char16_t* child : {u"Device1", u"Common", u"Device0"}) {
    HANDLE h = nullptr;
    ASSERT_EQ(OpenKey(child, service, &h, true), STATUS_SUCCESS);
    ZwClose(h);
  }
  std::vector<std::u16string> names;
  uint8_t buffer[128];
  ULONG result = 0;
  for (ULONG i = 0;; ++i) {
    const NTSTATUS status = ZwEnumerateKey(service, i, KeyBasicInformation, buffer, sizeof(buffer), &result);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    names.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Common", u"Device0", u"Device1"}));

  SetDword(service, u"Zeta", 1);
  SetDword(service, u"Alpha", 2);
  ASSERT_EQ(ZwEnumerateValueKey(service, 0, KeyValueBasicInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer)->Name, 4), u"Zeta");
  EXPECT_EQ(ZwEnumerateValueKey(service, 2, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
            STATUS_NO_MORE_ENTRIES);
  ASSERT_EQ(ZwQueryKey(service, KeyFullInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<KEY_FULL_INFORMATION*>(buffer)->SubKeys, 3u);
  EXPECT_EQ(reinterpret_cast<KEY_FULL_INFORMATION*>(buffer)->Values, 2u);

  UNICODE_STRING zeta = Unicode(u"Zeta");
  EXPECT_EQ(ZwDeleteValueKey(service, &zeta), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(service, &zeta), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwDeleteKey(service), STATUS_CANNOT_DELETE);  // it has subkeys

  HANDLE common = nullptr, readOnly = nullptr;
  ASSERT_EQ(OpenKey(u"Common", service, &common), STATUS_SUCCESS);
  ASSERT_EQ(OpenKey(u"Common", service, &readOnly, false, nullptr, KEY_READ), STATUS_SUCCESS);
  EXPECT_EQ(SetDword(readOnly, u"BufSize2", 3), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwDeleteKey(readOnly), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwDeleteKey(common), STATUS_SUCCESS);
  EXPECT_EQ(SetDword(common, u"BufSize2", 3), STATUS_KEY_DELETED);
  HANDLE gone = nullptr;
  EXPECT_EQ(OpenKey(u"Common", service, &gone), STATUS_OBJECT_NAME_NOT_FOUND);
  for (HANDLE h : {service, common, readOnly}) ZwClose(h);
}

TEST_F(RegistryApi, RegistryCallAbovePassiveLevelIsReported) {
  HANDLE key = nullptr;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  OpenKey(kService, nullptr, &key);
  KeLowerIrql(old);
  EXPECT_EQ(verifier().Count(Violation::Irql), 1u);
  ZwClose(key);
  verifier().Expect(Violation::Irql, 1);
}

TEST_F(RegistryApi, DeviceRegistryKeysComeFromThePnpManager) {
  TestDriver bus{u"TestBus"};
  ASSERT_EQ(bus.Load(), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = bus.CreateDevice({});
  HANDLE key = nullptr;
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
  const std::u16string driverKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{x}\\0000";
  Io().SetDeviceRegistryKeys(pdo, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\1", driverKey);
  RegistryTree().SetString(driverKey, u"InfPath", u"oem3.inf");
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
  std::vector<uint8_t> buffer;
  ULONG result = 0;
  ASSERT_EQ(Query(key, u"InfPath", KeyValuePartialInformation, &buffer, 255, &result), STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data())->DataLength, 18u);
  ZwClose(key);
}

TEST(RegistryView, ThirtyTwoBitRedirection) {
  const std::u16string m = u"\\Registry\\Machine";
  EXPECT_EQ(Registry::Redirect32(m + u"\\SOFTWARE\\ASIO\\ORLAN-X"), m + u"\\SOFTWARE\\WOW6432Node\\ASIO\\ORLAN-X");
  EXPECT_EQ(Registry::Redirect32(m + u"\\Software\\Classes\\CLSID\\{A}"),
            m + u"\\SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{A}");
  EXPECT_EQ(Registry::Redirect32(m + u"\\SOFTWARE\\Classes\\.wav"), m + u"\\SOFTWARE\\Classes\\.wav");
  EXPECT_EQ(Registry::Redirect32(m + u"\\SOFTWARE\\WOW6432Node\\X"), m + u"\\SOFTWARE\\WOW6432Node\\X");
  EXPECT_EQ(Registry::Redirect32(m + u"\\SOFTWARE"), m + u"\\SOFTWARE");
  EXPECT_EQ(Registry::Redirect32(m + u"\\SYSTEM\\CurrentControlSet"), m + u"\\SYSTEM\\CurrentControlSet");
}

// --- the state file ---------------------------------------------------------------------------

void FillSample(Registry& tree) {
  const std::u16string common = std::u16string(kService) + u"\\Parameters\\Common";
  tree.SetDword(common, u"BufSize2", 5);
  tree.SetDword(common, u"AsioSmaller", 1);
  tree.SetString(u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5E2D7C41}\\VXCF9917", u"copyright",
                 u"\u00a9 ORLAN \u041e\u0420\u041b\u0410\u041d \U0001F3B9");
  const uint8_t odd[] = {0x00, 0xFF, 0x0A, 0x25, 0x20};
  tree.SetValue(common, u"Binary with spaces, 100% odd\nname", REG_BINARY, odd, sizeof(odd));
  tree.SetValue(common, u"", REG_SZ, nullptr, 0);  // default value, no data
  const char16_t multi[] = u"a\0b\0";
  tree.SetValue(common, u"Multi", REG_MULTI_SZ, multi, sizeof(multi));
  const uint64_t qword = 0x0102030405060708ull;
  tree.SetValue(common, u"Q", REG_QWORD, &qword, sizeof(qword));
  tree.SetValue(common, u"Unknown type", 0x12345678, odd, 2);
  tree.CreatePath(std::u16string(kService) + u"\\Parameters\\Device3");  // empty key
}

TEST_F(RegistryApi, ValuesSurviveASaveAndLoad) {
  FillSample(RegistryTree());
  RegistryKeyPtr parameters = RegistryTree().Find(std::u16string(kService) + u"\\Parameters");
  RegistryKeyPtr volatileKey;
  ULONG disposition = 0;
  ASSERT_EQ(RegistryTree().CreateChild(parameters, u"Volatile", true, &volatileKey, &disposition), STATUS_SUCCESS);
  const std::string saved = RegistryTree().Serialize();
  const std::string file = ::testing::TempDir() + "registry-state.txt";
  ASSERT_TRUE(RegistryTree().SaveToFile(file));

  // A new machine, as the next run of the command-line program starts one.
  EndWorld();
  world_.reset();
  world_ = std::make_unique<World>();
  std::string error;
  ASSERT_TRUE(RegistryTree().LoadFromFile(file, &error)) << error;
  std::remove(file.c_str());
  EXPECT_EQ(RegistryTree().Serialize(), saved);
  EXPECT_EQ(RegistryTree().Find(std::u16string(kService) + u"\\Parameters\\Volatile"), nullptr);
  EXPECT_NE(RegistryTree().Find(std::u16string(kService) + u"\\Parameters\\Device3"), nullptr);

  // Read back through the kernel interface, bytes and types exact.
  HANDLE common = nullptr;
  ASSERT_EQ(OpenKey(std::u16string(kService) + u"\\Parameters\\Common", nullptr, &common), STATUS_SUCCESS);
  std::vector<uint8_t> buffer;
  ULONG result = 0;
  ASSERT_EQ(Query(common, u"Binary with spaces, 100% odd\nname", KeyValuePartialInformation, &buffer, 64, &result),
            STATUS_SUCCESS);
  auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  EXPECT_EQ(partial->Type, ULONG(REG_BINARY));
  EXPECT_EQ(std::vector<uint8_t>(partial->Data, partial->Data + partial->DataLength),
            (std::vector<uint8_t>{0x00, 0xFF, 0x0A, 0x25, 0x20}));
  ASSERT_EQ(Query(common, u"", KeyValuePartialInformation, &buffer, 64, &result), STATUS_SUCCESS);
  EXPECT_EQ(partial->DataLength, 0u);
  EXPECT_EQ(RegistryTree().QueryDword(std::u16string(kService) + u"\\Parameters\\Common", u"BufSize2"), 5u);
  auto copyright = RegistryTree().QueryValue(u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{5E2D7C41}\\VXCF9917",
                                             u"copyright");
  ASSERT_TRUE(copyright.has_value());
  EXPECT_EQ(copyright->data.size(), 17u * 2u);  // 16 UTF-16 units (the last character is a pair) and the zero
  auto unknown = RegistryTree().QueryValue(std::u16string(kService) + u"\\Parameters\\Common", u"Unknown type");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->type, 0x12345678u);
  ZwClose(common);
}

TEST_F(RegistryApi, AMalformedStateFileChangesNothing) {
  FillSample(RegistryTree());
  const std::string before = RegistryTree().Serialize();
  std::string error;
  EXPECT_FALSE(RegistryTree().Deserialize("orlanx-registry 1\nkey \\Registry\\Machine\\X\nvalue 4 0g A\n", &error));
  EXPECT_NE(error.find("line 3"), std::string::npos);
  EXPECT_FALSE(RegistryTree().Deserialize("something else\n", &error));
  EXPECT_FALSE(RegistryTree().Deserialize("orlanx-registry 1\nvalue 4 00 A\n", &error));
  EXPECT_EQ(RegistryTree().Serialize(), before);
}

}  // namespace
}  // namespace sim::nt::testing
