#include "Sys/sysw10/midi/MidiFilterDescriptors.h"

namespace orlanx {
namespace {

// What a streaming pin carries: MIDI bytes of a port, any channel.
KSDATARANGE_MUSIC gStreamRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
      KSDATAFORMAT_SPECIFIER_NONE}},
    KSMUSIC_TECHNOLOGY_PORT,
    0,       // channels
    0,       // notes
    0xFFFF,  // channel mask
};
PKSDATARANGE gStreamRanges[] = {reinterpret_cast<PKSDATARANGE>(&gStreamRange)};

// What a bridge pin stands for: the MIDI cable itself.
KSDATARANGE gBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE gBridgeRanges[] = {&gBridgeRange};

constexpr PCPIN_DESCRIPTOR StreamingPin(KSPIN_DATAFLOW flow) {
  PCPIN_DESCRIPTOR pin = {};
  pin.MaxGlobalInstanceCount = ULONG_MAX_INSTANCES;
  pin.MaxFilterInstanceCount = ULONG_MAX_INSTANCES;
  pin.MinFilterInstanceCount = 0;
  pin.KsPinDescriptor.DataRangesCount = 1;
  pin.KsPinDescriptor.DataRanges = gStreamRanges;
  pin.KsPinDescriptor.DataFlow = flow;
  pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
  return pin;
}

constexpr PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW flow) {
  PCPIN_DESCRIPTOR pin = {};
  pin.KsPinDescriptor.DataRangesCount = 1;
  pin.KsPinDescriptor.DataRanges = gBridgeRanges;
  pin.KsPinDescriptor.DataFlow = flow;
  pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
  return pin;
}

const PCPIN_DESCRIPTOR kOutputPins[] = {StreamingPin(KSPIN_DATAFLOW_IN), BridgePin(KSPIN_DATAFLOW_OUT)};
const PCPIN_DESCRIPTOR kInputPins[] = {StreamingPin(KSPIN_DATAFLOW_OUT), BridgePin(KSPIN_DATAFLOW_IN)};
const PCPIN_DESCRIPTOR kBothPins[] = {StreamingPin(KSPIN_DATAFLOW_IN), BridgePin(KSPIN_DATAFLOW_OUT),
                                      StreamingPin(KSPIN_DATAFLOW_OUT), BridgePin(KSPIN_DATAFLOW_IN)};

const PCCONNECTION_DESCRIPTOR kOutputConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
const PCCONNECTION_DESCRIPTOR kInputConnections[] = {{PCFILTER_NODE, 1, PCFILTER_NODE, 0}};
const PCCONNECTION_DESCRIPTOR kBothConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                    {PCFILTER_NODE, 3, PCFILTER_NODE, 2}};

template <ULONG Pins, ULONG Connections>
constexpr PCFILTER_DESCRIPTOR Filter(const PCPIN_DESCRIPTOR (&pins)[Pins],
                                     const PCCONNECTION_DESCRIPTOR (&connections)[Connections]) {
  PCFILTER_DESCRIPTOR filter = {};
  filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
  filter.PinCount = Pins;
  filter.Pins = pins;
  filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
  filter.ConnectionCount = Connections;
  filter.Connections = connections;
  return filter;
}

}  // namespace

const PCFILTER_DESCRIPTOR kMidiOutputFilter = Filter(kOutputPins, kOutputConnections);
const PCFILTER_DESCRIPTOR kMidiInputFilter = Filter(kInputPins, kInputConnections);
const PCFILTER_DESCRIPTOR kMidiBothFilter = Filter(kBothPins, kBothConnections);

}  // namespace orlanx
