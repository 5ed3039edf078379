#pragma once
// The simulator's view of the pool: what is still allocated, for leak reports and tests.
#include <string>
#include <vector>

#include "sim/nt/Ke.h"

namespace sim::nt {
struct PoolBlockInfo {
  ULONG tag;
  SIZE_T bytes;
  POOL_TYPE type;
  bool contiguous;
  std::string owner;  // the thread that allocated it
};
// Every pool and contiguous block still allocated, in allocation order.
std::vector<PoolBlockInfo> LivePoolBlocks();
// Reports every live block as a leak (kind PoolLeak) and returns how many there were.
size_t ReportPoolLeaks(const char* when);
// Pool accesses at DISPATCH_LEVEL to paged pool are checked by this call in the simulator.
void CheckPagedAccess(const void* address);
}
