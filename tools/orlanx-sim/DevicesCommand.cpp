// `orlanx-sim devices`: plugs instruments into a fresh simulated machine and prints what the driver
// made of each (control device, speed, product and release, stream capabilities, state), what a
// user-mode program reads through each control device, and the audio devices Windows sees, as
// the port-class framework registered them.
#include <cstdio>
#include <cstdlib>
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

std::string RateList(const uint8_t (&flags)[kRateIndexCount], const uint16_t (&sizes)[kRateIndexCount]) {
  std::string text;
  for (uint32_t k = 1; k < kRateIndexCount - 1; ++k) {
    if (flags[k] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(kRateByIndex[k]) + " (" + std::to_string(sizes[k]) + " B)";
  }
  return text.empty() ? "none" : text;
}

// The driver's context for the instrument on a port, or null when the driver has none there.
AdapterContext* ContextOn(sim::Machine& machine, uint32_t port) {
  sim::portcls::PnpManager::Node* node = machine.NodeOf(port);
  PDEVICE_OBJECT adapter = node != nullptr ? node->pdo->AttachedDevice : nullptr;
  return adapter != nullptr ? AdapterExtensionOf(adapter)->context : nullptr;
}

void PrintDevice(uint32_t port, AdapterContext* context) {
  std::printf("instrument on USB port %u\n", port);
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
  if (!device.IsHighSpeed()) return;
  std::printf("  sample rate        %u Hz (USB streams at %u Hz)\n", info.currentRate, info.usbStreamRate);
  std::printf("  playback rates     %s\n",
              RateList(info.capabilities.playbackRateFlags, info.capabilities.playbackPacketSize).c_str());
  std::printf("  capture rates      %s\n",
              RateList(info.capabilities.captureRateFlags, info.capabilities.capturePacketSize).c_str());
  std::printf("  MIDI setting       alternate setting %d\n", device.midiAlternateSetting);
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
void PrintControlView(sim::nt::Process* program, uint32_t number) {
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
    std::printf("  user mode          %s: high speed %u, %u playback / %u capture channels, release %u, busy %u\n",
                name.c_str(), ReadDword(handle, IOCTL_GET_HIGH_SPEED), counts.playbackChannels,
                counts.captureChannels, ReadDword(handle, IOCTL_GET_DEVICE_RELEASE_NUMBER),
                ReadDword(handle, IOCTL_GET_DEVICE_BUSY));
    if (haveSettings) {
      const SettingsRecord& record = settings.record;
      std::printf("  settings           buffer level %u, ASIO %u-bit samples, AsioSmaller %u, FsSyncOff %u, "
                  "MidiInLite %u, pending changes %u\n",
                  record.BufSize2, record.asio32Bit ? 32 : 16, record.AsioSmaller, record.FsSyncOff,
                  record.MidiInLite, ReadDword(handle, IOCTL_GET_SETTINGS_STATUS));
    }
    CloseHandle(handle);
  });
}

// The simulated machine's USB ports.
constexpr uint64_t kMaxInstruments = 8;

int RunDevices(CommandContext& context) {
  int instruments = 1;
  bool fullSpeed = false;
  for (const auto& arg : context.args) {
    uint64_t count = 0;
    if (arg == "--full-speed") {
      fullSpeed = true;
    } else if (arg.rfind("--instruments=", 0) == 0) {
      if (!ParseNumber(arg.substr(14), 1, kMaxInstruments, &count)) {
        return BadArgument("devices", "--instruments takes 1 to " + std::to_string(kMaxInstruments) + ", not '" +
                                          arg.substr(14) + "'");
      }
      instruments = static_cast<int>(count);
    } else if (arg != "--demo") {
      return BadArgument("devices", "unknown argument '" + arg + "'");
    }
  }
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
  for (int i = 0; i < instruments; ++i) {
    AdapterContext* adapterContext = ContextOn(machine, static_cast<uint32_t>(i));
    PrintDevice(static_cast<uint32_t>(i), adapterContext);
    if (adapterContext != nullptr && adapterContext->device.IsHighSpeed()) {
      PrintControlView(program, adapterContext->instanceIndex + 1u);
    }
  }
  const auto devices = sim::portcls::AudioDevices::Of(world).List();
  std::printf("audio devices      %zu registered\n", devices.size());
  for (const auto& device : devices) {
    std::printf("  device %u  %-14s %-5s %s\n", device.deviceIndex, device.referenceString.c_str(),
                device.kind == sim::portcls::SubdeviceKind::Wave ? "wave" : "midi",
                sim::portcls::DescribeStreamingPins(*device.descriptor).c_str());
  }
  world.End();
  const auto problems = world.GetVerifier().All();
  if (!problems.empty()) std::printf("verifier:\n%s", world.GetVerifier().Describe(problems).c_str());
  return problems.empty() ? 0 : 1;
}

const Command kDevices("devices",
                       "plug the instrument into a fresh machine and show what the driver and Windows make of it",
                       "[--instruments=1..8] [--full-speed]", RunDevices, 20);

}  // namespace
}  // namespace orlanx
