// Memory for image-sized blocks, shared by the bridge and the virtual sensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

namespace corvane {

// A transparent huge page on x86-64 and most aarch64 kernels.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` bytes from malloc, or null. A block of at least a huge page is
// aligned to one and, on Linux, its whole huge pages are asked to be backed
// by huge pages: faulting in a 400 MB image then takes 200 faults instead of
// 100,000 (a fault per 4 KiB page, each clearing it, cost more than the copy
// that touched it). The tail after the last whole huge page stays on small
// pages, so a block never holds more memory than its size rounded to 4 KiB.
// Free with std::free. The contents are not set.
inline void *allocate_large_block(std::size_t bytes) noexcept {
    if (bytes < kHugePageBytes) return std::malloc(bytes);
    // No allocator gives more; asking would only make a sanitizer stop.
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX)) return nullptr;
#if defined(__linux__)
    void *block = nullptr;
    if (posix_memalign(&block, kHugePageBytes, bytes) != 0) return nullptr;
    // Only advice: without huge pages the block is used as it is.
    madvise(block, bytes & ~(kHugePageBytes - 1), MADV_HUGEPAGE);
    return block;
#else
    return std::malloc(bytes);
#endif
}

}  // namespace corvane
