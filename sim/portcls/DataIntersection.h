#pragma once
// The framework's own format matching: whether a format fits a pin's data ranges, and the
// intersection it computes when a miniport leaves intersection to it.
#include <vector>

#include "sim/portcls/PcDescriptors.h"

namespace sim::portcls {

// Major format, subformat and specifier equal, or wildcards in the range.
bool GuidsMatch(const KSDATARANGE& range, const KSDATAFORMAT& format);
// A format a client may open the pin with: it matches one of the pin's ranges, and for a
// WAVEFORMATEX audio range its channels, bits and rate lie inside the range.
bool FormatFitsPin(const PCPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format);
// Default intersection of a client's range with one pin range. Audio ranges with the
// WAVEFORMATEX specifier yield a PCM KSDATAFORMAT_WAVEFORMATEX with the most channels, bits and
// the highest rate both allow; other ranges yield a bare KSDATAFORMAT of the pin range's kind.
NTSTATUS DefaultIntersection(const KSDATARANGE& pinRange, const KSDATARANGE& clientRange, std::vector<UCHAR>& format);

}  // namespace sim::portcls
