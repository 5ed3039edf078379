#include "tests/sim/nt/TestDriver.h"

#include <cstdio>
#include <map>

namespace sim::nt::testing {
namespace {

std::map<PDRIVER_OBJECT, TestDriver*>& Drivers() {
  static std::map<PDRIVER_OBJECT, TestDriver*> drivers;
  return drivers;
}

std::string Entry(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return "create";
    case IRP_MJ_CLEANUP: return "cleanup";
    case IRP_MJ_CLOSE: return "close";
    case IRP_MJ_SHUTDOWN: return "shutdown";
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
      char text[48];
      std::snprintf(text, sizeof(text), "%s 0x%06x",
                    stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? "control" : "internal",
                    stack->Parameters.DeviceIoControl.IoControlCode);
      return text;
    }
    default: return "major " + std::to_string(stack->MajorFunction);
  }
}

}  // namespace

TestDriver::~TestDriver() { Drivers().erase(object); }

NTSTATUS TestDriver::Load() {
  return Io().LoadDriver(service_,
                         [this](PDRIVER_OBJECT driver, PUNICODE_STRING) {
                           Drivers()[driver] = this;
                           for (auto& dispatch : driver->MajorFunction) dispatch = &TestDriver::Dispatch;
                           driver->DriverUnload = &TestDriver::UnloadRoutine;
                           return STATUS_SUCCESS;
                         },
                         &object);
}

PDEVICE_OBJECT TestDriver::CreateDevice(const std::u16string& name, const std::u16string& link, ULONG extensionBytes) {
  UNICODE_STRING deviceName = Unicode(name);
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(object, extensionBytes, name.empty() ? nullptr : &deviceName, FILE_DEVICE_UNKNOWN,
                                 0, FALSE, &device))) {
    return nullptr;
  }
  if (!link.empty()) {
    UNICODE_STRING linkName = Unicode(link);
    if (!NT_SUCCESS(IoCreateSymbolicLink(&linkName, &deviceName))) return nullptr;
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

NTSTATUS TestDriver::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  TestDriver* self = Drivers().at(device->DriverObject);
  self->log.push_back(Entry(irp));
  Handler& handler = self->handlers_[IoGetCurrentIrpStackLocation(irp)->MajorFunction];
  if (handler) return handler(device, irp);
  return Complete(irp, STATUS_SUCCESS);
}

void TestDriver::UnloadRoutine(PDRIVER_OBJECT driver) { Drivers().at(driver)->unloadCalled = true; }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

UNICODE_STRING Unicode(const char16_t* literal) {
  size_t length = 0;
  while (literal[length] != 0) ++length;
  return UNICODE_STRING{static_cast<USHORT>(length * 2), static_cast<USHORT>(length * 2), const_cast<PWSTR>(literal)};
}

UNICODE_STRING Unicode(const std::u16string& text) {
  return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<PWSTR>(text.data())};
}

void IoTest::SetUp() {
  WorldTest::SetUp();
  app = Processes().Create("app.exe", false);
}

}  // namespace sim::nt::testing
