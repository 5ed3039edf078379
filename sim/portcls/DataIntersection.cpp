// Default format matching of the port-class framework.
#include "sim/portcls/DataIntersection.h"

#include <algorithm>

#include "sim/portcls/KsGuids.h"

namespace sim::portcls {
namespace {

bool GuidMatches(const GUID& range, const GUID& format) {
  return range == KSDATAFORMAT_TYPE_WILDCARD || format == KSDATAFORMAT_TYPE_WILDCARD || range == format;
}

bool IsWaveRange(const KSDATARANGE& range) {
  return range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO && range.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
         range.FormatSize >= sizeof(KSDATARANGE_AUDIO);
}

bool WaveFormatFits(const KSDATARANGE_AUDIO& range, const KSDATAFORMAT& format) {
  if (format.FormatSize < kKsDataFormatWaveFormatExBytes) return false;
  const auto& wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX&>(format).WaveFormatEx;
  return wave.nChannels >= 1 && wave.nChannels <= range.MaximumChannels &&
         wave.wBitsPerSample >= range.MinimumBitsPerSample && wave.wBitsPerSample <= range.MaximumBitsPerSample &&
         wave.nSamplesPerSec >= range.MinimumSampleFrequency && wave.nSamplesPerSec <= range.MaximumSampleFrequency;
}

}  // namespace

bool GuidsMatch(const KSDATARANGE& range, const KSDATAFORMAT& format) {
  return GuidMatches(range.MajorFormat, format.MajorFormat) && GuidMatches(range.SubFormat, format.SubFormat) &&
         GuidMatches(range.Specifier, format.Specifier);
}

bool FormatFitsPin(const PCPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format) {
  const auto& ks = pin.KsPinDescriptor;
  for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
    const KSDATARANGE& range = *ks.DataRanges[i];
    if (!GuidsMatch(range, format)) continue;
    if (!IsWaveRange(range)) return true;
    if (WaveFormatFits(reinterpret_cast<const KSDATARANGE_AUDIO&>(range), format)) return true;
  }
  return false;
}

NTSTATUS DefaultIntersection(const KSDATARANGE& pinRange, const KSDATARANGE& clientRange, std::vector<UCHAR>& format) {
  if (!GuidsMatch(pinRange, clientRange)) return STATUS_NO_MATCH;
  if (!IsWaveRange(pinRange)) {
    format.assign(sizeof(KSDATAFORMAT), 0);
    auto& out = *reinterpret_cast<KSDATAFORMAT*>(format.data());
    out = pinRange;
    out.FormatSize = sizeof(KSDATAFORMAT);
    return STATUS_SUCCESS;
  }
  if (!IsWaveRange(clientRange)) return STATUS_NO_MATCH;
  const auto& pin = reinterpret_cast<const KSDATARANGE_AUDIO&>(pinRange);
  const auto& client = reinterpret_cast<const KSDATARANGE_AUDIO&>(clientRange);
  const ULONG channels = std::min(pin.MaximumChannels, client.MaximumChannels);
  const ULONG bits = std::min(pin.MaximumBitsPerSample, client.MaximumBitsPerSample);
  const ULONG rate = std::min(pin.MaximumSampleFrequency, client.MaximumSampleFrequency);
  if (channels == 0 || bits < std::max(pin.MinimumBitsPerSample, client.MinimumBitsPerSample) ||
      rate < std::max(pin.MinimumSampleFrequency, client.MinimumSampleFrequency)) {
    return STATUS_NO_MATCH;
  }
  format.assign(sizeof(KSDATAFORMAT_WAVEFORMATEX), 0);
  auto& out = *reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(format.data());
  out.DataFormat = pinRange;
  out.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
  out.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  auto& wave = out.WaveFormatEx;
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = static_cast<USHORT>(channels);
  wave.nSamplesPerSec = rate;
  wave.wBitsPerSample = static_cast<USHORT>(bits);
  wave.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
  wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
  wave.cbSize = 0;
  out.DataFormat.SampleSize = wave.nBlockAlign;
  return STATUS_SUCCESS;
}

}  // namespace sim::portcls
