#pragma once
// USB request blocks (URBs) and the USBD types they carry, with the documented field names,
// status codes, function codes, size macros and build macros of the USB client driver interface.
// Natural alignment, as the platform's own headers use for these structures.
#include "sim/usb/UsbDescriptors.h"

struct MDL;
using PMDL = MDL*;

using USBD_STATUS = LONG;
using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

#define USBD_SUCCESS(s) (static_cast<LONG>(s) >= 0)
#define USBD_PENDING(s) ((static_cast<ULONG>(s) >> 30) == 1)
#define USBD_ERROR(s) (static_cast<LONG>(s) < 0)
constexpr USBD_STATUS UsbdStatus(uint32_t v) { return static_cast<USBD_STATUS>(v); }
#define USBD_STATUS_SUCCESS UsbdStatus(0x00000000)
#define USBD_STATUS_PENDING UsbdStatus(0x40000000)
#define USBD_STATUS_CRC UsbdStatus(0xC0000001)
#define USBD_STATUS_STALL_PID UsbdStatus(0xC0000004)
#define USBD_STATUS_DEV_NOT_RESPONDING UsbdStatus(0xC0000005)
#define USBD_STATUS_DATA_OVERRUN UsbdStatus(0xC0000008)
#define USBD_STATUS_DATA_UNDERRUN UsbdStatus(0xC0000009)
#define USBD_STATUS_BUFFER_OVERRUN UsbdStatus(0xC000000C)
#define USBD_STATUS_BUFFER_UNDERRUN UsbdStatus(0xC000000D)
#define USBD_STATUS_NOT_ACCESSED UsbdStatus(0xC000000F)
#define USBD_STATUS_XACT_ERROR UsbdStatus(0xC0000011)
#define USBD_STATUS_BABBLE_DETECTED UsbdStatus(0xC0000012)
#define USBD_STATUS_ENDPOINT_HALTED UsbdStatus(0xC0000030)
#define USBD_STATUS_INVALID_URB_FUNCTION UsbdStatus(0x80000200)
#define USBD_STATUS_INVALID_PARAMETER UsbdStatus(0x80000300)
#define USBD_STATUS_ERROR_BUSY UsbdStatus(0x80000400)
#define USBD_STATUS_INVALID_PIPE_HANDLE UsbdStatus(0x80000600)
#define USBD_STATUS_NO_BANDWIDTH UsbdStatus(0x80000700)
#define USBD_STATUS_INTERNAL_HC_ERROR UsbdStatus(0x80000800)
#define USBD_STATUS_ERROR_SHORT_TRANSFER UsbdStatus(0x80000900)
#define USBD_STATUS_BAD_START_FRAME UsbdStatus(0xC0000A00)
#define USBD_STATUS_ISOCH_REQUEST_FAILED UsbdStatus(0xC0000B00)
#define USBD_STATUS_NOT_SUPPORTED UsbdStatus(0xC0000E00)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR UsbdStatus(0xC0000F00)
#define USBD_STATUS_INSUFFICIENT_RESOURCES UsbdStatus(0xC0001000)
#define USBD_STATUS_SET_CONFIG_FAILED UsbdStatus(0xC0002000)
#define USBD_STATUS_BUFFER_TOO_SMALL UsbdStatus(0xC0003000)
#define USBD_STATUS_INTERFACE_NOT_FOUND UsbdStatus(0xC0004000)
#define USBD_STATUS_INAVLID_PIPE_FLAGS UsbdStatus(0xC0005000)
#define USBD_STATUS_TIMEOUT UsbdStatus(0xC0006000)
#define USBD_STATUS_DEVICE_GONE UsbdStatus(0xC0007000)
#define USBD_STATUS_STATUS_NOT_MAPPED UsbdStatus(0xC0008000)
#define USBD_STATUS_CANCELED UsbdStatus(0xC0010000)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW UsbdStatus(0xC0020000)
#define USBD_STATUS_ISO_TD_ERROR UsbdStatus(0xC0030000)
#define USBD_STATUS_ISO_NA_LATE_USBPORT UsbdStatus(0xC0040000)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE UsbdStatus(0xC0050000)

// URB function codes.
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

// Transfer flags.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_IN)
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE PAGE_SIZE
#define USBD_ISO_START_FRAME_RANGE 1024

enum USBD_PIPE_TYPE {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

struct USBD_INTERFACE_INFORMATION {
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

struct USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

struct USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;
  ULONG Length;
  USBD_STATUS Status;
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

struct _URB_HEADER {
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
  _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure the device
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // first of the variable-length interface array
};

struct _URB_SELECT_INTERFACE {
  _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
  _URB_HEADER Hdr;
  ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct URB* UrbLink;
  _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct URB* UrbLink;
  _URB_HCD_AREA hca;
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct URB* UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Index;
  USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  PMDL Reserved5;
  struct URB* UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct URB {
  union {
    _URB_HEADER UrbHeader;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    _URB_CONTROL_TRANSFER UrbControlTransfer;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
  };
};
using PURB = URB*;

// --- size macros ------------------------------------------------------------------------------
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
  (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - sizeof(USBD_PIPE_INFORMATION))
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
  (sizeof(_URB_SELECT_INTERFACE) + ((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION))
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                   \
  (sizeof(_URB_SELECT_CONFIGURATION) + ((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) + \
   ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))
#define GET_ISO_URB_SIZE(n) (sizeof(_URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n) - sizeof(USBD_ISO_PACKET_DESCRIPTOR))

// --- build macros -----------------------------------------------------------------------------
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                          \
  do {                                                                                                      \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                    \
    (urb)->UrbHeader.Length = (length);                                                                     \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                       \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                             \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                   \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                   \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                           \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                           \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                    \
  } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
  do {                                                                          \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;              \
    (urb)->UrbHeader.Length = (length);                                         \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
  } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
  do {                                                                                                   \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                           \
    (urb)->UrbHeader.Length = (length);                                                                  \
    (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                           \
    (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                             \
    (urb)->UrbSelectInterface.Interface.Length =                                                         \
        static_cast<USHORT>((length) - sizeof(_URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));         \
    (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                               \
  } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                 \
  do {                                                                                                    \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                  \
    (urb)->UrbHeader.Length = (length);                                                                   \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                          \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                      \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                            \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                  \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                    \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                   \
  } while (0)

#define UsbBuildVendorRequest(urb, function, length, transferFlags, reservedBits, request, value, index, \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)            \
  do {                                                                                                 \
    (urb)->UrbHeader.Function = (function);                                                            \
    (urb)->UrbHeader.Length = (length);                                                                \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                  \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                        \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                              \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                       \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                            \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                                \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                                \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                               \
  } while (0)
