// `orlanx-sim usb descriptors`: the descriptors an ORLAN-X reports, as read over the simulated bus.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "Command.h"
#include "sim/instrument/Instrument.h"
#include "sim/usb/HostController.h"
#include "sim/usb/Urb.h"

namespace orlanx {
namespace {

std::vector<uint8_t> ReadDescriptor(sim::usb::UsbPort& port, UCHAR type, ULONG length) {
  std::vector<uint8_t> buffer(length);
  // A whole URB, so every member the build macro writes lies inside the object.
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer.data(), nullptr, length,
                               nullptr);
  if (!NT_SUCCESS(port.SubmitUrb(&urb, nullptr))) return {};
  // The bus reports what it transferred; never more than was asked for.
  buffer.resize(std::min<ULONG>(urb.UrbControlDescriptorRequest.TransferBufferLength, length));
  return buffer;
}

const char* Name(const uint8_t* d) {
  switch (d[1]) {
    case 1: return "device";
    case 2: return "configuration";
    case 4: return "interface";
    case 5: return "endpoint";
    case 0x24: return d[2] == 0xF1 ? "class interface (rate mask)" : "class interface";
    case 0x25: return "class endpoint";
    default: return "other";
  }
}

void Print(const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at + 2 <= bytes.size() && bytes[at] != 0; at += bytes[at]) {
    std::string hex;
    for (size_t i = 0; i < bytes[at] && at + i < bytes.size(); ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X ", bytes[at + i]);
      hex += b;
    }
    std::printf("  %-28s %s\n", Name(&bytes[at]), hex.c_str());
  }
}

struct UsbArguments {
  std::string what;
  bool fullSpeed = false;
};

int RunUsb(const CommandContext& context, const UsbArguments& args) {
  if (args.what.empty()) return BadArgument("usb", "what to show is missing");
  sim::instrument::InstrumentOptions device;
  device.fullSpeed = args.fullSpeed;
  sim::WorldOptions options;
  options.seed = context.seed;
  sim::World world(options);
  sim::instrument::Instrument instrument(device);
  auto& port = world.Get<sim::usb::HostController>().Plug(instrument);
  std::printf("ORLAN-X on USB port %u, %s speed\n", port.Number(), port.IsHighSpeed() ? "high" : "full");
  std::printf("device descriptor:\n");
  Print(ReadDescriptor(port, USB_DEVICE_DESCRIPTOR_TYPE, 18));
  const auto config = ReadDescriptor(port, USB_CONFIGURATION_DESCRIPTOR_TYPE, 4096);
  std::printf("configuration descriptor (%zu bytes):\n", config.size());
  Print(config);
  world.Get<sim::usb::HostController>().Unplug(port.Number());
  return 0;
}

Command::Run DefineUsb(CLI::App& app) {
  auto args = std::make_shared<UsbArguments>();
  app.add_option("what", args->what, "what to show: descriptors")->check(CLI::IsMember({"descriptors"}));
  app.add_flag("--full-speed", args->fullSpeed, "the instrument without its high-speed link");
  return [args](const CommandContext& context) { return RunUsb(context, *args); };
}

const Command kUsb("usb", "print what the instrument reports on the USB bus", DefineUsb, 20, {"descriptors"});

}  // namespace
}  // namespace orlanx
