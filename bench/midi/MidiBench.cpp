// MIDI through the driver on a simulated machine, in virtual time: how long a message takes from a
// MIDI application's Write to the instrument's OUT endpoint and from the instrument's IN endpoint to
// the application's Read (goal: under 1 ms at the 99th percentile), how long notes wait behind a
// SysEx dump on another port, and how fast a SysEx dump moves. Messages go at seeded random moments,
// so they meet the bus at every phase of its 125 us microframe.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sim/clients/Latencies.h"
#include "sim/clients/MidiClient.h"
#include "sim/core/Random.h"
#include "sim/instrument/TimedMidiInstrument.h"
#include "sim/machine/Machine.h"
#include "sim/nt/Registry.h"

namespace {

constexpr sim::VTime kGoalP99 = sim::Milliseconds(1);
constexpr int kMessages = 2000;

double Ms(sim::VTime t) { return static_cast<double>(t) / sim::kVTimeMillisecond; }

using sim::clients::Summarise;

// One machine with one instrument, the driver started, and the instrument's MIDI echo as asked.
struct Bench {
  explicit Bench(uint64_t seed, bool echo = false, uint32_t midiInLite = 0) : world(Options(seed)) {
    auto& machine = world.Get<sim::Machine>();
    machine.Boot();
    sim::instrument::InstrumentOptions options;
    options.midiEcho = echo;
    auto owned = std::make_unique<sim::instrument::TimedMidiInstrument>(options);
    instrument = owned.get();
    if (midiInLite != 0) SetMidiInLite(midiInLite);
    machine.Plug(std::move(owned));
    world.RunFor(sim::Milliseconds(10));
  }
  static sim::WorldOptions Options(uint64_t seed) {
    sim::WorldOptions options;
    options.seed = seed;
    return options;
  }
  void SetMidiInLite(uint32_t value);
  std::unique_ptr<sim::clients::MidiClient> Client(const char* output, const char* input) {
    sim::clients::MidiClientOptions options;
    options.output = output;
    options.input = input;
    auto client = std::make_unique<sim::clients::MidiClient>(options);
    if (!NT_SUCCESS(client->Open())) std::abort();
    return client;
  }
  // For a client whose every write is one packet on `cable`: from each write to its packet's
  // arrival at the instrument.
  std::vector<sim::VTime> WriteLatencies(const sim::clients::MidiClient& client, uint8_t cable) const {
    std::vector<sim::VTime> latencies;
    for (const auto& a : instrument->Arrivals()) {
      if ((a.packet[0] >> 4) != cable) continue;
      if (latencies.size() == client.Sent().size()) break;
      latencies.push_back(a.time - client.Sent()[latencies.size()].time);
    }
    return latencies;
  }

