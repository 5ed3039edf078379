// How fast the simulated machine runs: baton hand-overs between two ping-ponging system threads
// and DPCs delivered through a self-re-arming kernel timer, per second of wall time.
#include <chrono>
#include <cstdio>

#include "sim/core/World.h"
#include "sim/nt/Ke.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct PingPong {
  KEVENT ping;
  KEVENT pong;
  int rounds;
};

double MeasureHandOvers(int rounds) {
  sim::World world;
  PingPong state{};
  state.rounds = rounds;
  KeInitializeEvent(&state.ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&state.pong, SynchronizationEvent, FALSE);
  for (int side = 0; side < 2; ++side) {
    world.CreateThread(side == 0 ? "ping" : "pong", 8, [&state, side] {
      PKEVENT mine = side == 0 ? &state.ping : &state.pong;
      PKEVENT other = side == 0 ? &state.pong : &state.ping;
      for (int i = 0; i < state.rounds; ++i) {
        if (side == 0) KeSetEvent(other, 0, FALSE);
        KeWaitForSingleObject(mine, Executive, KernelMode, FALSE, nullptr);
        if (side == 1) KeSetEvent(other, 0, FALSE);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  const uint64_t before = world.HandOvers();
  world.RunFor(sim::Seconds(1));
  const double wall = Seconds(std::chrono::steady_clock::now() - start);
  return static_cast<double>(world.HandOvers() - before) / wall;
}

struct Beat {
  KTIMER timer;
  KDPC dpc;
  uint64_t count;
};

double MeasureDpcs(sim::VTime virtualDuration) {
  sim::World world;
  Beat beat{};
  KeInitializeTimer(&beat.timer);
  KeInitializeDpc(&beat.dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
    auto* b = static_cast<Beat*>(context);
    ++b->count;
    LARGE_INTEGER due;
    due.QuadPart = -8000;  // 800 us, as the driver's heartbeat
    KeSetTimer(&b->timer, due, &b->dpc);
  }, &beat);
  LARGE_INTEGER due;
  due.QuadPart = -8000;
  KeSetTimer(&beat.timer, due, &beat.dpc);
  const auto start = std::chrono::steady_clock::now();
  world.RunFor(virtualDuration);
  const double wall = Seconds(std::chrono::steady_clock::now() - start);
  KeCancelTimer(&beat.timer);
  return static_cast<double>(beat.count) / wall;
}

}  // namespace

int main() {
  const double handOvers = MeasureHandOvers(200000);
  const double dpcs = MeasureDpcs(sim::Seconds(100));
  std::printf("%-34s %14.0f /s   (goal >= 100000: %s)\n", "baton hand-overs", handOvers,
              handOvers >= 100000 ? "met" : "MISSED");
  std::printf("%-34s %14.0f /s\n", "timer DPCs (800 us heartbeat)", dpcs);
  std::printf("%-34s %14.1f x\n", "heartbeat speed-up over real time", dpcs / 1250.0);
  return 0;
}
