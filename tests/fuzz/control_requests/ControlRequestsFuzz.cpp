// Control requests from user mode with any code, input and lengths, from a 64- or a 32-bit
// caller, against a started device: the driver reads and writes only inside the buffers, refuses
// what does not fit its layouts, hands back no byte of the system buffer that nobody wrote, and
// the verifier stays quiet. One machine serves every input of the run.
//
// Input: byte 0 picks the code (a routed one, or the next two bytes as a raw function number),
// byte 1 the caller's bitness, bytes 2-5 the input and output lengths, the rest the input bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Sys/sysw10/core/ControlProtocol.h"
#include "sim/core/World.h"
#include "sim/machine/Machine.h"
#include "sim/nt/Process.h"
#include "sim/nt/UserIo.h"

namespace {

constexpr uint32_t kCodes[] = {
    orlanx::IOCTL_GET_INF_PATH,       orlanx::IOCTL_GET_DEVICE_BUSY,   orlanx::IOCTL_GET_HOST_CONTROLLER_NAME,
    orlanx::IOCTL_GET_CHANNEL_COUNTS, orlanx::IOCTL_GET_HIGH_SPEED,    orlanx::IOCTL_DEVICE_RESERVED,
    orlanx::IOCTL_GET_RESERVED_ZERO,  orlanx::IOCTL_GET_SETTINGS,      orlanx::IOCTL_SET_SETTINGS,
    orlanx::IOCTL_GET_SETTINGS_STATUS, orlanx::IOCTL_GET_DEVICE_RELEASE, orlanx::IOCTL_GET_DEVICE_RELEASE_NUMBER,
    0x222050, 0x222328, 0x22211C, 0x222140, 0x222167, 0x222644,
};
constexpr uint32_t kMaxBufferBytes = 2100;  // past the largest layout

struct Rig {
  Rig() {
    sim::WorldOptions options;
    options.seed = 1;
    world = std::make_unique<sim::World>(options);
    auto& machine = world->Get<sim::Machine>();
    machine.Boot();
    machine.Plug();
    auto& processes = world->Get<sim::nt::ProcessTable>();
    callers[0] = processes.Create("host64.exe", false);
    callers[1] = processes.Create("host32.exe", true);
    for (int i = 0; i < 2; ++i) {
      if (sim::nt::UserIo::Open(callers[i], u"\\\\.\\Vexo4471001", GENERIC_READ | GENERIC_WRITE, &handles[i]) !=
          STATUS_SUCCESS) {
        __builtin_trap();
      }
    }
  }
  std::unique_ptr<sim::World> world;
  sim::nt::Process* callers[2] = {};
  HANDLE handles[2] = {};
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

uint32_t PickCode(const uint8_t* data, size_t size) {
  const uint8_t pick = size > 0 ? data[0] : 0;
  const size_t known = sizeof(kCodes) / sizeof(kCodes[0]);
  if (pick < 3 * known) return kCodes[pick % known];
  const uint32_t function = size > 7 ? (data[6] | data[7] << 8) & 0xFFF : pick;
  return orlanx::ControlCode(function, pick & 3);
}

uint32_t Length(const uint8_t* data, size_t size, size_t at) {
  if (size <= at + 1) return 0;
  return (data[at] | data[at + 1] << 8) % (kMaxBufferBytes + 1);
}

// The buffer length the programs use with a code.
uint16_t SeedBufferBytes(uint32_t code) {
  switch (code) {
    case orlanx::IOCTL_GET_HOST_CONTROLLER_NAME: return sizeof(orlanx::HostControllerNameBuffer);
    case orlanx::IOCTL_GET_SETTINGS:
    case orlanx::IOCTL_SET_SETTINGS: return sizeof(orlanx::SettingsRequestBuffer);
    default: return 8;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& rig = TheRig();
  const uint32_t code = PickCode(data, size);
  const int caller = size > 1 ? data[1] & 1 : 0;
  const uint32_t inputBytes = Length(data, size, 2);
  const uint32_t outputBytes = Length(data, size, 4);
  // Exact-size heap buffers, so the address sanitizer sees any access past either.
  std::vector<uint8_t> input(inputBytes, 0);
  for (uint32_t i = 0; i < inputBytes && size > 6; ++i) input[i] = data[6 + i % (size - 6)];
  // The caller never sends the marker byte, so none can reach the driver's settings either: any
  // marker byte that comes back is one nobody wrote.
  for (uint8_t& byte : input) {
    if (byte == sim::nt::kUninitialisedBufferByte) byte ^= 1;
  }
  std::vector<uint8_t> output(outputBytes, 0xEE);
  ULONG returned = 0;
  const NTSTATUS status = sim::nt::UserIo::DeviceIoControl(
      rig.callers[caller], rig.handles[caller], code, input.empty() ? nullptr : input.data(), inputBytes,
      output.empty() ? nullptr : output.data(), outputBytes, &returned);
  if (NT_SUCCESS(status)) {
    if (returned != outputBytes) __builtin_trap();  // the full output length, always
    for (uint8_t byte : output) {
      if (byte == sim::nt::kUninitialisedBufferByte) __builtin_trap();
    }
  }
  if (!rig.world->GetVerifier().All().empty()) __builtin_trap();
  return 0;
}

// Each routed code with the lengths the programs use, to start mutating from.
size_t OrlanxFuzzSeedCount() { return sizeof(kCodes) / sizeof(kCodes[0]); }
std::vector<uint8_t> OrlanxFuzzSeed(size_t index) {
  const uint16_t bytes = SeedBufferBytes(kCodes[index]);
  std::vector<uint8_t> seed(6 + 16, 0);
  seed[0] = static_cast<uint8_t>(index);
  seed[1] = static_cast<uint8_t>(index & 1);
  seed[2] = seed[4] = static_cast<uint8_t>(bytes);
  seed[3] = seed[5] = static_cast<uint8_t>(bytes >> 8);
  return seed;
}
