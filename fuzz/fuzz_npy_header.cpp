// libFuzzer target: the .npy header reader of the recordings' replay on
// arbitrary bytes. Besides crashes and sanitizer reports it stops on a
// broken promise: an accepted header lies inside the bytes it was read from
// and describes a dtype it can size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "npy.hpp"

namespace {

[[noreturn]] void broken(const char *promise) {
    std::fprintf(stderr, ".npy header reader broke its promise: %s\n", promise);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto result = srsim::parse_npy_header(bytes);
    if (const auto *error = std::get_if<std::string>(&result)) {
        if (error->empty()) broken("an error says what is wrong");
        return 0;
    }
    const auto &header = std::get<srsim::NpyHeader>(result);
    if (header.data_offset > size) broken("the data begin inside the bytes read");
    if (header.item_size == 0) broken("an accepted dtype has a size");
    if (header.dtype.empty() == header.fields.empty()) broken("plain or structured, not both");
    std::size_t end = 0;
    for (const auto &field : header.fields) {
        if (field.offset != end || field.size == 0) broken("fields packed in order");
        end += field.size;
    }
    if (!header.fields.empty() && end != header.item_size) broken("fields fill the item");
    uint64_t count = 0;
    header.item_count(count);
    (void)srsim::shape_text(header.shape);
    return 0;
}
