#pragma once
// Memory with an inaccessible page on either side, so that a read or write just outside it faults
// at once instead of passing unseen.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace sim::testing {

class GuardedPages {
 public:
  // At least `bytes` accessible bytes, rounded up to whole pages.
  explicit GuardedPages(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    open_ = (bytes + page_ - 1) / page_ * page_;
    base_ = static_cast<uint8_t*>(mmap(nullptr, open_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED || mprotect(base_ + page_, open_, PROT_READ | PROT_WRITE) != 0) __builtin_trap();
  }
  ~GuardedPages() { munmap(base_, open_ + 2 * page_); }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  // The first accessible byte, and the first inaccessible one after them.
  uint8_t* First() const { return base_ + page_; }
  uint8_t* End() const { return base_ + page_ + open_; }

 private:
  size_t page_ = 0;
  size_t open_ = 0;
  uint8_t* base_ = nullptr;
};

}  // namespace sim::testing
