// Conformance of the simulated dispatcher with the documented kernel behaviour, driven by small
// kernel-mode test drivers written here.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "sim/nt/Ke.h"
#include "sim/nt/Object.h"
#include "sim/nt/Pool.h"
#include "sim/nt/Process.h"
#include "sim/testing/SystemThread.h"
#include "tests/sim/nt/TestDriver.h"
#include "sim/testing/WorldTest.h"

namespace {

class Dispatcher : public sim::testing::WorldTest {
 protected:
  // Starts a system thread running fn and returns its referenced thread object.
  static PKTHREAD Start(std::function<void()> fn) { return sim::testing::StartSystemThread(std::move(fn)); }
  static void Join(PKTHREAD thread) { sim::testing::JoinSystemThread(thread); }

  static LARGE_INTEGER Relative(sim::VTime t) {
    LARGE_INTEGER v;
    v.QuadPart = -t;
    return v;
  }
};

TEST_F(Dispatcher, SynchronizationEventReleasesOneWaiterNotificationReleasesAll) {
  for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
    KEVENT event;
    KeInitializeEvent(&event, type, FALSE);
    int woken = 0;
    std::vector<PKTHREAD> threads;
    for (int i = 0; i < 3; ++i) {
      threads.push_back(Start([&] {
        LARGE_INTEGER timeout = Relative(sim::Milliseconds(5));
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0) ++woken;
      }));
    }
    world().RunFor(sim::Milliseconds(1));
    KeSetEvent(&event, 0, FALSE);
    for (PKTHREAD t : threads) Join(t);
    EXPECT_EQ(woken, type == SynchronizationEvent ? 1 : 3) << "event type " << type;
    EXPECT_EQ(KeReadStateEvent(&event), type == SynchronizationEvent ? 0 : 1);
  }
}

TEST_F(Dispatcher, WaitAnyReturnsTheIndexWaitAllNeedsEveryObject) {
  KEVENT events[3];
  for (auto& e : events) KeInitializeEvent(&e, NotificationEvent, FALSE);
  PVOID objects[3] = {&events[0], &events[1], &events[2]};
  NTSTATUS any = 0, all = 0;
  sim::VTime allDoneAt = 0;
  Join(Start([&] {
    world().At(world().Now() + sim::Milliseconds(1), [&] { KeSetEvent(&events[2], 0, FALSE); });
    any = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    world().At(world().Now() + sim::Milliseconds(1), [&] { KeSetEvent(&events[0], 0, FALSE); });
    world().At(world().Now() + sim::Milliseconds(2), [&] { KeSetEvent(&events[1], 0, FALSE); });
    all = KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    allDoneAt = world().Now();
  }));
  EXPECT_EQ(any, STATUS_WAIT_2);
  EXPECT_EQ(all, STATUS_WAIT_0);
  EXPECT_EQ(allDoneAt, sim::Milliseconds(3));
}

TEST_F(Dispatcher, TimeoutsRelativeAbsoluteAndPoll) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(world().Now(), 0);
  LARGE_INTEGER relative = Relative(sim::Milliseconds(2));
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative), STATUS_TIMEOUT);
  EXPECT_EQ(world().Now(), sim::Milliseconds(2));
  LARGE_INTEGER absolute;
  KeQuerySystemTime(&absolute);
  absolute.QuadPart += sim::Milliseconds(3);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
  EXPECT_EQ(world().Now(), sim::Milliseconds(5));
  LARGE_INTEGER delay = Relative(sim::Microseconds(250));
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  EXPECT_EQ(static_cast<sim::VTime>(KeQueryInterruptTime()), sim::Milliseconds(5) + sim::Microseconds(250));
}

