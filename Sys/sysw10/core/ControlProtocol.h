#pragma once
// The protocol of the control devices, shared by the driver, the ASIO library and the settings
// program: request codes and the fixed little-endian layouts of their buffers. Every size and
// offset here is part of the protocol and pinned below.
#include <stddef.h>
#include <stdint.h>

namespace orlanx {

// Device type 0x22 (FILE_DEVICE_UNKNOWN), FILE_ANY_ACCESS, METHOD_BUFFERED unless noted.
constexpr uint32_t ControlCode(uint32_t function, uint32_t method = 0) {
  return (0x22u << 16) | (function << 2) | method;
}

// Device-level family.
constexpr uint32_t IOCTL_GET_INF_PATH = 0x222034;
constexpr uint32_t IOCTL_GET_DEVICE_BUSY = 0x222038;
constexpr uint32_t IOCTL_GET_HOST_CONTROLLER_NAME = 0x22203C;
constexpr uint32_t IOCTL_GET_CHANNEL_COUNTS = 0x222040;
constexpr uint32_t IOCTL_GET_HIGH_SPEED = 0x222044;
constexpr uint32_t IOCTL_DEVICE_RESERVED = 0x222048;
constexpr uint32_t IOCTL_GET_RESERVED_ZERO = 0x22204C;
constexpr uint32_t IOCTL_GET_SETTINGS = 0x2221E8;
constexpr uint32_t IOCTL_SET_SETTINGS = 0x2221EC;
constexpr uint32_t IOCTL_GET_SETTINGS_STATUS = 0x2221F8;
constexpr uint32_t IOCTL_GET_DEVICE_RELEASE = 0x222640;
constexpr uint32_t IOCTL_GET_DEVICE_RELEASE_NUMBER = 0x222648;

static_assert(IOCTL_GET_INF_PATH == ControlCode(0x80D));
static_assert(IOCTL_GET_SETTINGS == ControlCode(0x87A));
static_assert(IOCTL_GET_DEVICE_RELEASE_NUMBER == ControlCode(0x992));

// ASIO family, answered at high speed only.
constexpr uint32_t IOCTL_ASIO_START = 0x22211C;
constexpr uint32_t IOCTL_ASIO_STOP = 0x222120;
constexpr uint32_t IOCTL_ASIO_DISPOSE_BUFFERS = 0x222124;
constexpr uint32_t IOCTL_ASIO_GET_PATH_DELAYS = 0x222128;
constexpr uint32_t IOCTL_ASIO_RESERVED_12C = 0x22212C;  // routed to the family, which refuses it
constexpr uint32_t IOCTL_ASIO_GET_BUFFER_SIZE = 0x222130;
constexpr uint32_t IOCTL_ASIO_RESERVED_134 = 0x222134;  // routed to the family, which refuses it
constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_WIDTH = 0x222138;
constexpr uint32_t IOCTL_ASIO_GET_PERIOD_TIME = 0x22213C;
constexpr uint32_t IOCTL_ASIO_CREATE_BUFFERS = 0x222140;
constexpr uint32_t IOCTL_ASIO_SEND_VENDOR_COMMAND = 0x222144;
constexpr uint32_t IOCTL_ASIO_REGISTER_EVENTS = 0x222150;
constexpr uint32_t IOCTL_ASIO_UNREGISTER_EVENTS = 0x222154;
constexpr uint32_t IOCTL_ASIO_SET_TIME_BASE = 0x222158;
constexpr uint32_t IOCTL_ASIO_SET_STREAM_INFO = 0x22215C;
constexpr uint32_t IOCTL_ASIO_GET_STREAM_INFO = 0x222160;
constexpr uint32_t IOCTL_ASIO_NOP = 0x222167;  // METHOD_NEITHER
constexpr uint32_t IOCTL_ASIO_SET_SAMPLE_RATE = 0x2223E8;
constexpr uint32_t IOCTL_ASIO_CAN_SAMPLE_RATE = 0x2223EC;
constexpr uint32_t IOCTL_ASIO_GET_NOTIFICATIONS = 0x2223F0;
constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_RATE = 0x2223F4;
constexpr uint32_t IOCTL_ASIO_GET_MODE_FLAG = 0x222644;

static_assert(IOCTL_ASIO_START == ControlCode(0x847));
static_assert(IOCTL_ASIO_NOP == ControlCode(0x859, 3));

// The transfer method of a code (METHOD_BUFFERED is 0, METHOD_NEITHER 3).
constexpr uint32_t ControlMethod(uint32_t code) { return code & 3u; }
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodNeither = 3;

// Buffer sizes of the device-level codes. Input and output share the one system buffer of the
// buffered method; a code with no input reads nothing of it.
constexpr uint32_t kDwordOutputBytes = 4;  // busy, high speed, reserved zero, status, release

// IOCTL_GET_INF_PATH: offset 0 is left alone, the path (a wide string with its terminator, at
// most 243 bytes) starts at offset 4.
constexpr uint32_t kInfPathOffset = 4;
constexpr uint32_t kInfPathMaxBytes = 243;
constexpr uint32_t kInfPathOutputBytes = kInfPathOffset + kInfPathMaxBytes;
static_assert(kInfPathOutputBytes == 247);

// IOCTL_GET_HOST_CONTROLLER_NAME.
struct HostControllerNameBuffer {
  uint32_t reserved;     // not written
  uint32_t nameBytes;    // bytes of the name, without its terminator
  uint8_t name[2048];    // the wide name and a zero wide character after it
};
static_assert(sizeof(HostControllerNameBuffer) == 2056);
static_assert(offsetof(HostControllerNameBuffer, nameBytes) == 4);
static_assert(offsetof(HostControllerNameBuffer, name) == 8);
// The longest name that leaves room for its terminator.
constexpr uint32_t kHostControllerNameMaxBytes = sizeof(HostControllerNameBuffer::name) - 2;

// IOCTL_GET_CHANNEL_COUNTS.
struct ChannelCountsBuffer {
  uint32_t one;               // always 1
  uint8_t playbackChannels;   // 6
  uint8_t captureChannels;    // 32
  uint8_t reserved[2];        // not written
};
static_assert(sizeof(ChannelCountsBuffer) == 8);
static_assert(offsetof(ChannelCountsBuffer, playbackChannels) == 4);
static_assert(offsetof(ChannelCountsBuffer, captureChannels) == 5);
constexpr uint8_t kPlaybackChannels = 6;
constexpr uint8_t kCaptureChannels = 32;

// Control device names: "\Device\Vexo4471001" .. "004", links in \DosDevices, opened from user mode
// as "\\.\Vexo4471001" .. "004".
constexpr const char kControlNamePrefix[] = "Vexo4471";
constexpr uint32_t kMaxControlDevices = 4;

// One row of the per-rate latency table.
struct RateTableEntry {
  int32_t rate;                     // Hz; 0 ends the table
  int32_t extraLatency;             // samples
  int32_t negativeKiloRate;         // -rate / 1000, truncated
  int32_t extraLatencyMs;           // whole milliseconds
  int32_t reserved1;
  int32_t extraLatencyMicroframes;  // whole 125 us microframes
  int32_t reserved2;
};
static_assert(sizeof(RateTableEntry) == 28);

constexpr uint32_t kRateTableRows = 10;

// The driver's settings as user-mode programs read and write them.
struct SettingsRecord {
  RateTableEntry rateTable[kRateTableRows];
  uint32_t optionFlag;
  uint32_t AsioSmaller;
  uint32_t BufSize2;
  uint32_t asio32Bit;
  uint32_t FsSyncOff;
  uint32_t offsetOneEnabled;
  int32_t offsetOneValue;
  uint32_t offsetTwoEnabled;
  int32_t offsetTwoValue;
  uint32_t MidiInLite;
  uint32_t restartOptionOne;
  uint32_t restartOptionTwo;
  uint32_t midiInLiteOverrideEnabled;
  uint32_t midiInLiteOverride;
};
static_assert(sizeof(SettingsRecord) == 336);
static_assert(offsetof(SettingsRecord, optionFlag) == 280);
static_assert(offsetof(SettingsRecord, AsioSmaller) == 284);
static_assert(offsetof(SettingsRecord, BufSize2) == 288);
static_assert(offsetof(SettingsRecord, asio32Bit) == 292);
static_assert(offsetof(SettingsRecord, FsSyncOff) == 296);
static_assert(offsetof(SettingsRecord, offsetOneEnabled) == 300);
static_assert(offsetof(SettingsRecord, offsetOneValue) == 304);
static_assert(offsetof(SettingsRecord, offsetTwoEnabled) == 308);
static_assert(offsetof(SettingsRecord, offsetTwoValue) == 312);
static_assert(offsetof(SettingsRecord, MidiInLite) == 316);
static_assert(offsetof(SettingsRecord, restartOptionOne) == 320);
static_assert(offsetof(SettingsRecord, restartOptionTwo) == 324);
static_assert(offsetof(SettingsRecord, midiInLiteOverrideEnabled) == 328);
static_assert(offsetof(SettingsRecord, midiInLiteOverride) == 332);

// The part of a record a commit copies: the rate table through MidiInLite.
constexpr size_t kSettingsCommitBytes = 320;
// The option fields, which a device start reloads when no client runs.
constexpr size_t kSettingsOptionsOffset = 280;

// IOCTL_GET_SETTINGS / IOCTL_SET_SETTINGS buffer.
struct SettingsRequestBuffer {
  SettingsRecord record;
  uint32_t requestStatus;  // GET: 1; SET: the pending-change bits
};
static_assert(sizeof(SettingsRequestBuffer) == 340);
static_assert(offsetof(SettingsRequestBuffer, requestStatus) == 336);

// Pending-change bits of a settings comparison.
constexpr uint32_t kSettingsChangeWaitsForClients = 1;
constexpr uint32_t kSettingsChangeNeedsPowerCycle = 2;

// Clock and rate family. In the 8-, 12- and 20-byte layouts the word at offset 0 is neither read
// nor written; callers send 0.
constexpr uint32_t IOCTL_GET_SAMPLE_RATE = 0x222050;
constexpr uint32_t IOCTL_GET_CURRENT_RATE = 0x222320;
constexpr uint32_t IOCTL_GET_SELECTED_RATE = 0x222324;
constexpr uint32_t IOCTL_SET_SAMPLE_RATE = 0x222328;
constexpr uint32_t IOCTL_CHECK_SAMPLE_RATE = 0x22232C;
constexpr uint32_t IOCTL_GET_CLOCK_STATUS = 0x222340;
constexpr uint32_t IOCTL_GET_ASIO_STREAMING = 0x222344;
constexpr uint32_t IOCTL_GET_WAVE_STREAMING = 0x222348;

// IOCTL_GET_SAMPLE_RATE, IOCTL_GET_CURRENT_RATE, IOCTL_GET_SELECTED_RATE, IOCTL_SET_SAMPLE_RATE.
struct RateBuffer {
  uint32_t reserved;
  uint32_t rate;
};
static_assert(sizeof(RateBuffer) == 8);
static_assert(offsetof(RateBuffer, rate) == 4);

// IOCTL_CHECK_SAMPLE_RATE.
struct RateCheckBuffer {
  uint32_t reserved;
  uint32_t rate;     // in
  uint32_t allowed;  // out: 1 when the rate may be set now
};
static_assert(sizeof(RateCheckBuffer) == 12);
static_assert(offsetof(RateCheckBuffer, allowed) == 8);

// IOCTL_GET_CLOCK_STATUS.
struct ClockStatusBuffer {
  uint32_t reserved;
  uint32_t selectedRate;
  uint32_t currentRate;
  uint8_t flagA;
  uint8_t flagB;
  uint8_t untouched[2];
  uint32_t busy;
};
static_assert(sizeof(ClockStatusBuffer) == 20);
static_assert(offsetof(ClockStatusBuffer, currentRate) == 8);
static_assert(offsetof(ClockStatusBuffer, flagA) == 12);
static_assert(offsetof(ClockStatusBuffer, flagB) == 13);
static_assert(offsetof(ClockStatusBuffer, busy) == 16);

}  // namespace orlanx
