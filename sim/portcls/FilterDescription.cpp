#include "sim/portcls/FilterDescription.h"

#include <cstdio>

#include "sim/portcls/KsGuids.h"

namespace sim::portcls {
namespace {

std::string DescribeRange(const KSDATARANGE& range) {
  char text[160];
  if (range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO && range.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
      range.FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
    const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
    std::snprintf(text, sizeof(text), "PCM up to %u ch, %u-%u bit, %u-%u Hz", audio.MaximumChannels,
                  audio.MinimumBitsPerSample, audio.MaximumBitsPerSample, audio.MinimumSampleFrequency,
                  audio.MaximumSampleFrequency);
    return text;
  }
  if (range.MajorFormat == KSDATAFORMAT_TYPE_MUSIC && range.SubFormat == KSDATAFORMAT_SUBTYPE_MIDI) return "MIDI bytes";
  return "other";
}

}  // namespace

bool FindSinkPin(const PCFILTER_DESCRIPTOR& filter, KSPIN_DATAFLOW flow, ULONG* pinId) {
  for (ULONG i = 0; i < filter.PinCount; ++i) {
    const auto& ks = PinAt(filter, i).KsPinDescriptor;
    if (ks.DataFlow == flow && ks.Communication == KSPIN_COMMUNICATION_SINK) {
      *pinId = i;
      return true;
    }
  }
  return false;
}

std::string DescribeStreamingPins(const PCFILTER_DESCRIPTOR& filter) {
  std::string text;
  for (ULONG i = 0; i < filter.PinCount; ++i) {
    const auto& ks = PinAt(filter, i).KsPinDescriptor;
    if (!IsStreamingPin(ks)) continue;
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
      if (!text.empty()) text += "; ";
      text += "pin " + std::to_string(i) + (ks.DataFlow == KSPIN_DATAFLOW_IN ? " render " : " capture ");
      text += DescribeRange(*ks.DataRanges[r]);
    }
  }
  return text;
}

}  // namespace sim::portcls
