#pragma once
// The WaveCyclic port and miniport interfaces, the stream a miniport creates for each open pin,
// and the DMA channel through which the port reaches the stream's cyclic buffer. Declared from the
// public documentation of the port-class framework.
#include "sim/portcls/PortInterfaces.h"

ORLANX_DEFINE_GUID(CLSID_PortWaveCyclic, 0xB4C90A2A, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IPortWaveCyclic, 0xB4C90A26, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
ORLANX_DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
ORLANX_DEFINE_GUID(IID_IDmaChannelSlave, 0x22C6AC62, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
ORLANX_DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E);

// The HAL's DMA adapter; this framework never hands one out.
struct DMA_ADAPTER;
using PADAPTER_OBJECT = DMA_ADAPTER*;

// A cyclic buffer the device reads or writes. The port copies client data in and out of it with
// CopyTo and CopyFrom; the miniport may implement it itself over memory it owns.
DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
  STDMETHOD_(NTSTATUS, AllocateBuffer)(ULONG BufferSize, PHYSICAL_ADDRESS* PhysicalAddressConstraint) PURE;
  STDMETHOD_(void, FreeBuffer)() PURE;
  STDMETHOD_(ULONG, TransferCount)() PURE;
  STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
  STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
  STDMETHOD_(ULONG, BufferSize)() PURE;
  STDMETHOD_(void, SetBufferSize)(ULONG BufferSize) PURE;
  STDMETHOD_(PVOID, SystemAddress)() PURE;
  STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)() PURE;
  STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)() PURE;
  // Destination is in the DMA buffer.
  STDMETHOD_(void, CopyTo)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
  // Source is in the DMA buffer.
  STDMETHOD_(void, CopyFrom)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
using PDMACHANNEL = IDmaChannel*;

struct IDmaChannelSlave;
using PDMACHANNELSLAVE = IDmaChannelSlave*;

DECLARE_INTERFACE_(IPortWaveCyclic, IPort) {
  // Called by the miniport (typically from its interrupt or DPC) when the DMA position moved:
  // the port services the group's members, which read the position and serve their clients.
  STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
  // DmaSpeed and DmaWidth are DMA_SPEED and DMA_WIDTH values.
  STDMETHOD_(NTSTATUS, NewSlaveDmaChannel)(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN OuterUnknown,
                                           PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                           BOOLEAN DemandMode, int DmaSpeed) PURE;
  STDMETHOD_(NTSTATUS, NewMasterDmaChannel)(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                            PRESOURCELIST ResourceList, ULONG MaximumLength,
                                            BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, int DmaWidth,
                                            int DmaSpeed) PURE;
};
using PPORTWAVECYCLIC = IPortWaveCyclic*;

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown) {
  STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) PURE;
  // Returns the notification interval in milliseconds the stream will actually use.
  STDMETHOD_(ULONG, SetNotificationFreq)(ULONG Interval, PULONG FramingSize) PURE;
  STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) PURE;
  // Byte offset of the device in the cyclic buffer.
  STDMETHOD_(NTSTATUS, GetPosition)(PULONG Position) PURE;
  // Bytes in, 100 ns units out.
  STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(LONGLONG* PhysicalPosition) PURE;
  STDMETHOD_(void, Silence)(PVOID Buffer, ULONG ByteCount) PURE;
};
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport) {
  STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
  STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                  ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                  PSERVICEGROUP* ServiceGroup) PURE;
};
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;

// --- content protection ---------------------------------------------------------------------------
using BOOL = int;
struct DRMRIGHTS {
  BOOL CopyProtect;
  ULONG Reserved;
  BOOL DigitalOutputDisable;
};
using PCDRMRIGHTS = const DRMRIGHTS*;

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown) {
  STDMETHOD_(NTSTATUS, SetContentId)(ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};
using PDRMAUDIOSTREAM = IDrmAudioStream*;
