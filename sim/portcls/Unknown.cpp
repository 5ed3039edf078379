#include "sim/portcls/Unknown.h"

void* operator new(size_t bytes, POOL_TYPE poolType, ULONG tag) noexcept {
  void* memory = ExAllocatePoolWithTag(poolType, bytes, tag);
  if (memory != nullptr) RtlZeroMemory(memory, bytes);
  return memory;
}

void* operator new(size_t bytes, POOL_TYPE poolType) noexcept { return operator new(bytes, poolType, 'wNcP'); }

void operator delete(void* memory, POOL_TYPE, ULONG) {
  if (memory != nullptr) ExFreePool(memory);
}

void operator delete(void* memory, POOL_TYPE) {
  if (memory != nullptr) ExFreePool(memory);
}

CUnknown::CUnknown(PUNKNOWN outerUnknown)
    : m_lRefCount(0), m_pUnknownOuter(outerUnknown != nullptr ? outerUnknown : &m_ownUnknown) {}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_IUnknown)) {
    *object = &m_ownUnknown;
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  const LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) {
    m_lRefCount = 1;  // guard against re-entry from the destructor
    delete this;
  }
  return static_cast<ULONG>(count < 0 ? 0 : count);
}

void CUnknown::operator delete(void* memory) {
  if (memory != nullptr) ExFreePool(memory);
}
