#pragma once
// Which sample rates each streaming interface supports and with which packet size, as the
// device's descriptors state it.
#include <stdint.h>

namespace orlanx {

// Rate index k: 0 no rate, 1..9 the rates below, 10 always 0.
constexpr uint32_t kRateIndexCount = 11;
constexpr uint32_t kRateByIndex[kRateIndexCount] = {0,      32000,  44100,  48000,  88200, 96000,
                                                    176400, 192000, 352800, 384000, 0};

// The rate index of a rate in Hz; 0 for a rate outside the nine.
uint32_t RateIndexOf(uint32_t rateHz);

constexpr uint8_t kPlaybackInterface = 1;
constexpr uint8_t kCaptureInterface = 2;
constexpr uint8_t kMidiInterface = 3;
constexpr uint8_t kStreamingAlternateSetting = 1;

struct StreamCapabilities {
  int32_t interfaceLayout;  // 0: MIDI is interface 3, capture interface 2
  int32_t hasCapture;
  int32_t hasPlayback;
  int32_t reserved;
  uint8_t altSettingPerRate[kRateIndexCount];
  uint8_t playbackRateFlags[kRateIndexCount];
  uint8_t captureRateFlags[kRateIndexCount];
  uint16_t playbackPacketSize[kRateIndexCount];
  uint16_t capturePacketSize[kRateIndexCount];
};

// Fills `capabilities` from a configuration descriptor of `lengthBytes` bytes. Only alternate
// setting 1 of the playback and capture interfaces counts; a setting without its format-type
// descriptor, endpoint or non-zero rate mask contributes no rate.
void ParseStreamCapabilities(const uint8_t* configuration, uint32_t lengthBytes, StreamCapabilities* capabilities);

}  // namespace orlanx
