// Transfer slots allocate what their variant needs, sized from the platform's structures.
#include <gtest/gtest.h>

#include "Sys/sysw10/core/TransferSlot.h"
#include "sim/nt/Pool.h"
#include "sim/testing/WorldTest.h"

namespace orlanx {
namespace {

class TransferSlots : public sim::testing::WorldTest {};

TEST_F(TransferSlots, IsochronousRequestHoldsPacketsForTheTransfer) {
  struct Case {
    ULONG ms, highSpeed, channels, packets, bytesPerFrame;
  };
  for (const Case& c : {Case{2, 1, 32, 16, 128}, Case{2, 0, 6, 2, 24}, Case{8, 1, 6, 64, 24}}) {
    CaptureTransferSlot slot;
    ASSERT_TRUE(slot.AllocateIsoUrb(c.ms, c.highSpeed, c.channels));
    EXPECT_EQ(slot.request.packetCount, c.packets);
    EXPECT_EQ(slot.request.bytesPerFrame, c.bytesPerFrame);
    EXPECT_EQ(slot.request.urbSizeBytes, GET_ISO_URB_SIZE(c.packets));
    EXPECT_TRUE(slot.HasUrb());
    EXPECT_FALSE(slot.AllocateUrb()) << "an isochronous slot has no bulk URB";
    slot.FreeUrb();
    EXPECT_FALSE(slot.HasUrb());
  }
}

TEST_F(TransferSlots, BulkSlotHasPoolBuffersButNoContiguousOnes) {
  BulkTransferSlot slot;
  EXPECT_FALSE(slot.AllocateContiguousBuffer(512));
  EXPECT_FALSE(slot.HasBuffer());
  EXPECT_FALSE(slot.AllocateIsoUrb(2, 1, 32));
  ASSERT_TRUE(slot.AllocateUrb());
  ASSERT_TRUE(slot.AllocateBuffer(512));
  EXPECT_EQ(slot.bufferBytes, 512u);
  EXPECT_EQ(slot.urbBytes, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  slot.FreeBuffer();
  slot.FreeUrb();
  EXPECT_TRUE(sim::nt::LivePoolBlocks().empty());
}

TEST_F(TransferSlots, PlaybackSlotHasItsBufferOnlyWhenTheEngineGaveOne) {
  PlaybackTransferSlot slot;
  ASSERT_TRUE(slot.AllocateContiguousBuffer(81920));
  EXPECT_FALSE(slot.HasBuffer()) << "playback counts the engine's OUT buffer";
  slot.FreeContiguousBuffer();
  EXPECT_GT(slot.ObjectSize(), CaptureTransferSlot().ObjectSize());
}

TEST_F(TransferSlots, FailedAllocationsKeepNothing) {
  CaptureTransferSlot slot;
  verifier().FailAllocationAfter(0);
  EXPECT_FALSE(slot.AllocateIsoUrb(2, 1, 32));
  EXPECT_FALSE(slot.HasUrb());
  verifier().FailAllocationAfter(0);
  EXPECT_FALSE(slot.AllocateContiguousBuffer(4096));
  EXPECT_EQ(slot.Buffer(), nullptr);
}

}  // namespace
}  // namespace orlanx
