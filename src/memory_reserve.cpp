/*
 * Frees one spare heap block either in the new-handler or in the destructor, whichever runs first.
 */
#include "memory_reserve.h"

#include <cstdlib>

namespace brimtal {

MemoryReserve::MemoryReserve() {
  block_ = std::malloc(k_size);
  if (block_ != nullptr) previous_ = std::set_new_handler(release);
}

MemoryReserve::~MemoryReserve() {
  if (block_ == nullptr) return;
  std::set_new_handler(previous_);
  std::free(block_);
  block_ = nullptr;
}

void MemoryReserve::release() {
  std::free(block_);
  block_ = nullptr;
  // With no handler set, later failures throw std::bad_alloc directly.
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

}  // namespace brimtal
