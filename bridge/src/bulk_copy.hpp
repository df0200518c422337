// Copies of image planes into callers' buffers.
#pragma once

#include <cstddef>

namespace veltrane {

// Copies that together write at least this many bytes bypass the caches:
// such a destination does not stay in cache anyway, and streaming stores
// save reading it in first (a third of the memory traffic).
constexpr std::size_t kStreamingCopyBytes = std::size_t{4} << 20;
// Blocks from this size on are left to memcpy, which streams them itself.
constexpr std::size_t kLibraryStreamingBytes = std::size_t{2} << 20;

// memcpy, or with streaming stores where the processor has them. A run of
// streaming copies ends with finishStreamingCopies() before the data is
// handed over to another thread.
void copyBlock(void *destination, const void *source, std::size_t bytes, bool streaming);
void finishStreamingCopies();

}  // namespace veltrane