TEST_F(Dispatcher, TimersAndDpcsFireInDueOrderAtDispatchLevel) {
  struct Probe {
    KTIMER timer;
    KDPC dpc;
    std::vector<std::string>* log;
    std::string name;
  };
  ExSetTimerResolution(10000, TRUE);  // 1 ms ticks, so the due times fall on different ticks
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Probe>> probes;
  const std::vector<std::pair<std::string, sim::VTime>> plan = {{"c", 3}, {"a", 1}, {"b", 2}, {"a2", 1}};
  for (const auto& [name, dueMs] : plan) {
    auto probe = std::make_unique<Probe>();
    probe->log = &log;
    probe->name = name;
    KeInitializeTimer(&probe->timer);
    KeInitializeDpc(&probe->dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
      auto* p = static_cast<Probe*>(context);
      p->log->push_back(p->name + "@" + std::to_string(KeQueryInterruptTime()) + " irql " +
                        std::to_string(KeGetCurrentIrql()));
    }, probe.get());
    KeSetTimer(&probe->timer, Relative(sim::Milliseconds(dueMs)), &probe->dpc);
    probes.push_back(std::move(probe));
  }
  EXPECT_TRUE(KeCancelTimer(&probes[2]->timer));  // b never fires
  EXPECT_FALSE(KeCancelTimer(&probes[2]->timer));
  world().RunFor(sim::Milliseconds(5));
  EXPECT_EQ(log, (std::vector<std::string>{"a@10000 irql 2", "a2@10000 irql 2", "c@30000 irql 2"}));
  EXPECT_TRUE(KeReadStateTimer(&probes[0]->timer));
  ExSetTimerResolution(0, FALSE);
}

// Every case starts on a tick of both grids (125 ms is a whole number of 15.625 ms and of 1 ms
// ticks); times are relative to that start.
void RunToCommonTick(sim::World& world) {
  constexpr sim::VTime kCommonTick = sim::Milliseconds(125);
  world.RunFor(kCommonTick - world.Now() % kCommonTick);
}

TEST_F(Dispatcher, ATimerExpiresAtTheFirstClockTickAtOrAfterItsDueTime) {
  struct Case {
    const char* what;
    bool raisedAtSet;      // a 1 ms resolution request outstanding when the timer is set
    sim::VTime dueUs;
    sim::VTime changeAtUs;  // the request is made (or withdrawn, if made at set) then; 0: never
    sim::VTime expectedUs;
  };
  const Case cases[] = {
      {"default tick, due before it", false, 800, 0, 15625},
      {"default tick, due on it", false, 15625, 0, 15625},
      {"default tick, due just after it", false, 15626, 0, 31250},
      {"raised, due between two 1 ms ticks", true, 2500, 0, 3000},
      {"raised while set: the due time's own tick", false, 20000, 1000, 20000},
      {"raised after the due time: the next fine tick", false, 800, 4200, 5000},
      {"lowered while set: the next coarse tick", true, 2000, 1000, 15625},
  };
  struct Fired {
    KTIMER timer;
    KDPC dpc;
    sim::VTime at = -1;
  } fired;
  KeInitializeTimer(&fired.timer);
  KeInitializeDpc(&fired.dpc, [](PKDPC, PVOID c, PVOID, PVOID) {
    static_cast<Fired*>(c)->at = static_cast<sim::VTime>(KeQueryInterruptTime());
  }, &fired);
  for (const Case& c : cases) {
    RunToCommonTick(world());
    const sim::VTime start = world().Now();
    fired.at = -1;
    if (c.raisedAtSet) ExSetTimerResolution(10000, TRUE);
    KeSetTimer(&fired.timer, Relative(c.dueUs * 10), &fired.dpc);
    bool raised = c.raisedAtSet;
    if (c.changeAtUs != 0) {
      world().RunFor(c.changeAtUs * 10);
      raised = !raised;
      ExSetTimerResolution(10000, raised);
    }
    world().RunFor(sim::Milliseconds(40));
    EXPECT_EQ(fired.at - start, c.expectedUs * 10) << c.what;
    if (raised) ExSetTimerResolution(0, FALSE);
  }
}

