#pragma once
// Kernel-mode COM: IUnknown with NTSTATUS results, interface declaration macros, and the
// aggregatable base object (non-delegating unknown, interlocked reference count) that port-class
// drivers build their objects on. Declared from the public documentation of the driver kit.
#include "sim/nt/Ke.h"
#include "sim/nt/NtTypes.h"

#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#define DECLARE_INTERFACE(iface) struct iface
#define DECLARE_INTERFACE_(iface, base) struct iface : public base
#define THIS_
#define THIS void

// Defines a GUID constant with external linkage in exactly one translation unit per name.
#define ORLANX_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

ORLANX_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

DECLARE_INTERFACE(IUnknown) {
  STDMETHOD(QueryInterface)(REFIID interfaceId, PVOID* object) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;
};
using PUNKNOWN = IUnknown*;

// The unknown that answers for the object itself; an aggregated object's public IUnknown
// delegates to its outer unknown instead.
DECLARE_INTERFACE(INonDelegatingUnknown) {
  STDMETHOD(NonDelegatingQueryInterface)(REFIID interfaceId, PVOID* object) PURE;
  STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
  STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
};
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

// Object creation from pool, the kernel's replacement for the library's operator new.
// noexcept: a new-expression then yields null when the pool has no memory, as kernel code expects.
void* operator new(size_t bytes, POOL_TYPE poolType, ULONG tag) noexcept;
void* operator new(size_t bytes, POOL_TYPE poolType) noexcept;
void operator delete(void* memory, POOL_TYPE poolType, ULONG tag);
void operator delete(void* memory, POOL_TYPE poolType);

// An IUnknown that forwards to a non-delegating unknown: what CUnknown's outer pointer refers to
// when an object is not aggregated.
namespace sim::portcls {
class OwnUnknown final : public IUnknown {
 public:
  explicit OwnUnknown(INonDelegatingUnknown* inner) : inner_(inner) {}
  STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override {
    return inner_->NonDelegatingQueryInterface(interfaceId, object);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return inner_->NonDelegatingAddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return inner_->NonDelegatingRelease(); }

 private:
  INonDelegatingUnknown* inner_;
};
}  // namespace sim::portcls

// Base of every aggregatable object. Objects derived from it are created with
// `new (NonPagedPoolNx, tag) CThing(outer)` and delete themselves on the last release.
class CUnknown : public INonDelegatingUnknown {
 public:
  explicit CUnknown(PUNKNOWN outerUnknown);
  virtual ~CUnknown();

  PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }

  STDMETHODIMP NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // Pool memory goes back to the pool whatever the derived class.
  static void* operator new(size_t bytes, POOL_TYPE poolType, ULONG tag) noexcept {
    return ::operator new(bytes, poolType, tag);
  }
  static void* operator new(size_t bytes, POOL_TYPE poolType) noexcept { return ::operator new(bytes, poolType); }
  static void operator delete(void* memory);
  static void operator delete(void* memory, POOL_TYPE, ULONG) { operator delete(memory); }
  static void operator delete(void* memory, POOL_TYPE) { operator delete(memory); }

 protected:
  volatile LONG m_lRefCount;
  PUNKNOWN m_pUnknownOuter;

 private:
  sim::portcls::OwnUnknown m_ownUnknown{this};
};

// The public IUnknown of a CUnknown-derived class: delegates to the outer unknown, which is the
// object's own non-delegating unknown when it is not aggregated.
#define DECLARE_STD_UNKNOWN()                                                      \
  STDMETHODIMP NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override; \
  STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override {        \
    return GetOuterUnknown()->QueryInterface(interfaceId, object);                 \
  }                                                                                \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }   \
  STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
  explicit Class(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}

