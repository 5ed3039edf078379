// `orlanx-sim midi`: MIDI through the driver and back. A MIDI application writes bytes (a file, a
// generated SysEx dump, or a short built-in sequence) on one of the driver's output ports; the
// instrument, with its MIDI echo on, sends every packet it receives straight back, and the same
// application reads them on the matching input port. Prints what the instrument received, what came
// back, and the latencies along the way in virtual time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Command.h"
#include "sim/clients/MidiClient.h"
#include "sim/instrument/TimedMidiInstrument.h"
#include "sim/machine/Machine.h"

namespace orlanx {
namespace {

struct MidiRun {
  int port = 1;                             // MidiOut1-<port>; MidiIn1-<port> when there is one
  std::vector<std::vector<UCHAR>> writes;   // each one Send
  sim::VTime spacing = sim::Milliseconds(2);  // between writes
  std::string what;
  bool fromFile = false;
};

// A short tour of MIDI: notes in running status, controllers, a program change, pitch bend, clock
// and a small SysEx message.
std::vector<std::vector<UCHAR>> DemoSequence() {
  std::vector<std::vector<UCHAR>> writes = {{0xC0, 0x05}, {0xB0, 0x07, 0x64}, {0xF8}};
  for (UCHAR note = 0x3C; note < 0x48; ++note) {
    writes.push_back({0x90, note, 0x60});
    writes.push_back({0xF8});
    writes.push_back({0x80, note, 0x00});
  }
  writes.push_back({0xE0, 0x00, 0x50});
  writes.push_back({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});  // identity request
  writes.push_back({0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7});
  return writes;
}

std::vector<UCHAR> SysExDump(size_t bytes) {
  std::vector<UCHAR> dump(std::max<size_t>(bytes, 2));
  for (size_t i = 1; i + 1 < dump.size(); ++i) dump[i] = static_cast<UCHAR>((i * 31 + i / 97) & 0x7F);
  dump.front() = 0xF0;
  dump.back() = 0xF7;
  return dump;
}

// The largest generated SysEx dump: larger than an instrument's whole memory dump, and a run of
// some seconds here.
constexpr uint64_t kMaxSysExBytes = 4 * 1024 * 1024;

// Fills `run` from the arguments; on a bad one, reports it and returns false.
bool ParseArguments(const std::vector<std::string>& args, MidiRun* run) {
  run->writes = DemoSequence();
  run->what = "the built-in sequence";
  bool chosen = false;  // --file or --sysex seen
  const auto bad = [](const std::string& message) {
    BadArgument("midi", message);
    return false;
  };
  for (const std::string& arg : args) {
    if (arg == "--demo") continue;
    uint64_t number = 0;
    if (arg.rfind("--port=", 0) == 0) {
      if (!ParseNumber(arg.substr(7), 1, 4, &number)) return bad("--port takes 1 to 4, not '" + arg.substr(7) + "'");
      run->port = static_cast<int>(number);
    } else if (arg.rfind("--sysex=", 0) == 0 || arg.rfind("--file=", 0) == 0) {
      if (chosen) return bad("--file and --sysex each choose what to send: give one of them");
      chosen = true;
      if (arg.rfind("--sysex=", 0) == 0) {
        if (!ParseNumber(arg.substr(8), 2, kMaxSysExBytes, &number)) {
          return bad("--sysex takes 2 to " + std::to_string(kMaxSysExBytes) + " bytes, not '" + arg.substr(8) + "'");
        }
        run->writes = {SysExDump(static_cast<size_t>(number))};
        run->what = "a generated SysEx dump";
        continue;
      }
      const std::string path = arg.substr(7);
      std::error_code error;
      if (!std::filesystem::is_regular_file(path, error)) return bad("cannot read " + path + ": not a file");
      std::ifstream file(path, std::ios::binary);
      std::vector<UCHAR> bytes;
      if (file) bytes.assign(std::istreambuf_iterator<char>(file), {});
      if (!file && !file.eof()) return bad("cannot read " + path);
      if (bytes.empty()) return bad(path + " is empty: nothing to send");
      run->writes = {std::move(bytes)};
      run->what = path;
      run->fromFile = true;
    } else {
      return bad("unknown argument '" + arg + "'");
    }
  }
  return true;
}

std::string Hex(const std::vector<UCHAR>& bytes, size_t limit) {
  std::string text;
  char cell[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(cell, sizeof(cell), "%02X ", bytes[i]);
    text += cell;
  }
  if (bytes.size() > limit) text += "... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

double Ms(sim::VTime t) { return static_cast<double>(t) / sim::kVTimeMillisecond; }

// Latency samples with their median, 99th percentile and maximum.
struct Latencies {
  std::vector<sim::VTime> samples;
  sim::VTime At(double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * (samples.size() - 1) + 0.5))];
  }
  void Print(const char* label) {
    if (samples.empty()) return;
    const sim::VTime p50 = At(0.5), p99 = At(0.99), max = samples.back();
    std::printf("  %-28s p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu)\n", label, Ms(p50), Ms(p99), Ms(max),
                samples.size());
  }
};

