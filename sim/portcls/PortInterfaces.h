#pragma once
// The port-class framework's common interfaces: ports and miniports, service sinks and groups,
// subdevice unregistration, and the framework calls that create and register them. Declared from
// the public documentation; the interfaces of the wave and MIDI port kinds are in their own
// headers.
#include "sim/portcls/PcDescriptors.h"
#include "sim/portcls/PortCls.h"

ORLANX_DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
ORLANX_DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
ORLANX_DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21);

// --- service sinks and groups -------------------------------------------------------------------
// A service sink is called back (at DISPATCH_LEVEL) when service it requested becomes due; a
// service group fans one request out to all its members.
DECLARE_INTERFACE_(IServiceSink, IUnknown) {
  STDMETHOD_(void, RequestService)() PURE;
};
using PSERVICESINK = IServiceSink*;

DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
  STDMETHOD_(NTSTATUS, AddMember)(PSERVICESINK ServiceSink) PURE;
  STDMETHOD_(void, RemoveMember)(PSERVICESINK ServiceSink) PURE;
  STDMETHOD_(void, SupportDelayedService)() PURE;
  // ullDelay: negative is relative, in 100 ns units, as for kernel timers.
  STDMETHOD_(void, RequestDelayedService)(ULONGLONG ullDelay) PURE;
  STDMETHOD_(void, CancelDelayedService)() PURE;
};
using PSERVICEGROUP = IServiceGroup*;

// --- ports and miniports ------------------------------------------------------------------------
DECLARE_INTERFACE_(IPort, IUnknown) {
  // Binds the miniport: calls its Init and GetDescription.
  STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                             PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;
  // DeviceProperty is a DEVICE_REGISTRY_PROPERTY value.
  STDMETHOD_(NTSTATUS, GetDeviceProperty)(int DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                                          PULONG ResultLength) PURE;
  STDMETHOD_(NTSTATUS, NewRegistryKey)(PVOID* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                                       ACCESS_MASK DesiredAccess, PVOID ObjectAttributes, ULONG CreateOptions,
                                       PULONG Disposition) PURE;
};
using PPORT = IPort*;

DECLARE_INTERFACE_(IMiniport, IUnknown) {
  STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) PURE;
  // STATUS_NOT_IMPLEMENTED leaves the intersection to the port.
  STDMETHOD_(NTSTATUS, DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                              ULONG OutputBufferLength, PVOID ResultantFormat,
                                              PULONG ResultantFormatLength) PURE;
};
using PMINIPORT = IMiniport*;

DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown) {
  STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;

// --- framework calls ----------------------------------------------------------------------------
// Creates a port of the given class (CLSID_PortWaveCyclic, CLSID_PortMidi) with one reference.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// Creates an empty service group with one reference; OuterUnknown aggregates it.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
// Makes an initialised port a named subdevice of the adapter device; Name is its reference
// string. The registration holds a reference on the port until it is unregistered.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown);
