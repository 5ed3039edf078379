#include "Sys/sysw10/midi/MidiRecoveryWorker.h"

#include "Sys/sysw10/midi/MidiInChannel.h"
#include "Sys/sysw10/midi/MidiOutChannel.h"

namespace orlanx {

void MidiRecoveryWorker::OnEvent1() { out_->Recover(); }

void MidiRecoveryWorker::OnEvent2() { in_->Recover(); }

}  // namespace orlanx