TEST_F(Dispatcher, PeriodicTimerAndSelfRearmingDpcBeatOnTheTick) {
  struct Case {
    const char* what;
    bool raised;
    LONG periodMs;  // 0: the DPC sets the timer again for 800 us
    std::vector<sim::VTime> expectedUs;
  };
  const Case cases[] = {
      {"800 us heartbeat at the default tick", false, 0, {15625, 31250, 46875}},
      {"800 us heartbeat at a raised 1 ms tick", true, 0, {1000, 2000, 3000}},
      {"10 ms period at the default tick", false, 10, {15625, 31250, 46875}},
      {"10 ms period at a raised 1 ms tick", true, 10, {1000, 11000, 21000}},
  };
  struct Beat {
    KTIMER timer;
    KDPC dpc;
    bool rearm;
    sim::VTime start;
    std::vector<sim::VTime> timesUs;
  } beat;
  KeInitializeTimerEx(&beat.timer, SynchronizationTimer);
  KeInitializeDpc(&beat.dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
    auto* b = static_cast<Beat*>(context);
    b->timesUs.push_back((static_cast<sim::VTime>(KeQueryInterruptTime()) - b->start) / 10);
    if (b->rearm) KeSetTimer(&b->timer, Relative(8000), &b->dpc);
  }, &beat);
  for (const Case& c : cases) {
    RunToCommonTick(world());
    if (c.raised) ExSetTimerResolution(10000, TRUE);
    beat.start = world().Now();
    beat.rearm = c.periodMs == 0;
    beat.timesUs.clear();
    KeSetTimerEx(&beat.timer, Relative(8000), c.periodMs, &beat.dpc);
    world().RunUntil([&] { return beat.timesUs.size() >= c.expectedUs.size(); }, sim::Milliseconds(100),
                     sim::Microseconds(100));
    KeCancelTimer(&beat.timer);
    EXPECT_EQ(beat.timesUs, c.expectedUs) << c.what;
    if (c.raised) ExSetTimerResolution(0, FALSE);
  }
}

TEST_F(Dispatcher, DpcQueuedTwiceRunsOnceAndCanBeRemoved) {
  int runs = 0;
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) { ++*static_cast<int*>(c); }, &runs);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  KeFlushQueuedDpcs();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  KeFlushQueuedDpcs();
  EXPECT_EQ(runs, 1);
}

TEST_F(Dispatcher, ADpcReturningWithASpinLockHeldIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KDPC take;
  KDPC give;
  KeInitializeDpc(
      &take, [](PKDPC, PVOID l, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(l)); }, &lock);
  KeInitializeDpc(
      &give, [](PKDPC, PVOID l, PVOID, PVOID) { KeReleaseSpinLockFromDpcLevel(static_cast<PKSPIN_LOCK>(l)); }, &lock);
  KeInsertQueueDpc(&take, nullptr, nullptr);
  KeFlushQueuedDpcs();
  ASSERT_EQ(verifier().Count(sim::Violation::LockMisuse), 1u);
  EXPECT_NE(verifier().All().back().message.find("a DPC routine returned holding"), std::string::npos);
  KeInsertQueueDpc(&give, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(verifier().Count(sim::Violation::LockMisuse), 1u);
  verifier().Expect(sim::Violation::LockMisuse, 1);
}

TEST_F(Dispatcher, LoweringTheIrqlWithASpinLockHeldIsReported) {
  KSPIN_LOCK first;
  KSPIN_LOCK second;
  KeInitializeSpinLock(&first);
  KeInitializeSpinLock(&second);
  KIRQL outer;
  KIRQL inner;
  KeAcquireSpinLock(&first, &outer);
  KeAcquireSpinLock(&second, &inner);
  // Released in the wrong order: the first release returns to PASSIVE_LEVEL with the other held.
  KeReleaseSpinLock(&first, outer);
  ASSERT_EQ(verifier().Count(sim::Violation::LockMisuse), 1u);
  EXPECT_NE(verifier().All().back().message.find("IRQL lowered below DISPATCH_LEVEL while holding"), std::string::npos);
  KIRQL ignored;
  KeRaiseIrql(DISPATCH_LEVEL, &ignored);
  KeReleaseSpinLock(&second, PASSIVE_LEVEL);
  EXPECT_EQ(verifier().Count(sim::Violation::LockMisuse), 1u);
  verifier().Expect(sim::Violation::LockMisuse, 1);
}

