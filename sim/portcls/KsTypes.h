#pragma once
// Kernel-streaming structures the audio stack exchanges with drivers: identifiers, data formats
// and ranges, pin descriptors, stream states, and the wave formats carried inside audio formats.
// Declared from the public documentation; sizes and offsets are pinned below because clients and
// drivers exchange these as raw bytes.
#include "sim/nt/NtTypes.h"

// --- identifiers (property, method and event requests) ---------------------------------------
struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using KSMETHOD = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using PKSIDENTIFIER = KSIDENTIFIER*;

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// A property addressed to one pin factory of a filter.
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};

struct KSPROPERTY_DESCRIPTION {
  ULONG AccessFlags;
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
};

struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};
using PKSMULTIPLE_ITEM = KSMULTIPLE_ITEM*;

// Pin properties (KSPROPSETID_Pin).
enum KSPROPERTY_PIN {
  KSPROPERTY_PIN_CINSTANCES = 0,
  KSPROPERTY_PIN_CTYPES = 1,
  KSPROPERTY_PIN_DATAFLOW = 2,
  KSPROPERTY_PIN_DATARANGES = 3,
  KSPROPERTY_PIN_DATAINTERSECTION = 4,
  KSPROPERTY_PIN_INTERFACES = 5,
  KSPROPERTY_PIN_MEDIUMS = 6,
  KSPROPERTY_PIN_COMMUNICATION = 7,
  KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
  KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
  KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
  KSPROPERTY_PIN_CATEGORY = 11,
  KSPROPERTY_PIN_NAME = 12,
  KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13,
  KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14,
  KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 15,
};

// --- data formats and ranges ------------------------------------------------------------------
union KSDATAFORMAT {
  struct {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
  };
  LONGLONG Alignment;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;

#define KSDATAFORMAT_ATTRIBUTES 0x00000002
#define KSDATARANGE_ATTRIBUTES KSDATAFORMAT_ATTRIBUTES

struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
using PKSDATARANGE_AUDIO = KSDATARANGE_AUDIO*;

struct KSDATARANGE_MUSIC {
  KSDATARANGE DataRange;
  GUID Technology;
  ULONG Channels;
  ULONG Notes;
  ULONG ChannelMask;
};
using PKSDATARANGE_MUSIC = KSDATARANGE_MUSIC*;

// --- wave formats (byte-packed, as in the multimedia headers) ---------------------------------
#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
struct WAVEFORMATEX {
  USHORT wFormatTag;
  USHORT nChannels;
  ULONG nSamplesPerSec;
  ULONG nAvgBytesPerSec;
  USHORT nBlockAlign;
  USHORT wBitsPerSample;
  USHORT cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    USHORT wValidBitsPerSample;
    USHORT wSamplesPerBlock;
    USHORT wReserved;
  } Samples;
  ULONG dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
using PWAVEFORMATEX = WAVEFORMATEX*;
using PWAVEFORMATEXTENSIBLE = WAVEFORMATEXTENSIBLE*;

#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)

struct KSDATAFORMAT_WAVEFORMATEX {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
};
using PKSDATAFORMAT_WAVEFORMATEX = KSDATAFORMAT_WAVEFORMATEX*;

struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
using PKSDATAFORMAT_WAVEFORMATEXTENSIBLE = KSDATAFORMAT_WAVEFORMATEXTENSIBLE*;

// --- pins -------------------------------------------------------------------------------------
enum KSPIN_DATAFLOW { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};

struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const KSIDENTIFIER* Interfaces;
  ULONG MediumsCount;
  const KSIDENTIFIER* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  union {
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSMULTIPLE_ITEM* ConstrainedDataRanges;
    };
  };
};
using PKSPIN_DESCRIPTOR = KSPIN_DESCRIPTOR*;

#define KSFILTER_NODE ULONG(-1)

// What a pin's create request carries after the pin object's name: the connection, followed at
// once by the data format the pin is opened with.
using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;
struct KSPRIORITY {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};
struct KSPIN_CONNECT {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;  // null: the pin is a sink the client feeds
  KSPRIORITY Priority;
};
using PKSPIN_CONNECT = KSPIN_CONNECT*;
#define KSINTERFACE_STANDARD_STREAMING 0
#define KSMEDIUM_TYPE_ANYINSTANCE 0
#define KSPRIORITY_NORMAL 0x40000000
// The name of the pin object type, which a pin's create names below its filter.
#define KSSTRING_Pin u"{146F1A80-4791-11D0-A5D6-28DB04C10000}"

// --- stream state -----------------------------------------------------------------------------
enum KSSTATE { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
using PKSSTATE = KSSTATE*;

// --- layouts drivers and clients exchange as bytes --------------------------------------------
static_assert(sizeof(KSIDENTIFIER) == 24);
static_assert(sizeof(KSP_PIN) == 32);
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(sizeof(KSPIN_CONNECT) == 72 && offsetof(KSPIN_CONNECT, PinToHandle) == 56);
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16 && offsetof(KSDATAFORMAT, Specifier) == 48);
static_assert(sizeof(KSDATARANGE_AUDIO) == 88 && offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80);
static_assert(sizeof(KSDATARANGE_MUSIC) == 96 && offsetof(KSDATARANGE_MUSIC, ChannelMask) == 88);
static_assert(sizeof(WAVEFORMATEX) == 18 && offsetof(WAVEFORMATEX, cbSize) == 16);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40 && offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64);
// The documented "format size" of a wave format is the packed 64 + 18 bytes; the structure itself
// is padded to the alignment of its union head.
constexpr ULONG kKsDataFormatWaveFormatExBytes = 64 + sizeof(WAVEFORMATEX);
static_assert(kKsDataFormatWaveFormatExBytes == 82);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88 && offsetof(KSPIN_DESCRIPTOR, Category) == 56);

#ifndef STATUS_NO_MATCH
#define STATUS_NO_MATCH NtStatus(0xC0000272)
#endif
