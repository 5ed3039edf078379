// Processor features and the saving of extended register state. The simulator runs driver code on
// the host processor, whose registers the host saves anyway; what is simulated is the rule: wide
// registers only inside a save, the save at IRQL <= DISPATCH_LEVEL, restores in reverse order on
// the saving thread.
#include <cpuid.h>

#include <string>

#include "sim/nt/KernelState.h"

using sim::Violation;
using sim::nt::Kernel;
using sim::nt::Me;

namespace {

constexpr int kEbx = 1, kEcx = 2;
constexpr int kLeaf1EcxFma = 1 << 12;
constexpr int kLeaf1EcxAvx = 1 << 28;
constexpr int kLeaf7EbxAvx2 = 1 << 5;
constexpr int kLeaf7EbxAvx512F = 1 << 16;
constexpr int kLeaf7EbxAvx512 = kLeaf7EbxAvx512F | (1 << 17) | (1 << 21) | (1 << 26) | (1 << 27) | (1 << 28) |
                                (1 << 30) | static_cast<int>(1u << 31);  // F, DQ, IFMA, PF, ER, CD, BW, VL
constexpr int kLeaf7EcxAvx512 = (1 << 1) | (1 << 6) | (1 << 11) | (1 << 12) | (1 << 14);  // VBMI, VBMI2, VNNI, BITALG, VPOPCNTDQ

void ReportUsage(const std::string& message) { Kernel().world.GetVerifier().Report(Violation::Usage, message); }

// Whether the simulated processor (the host, narrowed by the test's limit) reports `bits`.
bool Has(int leaf, int reg, int bits) {
  int registers[4];
  sim::nt::Cpuid(leaf, 0, registers);
  return (registers[reg] & bits) == bits;
}

// The system enables the state of every register set the processor has.
ULONG64 EnabledFeatures() {
  ULONG64 enabled = 0;
  if (Has(1, kEcx, kLeaf1EcxAvx)) enabled |= XSTATE_MASK_AVX;
  if (Has(7, kEbx, kLeaf7EbxAvx512F)) enabled |= XSTATE_MASK_AVX512;
  return enabled;
}

}  // namespace

namespace sim::nt {

void LimitProcessorWidth(ProcessorWidth width) { Kernel().processorWidthLimit = static_cast<int>(width); }

void Cpuid(int leaf, int subleaf, int registers[4]) {
  __cpuid_count(leaf, subleaf, registers[0], registers[1], registers[2], registers[3]);
  const int limit = Kernel().processorWidthLimit;
  if (leaf == 1 && limit < 1) registers[kEcx] &= ~(kLeaf1EcxAvx | kLeaf1EcxFma);
  if (leaf == 7 && subleaf == 0) {
    if (limit < 1) registers[kEbx] &= ~kLeaf7EbxAvx2;
    if (limit < 2) {
      registers[kEbx] &= ~kLeaf7EbxAvx512;
      registers[kEcx] &= ~kLeaf7EcxAvx512;
    }
  }
}

PXSTATE_SAVE InnermostExtendedSave() {
  auto& saves = Kernel().extendedSaves;
  auto it = saves.find(Me());
  return it == saves.end() ? nullptr : it->second;
}

ULONG64 SavedExtendedState() {
  ULONG64 mask = 0;
  for (PXSTATE_SAVE save = InnermostExtendedSave(); save != nullptr; save = save->Prev) {
    mask |= save->Mask;
  }
  return mask;
}

void EndOfExtendedStateSaves(PXSTATE_SAVE mark, const char* what) {
  auto& saves = Kernel().extendedSaves;
  auto it = saves.find(Me());
  if (it == saves.end() || it->second == mark) return;
  ReportUsage(std::string(what) + " with extended processor state still saved");
  it->second = mark;
  if (mark == nullptr) saves.erase(it);
}

}  // namespace sim::nt

ULONG64 RtlGetEnabledExtendedFeatures(ULONG64 featureMask) { return EnabledFeatures() & featureMask; }

BOOLEAN ExIsProcessorFeaturePresent(ULONG feature) {
  switch (feature) {
    case PF_AVX_INSTRUCTIONS_AVAILABLE:
      return Has(1, kEcx, kLeaf1EcxAvx);
    case PF_AVX2_INSTRUCTIONS_AVAILABLE:
      return Has(7, kEbx, kLeaf7EbxAvx2);
    case PF_AVX512F_INSTRUCTIONS_AVAILABLE:
      return Has(7, kEbx, kLeaf7EbxAvx512F);
    default:
      Kernel().world.GetVerifier().Report(Violation::NotImplemented,
                                          "ExIsProcessorFeaturePresent(" + std::to_string(feature) + ")");
      return FALSE;
  }
}

NTSTATUS KeSaveExtendedProcessorState(ULONG64 mask, PXSTATE_SAVE save) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    Kernel().world.GetVerifier().Report(Violation::Irql, "KeSaveExtendedProcessorState above DISPATCH_LEVEL");
  }
  if (save == nullptr) {
    ReportUsage("KeSaveExtendedProcessorState without a save area");
    return STATUS_INVALID_PARAMETER;
  }
  // The mask must not name features the system does not enable (of those modelled here).
  if ((mask & (XSTATE_MASK_AVX | XSTATE_MASK_AVX512) & ~EnabledFeatures()) != 0) {
    ReportUsage("KeSaveExtendedProcessorState of features the system does not enable");
    return STATUS_INVALID_PARAMETER;
  }
  // The save area beyond XSTATE_SAVE is allocated: the save can fail for want of memory.
  if (Kernel().world.GetVerifier().ShouldFailAllocation()) return STATUS_INSUFFICIENT_RESOURCES;
  const ULONG64 saved = mask & EnabledFeatures();
  auto& top = Kernel().extendedSaves[Me()];
  save->Prev = top;
  save->Thread = Me();
  save->Mask = saved;
  save->Level = KeGetCurrentIrql();
  top = save;
  return STATUS_SUCCESS;
}

void KeRestoreExtendedProcessorState(PXSTATE_SAVE save) {
  auto& saves = Kernel().extendedSaves;
  auto it = saves.find(Me());
  if (save == nullptr || save->Thread != Me() || it == saves.end() || it->second != save) {
    ReportUsage("KeRestoreExtendedProcessorState of a save that is not this thread's innermost");
    return;
  }
  if (KeGetCurrentIrql() != save->Level) {
    Kernel().world.GetVerifier().Report(Violation::Irql, "extended state restored at another IRQL than it was saved");
  }
  it->second = save->Prev;
  if (it->second == nullptr) saves.erase(it);
}