TEST_F(Dispatcher, WaitAtDispatchLevelIsReported) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  KeLowerIrql(old);
  ASSERT_EQ(verifier().Count(sim::Violation::Irql), 1u);
  EXPECT_NE(verifier().All()[0].message.find("wait on notification event at IRQL 2"), std::string::npos);
  verifier().Expect(sim::Violation::Irql, 1);
}

TEST_F(Dispatcher, DeadlockBetweenTwoSystemThreadsNamesBoth) {
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, FALSE);
  sim::nt::NameObject(&a, "event A");
  sim::nt::NameObject(&b, "event B");
  PKTHREAD t1 = Start([&] { KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr); KeSetEvent(&a, 0, FALSE); });
  PKTHREAD t2 = Start([&] { KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr); KeSetEvent(&b, 0, FALSE); });
  try {
    KeWaitForSingleObject(t1, Executive, KernelMode, FALSE, nullptr);
    FAIL() << "deadlock not detected";
  } catch (const sim::WorldAborted& aborted) {
    const std::string report = aborted.what();
    EXPECT_NE(report.find("waiting on event B"), std::string::npos) << report;
    EXPECT_NE(report.find("waiting on event A"), std::string::npos) << report;
    EXPECT_NE(report.find("'main' [blocked] waiting on thread 'system thread"), std::string::npos) << report;
  }
  verifier().Expect(sim::Violation::Deadlock, 1);
  EndWorld();
  ObDereferenceObject(t1);
  ObDereferenceObject(t2);
}

TEST_F(Dispatcher, MutexIsRecursiveForItsOwnerAndExclusiveForOthers) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  sim::VTime acquiredAt = -1;
  PKTHREAD other = Start([&] {
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    acquiredAt = world().Now();
    KeReleaseMutex(&mutex, FALSE);
  });
  world().RunFor(sim::Milliseconds(1));
  KeReleaseMutex(&mutex, FALSE);
  world().RunFor(sim::Milliseconds(1));
  EXPECT_EQ(acquiredAt, -1);
  KeReleaseMutex(&mutex, FALSE);
  Join(other);
  EXPECT_EQ(acquiredAt, sim::Milliseconds(2));
}

class PreemptiveDispatcher : public Dispatcher {
 protected:
  sim::WorldOptions MakeOptions() override { return sim::testing::PreemptiveOptions(11); }
};

TEST_F(PreemptiveDispatcher, SpinLockKeepsAReadModifyWriteWholeUnderPreemption) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  int counter = 0;
  LONG interlocked = 0;
  std::vector<PKTHREAD> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(Start([&] {
      for (int i = 0; i < 200; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        const int seen = counter;
        world().SwitchPoint();
        counter = seen + 1;
        KeReleaseSpinLock(&lock, old);
        InterlockedIncrement(&interlocked);
      }
    }));
  }
  for (PKTHREAD t : threads) Join(t);
  EXPECT_EQ(counter, 800);
  EXPECT_EQ(interlocked, 800);
  EXPECT_GT(world().HandOvers(), 800u);
}

// A system thread may be switched to, and end, at any switch point of its creator; its object
// must outlive that until the creator's handle holds it.
TEST_F(PreemptiveDispatcher, AThreadThatEndsAtOnceLeavesItsCreatorAValidHandle) {
  for (int i = 0; i < 50; ++i) {
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    Join(static_cast<PKTHREAD>(object));
  }
}

