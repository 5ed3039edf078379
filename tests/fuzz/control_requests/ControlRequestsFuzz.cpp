// Control requests from user mode with any code, input and lengths, from a 64- or a 32-bit
// caller, through a read-write or a read-only handle, to a high-speed or a full-speed device, on
// one thread or on two at once, and now and then across the pull of the device: the driver reads
// and writes only inside the buffers, refuses what does not fit its layouts, hands back no byte
// of the system buffer that nobody wrote, and the verifier stays quiet. One machine serves every
// input of the run.
//
// Input: byte 0 picks the code (a routed one, or the next two bytes as a raw function number);
// byte 1 the circumstances: bit 0 the caller's bitness, bit 1 the full-speed device, bit 2 the
// read-only handle, bit 3 a second thread sending the same request at once, and all of bits 4-7
// set the device pulled before the request (and plugged back after it); bytes 2-5 the input and
// output lengths; the rest the input bytes.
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

constexpr int kDevices = 2;  // the high-speed instrument on port 0, the full-speed one on port 1
constexpr int kCallers = 2;  // a 64-bit and a 32-bit process
constexpr int kAccesses = 2;  // read-write, read-only
constexpr ACCESS_MASK kAccessMasks[kAccesses] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ};

struct Circumstances {
  int caller;
  int device;
  int access;
  bool twoThreads;
  bool pulled;
};

Circumstances Decode(const uint8_t* data, size_t size) {
  const uint8_t bits = size > 1 ? data[1] : 0;
  return {bits & 1, (bits >> 1) & 1, (bits >> 2) & 1, (bits & 8) != 0, (bits >> 4) == 0xF};
}

struct Rig {
  Rig() {
    sim::WorldOptions options;
    options.seed = 1;
    // Two requests at once are interleaved inside the driver, not only at its waits.
    options.preemption = true;
    options.preemptionProbability = 0.05;
    world = std::make_unique<sim::World>(options);
    auto& machine = world->Get<sim::Machine>();
    machine.Boot();
    machine.Plug();
    sim::instrument::InstrumentOptions fullSpeed;
    fullSpeed.fullSpeed = true;
    machine.Plug(fullSpeed);
    auto& processes = world->Get<sim::nt::ProcessTable>();
    callers[0] = processes.Create("host64.exe", false);
    callers[1] = processes.Create("host32.exe", true);
    for (int device = 0; device < kDevices; ++device) OpenAll(device);
  }

  // By the device name: a full-speed device has no symbolic link for "\\.\" names.
  void OpenAll(int device) {
    const std::u16string name = u"\\Device\\Vexo447100" + std::u16string(1, static_cast<char16_t>(u'1' + device));
    for (int caller = 0; caller < kCallers; ++caller) {
      for (int access = 0; access < kAccesses; ++access) {
        if (sim::nt::UserIo::Open(callers[caller], name, kAccessMasks[access], &handles[device][caller][access]) !=
            STATUS_SUCCESS) {
          __builtin_trap();
        }
      }
    }
  }

  void CloseAll(int device) {
    for (int caller = 0; caller < kCallers; ++caller) {
      for (HANDLE& handle : handles[device][caller]) {
        sim::nt::UserIo::Close(callers[caller], handle);
        handle = nullptr;
      }
    }
  }

  // The handles outlive the pull; once they are closed the device is gone, and it comes back on
  // the same port under the same name.
  void Unplug(int device) {
    world->Get<sim::Machine>().Unplug(static_cast<uint32_t>(device));
    world->RunFor(sim::Milliseconds(2));
  }
  void Replug(int device) {
    CloseAll(device);
    world->RunFor(sim::Milliseconds(2));
    world->Get<sim::Machine>().Replug(static_cast<uint32_t>(device));
    OpenAll(device);
  }

  std::unique_ptr<sim::World> world;
  sim::nt::Process* callers[kCallers] = {};
  HANDLE handles[kDevices][kCallers][kAccesses] = {};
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

// One request as a caller sends it: exact-size heap buffers, so the address sanitizer sees any
// access past either.
struct Request {
  Request(const uint8_t* data, size_t size, uint32_t inputBytes, uint32_t outputBytes)
      : input(inputBytes, 0), output(outputBytes, 0xEE) {
    for (uint32_t i = 0; i < inputBytes && size > 6; ++i) input[i] = data[6 + i % (size - 6)];
    // The caller never sends the marker byte, so none can reach the driver's settings either: any
    // marker byte that comes back is one nobody wrote.
    for (uint8_t& byte : input) {
      if (byte == sim::nt::kUninitialisedBufferByte) byte ^= 1;
    }
  }

  void Send(sim::nt::Process* caller, HANDLE handle, uint32_t code) {
    status = sim::nt::UserIo::DeviceIoControl(caller, handle, code, input.empty() ? nullptr : input.data(),
                                              static_cast<ULONG>(input.size()),
                                              output.empty() ? nullptr : output.data(),
                                              static_cast<ULONG>(output.size()), &returned);
    done = true;
  }

  void Check() const {
    if (!done) __builtin_trap();
    if (!NT_SUCCESS(status)) return;
    if (returned != output.size()) __builtin_trap();  // the full output length, always
    for (uint8_t byte : output) {
      if (byte == sim::nt::kUninitialisedBufferByte) __builtin_trap();
    }
  }

  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  NTSTATUS status = STATUS_PENDING;
  ULONG returned = 0;
  bool done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& rig = TheRig();
  const uint32_t code = PickCode(data, size);
  const Circumstances at = Decode(data, size);
  const uint32_t inputBytes = Length(data, size, 2);
  const uint32_t outputBytes = Length(data, size, 4);
  sim::nt::Process* caller = rig.callers[at.caller];
  HANDLE handle = rig.handles[at.device][at.caller][at.access];
  if (at.pulled) rig.Unplug(at.device);
  Request first(data, size, inputBytes, outputBytes);
  Request second(data, size, inputBytes, outputBytes);
  auto& processes = rig.world->Get<sim::nt::ProcessTable>();
  processes.CreateThread(caller, "first", 8, [&] { first.Send(caller, handle, code); });
  if (at.twoThreads) processes.CreateThread(caller, "second", 8, [&] { second.Send(caller, handle, code); });
  rig.world->RunUntil([&] { return first.done && (second.done || !at.twoThreads); }, sim::Seconds(10),
                      sim::Microseconds(100));
  first.Check();
  if (at.twoThreads) second.Check();
  if (at.pulled) rig.Replug(at.device);
  if (!rig.world->GetVerifier().All().empty()) __builtin_trap();
  return 0;
}

// Each routed code with the lengths the programs use, under each circumstance on its own (and the
// two callers), to start mutating from.
constexpr uint8_t kSeedCircumstances[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0xF0};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

size_t OrlanxFuzzSeedCount() { return kCodeCount * sizeof(kSeedCircumstances); }
std::vector<uint8_t> OrlanxFuzzSeed(size_t index) {
  const size_t code = index % kCodeCount;
  const uint16_t bytes = SeedBufferBytes(kCodes[code]);
  std::vector<uint8_t> seed(6 + 16, 0);
  seed[0] = static_cast<uint8_t>(code);
  seed[1] = kSeedCircumstances[index / kCodeCount];
  seed[2] = seed[4] = static_cast<uint8_t>(bytes);
  seed[3] = seed[5] = static_cast<uint8_t>(bytes >> 8);
  return seed;
}
