#pragma once
// Kernel dispatcher: IRQL, spin locks, events, waits, DPCs, timers, system threads, interlocked
// operations, time, pool and contiguous memory.
#include "sim/nt/NtTypes.h"
#include "sim/nt/Ob.h"

namespace sim::nt {
struct WaitBlockList;
}

// --- dispatcher objects ---------------------------------------------------------------------
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

// The common head of every object a thread can wait on.
struct DISPATCHER_HEADER {
  UCHAR Type;           // sim::nt::DispatcherKind
  UCHAR Reserved[3];
  LONG SignalState;
  sim::nt::WaitBlockList* WaitList;  // threads waiting, in the order they started waiting
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KMUTEX {
  DISPATCHER_HEADER Header;
  PVOID OwnerThread;
  ULONG Recursion;
};
using PKMUTEX = KMUTEX*;
using KMUTANT = KMUTEX;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
using KDEFERRED_ROUTINE = void(PKDPC, PVOID, PVOID, PVOID);

struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;  // target processor + 1, 0 for the processor that queues it
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  ULONG_PTR DpcData;  // the world event that delivers it while queued, 0 when not queued
};

struct KTIMER {
  DISPATCHER_HEADER Header;
  ULONGLONG DueTime;  // absolute interrupt time
  LONG Period;        // milliseconds, 0 for a one-shot timer
  PKDPC Dpc;
  ULONG_PTR EventId;  // the world event of the next expiry, 0 when not set
};
using PKTIMER = KTIMER*;

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTHREAD_IMPL;
using PKTHREAD = KTHREAD_IMPL*;
using PETHREAD = KTHREAD_IMPL*;
using PRKTHREAD = KTHREAD_IMPL*;

enum KWAIT_REASON { Executive = 0, UserRequest = 6, WrQueue = 15 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

struct KWAIT_BLOCK {
  ULONG_PTR Reserved[6];
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// --- IRQL -------------------------------------------------------------------------------
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// --- spin locks -------------------------------------------------------------------------
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
namespace sim::nt {
// Gives a spin lock a class name for the verifier's lock-order checks.
void NameSpinLock(PKSPIN_LOCK SpinLock, const char* lockClass);
}

// --- events, mutexes, semaphores, waits --------------------------------------------------
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void KeInitializeMutex(PKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PKMUTEX Mutex, BOOLEAN Wait);
void KeInitializeSemaphore(PKSEMAPHORE Semaphore, LONG Count, LONG Limit);
LONG KeReleaseSemaphore(PKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
void KeStallExecutionProcessor(ULONG MicroSeconds);

namespace sim::nt {
// Kinds of dispatcher header (DISPATCHER_HEADER::Type).
enum DispatcherKind : UCHAR {
  kNotificationEvent = 0,
  kSynchronizationEvent = 1,
  kMutex = 2,
  kSemaphore = 5,
  kProcess = 3,
  kThread = 6,
  kNotificationTimer = 8,
  kSynchronizationTimer = 9,
};
// Marks an object signalled and satisfies waiters (for objects other parts of the simulator own:
// threads and processes at exit, file objects at I/O completion).
void SignalObject(DISPATCHER_HEADER* header, LONG state);
void InitializeDispatcherHeader(DISPATCHER_HEADER* header, DispatcherKind kind, LONG state);
// Name of the object a wait is on, for deadlock reports.
void NameObject(const void* object, const char* name);
}

// --- DPCs and timers ---------------------------------------------------------------------
void KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
void KeSetTargetProcessorDpc(PKDPC Dpc, CCHAR Number);
BOOLEAN KeRemoveQueueDpc(PKDPC Dpc);
void KeFlushQueuedDpcs();
void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// --- time ---------------------------------------------------------------------------------
ULONGLONG KeQueryInterruptTime();
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
namespace sim::nt {
// Current system timer resolution in 100 ns units and the number of outstanding requests.
ULONG CurrentTimerResolution();
ULONG TimerResolutionRequests();
}

// --- threads ------------------------------------------------------------------------------
using PKSTART_ROUTINE = void (*)(PVOID StartContext);
using KSTART_ROUTINE = void(PVOID);
struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;
#define NtCurrentProcess() (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define ZwCurrentProcess() NtCurrentProcess()

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

// --- interlocked operations (switch points when preemption is on) -------------------------
LONG InterlockedIncrement(LONG volatile* Addend);
LONG InterlockedDecrement(LONG volatile* Addend);
LONG InterlockedExchange(LONG volatile* Target, LONG Value);
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
LONG InterlockedOr(LONG volatile* Destination, LONG Value);
LONG InterlockedAnd(LONG volatile* Destination, LONG Value);
LONG64 InterlockedIncrement64(LONG64 volatile* Addend);
LONG64 InterlockedDecrement64(LONG64 volatile* Addend);
LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value);
LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value);
LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand);
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand);
void KeMemoryBarrier();

// --- processor features and extended state (AVX and wider registers) ---------------------
// The kernel saves the SSE registers for a driver; AVX and AVX-512 state only when the driver asks
// with KeSaveExtendedProcessorState at IRQL <= DISPATCH_LEVEL and restores it, on the same thread,
// in the reverse order of the saves.
#define XSTATE_AVX 2
#define XSTATE_AVX512_KMASK 5
#define XSTATE_AVX512_ZMM_H 6
#define XSTATE_AVX512_ZMM 7
#define XSTATE_MASK_AVX (1ULL << XSTATE_AVX)
#define XSTATE_MASK_AVX512 ((1ULL << XSTATE_AVX512_KMASK) | (1ULL << XSTATE_AVX512_ZMM_H) | (1ULL << XSTATE_AVX512_ZMM))
#define PF_AVX_INSTRUCTIONS_AVAILABLE 39
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#define PF_AVX512F_INSTRUCTIONS_AVAILABLE 41

typedef struct _XSTATE_SAVE {
  struct _XSTATE_SAVE* Prev;
  PVOID Thread;
  ULONG64 Mask;
  UCHAR Level;
} XSTATE_SAVE, *PXSTATE_SAVE;

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave);
void KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave);
ULONG64 RtlGetEnabledExtendedFeatures(ULONG64 FeatureMask);
BOOLEAN ExIsProcessorFeaturePresent(ULONG ProcessorFeature);
namespace sim::nt {
// The simulated processor is the host's, narrowed for a test to a machine without AVX-512
// (ProcessorWidth::Avx2) or without AVX (ProcessorWidth::Sse2).
enum class ProcessorWidth { Sse2, Avx2, Avx512 };
void LimitProcessorWidth(ProcessorWidth width);
// CPUID as the simulated processor answers it: the host's, with the features above the limit cleared.
void Cpuid(int leaf, int subleaf, int registers[4]);
// The extended state the current thread holds saved (0 when none).
ULONG64 SavedExtendedState();
}  // namespace sim::nt

// --- pool and contiguous memory -----------------------------------------------------------
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
using POOL_FLAGS = ULONG64;
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType);
void MmFreeContiguousMemory(PVOID BaseAddress);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
