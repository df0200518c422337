/*
 * Copies a block with plain memcpy or, for mid-sized blocks on processors with SSE2, with stores
 * that bypass the cache. The fence in finishStreamingCopies() has to run on the thread that made
 * the copies, since it orders only that thread's own stores.
 */
#include "bulk_copy.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELTRANE_STREAMING_STORES 1
#endif

namespace veltrane {

void copyBlock(void *destination, const void *source, std::size_t bytes, bool streaming) {
#if defined(VELTRANE_STREAMING_STORES)
    if (streaming && bytes >= 256 && bytes < kLibraryStreamingBytes) {
        auto *out = static_cast<unsigned char *>(destination);
        auto *in = static_cast<const unsigned char *>(source);
        // Streaming stores need a 16-byte aligned destination.
        const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(out) & 15)) & 15;
        // A destination address ending in 5 gives 16 - 5 = 11 bytes here; an aligned one gives 16
        // & 15 = 0 and nothing is copied.
        std::memcpy(out, in, head);
        out += head;
        in += head;
        bytes -= head;
        // The loads are the unaligned kind because the head aligned only the destination; the
        // source may sit at a different offset.
        for (; bytes >= 64; bytes -= 64, out += 64, in += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 48));
            _mm_stream_si128(reinterpret_cast<__m128i *>(out), a);
            _mm_stream_si128(reinterpret_cast<__m128i *>(out + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i *>(out + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i *>(out + 48), d);
        }
        // The tail is 0 to 63 bytes, too short for another pass.
        std::memcpy(out, in, bytes);
        return;
    }
#else
    (void)streaming;
#endif
    std::memcpy(destination, source, bytes);
}

void finishStreamingCopies() {
#if defined(VELTRANE_STREAMING_STORES)
    // Streaming stores are weakly ordered: make them visible before the
    // buffer is handed back.
    _mm_sfence();
#endif
}

}  // namespace veltrane
