#include "sim/testing/WorldTest.h"

namespace sim::testing {

void WorldTest::SetUp() {
  world_ = std::make_unique<World>(MakeOptions());
  checked_ = false;
}

void WorldTest::EndWorld() {
  if (checked_ || !world_) return;
  checked_ = true;
  world_->End();
  const auto unexpected = world_->GetVerifier().Unexpected();
  if (!unexpected.empty()) {
    ADD_FAILURE() << "verifier recorded " << unexpected.size() << " unexpected violation(s):\n"
                  << world_->GetVerifier().Describe(unexpected);
  }
}

void WorldTest::TearDown() {
  if (!world_) return;
  EndWorld();
  if (HasFailure()) {
    std::printf("world seed %llu; replay with ORLANX_SEED=%llu\n",
                static_cast<unsigned long long>(world_->Seed()), static_cast<unsigned long long>(world_->Seed()));
  }
  world_.reset();
}

}  // namespace sim::testing