// A thread's object is signalled once the thread has ended, not while its end is still being
// recorded: a driver that waits for its thread and then unloads leaves no thread running, whatever
// the preempting world lets run while the thread ends.
TEST_F(PreemptiveDispatcher, AThreadWaitedForHasEndedBeforeItsDriverUnloads) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    sim::nt::testing::TestDriver driver{u"Ender" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                        std::u16string(1, static_cast<char16_t>(u'A' + i / 26))};
    ASSERT_EQ(driver.Load(), STATUS_SUCCESS);
    Join(Start([] {}));
    ASSERT_EQ(driver.Unload(), STATUS_SUCCESS);
    ASSERT_TRUE(world().GetVerifier().Unexpected().empty()) << world().GetVerifier().Describe(world().GetVerifier().Unexpected());
  }
}

// Without OBJ_KERNEL_HANDLE a new thread's handle goes into the table of the process the caller
// runs in: a driver serving a user-mode request gets a handle that process can close or replace.
// Referencing such a handle in kernel mode is reported, as the Windows driver verifier does.
TEST_F(Dispatcher, ThreadHandlesGoToTheCallersProcessUnlessMadeKernelHandles) {
  sim::nt::Process* app = world().Get<sim::nt::ProcessTable>().Create("app.exe", false);
  OBJECT_ATTRIBUTES kernelOnly;
  InitializeObjectAttributes(&kernelOnly, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  struct Case {
    const char* what;
    bool attached;
    POBJECT_ATTRIBUTES attributes;
    bool kernelHandle;
  } cases[] = {
      {"system process, no attributes", false, nullptr, true},
      {"user process, no attributes", true, nullptr, false},
      {"user process, OBJ_KERNEL_HANDLE", true, &kernelOnly, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<sim::nt::ProcessAttach> attach;
    if (c.attached) attach = std::make_unique<sim::nt::ProcessAttach>(app);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, c.attributes, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ((reinterpret_cast<ULONG_PTR>(handle) & sim::nt::kKernelHandleBit) != 0, c.kernelHandle);
    const size_t before = world().GetVerifier().All().size();
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(world().GetVerifier().All().size() - before, c.kernelHandle ? 0u : 1u);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    attach.reset();
    Join(static_cast<PKTHREAD>(object));
  }
  world().GetVerifier().Expect(sim::Violation::Usage, 1);
}

// A flush returns only when every DPC has returned, also one that had already started: here the
// DPC wakes the flushing thread, which may then run on another processor while the DPC goes on.
TEST_F(PreemptiveDispatcher, AFlushWaitsForADpcThatIsAlreadyRunning) {
  struct Work {
    KEVENT started;
    LONG steps = 0;
    bool done = false;
  } work;
  KeInitializeEvent(&work.started, SynchronizationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
    auto* w = static_cast<Work*>(context);
    KeSetEvent(&w->started, 0, FALSE);
    for (int i = 0; i < 64; ++i) InterlockedIncrement(&w->steps);
    w->done = true;
  }, &work);
  int flushedEarly = 0;
  for (int round = 0; round < 8; ++round) {
    work.done = false;
    PKTHREAD flusher = Start([&] {
      KeWaitForSingleObject(&work.started, Executive, KernelMode, FALSE, nullptr);
      KeFlushQueuedDpcs();
      flushedEarly += work.done ? 0 : 1;
    });
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    Join(flusher);
  }
  EXPECT_EQ(flushedEarly, 0);
}

// Timers and DPCs are set, queued and cancelled at DISPATCH_LEVEL at most: each call made above
// it is reported on its own.
TEST_F(Dispatcher, TimerAndDpcCallsAboveDispatchLevelAreReported) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
  struct Call {
    const char* routine;
    void (*call)(PKTIMER, PKDPC);
  };
  const Call calls[] = {
      {"KeSetTimer", [](PKTIMER t, PKDPC) { KeSetTimer(t, Relative(sim::Milliseconds(1)), nullptr); }},
      {"KeCancelTimer", [](PKTIMER t, PKDPC) { KeCancelTimer(t); }},
      {"KeInsertQueueDpc", [](PKTIMER, PKDPC d) { KeInsertQueueDpc(d, nullptr, nullptr); }},
  };
  verifier().Expect(sim::Violation::Irql);
  for (const Call& c : calls) {
    SCOPED_TRACE(c.routine);
    for (const KIRQL irql : {KIRQL{DISPATCH_LEVEL}, KIRQL{HIGH_LEVEL}}) {
      const size_t before = verifier().Count(sim::Violation::Irql);
      KIRQL old;
      KeRaiseIrql(irql, &old);
      c.call(&timer, &dpc);
      KeLowerIrql(old);
      ASSERT_EQ(verifier().Count(sim::Violation::Irql) - before, irql > DISPATCH_LEVEL ? 1u : 0u) << int(irql);
      if (irql > DISPATCH_LEVEL) {
        const std::string& message = verifier().All().back().message;
        EXPECT_NE(message.find(c.routine), std::string::npos) << message;
      }
    }
  }
  KeFlushQueuedDpcs();
  KeCancelTimer(&timer);
}