// When the byte at `index` of a stream was there: the time of the piece that carried it.
template <class Piece, class TimeOf, class BytesOf>
sim::VTime TimeOfByte(const std::vector<Piece>& pieces, size_t index, TimeOf timeOf, BytesOf bytesOf) {
  size_t seen = 0;
  for (const Piece& piece : pieces) {
    seen += bytesOf(piece);
    if (index < seen) return timeOf(piece);
  }
  return -1;
}

struct Outcome {
  std::vector<UCHAR> sent, onInstrument, readBack;
  bool echoReturns = false;
};

// Per write: when its last byte reached the instrument and when it was read back, matched by byte
// position, which holds when what arrived is what was sent.
void PrintLatenciesPerWrite(const sim::clients::MidiClient& client,
                            const sim::instrument::TimedMidiInstrument& instrument) {
  auto arrivalTime = [](const sim::instrument::MidiArrival& a) { return a.time; };
  auto arrivalBytes = [](const sim::instrument::MidiArrival& a) {
    return static_cast<size_t>(sim::instrument::MidiBytesForCodeIndex(a.packet[0]));
  };
  auto chunkTime = [](const sim::portcls::MidiChunk& c) { return c.time; };
  auto chunkBytes = [](const sim::portcls::MidiChunk& c) { return c.bytes.size(); };
  Latencies toInstrument, fromInstrument, roundTrip;
  size_t end = 0;
  for (const auto& write : client.Sent()) {
    end += write.bytes.size();
    const sim::VTime arrived = TimeOfByte(instrument.Arrivals(), end - 1, arrivalTime, arrivalBytes);
    if (arrived < 0) continue;
    toInstrument.samples.push_back(arrived - write.time);
    const sim::VTime read = TimeOfByte(client.Received(), end - 1, chunkTime, chunkBytes);
    if (read < 0) continue;
    fromInstrument.samples.push_back(read - arrived);
    roundTrip.samples.push_back(read - write.time);
  }
  toInstrument.Print("Write -> instrument");
  fromInstrument.Print("instrument -> Read");
  roundTrip.Print("round trip Write -> Read");
}

// For one large write, or a stream the parser reshaped: the first and the last arrival.
void PrintFirstAndLast(const sim::clients::MidiClient& client, const sim::instrument::TimedMidiInstrument& instrument,
                       size_t bytesOnInstrument) {
  const auto& arrivals = instrument.Arrivals();
  if (arrivals.empty() || client.Sent().empty()) return;
  const sim::VTime sentAt = client.Sent().front().time;
  std::printf("  %-28s first packet after %.3f ms, last after %.3f ms\n", "Write -> instrument",
              Ms(arrivals.front().time - sentAt), Ms(arrivals.back().time - sentAt));
  if (!client.Received().empty()) {
    std::printf("  %-28s last byte read %.3f ms after the last packet arrived\n", "instrument -> Read",
                Ms(client.Received().back().time - arrivals.back().time));
  }
  const sim::VTime span = arrivals.back().time - sentAt;
  if (span > 0 && bytesOnInstrument > 1000) {
    std::printf("  %-28s %.1f kB/s (%zu bytes in %.3f ms of virtual time)\n", "throughput to the instrument",
                static_cast<double>(bytesOnInstrument) / Ms(span), bytesOnInstrument, Ms(span));
  }
}

void PrintOutcome(const MidiRun& run, sim::instrument::TimedMidiInstrument& instrument, const Outcome& o) {
  const int cable = run.port - 1;
  std::printf("  %-28s %zu bytes in %zu writes (%s)\n", "sent", o.sent.size(), run.writes.size(), run.what.c_str());
  std::printf("  %-28s %zu packets, %zu MIDI bytes on cable %d\n", "arrived on the instrument",
              instrument.Arrivals().size(), o.onInstrument.size(), cable);
  for (size_t i = 0; i < instrument.Arrivals().size() && i < 6; ++i) {
    const auto& p = instrument.Arrivals()[i].packet;
    std::printf("    t=%8.3f ms  packet %02X %02X %02X %02X\n", Ms(instrument.Arrivals()[i].time), p[0], p[1], p[2], p[3]);
  }
  std::printf("    bytes  %s\n", Hex(o.onInstrument, 24).c_str());
  if (o.echoReturns) {
    std::printf("  %-28s %zu bytes on MidiIn1-%d, %s\n", "came back (echo)", o.readBack.size(), run.port,
                o.readBack == o.onInstrument ? "equal to what the instrument received" : "DIFFERENT");
    std::printf("    bytes  %s\n", Hex(o.readBack, 24).c_str());
  } else {
    std::printf("  %-28s cable %d has no input port: nothing comes back\n", "came back (echo)", cable);
  }
}

