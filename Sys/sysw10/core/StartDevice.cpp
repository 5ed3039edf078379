// The start of an adapter device: the context, device initialisation, the power object and the
// registration of the subdevices; and the teardown that undoes it when the framework lets go of
// the power object.
#include "Sys/sysw10/core/AdapterContext.h"
#include "Sys/sysw10/core/AdapterPower.h"
#include "Sys/sysw10/core/ConfigStore.h"
#include "Sys/sysw10/core/DeviceRole.h"
#include "Sys/sysw10/core/Driver.h"
#include "Sys/sysw10/core/SharedTableService.h"

namespace orlanx {
namespace {

void RemoveConfigurationAndControl(AdapterContext* context) {
  PAGED_CODE();
  context->device.RemoveConfiguration();
  context->control.Delete();
}

// The last steps of a failed start and of a teardown: the USB side goes, the context forgets the
// device objects and drops the started device's own reference. Control requests use the device
// objects and the bus interface after checking that the device is present; the request event lets
// one in progress finish with them first, and the next one finds the device gone.
void DropDevice(AdapterContext* context) {
  PAGED_CODE();
  KeWaitForSingleObject(&context->requestEvent, Executive, KernelMode, FALSE, nullptr);
  context->powerInterface = nullptr;
  context->device.RemoveConfiguration();
  context->device.ReleaseBusInterface();
  context->driverObject = nullptr;
  context->physicalDeviceObject = nullptr;
  context->lowerDeviceObject = nullptr;
  KeSetEvent(&context->requestEvent, IO_NO_INCREMENT, FALSE);
  context->Release();
}

bool BindPipes(UsbDevice& device) {
  const StreamCapabilities& caps = device.Info().capabilities;
  const UCHAR midiSetting = static_cast<UCHAR>(device.midiAlternateSetting);
  if (!device.midiOutPipe.Bind(&device, kMidiInterface, midiSetting)) return false;
  if (!device.midiInPipe.Bind(&device, kMidiInterface, midiSetting)) return false;
  if (!MidiTransport::CarriesEventPackets(device)) return false;
  if (caps.hasPlayback && !device.playbackPipe.Bind(&device, kPlaybackInterface, 0)) return false;
  if (caps.hasCapture && !device.capturePipe.Bind(&device, kCaptureInterface, 0)) return false;
  return true;
}

bool InitializeDevice(AdapterContext* context) {
  PAGED_CODE();
  UsbDevice& device = context->device;
  DeviceInfo& info = device.Info();
  info.settings = gSharedDeviceTable;
  info.InstallService(SharedTableService, gSharedDeviceTable);
  info.highSpeed = 0;
  info.usbStreamRate = info.currentRate = info.pendingRate = 44100;
  device.lowerDevice = context->lowerDeviceObject;
  if (!device.ReadDescriptorsAndSelectConfiguration()) {
    device.RemoveConfiguration();
    return false;
  }
  const USB_DEVICE_DESCRIPTOR* descriptor = device.DeviceDescriptor();
  context->control.productId = descriptor != nullptr ? descriptor->idProduct : 0;
  const ULONG number = context->control.Create(context->driverObject, context);
  if (number == 0) return false;
  context->instanceIndex = static_cast<USHORT>(number - 1);
  info.instanceIndex = number - 1;
  KeInitializeSpinLock(&device.timerResolutionLock);
  gConfigStore.LoadSettings();
  device.QueryBusInterface();
  bool ok = device.ReadCapabilitiesAndSelectMidiMode();
  if (ok && device.IsHighSpeed()) ok = BindPipes(device) && NT_SUCCESS(context->control.CreateLink());
  if (!ok) RemoveConfigurationAndControl(context);
  return ok;
}

bool RegisterMidi(UsbDevice& device, PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN power) {
  PAGED_CODE();
  KeWaitForSingleObject(&device.midiEvent, Executive, KernelMode, FALSE, nullptr);
  const bool ok = device.midi.Start(deviceObject, irp, power);
  KeSetEvent(&device.midiEvent, IO_NO_INCREMENT, FALSE);
  return ok;
}

bool RegisterSubdevices(AdapterContext* context, PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN power) {
  PAGED_CODE();
  UsbDevice& device = context->device;
  if (device.IsHighSpeed()) {
    device.midi.Initialize(&device.midiOutPipe, &device.midiInPipe, &device);
    device.engine.Initialize(&device.playbackPipe, &device.capturePipe, &device.Info(), &device.timerResolutionLock,
                             &device.timerResolutionUsers, context->instanceIndex, &device);
    if (!RegisterMidi(device, deviceObject, irp, power)) return false;
    if (!device.engine.AllocateTransferBuffers(AudioEngine::kTransferBufferBytes)) return false;
    if (!device.engine.StartCommandThread()) return false;
    if (!device.engine.RegisterWaveSubdevices(deviceObject, irp, power, device.Info().currentRate)) return false;
  }
  if (!IsPresent(device.State())) device.SetState(DeviceState::Started);
  return true;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST) {
  PAGED_CODE();
  AdapterExtension* extension = AdapterExtensionOf(deviceObject);
  extension->context = nullptr;
  AdapterContext* context = AdapterContext::Create();
  if (context == nullptr) return STATUS_SUCCESS;  // the device runs without the driver's own functions
  // The started device's own reference, taken before the context is published: a handle opened
  // and closed on the adapter while the start still runs must not take the count back to zero.
  context->AddReference();
  extension->context = context;
  context->driverObject = extension->driverObject;
  context->physicalDeviceObject = extension->physicalDeviceObject;
  context->lowerDeviceObject = extension->physicalDeviceObject;
  if (!InitializeDevice(context)) {
    ForgetContext(extension, context);
    DropDevice(context);
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(AdapterPower::Create(deviceObject, context))) {
    // Nothing else will ever tear this context down: undo the start here.
    TearDownAdapter(deviceObject, context);
    return STATUS_UNSUCCESSFUL;
  }
  const bool registered = RegisterSubdevices(context, deviceObject, irp, context->powerInterface);
  if (registered) context->heartbeat.Start();
  IAdapterPower* power = context->powerInterface;
  power->Release();  // from here the framework holds the only reference
  return registered ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void TearDownAdapter(PDEVICE_OBJECT adapter, AdapterContext* context) {
  PAGED_CODE();
  // The adapter device stays and takes further requests, which must not reach this context: the
  // release at the end may free it. Framework handles still open hold it through their own records.
  ForgetContext(AdapterExtensionOf(adapter), context);
  UsbDevice& device = context->device;
  context->heartbeat.Stop();
  gConfigStore.SaveSettings();
  if (device.State() != DeviceState::Idle) device.SetState(DeviceState::Removed);
  if (device.IsHighSpeed()) {
    device.engine.TearDown();
    KeWaitForSingleObject(&device.midiEvent, Executive, KernelMode, FALSE, nullptr);
    device.midi.Stop();
    KeSetEvent(&device.midiEvent, IO_NO_INCREMENT, FALSE);
  }
  DropDevice(context);
}

}  // namespace orlanx
