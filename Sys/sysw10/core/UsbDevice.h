#pragma once
// The driver's view of one USB device: descriptors, configuration, alternate settings, speed,
// stream capabilities, pipe bindings and the synchronous requests the other parts use. It
// embeds the per-device objects of the MIDI and audio parts.
#include "Sys/sysw10/core/DeviceInfo.h"
#include "Sys/sysw10/core/DeviceState.h"
#include "Sys/sysw10/core/PipeObject.h"
#include "Sys/sysw10/core/Platform.h"
#include "Sys/sysw10/midi/MidiTransport.h"
#include "Sys/sysw10/streaming/AudioEngine.h"

namespace orlanx {

class AdapterContext;

class UsbDevice {
 public:
  static constexpr ULONG kInterfaceSlots = 8;

  UsbDevice();
  ~UsbDevice();
  // At high speed, raises the ASIO reset request through the notification hook.
  void NotifySettingsChanged();
  // Switches the MIDI interface to the effective input mode of the active settings, when it runs
  // in the other one; the status of the switch.
  NTSTATUS ApplyMidiInputMode();

  // --- requests -----------------------------------------------------------------------------
  // An internal device-control request to the lower device with its two arguments, waited for
  // with no time-out. Passive level.
  NTSTATUS CallLowerSync(ULONG code, PVOID argument1, PVOID argument2 = nullptr);
  NTSTATUS SubmitUrbSync(PURB urb);
  // The port status the bus reports; Unknown when the query could not be made for want of memory.
  enum class PortState { Connected, NotConnected, Unknown };
  PortState QueryPort();
  bool IsPortConnected();
  bool ResetPipe(USBD_PIPE_HANDLE pipe);
  PIRP AllocateRequest();
  // The counted request for a 1 ms system timer that every open MIDI stream and the running audio
  // engine hold. Passive level: the system timer may not be changed at dispatch level.
  void TakeTimerResolution();
  void ReleaseTimerResolution();

  // --- configuration ------------------------------------------------------------------------
  bool ReadDescriptorsAndSelectConfiguration();
  void QueryBusInterface();
  bool ReadCapabilitiesAndSelectMidiMode();
  // Selects an alternate setting and keeps its information in the interface's slot; a failed
  // selection leaves the slot as it was and says why.
  NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting);
  bool SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
    return NT_SUCCESS(SelectAlternateSetting(interfaceNumber, alternateSetting));
  }
  void RemoveConfiguration();
  // The interface's slot: its selected alternate setting's information, or null.
  PUSBD_INTERFACE_INFORMATION InterfaceSlot(ULONG interfaceNumber) const;
  // Gives the bus interface reference back (taken by a successful query).
  void ReleaseBusInterface();
  // The bus's current USB frame number (0 without the bus interface). Any IRQL up to dispatch.
  ULONG QueryBusFrame();

  DeviceInfo& Info() { return info_; }
  bool IsHighSpeed() const { return info_.highSpeed != 0; }
  DeviceState State() const { return state_; }
  void SetState(DeviceState state) { state_ = state; }
  const USB_DEVICE_DESCRIPTOR* DeviceDescriptor() const { return deviceDescriptor_; }

  // --- members the other parts use -----------------------------------------------------------
  PDEVICE_OBJECT lowerDevice = nullptr;
  PipeObject midiOutPipe{0};
  PipeObject midiInPipe{1};
  AudioPipe playbackPipe;
  AudioPipe capturePipe;
  KSPIN_LOCK timerResolutionLock = 0;
  LONG timerResolutionUsers = 0;
  AdapterContext* context = nullptr;
  LONG midiAlternateSetting = 0;
  MidiTransport midi;
  KEVENT midiEvent;  // serialises every change of the MIDI transport
  AudioEngine engine;
  // Installed by the ASIO service: the group's notice function and its lock.
  void (*noticeHook)(PVOID context, ULONG notice) = nullptr;
  PVOID noticeContext = nullptr;
  KSPIN_LOCK noticeLock = 0;

 private:
  NTSTATUS ReadDescriptor(UCHAR type, PVOID buffer, ULONG bytes, ULONG* bytesRead);
  bool ReadDescriptors();
  bool SelectConfiguration();
  void FreeDescriptors();

  DeviceInfo info_;
  struct InterfaceSlotEntry {
    PUSBD_INTERFACE_INFORMATION information;
    ULONG64 bytes;
  } slots_[kInterfaceSlots] = {};
  USB_DEVICE_DESCRIPTOR* deviceDescriptor_ = nullptr;
  ULONG64 deviceDescriptorBytes_ = 0;
  PUCHAR configuration_ = nullptr;
  ULONG64 configurationBytes_ = 0;
  ULONG configurationLength_ = 0;
  PUCHAR selectedConfiguration_ = nullptr;
  ULONG selectedConfigurationLength_ = 0;
  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
  USB_BUS_INTERFACE_USBDI_V1 busInterface_ = {};
  bool busInterfaceHeld_ = false;
  DeviceState state_ = DeviceState::Idle;
};

}  // namespace orlanx