// Runs virtual time until the port has handed every byte to the driver, the instrument has seen
// nothing new for a while and the echo has caught up with it.
bool WaitForDelivery(sim::World& world, sim::clients::MidiClient& client,
                     sim::instrument::TimedMidiInstrument& instrument, size_t sentBytes, int cable, bool echo,
                     bool quiet) {
  const sim::VTime step = sim::Milliseconds(5);
  const sim::VTime limit = sim::Seconds(120);
  size_t last = 0;
  for (sim::VTime waited = 0; waited < limit; waited += step) {
    world.RunFor(step);
    const size_t got = instrument.Midi().Received(static_cast<uint8_t>(cable)).size();
    const size_t taken = client.OutputPin()->BytesTaken();
    const bool done = client.OutputPin()->PendingBytes() == 0 && got == last &&
                      (!echo || client.ReceivedBytes().size() >= got);
    if (!quiet && sentBytes > 100000) {
      ShowProgress("sending through the driver", static_cast<double>(taken) / static_cast<double>(sentBytes), done);
    }
    if (done) return true;
    last = got;
  }
  return false;
}

int RunMidi(CommandContext& context) {
  MidiRun run;
  if (!ParseArguments(context.args, &run)) return 2;
  sim::WorldOptions options;
  options.seed = context.seed;
  sim::World world(options);
  auto& machine = world.Get<sim::Machine>();
  machine.Boot();
  sim::instrument::InstrumentOptions device;
  device.midiEcho = true;
  auto owned = std::make_unique<sim::instrument::TimedMidiInstrument>(device);
  auto& instrument = *owned;
  machine.Plug(std::move(owned));
  world.RunFor(sim::Milliseconds(10));

  Outcome outcome;
  outcome.echoReturns = run.port <= 3;  // cable 3 feeds no input port
  sim::clients::MidiClientOptions clientOptions;
  clientOptions.output = "MidiOut1-" + std::to_string(run.port);
  if (outcome.echoReturns) clientOptions.input = "MidiIn1-" + std::to_string(run.port);
  sim::clients::MidiClient client(clientOptions);
  if (!NT_SUCCESS(client.Open())) {
    std::printf("could not open %s\n", clientOptions.output.c_str());
    return 1;
  }
  std::printf("MIDI through %s -> ORLAN-X (echo on) -> %s\n", clientOptions.output.c_str(),
              outcome.echoReturns ? clientOptions.input.c_str() : "(no input port)");
  for (const auto& write : run.writes) {
    client.Send(write);
    outcome.sent.insert(outcome.sent.end(), write.begin(), write.end());
    if (run.writes.size() > 1) world.RunFor(run.spacing);
  }
  const bool delivered = WaitForDelivery(world, client, instrument, outcome.sent.size(), run.port - 1,
                                         outcome.echoReturns, context.quiet);
  client.Close();
  outcome.onInstrument = instrument.Midi().Received(static_cast<uint8_t>(run.port - 1));
  outcome.readBack = client.ReceivedBytes();
  PrintOutcome(run, instrument, outcome);
  if (run.writes.size() > 1 && outcome.onInstrument == outcome.sent) {
    PrintLatenciesPerWrite(client, instrument);
  } else {
    PrintFirstAndLast(client, instrument, outcome.onInstrument.size());
  }
  world.End();
  const auto problems = world.GetVerifier().All();
  std::printf("  %-28s %s\n", "verifier", problems.empty() ? "clean" : "VIOLATIONS");
  if (!problems.empty()) std::printf("%s", world.GetVerifier().Describe(problems).c_str());
  // Well-formed MIDI arrives unchanged; a file may hold bytes that the driver's parser drops or
  // completes (stray data, a SysEx cut short), which is no failure as long as the echo agrees.
  const bool unchanged = outcome.onInstrument == outcome.sent;
  const bool echoAgrees = !outcome.echoReturns || outcome.readBack == outcome.onInstrument;
  if (!unchanged) std::printf("  the instrument received the stream as the driver's parser reads it, not byte for byte\n");
  const bool ok = delivered && echoAgrees && (unchanged || run.fromFile);
  return problems.empty() && ok ? 0 : 1;
}

const Command kMidi("midi", "send MIDI bytes through an output port to the instrument and read its echo back",
                    "[--port=1..4] [--file=PATH | --sysex=2..4194304]", RunMidi, 50);

}  // namespace
}  // namespace orlanx
