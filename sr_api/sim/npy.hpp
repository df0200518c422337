#pragma once
// The header of a .npy file (numpy's array file): magic, format version, and
// the Python dict literal that gives the dtype, the memory order and the
// shape. Only what recordings use is understood: scalar little-endian or
// byte-sized dtypes of the kinds b, i, u, f, and structured dtypes made of
// such fields.
//
// Thread safety: pure functions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace srsim {

// A header longer than this is refused (numpy writes a few hundred bytes).
inline constexpr std::size_t kMaxNpyHeaderBytes = std::size_t{1} << 20;

struct NpyField {
    std::string name;
    std::string dtype;  // as written, e.g. "<u8"
    std::size_t offset = 0;
    std::size_t size = 0;
};

struct NpyHeader {
    int major = 0;
    int minor = 0;
    // The dtype of a plain array as written ("<u2"); empty for a structured one.
    std::string dtype;
    // The fields of a structured dtype, packed in order; empty for a plain one.
    std::vector<NpyField> fields;
    std::size_t item_size = 0;
    bool fortran_order = false;
    std::vector<uint64_t> shape;
    std::size_t data_offset = 0;  // where the array's bytes begin

    const NpyField *field(std::string_view name) const;
    // Items in the shape (1 for shape ()); false when that overflows 64 bits.
    bool item_count(uint64_t &count) const;
};

// Parses the header at the start of `bytes` (the file's first bytes, at
// least through the header); the text of what is wrong otherwise.
std::variant<NpyHeader, std::string> parse_npy_header(std::string_view bytes);

// "(3, 1000, 2048)", as numpy writes a shape.
std::string shape_text(const std::vector<uint64_t> &shape);

}  // namespace srsim
