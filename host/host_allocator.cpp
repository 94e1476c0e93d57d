/*
 * Keeps a map from each live block to the size asked for, so that freeing can tell its own blocks
 * from strangers and the byte total equals the sum of the sizes in the map. One mutex guards the
 * map, the counters and the failure switches; the reference count is a separate atomic that
 * destroys nothing at 0. A request passes the failure switches, then malloc, the fill and the
 * bookkeeping, which freeing undoes.
 */
#include <cstdlib>
#include <cstring>

#include "host/reference_host.h"

namespace quillo::host {

StatusCode ZEB_CALL HostAllocator::QueryInterface(const ZebId*, void** out) {
    *out = nullptr;
    return ErrNoInterface;
}
std::uint32_t ZEB_CALL HostAllocator::AddRef() { return ++references_; }
std::uint32_t ZEB_CALL HostAllocator::Release() { return --references_; }

void* ZEB_CALL HostAllocator::Allocate(std::uint32_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++attempts_;
    lastRequestSize_ = size;
    bool fail = failAll_;
    // After FailNth(2) the first call lowers the countdown to 1 and goes on, the second reaches 0
    // and fails, and later calls find 0 and pass.
    if (failCountdown_ > 0 && --failCountdown_ == 0) fail = true;
    // A size of 0 still takes one byte from malloc, so null means failure only.
    void* block = fail ? nullptr : std::malloc(size ? size : 1);
    if (!block) {
        ++failures_;
        return nullptr;
    }
    if (scribble_) std::memset(block, FillPattern, size);
    blocks_[block] = size;
    bytes_ += size;
    ++allocations_;
    return block;
}

StatusCode ZEB_CALL HostAllocator::Free(void* block) {
    if (!block) return StatusOk;
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        // A block freed twice in a row lands here, because the first Free erased its entry.
        ++strayFrees_;
        return ErrBadArgument;
    }
    // Spoil what is given back, so that a use after the free shows.
    if (scribble_) std::memset(block, 0xDD, found->second);
    bytes_ -= found->second;
    blocks_.erase(found);
    ++frees_;
    std::free(block);
    return StatusOk;
}

void HostAllocator::Scribble(bool on) {
    std::lock_guard<std::mutex> hold(mutex_);
    scribble_ = on;
}

void HostAllocator::FailNth(int n) {
    std::lock_guard<std::mutex> hold(mutex_);
    failCountdown_ = n > 0 ? n : 0;
}

void HostAllocator::FailAll(bool fail) {
    std::lock_guard<std::mutex> hold(mutex_);
    failAll_ = fail;
}

#define QUILLO_ALLOCATOR_READ(type, name, field) \
    type HostAllocator::name() const {           \
        std::lock_guard<std::mutex> hold(mutex_); \
        return field;                            \
    }
QUILLO_ALLOCATOR_READ(std::int64_t, attempts, attempts_)
QUILLO_ALLOCATOR_READ(std::int64_t, allocations, allocations_)
QUILLO_ALLOCATOR_READ(std::int64_t, frees, frees_)
QUILLO_ALLOCATOR_READ(std::int64_t, failures, failures_)
QUILLO_ALLOCATOR_READ(std::int64_t, strayFrees, strayFrees_)
QUILLO_ALLOCATOR_READ(std::size_t, blocksOutstanding, blocks_.size())
QUILLO_ALLOCATOR_READ(std::size_t, bytesOutstanding, bytes_)
QUILLO_ALLOCATOR_READ(std::uint32_t, lastRequestSize, lastRequestSize_)
#undef QUILLO_ALLOCATOR_READ

}  // namespace quillo::host
