#pragma once
// Running a piece of a test on a system thread of the world, as a driver's own thread would run:
// started with PsCreateSystemThread, its thread object referenced so the test can wait for it.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "sim/core/World.h"
#include "sim/nt/Ke.h"

namespace sim::testing {

// Starts fn on a new system thread and returns its referenced thread object (null on failure).
inline PKTHREAD StartSystemThread(std::function<void()> fn) {
  auto* owned = new std::function<void()>(std::move(fn));
  HANDLE handle = nullptr;
  const NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                               [](PVOID context) {
                                                 std::unique_ptr<std::function<void()>> body(
                                                     static_cast<std::function<void()>*>(context));
                                                 (*body)();
                                               },
                                               owned);
  EXPECT_EQ(status, STATUS_SUCCESS);
  if (status != STATUS_SUCCESS) {
    delete owned;
    return nullptr;
  }
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
  ZwClose(handle);
  return static_cast<PKTHREAD>(object);
}

// Waits until the thread has ended and drops the reference StartSystemThread took.
inline void JoinSystemThread(PKTHREAD thread) {
  if (thread == nullptr) return;
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  ObDereferenceObject(thread);
}

// Options of a world whose threads may be switched at every switch point, half the time.
inline WorldOptions PreemptiveOptions(uint64_t seed) {
  WorldOptions options;
  options.seed = seed;
  options.preemption = true;
  options.preemptionProbability = 0.5;
  return options;
}

}  // namespace sim::testing
