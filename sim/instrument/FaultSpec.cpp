#include "sim/instrument/FaultSpec.h"

#include <cmath>
#include <stdexcept>

#include "sim/instrument/InstrumentDescriptors.h"

namespace sim::instrument {
namespace {

struct Unit {
  const char* suffix;
  VTime ticks;
};
// Longest suffix first, so that "ms" is not read as "s".
constexpr Unit kUnits[] = {{"ms", kVTimeMillisecond}, {"us", kVTimeMicrosecond}, {"s", kVTimeSecond}};

// Two frames: short enough that a client takes the packet for a dropout (below half of six).
constexpr uint32_t kShortPacketBytes = 2 * kCaptureChannels * kBytesPerSample;

enum class Shape { Window, Transfers, Pull };
struct Kind {
  const char* name;
  Shape shape;
  uint8_t endpoint;
  void (*add)(usb::DeviceFaults&, uint8_t endpoint, VTime at, VTime length, uint32_t count);
};

const Kind kKinds[] = {
    {"empty-in", Shape::Window, kCaptureEndpoint,
     [](usb::DeviceFaults& f, uint8_t ep, VTime at, VTime length, uint32_t) {
       f.shortIn.push_back({ep, {at, at + length}, 0});
     }},
    {"short-in", Shape::Window, kCaptureEndpoint,
     [](usb::DeviceFaults& f, uint8_t ep, VTime at, VTime length, uint32_t) {
       f.shortIn.push_back({ep, {at, at + length}, kShortPacketBytes});
     }},
    {"xact-in", Shape::Window, kCaptureEndpoint,
     [](usb::DeviceFaults& f, uint8_t ep, VTime at, VTime length, uint32_t) {
       f.transactionErrors.push_back({ep, {at, at + length}});
     }},
    {"xact-out", Shape::Window, kPlaybackEndpoint,
     [](usb::DeviceFaults& f, uint8_t ep, VTime at, VTime length, uint32_t) {
       f.transactionErrors.push_back({ep, {at, at + length}});
     }},
    {"fail-in", Shape::Transfers, kCaptureEndpoint,
     [](usb::DeviceFaults& f, uint8_t ep, VTime at, VTime, uint32_t count) {
       f.failedTransfers.push_back({ep, at, count});
     }},
    {"fail-out", Shape::Transfers, kPlaybackEndpoint,
     [](usb::DeviceFaults& f, uint8_t ep, VTime at, VTime, uint32_t count) {
       f.failedTransfers.push_back({ep, at, count});
     }},
    {"unplug", Shape::Pull, 0,
     [](usb::DeviceFaults& f, uint8_t, VTime at, VTime window, uint32_t) {
       usb::UnplugOptions how;
       how.errorWindow = window;
       f.unplugs.push_back({at, how});
     }},
};

[[noreturn]] void Refuse(const std::string& spec, const std::string& why) {
  throw std::invalid_argument("fault \"" + spec + "\": " + why);
}

}  // namespace

VTime ParseDuration(const std::string& text) {
  for (const Unit& unit : kUnits) {
    const std::string suffix = unit.suffix;
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string number = text.substr(0, text.size() - suffix.size());
    size_t used = 0;
    double value = -1;
    try {
      value = std::stod(number, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != number.size() || !std::isfinite(value) || value < 0 || value * unit.ticks > 1e17) break;
    return static_cast<VTime>(std::llround(value * static_cast<double>(unit.ticks)));
  }
  throw std::invalid_argument("\"" + text + "\" is not a time (a number with s, ms or us)");
}

void AddFault(const std::string& spec, usb::DeviceFaults& faults) {
  const size_t at = spec.find('@');
  if (at == std::string::npos) Refuse(spec, "expected KIND@TIME");
  const std::string name = spec.substr(0, at);
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (name == k.name) kind = &k;
  }
  if (kind == nullptr) Refuse(spec, "no fault is called \"" + name + "\"");
  std::string rest = spec.substr(at + 1);
  uint32_t count = 1;
  const size_t times = rest.find('x');
  if (times != std::string::npos) {
    if (kind->shape != Shape::Transfers) Refuse(spec, "only fail-in and fail-out take a count");
    const std::string digits = rest.substr(times + 1);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) == 0) {
      Refuse(spec, "the count must be a whole number from 1");
    }
    count = static_cast<uint32_t>(std::stoul(digits));
    rest.resize(times);
  }
  VTime length = kind->shape == Shape::Window ? kVTimeMillisecond : 0;
  const size_t plus = rest.find('+');
  if (plus != std::string::npos) {
    if (kind->shape == Shape::Transfers) Refuse(spec, "a transfer fault takes a count, not a duration");
    try {
      length = ParseDuration(rest.substr(plus + 1));
    } catch (const std::invalid_argument& e) {
      Refuse(spec, e.what());
    }
    rest.resize(plus);
  }
  VTime when = 0;
  try {
    when = ParseDuration(rest);
  } catch (const std::invalid_argument& e) {
    Refuse(spec, e.what());
  }
  kind->add(faults, kind->endpoint, when, length, count);
}

}  // namespace sim::instrument
