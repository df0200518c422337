// The exception firewall at the C interface and the per-thread failure slot.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "export_guard.hpp"
#include "image_record.hpp"
#include "veltrane.h"

namespace {

// Reading empties the calling thread's slot, so a test that wants both the kind and the text must
// compare the pair from one call: a second call gives VELTRANE_ERROR_NONE and an empty text.
std::pair<int32_t, std::string> take() {
    char text[256];
    const int32_t kind = veltrane_take_last_error(text, sizeof text);
    return {kind, text};
}

}  // namespace

TEST(ExportGuard, EveryExceptionBecomesTheDefaultAndAKind) {
    using veltrane::guarded;
    EXPECT_EQ(guarded(7, []() -> int { throw veltrane::FatalErrorException("FATAL: boom"); }), 7);
    EXPECT_EQ(take(), std::make_pair(VELTRANE_ERROR_FATAL, std::string("FATAL: boom")));
    EXPECT_EQ(guarded(-1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(take().first, VELTRANE_ERROR_NO_MEMORY);
    EXPECT_EQ(guarded(0, []() -> int { throw std::runtime_error("odd"); }), 0);
    EXPECT_EQ(take(),
              std::make_pair(VELTRANE_ERROR_FATAL, std::string("FATAL: internal error: odd")));
    EXPECT_EQ(guarded(0, []() -> int { throw 42; }), 0);
    EXPECT_EQ(take().first, VELTRANE_ERROR_FATAL);
    EXPECT_EQ(take(), std::make_pair(VELTRANE_ERROR_NONE, std::string()));
}

TEST(ExportGuard, TheSlotBelongsToTheFailingThread) {
    veltrane::guarded(0, []() -> int { throw veltrane::FatalErrorException("FATAL: here"); });
    std::pair<int32_t, std::string> elsewhere;
    // The join comes before `elsewhere` is read, and the other thread's take() must leave this
    // thread's slot as it was.
    std::thread([&] { elsewhere = take(); }).join();
    EXPECT_EQ(elsewhere.first, VELTRANE_ERROR_NONE);
    EXPECT_EQ(take().second, "FATAL: here");
}

TEST(ExportGuard, LongTextsAreCutToTheBuffer) {
    const std::string text = "FATAL: " + std::string(10000, 'x');
    veltrane::guarded(0, [&]() -> int { throw veltrane::FatalErrorException(text); });
    char small[16];
    // No byte of the filling is zero, so the string below ends at 15 characters only if the call
    // wrote the terminator into the sixteenth byte.
    std::memset(small, 0x7f, sizeof small);
    EXPECT_EQ(veltrane_take_last_error(small, sizeof small), VELTRANE_ERROR_FATAL);
    EXPECT_EQ(std::string(small), text.substr(0, 15));
}

TEST(ExportGuard, OversizedBufferIsAnAllocationFailure) {
    veltrane::SensorImageData huge(65536, 65536, 1, 0);  // 2^33 bytes
    auto *image = reinterpret_cast<veltrane_image *>(&huge);
    EXPECT_EQ(allocate_profile_raw_data_buffer(image), nullptr);
    EXPECT_EQ(take().first, VELTRANE_ERROR_NO_MEMORY);
    EXPECT_EQ(allocate_zmap_raw_data_buffer(image), nullptr);
    EXPECT_EQ(take().first, VELTRANE_ERROR_NO_MEMORY);
    // 3 x 2 values fit easily, and a success must leave no kind behind in the slot that take()
    // emptied just above.
    veltrane::SensorImageData small(3, 2, 1, 0);
    uint16_t *buffer = allocate_zmap_raw_data_buffer(reinterpret_cast<veltrane_image *>(&small));
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(take().first, VELTRANE_ERROR_NONE);
    // free_profile_raw_data_buffer also takes back what the zmap allocator gave.
    free_profile_raw_data_buffer(buffer);
}