TEST_F(Dispatcher, SpinLockOrderInversionIsReported) {
  KSPIN_LOCK first, second;
  KeInitializeSpinLock(&first);
  KeInitializeSpinLock(&second);
  sim::nt::NameSpinLock(&first, "list lock");
  sim::nt::NameSpinLock(&second, "message lock");
  auto both = [](PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
    KIRQL old;
    KeAcquireSpinLock(outer, &old);
    KeAcquireSpinLockAtDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(inner);
    KeReleaseSpinLock(outer, old);
  };
  both(&first, &second);
  Join(Start([&] { both(&second, &first); }));
  ASSERT_EQ(verifier().Count(sim::Violation::LockOrder), 1u);
  EXPECT_NE(verifier().All()[0].message.find("list lock taken while holding message lock"), std::string::npos);
  verifier().Expect(sim::Violation::LockOrder, 1);
}

TEST_F(Dispatcher, PoolTrackingReportsLeaksDoubleFreesAndWrongTags) {
  void* kept = ExAllocatePoolWithTag(NonPagedPoolNx, 100, 'kaeL');
  void* freed = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, 'eerF');
  EXPECT_EQ(static_cast<unsigned char*>(freed)[10], 0);
  EXPECT_EQ(static_cast<unsigned char*>(kept)[10], 0xCD);
  ExFreePoolWithTag(freed, 'eerF');
  ExFreePoolWithTag(freed, 'eerF');
  void* tagged = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'AAAA');
  ExFreePoolWithTag(tagged, 'BBBB');
  EXPECT_EQ(sim::nt::ReportPoolLeaks("driver unload"), 1u);
  EXPECT_EQ(verifier().Count(sim::Violation::PoolMisuse), 2u);
  ASSERT_EQ(verifier().Count(sim::Violation::PoolLeak), 1u);
  EXPECT_NE(verifier().All().back().message.find("100 bytes tagged 'Leak'"), std::string::npos);
  verifier().Expect(sim::Violation::PoolMisuse, 2);
  verifier().Expect(sim::Violation::PoolLeak, 1);
  ExFreePool(kept);
}

// The bytes between a block's size and its rounding are out of bounds for the address sanitizer,
// and where a write reached them anyway (a build without it) the free reports the overrun.
TEST_F(Dispatcher, PoolWritesPastABlocksEndAreCaught) {
  const struct {
    SIZE_T bytes;
    SIZE_T written;  // bytes written from the block's start
    bool overrun;
  } cases[] = {{13, 13, false}, {13, 14, true}, {13, 16, true}, {17, 32, true},
               {PAGE_SIZE + 1, PAGE_SIZE + 2, true}, {1, 2, true}, {16, 16, false}};
  size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, " << c.written << " written");
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, c.bytes, 'revO'));
#if defined(__SANITIZE_ADDRESS__)
    if (c.written > c.bytes) {
      EXPECT_TRUE(__asan_address_is_poisoned(block + c.bytes));
    }