  sim::World world;
  sim::instrument::TimedMidiInstrument* instrument = nullptr;
};

void Bench::SetMidiInLite(uint32_t value) {
  world.Get<sim::nt::Registry>().SetDword(
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vexo4471\\Parameters\\Common", u"MidiInLite", value);
}

// Single notes written at random moments; each becomes one packet on cable 0.
std::vector<sim::VTime> WriteToInstrument(uint64_t seed) {
  Bench bench(seed);
  auto client = bench.Client("MidiOut1-1", "");
  sim::Random rng(seed);
  for (int i = 0; i < kMessages; ++i) {
    bench.world.RunFor(sim::Microseconds(300) + static_cast<sim::VTime>(rng.Below(sim::Microseconds(2700))));
    client->Send({0x90, static_cast<UCHAR>(i & 0x7F), 0x40});
  }
  bench.world.RunFor(sim::Milliseconds(10));
  const std::vector<sim::VTime> latencies = bench.WriteLatencies(*client, 0);
  client->Close();
  return latencies;
}

// Single notes the instrument's MIDI input produces at random moments, from the moment the
// instrument has each to the Read of its last byte: the same measure as `orlanx-sim midi`'s for
// its echo. A note made at a random moment waits for the host's next IN poll at the following
// microframe, half a microframe on average; an echo is made while the bus is moving the OUT packet
// that carries it and goes back in that same pass, so the command's figure has no such wait.
std::vector<sim::VTime> InstrumentToRead(uint64_t seed) {
  Bench bench(seed);
  auto client = bench.Client("", "MidiIn1-1");
  sim::Random rng(seed + 1);
  std::vector<sim::VTime> injected;
  for (int i = 0; i < kMessages; ++i) {
    bench.world.RunFor(sim::Microseconds(300) + static_cast<sim::VTime>(rng.Below(sim::Microseconds(2700))));
    injected.push_back(bench.world.Now());
    bench.instrument->InjectMidi(0, {0x90, static_cast<UCHAR>(i & 0x7F), 0x40});
  }
  bench.world.RunFor(sim::Milliseconds(10));
  client->Close();
  std::vector<sim::VTime> latencies;
  for (size_t i = 0; i < injected.size(); ++i) {
    const sim::VTime read = client->ReadTimeOfByte(3 * i + 2);
    if (read >= 0) latencies.push_back(read - injected[i]);
  }
  return latencies;
}

// Notes on port 2 while port 1 writes a SysEx dump: the four ports share one packet ring.
std::vector<sim::VTime> NotesBehindADump(uint64_t seed, size_t dumpBytes) {
  Bench bench(seed);
  auto dumper = bench.Client("MidiOut1-1", "");
  auto player = bench.Client("MidiOut1-2", "");
  std::vector<UCHAR> dump(dumpBytes, 0x11);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  dumper->Send(dump);
  sim::Random rng(seed + 2);
  for (int i = 0; i < 200; ++i) {
    bench.world.RunFor(sim::Microseconds(300) + static_cast<sim::VTime>(rng.Below(sim::Microseconds(700))));
    player->Send({0x91, static_cast<UCHAR>(i & 0x7F), 0x40});
  }
  bench.world.RunFor(sim::Milliseconds(400));
  const std::vector<sim::VTime> latencies = bench.WriteLatencies(*player, 1);
  dumper->Close();
  player->Close();
  return latencies;
}

struct Throughput {
  double bytesPerSecond;  // virtual time
  double wallSeconds;
};

// A SysEx dump written at once; the rate at which its bytes reach the instrument.
Throughput SysExThroughput(uint64_t seed, size_t bytes, uint32_t midiInLite) {
  Bench bench(seed, false, midiInLite);
  auto client = bench.Client("MidiOut1-1", "");
  std::vector<UCHAR> dump(bytes, 0x22);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  const auto wallStart = std::chrono::steady_clock::now();
  const sim::VTime start = bench.world.Now();
  client->Send(dump);
  const auto& received = bench.instrument->Midi().Received(0);
  bench.world.RunUntil([&] { return received.size() >= bytes; }, sim::Seconds(60), sim::Milliseconds(1));
  const sim::VTime elapsed = bench.instrument->Arrivals().back().time - start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  client->Close();
  return {static_cast<double>(received.size()) / (static_cast<double>(elapsed) / sim::kVTimeSecond), wall};
}

void Report(const char* what, const std::vector<sim::VTime>& latencies, bool goal) {
  const sim::clients::LatencySummary s = Summarise(latencies);
  std::printf("%-44s p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms  (%zu messages)%s\n", what, Ms(s.p50), Ms(s.p99),
              Ms(s.max), latencies.size(),
              goal ? (s.p99 < kGoalP99 ? "  goal < 1 ms: met" : "  goal < 1 ms: MISSED") : "");
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1;
  std::printf("MIDI through the ORLAN-X driver, virtual time (seed %llu)\n", static_cast<unsigned long long>(seed));
  const auto out = WriteToInstrument(seed);
  const auto in = InstrumentToRead(seed);
  Report("Write -> instrument (single notes)", out, true);
  Report("instrument -> Read (single notes)", in, true);
  Report("Write -> instrument, behind a 256 KiB dump", NotesBehindADump(seed, 256 * 1024), false);
  for (const uint32_t lite : {0u, 1u}) {
    const Throughput t = SysExThroughput(seed, 1 << 20, lite);
    std::printf("%-44s %8.1f kB/s virtual  (1 MiB in %.2f s of wall time)\n",
                lite ? "SysEx throughput, MIDI input mode lite" : "SysEx throughput, MIDI input mode full",
                t.bytesPerSecond / 1000.0, t.wallSeconds);
  }
  const bool met = Summarise(out).p99 < kGoalP99 && Summarise(in).p99 < kGoalP99;
  return met ? 0 : 1;
}
