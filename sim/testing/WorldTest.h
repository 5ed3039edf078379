#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "sim/core/World.h"

namespace sim::testing {

// Fixture for world tests: one World per test. The test fails on any verifier violation it did
// not declare with Expect(), and a failing test prints the seed that replays it.
class WorldTest : public ::testing::Test {
 protected:
  // Override to change the options before the world is built.
  virtual WorldOptions MakeOptions() { return WorldOptions{}; }

  void SetUp() override;
  void TearDown() override;

  // Ends the world now (components' end, threads killed) and checks the verifier.
  void EndWorld();

  World& world() { return *world_; }
  Verifier& verifier() { return world_->GetVerifier(); }

  std::unique_ptr<World> world_;

 private:
  bool checked_ = false;
};

}  // namespace sim::testing
