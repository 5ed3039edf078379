#pragma once
// A MIDI application: sends bytes on a named output subdevice and collects what arrives on a named
// input subdevice, each arrival stamped with the virtual time the port read it from the stream.
#include <string>
#include <vector>

#include "sim/clients/ClientThread.h"
#include "sim/portcls/AudioDevices.h"
#include "sim/portcls/MidiPin.h"

namespace sim::clients {

struct MidiClientOptions {
  std::string output;  // reference string of the output subdevice; empty: none
  std::string input;   // reference string of the input subdevice; empty: none
  uint32_t deviceIndex = 0;
  sim::VTime workPerReceive = 0;  // modelled processing time of one wake-up
};

struct MidiSent {
  sim::VTime time;
  std::vector<UCHAR> bytes;
};

class MidiClient {
 public:
  explicit MidiClient(MidiClientOptions options);
  ~MidiClient();

  // Opens the configured pins and runs them; the input gets a receiving thread.
  NTSTATUS Open();
  // Queues bytes on the output pin; the port hands them to the stream as it takes them.
  NTSTATUS Send(const std::vector<UCHAR>& bytes);
  // Stops the receiving thread and closes both pins.
  void Close();

  const std::vector<sim::portcls::MidiChunk>& Received() const { return received_; }
  std::vector<UCHAR> ReceivedBytes() const;
  // When the byte at `index` of everything read so far was read; -1 when it has not been. A
  // message's latency to Read ends at its last byte.
  sim::VTime ReadTimeOfByte(size_t index) const;
  const std::vector<MidiSent>& Sent() const { return sent_; }
  sim::portcls::MidiPin* OutputPin() const { return output_; }
  sim::portcls::MidiPin* InputPin() const { return input_; }

 private:
  NTSTATUS OpenPin(const std::string& name, bool capture, sim::portcls::MidiPin** pin);
  void Receive();
  void ClosePins();

  MidiClientOptions options_;
  sim::portcls::MidiPin* output_ = nullptr;
  sim::portcls::MidiPin* input_ = nullptr;
  ClientThread thread_;
  std::vector<sim::portcls::MidiChunk> received_;
  std::vector<MidiSent> sent_;
};

}  // namespace sim::clients
