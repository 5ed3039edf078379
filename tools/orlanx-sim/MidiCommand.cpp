// `orlanx-sim midi`: MIDI through the driver and back. A MIDI application writes bytes (a file, a
// generated SysEx dump, or a short built-in sequence) on one of the driver's output ports; the
// instrument, with its MIDI echo on, sends every packet it receives straight back, and the same
// application reads them on the matching input port. Prints what the instrument received, what came
// back, and the latencies along the way in virtual time.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Command.h"
#include "sim/clients/Latencies.h"
#include "sim/clients/MidiClient.h"
#include "sim/instrument/TimedMidiInstrument.h"
#include "sim/instrument/UsbMidiCodec.h"
#include "sim/machine/Machine.h"

namespace orlanx {
namespace {

struct MidiRun {
  int port = 1;                             // MidiOut1-<port>; MidiIn1-<port> when there is one
  std::vector<std::vector<UCHAR>> writes;   // each one Send
  sim::VTime spacing = sim::Milliseconds(2);  // between writes
  std::string what;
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

struct MidiArguments {
  uint64_t port = 1;
  uint64_t sysExBytes = 0;  // 0: no generated dump asked for
  std::string file, outPath, jsonPath;
};

std::string NotAFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) ? std::string() : "cannot read " + path + ": not a file";
}

// What to send, from the arguments; on a file that cannot be used, reports it and returns false.
bool ChooseWrites(const MidiArguments& args, MidiRun* run) {
  run->port = static_cast<int>(args.port);
  run->writes = DemoSequence();
  run->what = "the built-in sequence";
  if (args.sysExBytes != 0) {
    run->writes = {SysExDump(static_cast<size_t>(args.sysExBytes))};
    run->what = "a generated SysEx dump";
  }
  if (args.file.empty()) return true;
  std::ifstream file(args.file, std::ios::binary);
  std::vector<UCHAR> bytes;
  if (file) bytes.assign(std::istreambuf_iterator<char>(file), {});
  const char* problem = !file && !file.eof() ? "cannot be read" : bytes.empty() ? "is empty: nothing to send" : nullptr;
  if (problem != nullptr) {
    BadArgument("midi", args.file + " " + problem);
    return false;
  }
  run->writes = {std::move(bytes)};
  run->what = args.file;
  return true;
}

// Well-formed MIDI is what comes out of packing into USB-MIDI packets and unpacking again
// unchanged: complete messages, each with its status byte, SysEx closed by F7, real-time bytes
// only between messages. The instrument's own codec is the judge, independent of the driver.
bool IsWellFormed(const std::vector<UCHAR>& bytes) {
  sim::instrument::UsbMidiEncoder encoder(0);
  std::vector<sim::instrument::UsbMidiPacket> packets;
  encoder.Put(bytes, packets);
  std::vector<uint8_t> unpacked;
  for (const auto& packet : packets) sim::instrument::DecodeUsbMidiPacket(packet, unpacked);
  return unpacked == bytes;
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

// Prints a line of latencies and adds them to the report under `key`.
void ReportLatencies(const char* label, const char* key, std::vector<sim::VTime> samples, nlohmann::json& report) {
  if (samples.empty()) return;
  const sim::clients::LatencySummary s = sim::clients::Summarise(std::move(samples));
  std::printf("  %-28s p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu)\n", label, Ms(s.p50), Ms(s.p99), Ms(s.max),
              s.count);
  report[key] = {{"p50Ms", Ms(s.p50)}, {"p99Ms", Ms(s.p99)}, {"maxMs", Ms(s.max)}, {"count", s.count}};
}

// When the byte at `index` of what reached the instrument arrived there; -1 when it has not.
sim::VTime ArrivalTimeOfByte(const sim::instrument::TimedMidiInstrument& instrument, size_t index) {
  size_t seen = 0;
  for (const auto& arrival : instrument.Arrivals()) {
    seen += sim::instrument::MidiBytesForCodeIndex(arrival.packet[0]);
    if (index < seen) return arrival.time;
  }
  return -1;
}

struct Outcome {
  std::vector<UCHAR> sent, onInstrument, readBack;
  bool echoReturns = false;
};

// Per write: when its last byte reached the instrument and when it was read back, matched by byte
// position, which holds when what arrived is what was sent. "instrument -> Read" runs from the
// instrument having the bytes to the Read of the last one, as bench_midi measures it for MIDI
// input; an echo goes back in the bus pass that brought it, so it shows no wait for an IN poll.
void ReportLatenciesPerWrite(const sim::clients::MidiClient& client,
                             const sim::instrument::TimedMidiInstrument& instrument, nlohmann::json& report) {
  std::vector<sim::VTime> toInstrument, fromInstrument, roundTrip;
  size_t end = 0;
  for (const auto& write : client.Sent()) {
    end += write.bytes.size();
    const sim::VTime arrived = ArrivalTimeOfByte(instrument, end - 1);
    if (arrived < 0) continue;
    toInstrument.push_back(arrived - write.time);
    const sim::VTime read = client.ReadTimeOfByte(end - 1);
    if (read < 0) continue;
    fromInstrument.push_back(read - arrived);
    roundTrip.push_back(read - write.time);
  }
  ReportLatencies("Write -> instrument", "writeToInstrument", std::move(toInstrument), report);
  if (!fromInstrument.empty()) {
    ReportLatencies("instrument -> Read", "instrumentToRead", std::move(fromInstrument), report);
    std::printf("    (an echo leaves in the bus pass that brought it; MIDI input made at any moment waits for\n"
                "     the next IN poll, half a microframe on average: see bench_midi)\n");
  }
  ReportLatencies("round trip Write -> Read", "roundTrip", std::move(roundTrip), report);
}

// For one large write, or a stream the parser reshaped: the first and the last arrival.
void ReportFirstAndLast(const sim::clients::MidiClient& client, const sim::instrument::TimedMidiInstrument& instrument,
                        size_t bytesOnInstrument, nlohmann::json& report) {
  const auto& arrivals = instrument.Arrivals();
  if (arrivals.empty() || client.Sent().empty()) return;
  const sim::VTime sentAt = client.Sent().front().time;
  const double firstMs = Ms(arrivals.front().time - sentAt), lastMs = Ms(arrivals.back().time - sentAt);
  std::printf("  %-28s first packet after %.3f ms, last after %.3f ms\n", "Write -> instrument", firstMs, lastMs);
  report["firstPacketMs"] = firstMs;
  report["lastPacketMs"] = lastMs;
  if (!client.Received().empty()) {
    const double readMs = Ms(client.Received().back().time - arrivals.back().time);
    std::printf("  %-28s last byte read %.3f ms after the last packet arrived\n", "instrument -> Read", readMs);
    report["lastReadAfterLastPacketMs"] = readMs;
  }
  const sim::VTime span = arrivals.back().time - sentAt;
  if (span > 0 && bytesOnInstrument > 1000) {
    const double kBPerSecond = static_cast<double>(bytesOnInstrument) / Ms(span);
    std::printf("  %-28s %.1f kB/s (%zu bytes in %.3f ms of virtual time)\n", "throughput to the instrument",
                kBPerSecond, bytesOnInstrument, Ms(span));
    report["throughputKBPerSecond"] = kBPerSecond;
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

// Writes every byte that came back to `path` when one was given; false, after saying why, when
// it could not.
bool WriteReadBack(const std::string& path, const std::vector<UCHAR>& bytes) {
  if (path.empty()) return true;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (file) return true;
  std::fprintf(stderr, "orlanx-sim midi: cannot write %s\n", path.c_str());
  return false;
}

// Well-formed MIDI must reach the instrument and come back byte for byte. Other bytes (stray
// data, running status, a SysEx cut short) arrive as the driver's parser reads them, which is no
// failure as long as the echo agrees with what the instrument received.
bool Judge(const Outcome& o, bool delivered, nlohmann::json& report) {
  const bool wellFormed = IsWellFormed(o.sent);
  const bool unchanged = o.onInstrument == o.sent;
  const bool echoAgrees = !o.echoReturns || o.readBack == o.onInstrument;
  if (!unchanged) {
    std::printf("  %s\n", wellFormed ? "well-formed MIDI did NOT reach the instrument byte for byte"
                                      : "the instrument received the stream as the driver's parser reads it, not "
                                        "byte for byte");
  }
  report["wellFormed"] = wellFormed;
  report["arrivedUnchanged"] = unchanged;
  report["echoAgrees"] = echoAgrees;
  return delivered && echoAgrees && (unchanged || !wellFormed);
}

// Sends the writes through the driver with the instrument echoing them, waits for the echo, and
// reports; returns the exit status.
int RunMidi(const CommandContext& context, const MidiArguments& args) {
  MidiRun run;
  if (!ChooseWrites(args, &run)) return 2;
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
  nlohmann::json report = {{"port", run.port},
                           {"sentBytes", outcome.sent.size()},
                           {"writes", run.writes.size()},
                           {"packetsOnInstrument", instrument.Arrivals().size()},
                           {"bytesOnInstrument", outcome.onInstrument.size()},
                           {"bytesReadBack", outcome.readBack.size()},
                           {"delivered", delivered}};
  if (run.writes.size() > 1 && outcome.onInstrument == outcome.sent) {
    ReportLatenciesPerWrite(client, instrument, report);
  } else {
    ReportFirstAndLast(client, instrument, outcome.onInstrument.size(), report);
  }
  world.End();
  const auto problems = world.GetVerifier().All();
  std::printf("  %-28s %s\n", "verifier", problems.empty() ? "clean" : "VIOLATIONS");
  if (!problems.empty()) std::printf("%s", world.GetVerifier().Describe(problems).c_str());
  report["verifierViolations"] = problems.size();
  const bool ok = Judge(outcome, delivered, report) && problems.empty();
  report["ok"] = ok;
  const bool written = WriteReadBack(args.outPath, outcome.readBack) && WriteJsonReport(args.jsonPath, report);
  return ok && written ? 0 : 1;
}

Command::Run DefineMidi(CLI::App& app) {
  auto args = std::make_shared<MidiArguments>();
  AddNumberOption(app, "--port", &args->port, 1, 4, "--port takes 1 to 4",
                  "MidiOut1-N to send on and MidiIn1-N to read the echo from (4 has no input)");
  auto* sysEx = AddNumberOption(app, "--sysex", &args->sysExBytes, 2, kMaxSysExBytes,
                                "--sysex takes 2 to " + std::to_string(kMaxSysExBytes) + " bytes",
                                "send a generated SysEx dump of N bytes");
  app.add_option("--file", args->file, "send the bytes of FILE in one write")
      ->type_name("FILE")
      ->check(CLI::Validator(NotAFile, ""))
      ->excludes(sysEx);
  AddOutputFileOption(app, "--out", &args->outPath, "write every byte that came back to FILE");
  AddJsonOption(app, &args->jsonPath);
  app.footer("Without --file or --sysex a short built-in sequence is sent. The exit status is 1 when well-formed\n"
             "MIDI did not come back byte for byte.");
  return [args](const CommandContext& context) { return RunMidi(context, *args); };
}

const Command kMidi("midi", "send MIDI bytes through an output port to the instrument and read its echo back",
                    DefineMidi, 50);

}  // namespace
}  // namespace orlanx
