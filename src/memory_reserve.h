// A block of memory taken before the run and given back the first time an
// allocation fails, with the std::bad_alloc that reports the failure, so
// that the exception can be made and the run still says "out of memory".
// The C++ runtime keeps an emergency pool for the exception, but takes it
// with an allocation of its own before main(): under a tight limit on
// memory that allocation fails without a word, and the first failed
// allocation after it ends the process in std::terminate. The handler has
// no argument, so the block is the one piece of program-wide state.
#pragma once

#include <cstddef>
#include <new>

namespace brimtal {

class MemoryReserve {
 public:
  MemoryReserve();
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  // False when not even the reserve could be had: the run cannot start.
  bool held() const { return block_ != nullptr; }

 private:
  // Room for the exception and for the reports that follow it; taken from
  // the heap, below the size the C library maps separately, so that it
  // serves small allocations once given back.
  static constexpr std::size_t k_size = std::size_t{64} * 1024;

  static void release();

  static inline void* block_ = nullptr;
  std::new_handler previous_ = nullptr;
};

}  // namespace brimtal
