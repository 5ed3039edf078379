// `orlanx-sim devices`: plugs instruments into a fresh simulated machine and prints what the driver
// made of each (control device, speed, product and release, stream capabilities, state), what a
// user-mode program reads through each control device, and the audio devices Windows sees, as
// the port-class framework registered them.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Command.h"
#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/ControlProtocol.h"
#include "Sys/sysw10/core/DeviceRole.h"
#include "sim/core/World.h"
#include "sim/machine/Machine.h"
#include "sim/nt/Object.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/FilterDescription.h"
#include "sim/win32/RunInProcess.h"
#include "sim/win32/Win32.h"

namespace orlanx {
namespace {

// The rates a direction offers, with their USB packet sizes: printed, and added to `report`.
std::string RateList(const uint8_t (&flags)[kRateIndexCount], const uint16_t (&sizes)[kRateIndexCount],
                     nlohmann::json& report) {
  std::string text;
  report = nlohmann::json::array();
  for (uint32_t k = 1; k < kRateIndexCount - 1; ++k) {
    if (flags[k] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(kRateByIndex[k]) + " (" + std::to_string(sizes[k]) + " B)";
    report.push_back({{"rateHz", kRateByIndex[k]}, {"packetBytes", sizes[k]}});
  }
  return text.empty() ? "none" : text;
}

// The driver's context for the instrument on a port, or null when the driver has none there.
AdapterContext* ContextOn(sim::Machine& machine, uint32_t port) {
  sim::portcls::PnpManager::Node* node = machine.NodeOf(port);
  PDEVICE_OBJECT adapter = node != nullptr ? node->pdo->AttachedDevice : nullptr;
  return adapter != nullptr ? AdapterExtensionOf(adapter)->context : nullptr;
}

void PrintDevice(uint32_t port, AdapterContext* context, nlohmann::json& report) {
  std::printf("instrument on USB port %u\n", port);
  report = {{"port", port}, {"driverFunctions", context != nullptr}};
  if (context == nullptr) {
    std::printf("  the driver runs without its own functions on this device (no free control device name,\n"
                "  or the device could not be configured)\n");
    return;
  }
  UsbDevice& device = context->device;
  const DeviceInfo& info = device.Info();
  const auto* descriptor = device.DeviceDescriptor();
  std::printf("  control device     %s%s\n", sim::nt::ToUtf8(sim::nt::FromUnicodeString(context->control.Name())).c_str(),
              device.IsHighSpeed() ? "" : " (no link: full speed)");
  std::printf("  speed              %s\n", device.IsHighSpeed() ? "high speed (480 Mbit/s)" : "full speed (12 Mbit/s)");
  std::printf("  product, release   0x%04X, %x.%02x\n", context->control.productId,
              descriptor ? descriptor->bcdDevice >> 8 : 0, descriptor ? descriptor->bcdDevice & 0xFF : 0);
  std::printf("  state              %s\n", DeviceStateName(device.State()));
  report["controlDevice"] = sim::nt::ToUtf8(sim::nt::FromUnicodeString(context->control.Name()));
  report["highSpeed"] = device.IsHighSpeed();
  report["productId"] = context->control.productId;
  report["bcdDevice"] = descriptor ? descriptor->bcdDevice : 0;
  report["state"] = DeviceStateName(device.State());
  if (!device.IsHighSpeed()) return;
  std::printf("  sample rate        %u Hz (USB streams at %u Hz)\n", info.currentRate, info.usbStreamRate);
  std::printf("  playback rates     %s\n", RateList(info.capabilities.playbackRateFlags,
                                                    info.capabilities.playbackPacketSize, report["playbackRates"])
                                               .c_str());
  std::printf("  capture rates      %s\n", RateList(info.capabilities.captureRateFlags,
                                                    info.capabilities.capturePacketSize, report["captureRates"])
                                               .c_str());
  std::printf("  MIDI setting       alternate setting %d\n", device.midiAlternateSetting);
  report["sampleRateHz"] = info.currentRate;
  report["usbStreamRateHz"] = info.usbStreamRate;
  report["midiAlternateSetting"] = device.midiAlternateSetting;
}

uint32_t ReadDword(HANDLE handle, ULONG code) {
  uint32_t value[2] = {0, 0};
  DWORD returned = 0;
  if (!DeviceIoControl(handle, code, value, sizeof(value[0]), value, sizeof(value[0]), &returned, nullptr)) {
    return 0xFFFFFFFF;
  }
  return value[0];
}

// What the settings program or the ASIO library reads from one control device, from a process
// of its own as they do.
void PrintControlView(sim::nt::Process* program, uint32_t number, nlohmann::json& report) {
  const std::string name = "\\\\.\\" + std::string(kControlNamePrefix) + "00" + std::to_string(number);
  sim::win32::RunInProcess(program, "devices", [&] {
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      std::printf("  user mode          %s cannot be opened (error %u)\n", name.c_str(), GetLastError());
      return;
    }
    ChannelCountsBuffer counts = {};
    SettingsRequestBuffer settings = {};
    DWORD returned = 0;
    DeviceIoControl(handle, IOCTL_GET_CHANNEL_COUNTS, &counts, sizeof(counts), &counts, sizeof(counts), &returned,
                    nullptr);
    const BOOL haveSettings = DeviceIoControl(handle, IOCTL_GET_SETTINGS, &settings, sizeof(settings), &settings,
                                              sizeof(settings), &returned, nullptr);
    const uint32_t highSpeed = ReadDword(handle, IOCTL_GET_HIGH_SPEED);
    const uint32_t release = ReadDword(handle, IOCTL_GET_DEVICE_RELEASE_NUMBER);
    const uint32_t busy = ReadDword(handle, IOCTL_GET_DEVICE_BUSY);
    std::printf("  user mode          %s: high speed %u, %u playback / %u capture channels, release %u, busy %u\n",
                name.c_str(), highSpeed, counts.playbackChannels, counts.captureChannels, release, busy);
    report = {{"name", name},         {"highSpeed", highSpeed}, {"playbackChannels", counts.playbackChannels},
              {"captureChannels", counts.captureChannels}, {"release", release}, {"busy", busy}};
    if (haveSettings) {
      const SettingsRecord& record = settings.record;
      std::printf("  settings           buffer level %u, ASIO %u-bit samples, AsioSmaller %u, FsSyncOff %u, "
                  "MidiInLite %u, pending changes %u\n",
                  record.BufSize2, record.asio32Bit ? 32 : 16, record.AsioSmaller, record.FsSyncOff,
                  record.MidiInLite, ReadDword(handle, IOCTL_GET_SETTINGS_STATUS));
      report["bufferLevel"] = record.BufSize2;
      report["asioSampleBits"] = record.asio32Bit ? 32 : 16;
    }
    CloseHandle(handle);
  });
}

// The simulated machine's USB ports.
constexpr uint64_t kMaxInstruments = 8;

struct DevicesArguments {
  uint64_t instruments = 1;
  bool fullSpeed = false;
  std::string jsonPath;
};

int RunDevices(const CommandContext& context, const DevicesArguments& args) {
  const int instruments = static_cast<int>(args.instruments);
  const bool fullSpeed = args.fullSpeed;
  sim::WorldOptions options;
  options.seed = context.seed;
  sim::World world(options);
  auto& machine = world.Get<sim::Machine>();
  machine.Boot();
  for (int i = 0; i < instruments; ++i) {
    sim::instrument::InstrumentOptions instrument;
    instrument.fullSpeed = fullSpeed;
    machine.Plug(instrument);
  }
  world.RunFor(sim::Milliseconds(100));
  sim::nt::Process* program = world.Get<sim::nt::ProcessTable>().Create("Vexp4471.exe", false);
  nlohmann::json report = {{"instruments", nlohmann::json::array()}, {"audioDevices", nlohmann::json::array()}};
  for (int i = 0; i < instruments; ++i) {
    AdapterContext* adapterContext = ContextOn(machine, static_cast<uint32_t>(i));
    nlohmann::json& instrument = report["instruments"].emplace_back();
    PrintDevice(static_cast<uint32_t>(i), adapterContext, instrument);
    if (adapterContext != nullptr && adapterContext->device.IsHighSpeed()) {
      PrintControlView(program, adapterContext->instanceIndex + 1u, instrument["userMode"]);
    }
  }
  const auto devices = sim::portcls::AudioDevices::Of(world).List();
  std::printf("audio devices      %zu registered\n", devices.size());
  for (const auto& device : devices) {
    const char* kind = device.kind == sim::portcls::SubdeviceKind::Wave ? "wave" : "midi";
    const std::string pins = sim::portcls::DescribeStreamingPins(*device.descriptor);
    std::printf("  device %u  %-14s %-5s %s\n", device.deviceIndex, device.referenceString.c_str(), kind, pins.c_str());
    report["audioDevices"].push_back(
        {{"index", device.deviceIndex}, {"reference", device.referenceString}, {"kind", kind}, {"pins", pins}});
  }
  world.End();
  const auto problems = world.GetVerifier().All();
  if (!problems.empty()) std::printf("verifier:\n%s", world.GetVerifier().Describe(problems).c_str());
  report["verifierViolations"] = problems.size();
  if (!WriteJsonReport(args.jsonPath, report)) return 1;
  return problems.empty() ? 0 : 1;
}

Command::Run DefineDevices(CLI::App& app) {
  auto args = std::make_shared<DevicesArguments>();
  AddNumberOption(app, "--instruments", &args->instruments, 1, kMaxInstruments,
                  "--instruments takes 1 to " + std::to_string(kMaxInstruments), "how many instruments to plug in");
  app.add_flag("--full-speed", args->fullSpeed, "the instruments without their high-speed link");
  AddJsonOption(app, &args->jsonPath);
  return [args](const CommandContext& context) { return RunDevices(context, *args); };
}

const Command kDevices("devices",
                       "plug the instrument into a fresh machine and show what the driver and Windows make of it",
                       DefineDevices, 20);

}  // namespace
}  // namespace orlanx
