#pragma once
// The port-class framework's adapter interface, declared from the public documentation of the
// driver kit: adapter driver initialisation, the adapter device, the framework's dispatch, the
// resource list handed to the start routine, adapter power management and the adapter's PnP
// management (rebalance).
#include "sim/nt/Io.h"
#include "sim/portcls/Unknown.h"

// The framework's own area at the start of every adapter device extension.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// --- resource list --------------------------------------------------------------------------
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  ULONG_PTR Data[3];
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;
using CM_RESOURCE_TYPE = UCHAR;

ORLANX_DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);

DECLARE_INTERFACE_(IResourceList, IUnknown) {
  STDMETHOD_(ULONG, NumberOfEntries)() PURE;
  STDMETHOD_(ULONG, NumberOfEntriesOfType)(CM_RESOURCE_TYPE Type) PURE;
  STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD(AddEntry)(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
  STDMETHOD(AddEntryFromParent)(IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)() PURE;
  STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)() PURE;
};
using PRESOURCELIST = IResourceList*;

// --- adapter power management ---------------------------------------------------------------
ORLANX_DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1,
                   0xB0);

DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
  STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
  STDMETHOD(QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
  STDMETHOD(QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

// --- adapter driver -------------------------------------------------------------------------
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext);
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject);
NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE RequestedNewState);

// --- adapter PnP management (rebalance) -----------------------------------------------------
// The simulator's own identifier value; a Windows build takes the kit's.
ORLANX_DEFINE_GUID(IID_IAdapterPnpManagement, 0x4F5A7B1E, 0x0C2D, 0x4E83, 0x9B, 0x61, 0x3A, 0x7C, 0x52, 0xD4, 0x18,
                   0xE9);

enum PC_REBALANCE_TYPE { PcRebalanceNotSupported = 0, PcRebalanceRemoveSubdevices = 1 };

DECLARE_INTERFACE_(IAdapterPnpManagement, IUnknown) {
  STDMETHOD_(PC_REBALANCE_TYPE, GetSupportedRebalanceType)() PURE;
  STDMETHOD_(void, PnpQueryStop)() PURE;
  STDMETHOD_(void, PnpCancelStop)() PURE;
  STDMETHOD_(void, PnpStop)() PURE;
};
using PADAPTERPNPMANAGEMENT = IAdapterPnpManagement*;

NTSTATUS PcRegisterAdapterPnpManagement(PUNKNOWN Unknown, PDEVICE_OBJECT DeviceObject);
NTSTATUS PcUnregisterAdapterPnpManagement(PDEVICE_OBJECT DeviceObject);
