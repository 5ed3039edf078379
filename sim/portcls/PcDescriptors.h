#pragma once
// What a miniport tells its port about the filter it implements: pins, nodes, connections and
// automation tables (property, method and event handlers), and the property request a handler
// receives. Declared from the public documentation of the port-class framework.
#include "sim/nt/IoTypes.h"
#include "sim/portcls/KsTypes.h"
#include "sim/portcls/Unknown.h"

struct PCPROPERTY_ITEM;
struct PCPROPERTY_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST PropertyRequest);

struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
};
using PPCPROPERTY_ITEM = PCPROPERTY_ITEM*;

#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

struct PCMETHOD_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  NTSTATUS (*Handler)(PVOID MethodRequest);
};

struct PCEVENT_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  NTSTATUS (*Handler)(PVOID EventRequest);
};

struct PCAUTOMATION_TABLE {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const PCMETHOD_ITEM* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM* Events;
  ULONG Reserved;
};
using PPCAUTOMATION_TABLE = PCAUTOMATION_TABLE*;

#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                          \
  const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]), RTL_NUMBER_OF(PropertyTable), \
                                              PropertyTable, 0, 0, nullptr, 0, 0, nullptr, 0}

// A property request as the framework hands it to a property handler.
struct PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;  // the miniport
  PUNKNOWN MinorTarget;  // the stream, for pin properties of an open pin; else null
  ULONG Node;            // node id, or ULONG(-1) for a filter or pin property
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;            // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
  ULONG InstanceSize;    // bytes of the request beyond the KSPROPERTY head
  PVOID Instance;
  ULONG ValueSize;       // in: bytes of Value; out: bytes returned or needed
  PVOID Value;
  PIRP Irp;
};

struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};
using PPCPIN_DESCRIPTOR = PCPIN_DESCRIPTOR*;

struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};
using PPCNODE_DESCRIPTOR = PCNODE_DESCRIPTOR*;

struct PCCONNECTION_DESCRIPTOR {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};
using PPCCONNECTION_DESCRIPTOR = PCCONNECTION_DESCRIPTOR*;
#define PCFILTER_NODE KSFILTER_NODE

struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// Instance counts a pin factory may report instead of a number.
#define ULONG_MAX_INSTANCES ULONG(-1)

static_assert(sizeof(PCPROPERTY_ITEM) == 24);
static_assert(sizeof(PCAUTOMATION_TABLE) == 56);
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112 && offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24);
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32);
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80 && offsetof(PCFILTER_DESCRIPTOR, Categories) == 72);
static_assert(sizeof(PCPROPERTY_REQUEST) == 72);
