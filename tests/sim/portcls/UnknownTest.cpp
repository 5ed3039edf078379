// The aggregation pattern of kernel COM objects: an inner object's public IUnknown answers for
// its outer object; its non-delegating unknown answers for itself; the last release frees it.
#include <gtest/gtest.h>

#include "sim/nt/Ke.h"
#include "sim/nt/Pool.h"
#include "sim/portcls/Unknown.h"
#include "sim/testing/WorldTest.h"

namespace {

ORLANX_DEFINE_GUID(IID_ITestWidget, 0x1d2f63a1, 0x0b7e, 0x4c55, 0x9a, 0x11, 0x3e, 0x5d, 0x2a, 0x61, 0x70, 0x01);

DECLARE_INTERFACE_(ITestWidget, IUnknown) {
  STDMETHOD_(int, Value)() PURE;
};

class CTestWidget : public ITestWidget, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(CTestWidget);
  ~CTestWidget() override { ++destroyed; }
  STDMETHODIMP_(int) Value() override { return 42; }
  static int destroyed;
};
int CTestWidget::destroyed = 0;

STDMETHODIMP CTestWidget::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
  if (IsEqualGUID(interfaceId, IID_ITestWidget)) {
    *object = static_cast<ITestWidget*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(interfaceId, object);
}

// An outer object that counts what its inner object delegates to it.
class Outer : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
    ++queries;
    *object = nullptr;
    return STATUS_NOT_SUPPORTED;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  int queries = 0;
  ULONG refs = 1;
};

class Unknown : public sim::testing::WorldTest {};

TEST_F(Unknown, StandaloneObjectCountsItselfAndFreesOnLastRelease) {
  CTestWidget::destroyed = 0;
  auto* widget = new (NonPagedPoolNx, 'tseT') CTestWidget(nullptr);
  ASSERT_NE(widget, nullptr);
  widget->AddRef();
  ITestWidget* through = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_ITestWidget, reinterpret_cast<PVOID*>(&through)), STATUS_SUCCESS);
  EXPECT_EQ(through->Value(), 42);
  PUNKNOWN unknown = nullptr;
  ASSERT_EQ(through->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown)), STATUS_SUCCESS);
  EXPECT_EQ(unknown->Release(), 2u);
  EXPECT_EQ(through->Release(), 1u);
  EXPECT_EQ(CTestWidget::destroyed, 0);
  EXPECT_EQ(widget->Release(), 0u);
  EXPECT_EQ(CTestWidget::destroyed, 1);
  EXPECT_TRUE(sim::nt::LivePoolBlocks().empty());
}

TEST_F(Unknown, AggregatedObjectDelegatesItsPublicUnknownToTheOuter) {
  CTestWidget::destroyed = 0;
  Outer outer;
  auto* widget = new (NonPagedPoolNx, 'tseT') CTestWidget(&outer);
  widget->NonDelegatingAddRef();
  PVOID object = nullptr;
  EXPECT_EQ(widget->QueryInterface(IID_ITestWidget, &object), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(outer.queries, 1);
  widget->AddRef();
  EXPECT_EQ(outer.refs, 2u);
  widget->Release();
  ASSERT_EQ(widget->NonDelegatingQueryInterface(IID_ITestWidget, &object), STATUS_SUCCESS);
  EXPECT_EQ(outer.refs, 2u) << "the interface's AddRef goes to the outer object";
  outer.Release();
  widget->NonDelegatingRelease();
  EXPECT_EQ(CTestWidget::destroyed, 1);
}

}  // namespace