#endif
    ASAN_UNPOISON_MEMORY_REGION(block, c.written);
    std::memset(block, 0x11, c.written);
    ExFreePoolWithTag(block, 'revO');
    reports += c.overrun ? 1 : 0;
    ASSERT_EQ(verifier().Count(sim::Violation::PoolMisuse), reports);
  }
  EXPECT_NE(verifier().All().back().message.find("write past the end of a block tagged 'Over' of 1 bytes"),
            std::string::npos);
  verifier().Expect(sim::Violation::PoolMisuse, reports);
}

// Pool blocks start on 16 bytes, and those of a page or more on a page, as on Windows: a context
// with members aligned wider than 16 bytes must come from a block of at least a page.
TEST_F(Dispatcher, PoolBlocksOfAPageOrMoreStartOnAPage) {
  const SIZE_T sizes[] = {1, 100, PAGE_SIZE - 1, PAGE_SIZE, PAGE_SIZE + 1, 5 * 1024 * 1024 + 16};
  for (const SIZE_T bytes : sizes) {
    SCOPED_TRACE(::testing::Message() << bytes << " bytes");
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, 'ngnA');
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (bytes >= PAGE_SIZE ? PAGE_SIZE : 16), 0u);
    ExFreePoolWithTag(block, 'ngnA');
  }
  EXPECT_EQ(verifier().Count(sim::Violation::PoolMisuse), 0u);
}

// Freeing a block that still holds a set timer or a queued DPC is reported: either would fire into
// whatever takes the memory next. Cancelled first, they may go.
TEST_F(Dispatcher, FreeingPoolWithATimerOrDpcStillArmedIsReported) {
  struct Armed {
    KTIMER timer;
    KDPC dpc;
  };
  const auto noop = [](PKDPC, PVOID, PVOID, PVOID) {};
  const struct {
    bool setTimer;
    bool queueDpc;
    bool cancel;
    const char* message;
  } cases[] = {{true, false, false, "holds a timer still set"},
               {false, true, false, "holds a DPC still queued"},
               {true, true, true, nullptr}};
  size_t reports = 0;
  for (const auto& c : cases) {
    auto* armed = static_cast<Armed*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Armed), 'mrmA'));
    KeInitializeTimer(&armed->timer);
    KeInitializeDpc(&armed->dpc, noop, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -10000;  // 1 ms
    if (c.setTimer) KeSetTimer(&armed->timer, due, nullptr);
    if (c.queueDpc) KeInsertQueueDpc(&armed->dpc, nullptr, nullptr);
    if (c.cancel) {
      KeCancelTimer(&armed->timer);
      KeRemoveQueueDpc(&armed->dpc);
    }
    ExFreePoolWithTag(armed, 'mrmA');
    reports += c.message != nullptr ? 1 : 0;
    ASSERT_EQ(verifier().Count(sim::Violation::PoolMisuse), reports);
    if (c.message != nullptr) {
      EXPECT_NE(verifier().All().back().message.find(c.message), std::string::npos);
    }
  }
  verifier().Expect(sim::Violation::PoolMisuse, reports);
}

TEST_F(Dispatcher, LowResourcesFailsTheChosenAllocation) {
  verifier().FailAllocationAfter(1);
  void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'tseT');
  void* second = ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'tseT');
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  ExFreePoolWithTag(first, 'tseT');
}

TEST_F(Dispatcher, TimerResolutionAtDispatchLevelIsReported) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ExSetTimerResolution(10000, TRUE);
  KeLowerIrql(old);
  ExSetTimerResolution(0, FALSE);
  EXPECT_EQ(verifier().Count(sim::Violation::Irql), 1u);
  verifier().Expect(sim::Violation::Irql, 1);
}

TEST_F(Dispatcher, TimerResolutionRequestsAreCounted) {
  EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
  EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
  EXPECT_EQ(ExSetTimerResolution(0, FALSE), 10000u);
  EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
  EXPECT_EQ(sim::nt::TimerResolutionRequests(), 0u);
}

}  // namespace
