/*
 * Turns the first bytes of a .npy file into an NpyHeader, or into a text that says what is wrong.
 * parse_npy_header checks magic, version and announced length first, then hands exactly the
 * announced bytes to LiteralParser, which builds a tree of Literal values. read_dtype reduces the
 * 'descr' value to an item size and packed fields; memory order and shape are copied out
 * afterwards. The first error ends the work, and the half-filled header is dropped with it.
 */
#include "npy.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace srsim {
namespace {

// The hex escape ends at N, which is no hex digit. The array also holds a terminating zero, so the
// length to compare is given separately.
constexpr char kMagic[] = "\x93NUMPY";
constexpr std::size_t kMagicSize = 6;
// Nesting of the header's literal: a dict, a list of fields, a field tuple,
// a shape tuple. Deeper is refused rather than followed.
constexpr int kMaxDepth = 6;

// The few Python literals a header holds.
struct Literal {
    enum class Kind { String, Integer, Boolean, None, Tuple, List, Dict };
    Kind kind = Kind::None;
    std::string text;      // String
    uint64_t integer = 0;  // Integer (never negative in a header)
    bool boolean = false;
    // For a dict, items[i] belongs to key_names[i]: dict() appends to both together and find()
    // relies on the equal indices.
    std::vector<Literal> items;          // Tuple, List; Dict: the values
    std::vector<std::string> key_names;  // Dict: the (string) keys of `items`
};

// Recursive descent over one cursor, pos_, which each successful rule leaves just past what it
// consumed. A failed rule returns nullopt, every caller passes that on at once, and the cursor is
// not reset, so one parser serves one document() call. The text is only viewed and must outlive
// the parser.
class LiteralParser {
public:
    explicit LiteralParser(std::string_view text) : text_(text) {}

    std::optional<Literal> document() {
        auto value = parse(0);
        if (!value) return std::nullopt;
        // numpy pads the header with spaces and a line end, so space after the dict is accepted
        // before the end is demanded.
        skip_space();
        if (pos_ != text_.size()) return fail("unexpected text after the dict");
        return value;
    }
    const std::string &error() const { return error_; }

private:
    // The first error is kept. The offset counts from the start of the header's literal, not from
    // the start of the file.
    std::optional<Literal> fail(std::string why) {
        if (error_.empty()) error_ = std::move(why) + " at offset " + std::to_string(pos_);
        return std::nullopt;
    }
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // Leading space is consumed even when the character does not match, which does no harm because
    // space between tokens has no meaning.
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Needs pos_ within the text, as parse() has checked. No word boundary is tested: of "Truex"
    // the x stays behind, and the caller refuses it as unexpected text.
    bool take_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::optional<Literal> parse(int depth) {
        // The root has depth 0 and every nested value one more, so depth 6 still passes and 7 is
        // refused. This bounds the recursion, and with it the stack, whatever the file holds. In a
        // structured header the dict is at 0, the field list at 1, a field tuple at 2 and its
        // texts at 3.
        if (depth > kMaxDepth) return fail("nested too deeply");
        skip_space();
        if (pos_ >= text_.size()) return fail("unexpected end");
        const char c = text_[pos_];
        if (c == '\'' || c == '"') return string();
        // A minus sign starts none of the branches, so a negative number ends in the "not a
        // literal" error.
        if (c >= '0' && c <= '9') return integer();
        if (c == '(') return sequence(depth, ')', Literal::Kind::Tuple);
        if (c == '[') return sequence(depth, ']', Literal::Kind::List);
        if (c == '{') return dict(depth);
        Literal word;
        if (take_word("True")) {
            word.kind = Literal::Kind::Boolean;
            word.boolean = true;
        } else if (take_word("False")) {
            word.kind = Literal::Kind::Boolean;
        } else if (take_word("None")) {
            word.kind = Literal::Kind::None;
        } else {
            return fail("not a literal of a .npy header");
        }
        return word;
    }

    std::optional<Literal> string() {
        // The caller has seen the opening quote. The string ends only at the same kind of quote;
        // the other kind is ordinary text inside it.
        const char quote = text_[pos_++];
        Literal value;
        value.kind = Literal::Kind::String;
        while (pos_ < text_.size() && text_[pos_] != quote) {
            // Field and dtype names need no escapes; a backslash is refused
            // rather than half understood.
            if (text_[pos_] == '\\' || text_[pos_] == '\n')
                return fail("escape or line end in a string");
            value.text += text_[pos_++];
        }
        if (pos_ >= text_.size()) return fail("unterminated string");
        ++pos_;
        return value;
    }

    std::optional<Literal> integer() {
        Literal value;
        value.kind = Literal::Kind::Integer;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
            // Tests before multiplying whether the result still fits. With 1844674407370955161
            // read so far, a next digit 5 gives exactly the 64-bit maximum and passes, while a 6
            // lowers the quotient to 1844674407370955160 and is refused.
            if (value.integer > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                return fail("integer too large");
            }
            value.integer = value.integer * 10 + digit;
            ++pos_;
        }
        if (pos_ < text_.size() && text_[pos_] == 'L') ++pos_;  // Python 2 wrote long integers so
        return value;
    }

    std::optional<Literal> sequence(int depth, char close, Literal::Kind kind) {
        ++pos_;
        Literal value;
        value.kind = kind;
        // Covers the empty sequence, such as "()", the shape of an array with a single item and no
        // dimensions.
        if (take(close)) return value;
        for (;;) {
            auto item = parse(depth + 1);
            if (!item) return std::nullopt;
            value.items.push_back(std::move(*item));
            if (take(close)) return value;
            if (!take(',')) return fail("expected ',' or the end of the sequence");
            if (take(close)) return value;  // a trailing comma: "(5,)"
        }
    }

    std::optional<Literal> dict(int depth) {
        ++pos_;
        Literal value;
        value.kind = Literal::Kind::Dict;
        if (take('}')) return value;
        for (;;) {
            skip_space();
            // string() skips its first character unseen, so the quote must be checked here.
            if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
                return fail("expected a string key");
            }
            auto key = string();
            if (!key) return std::nullopt;
            if (!take(':')) return fail("expected ':'");
            auto item = parse(depth + 1);
            if (!item) return std::nullopt;
            // A repeated key is refused, so find() has one answer and the count of three keys in
            // parse_npy_header means three different names.
            for (const auto &name : value.key_names) {
                if (name == key->text) return fail("key '" + name + "' given twice");
            }
            value.key_names.push_back(std::move(key->text));
            value.items.push_back(std::move(*item));
            if (take('}')) return value;
            if (!take(',')) return fail("expected ',' or '}'");
            if (take('}')) return value;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Size of a scalar dtype such as "<u2", "|u1", "<f8"; 0 when it is none the
// reader understands. Multi-byte values must be little-endian ('<').
std::size_t scalar_size(std::string_view dtype) {
    // Splits the text into byte order, kind and size: "<u2" gives '<', 'u' and "2", hence 2 bytes.
    // "<u16" fails on its digits and ">u2" on its byte order.
    if (dtype.size() < 3) return 0;
    const char order = dtype[0];
    const char kind = dtype[1];
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return 0;
    const std::string_view digits = dtype.substr(2);
    std::size_t size = 0;
    if (digits == "1")
        size = 1;
    else if (digits == "2")
        size = 2;
    else if (digits == "4")
        size = 4;
    else if (digits == "8")
        size = 8;
    else
        return 0;
    if (kind == 'b' && size != 1) return 0;
    if (kind == 'f' && size == 1) return 0;
    // A single byte has no byte order, so any of the four marks will do for size 1.
    if (size == 1 ? (order != '|' && order != '<' && order != '>' && order != '=') : order != '<') {
        return 0;
    }
    return size;
}

// The result points into `dict` and is valid only as long as that literal lives.
const Literal *find(const Literal &dict, std::string_view key) {
    for (std::size_t i = 0; i < dict.key_names.size(); ++i) {
        if (dict.key_names[i] == key) return &dict.items[i];
    }
    return nullptr;
}

// Returns nullopt on success and the error text otherwise. Expects item_size 0 and no fields in
// `header`, as both are built up from there.
std::optional<std::string> read_dtype(const Literal &descr, NpyHeader &header) {
    if (descr.kind == Literal::Kind::String) {
        header.item_size = scalar_size(descr.text);
        if (header.item_size == 0) return "dtype '" + descr.text + "' is not supported";
        header.dtype = descr.text;
        return std::nullopt;
    }
    if (descr.kind != Literal::Kind::List || descr.items.empty()) {
        return std::string("'descr' is neither a dtype text nor a list of fields");
    }
    for (const Literal &item : descr.items) {
        // A third element, with which numpy gives a field a shape of its own, is refused here too.
        if (item.kind != Literal::Kind::Tuple || item.items.size() != 2 ||
            item.items[0].kind != Literal::Kind::String ||
            item.items[1].kind != Literal::Kind::String) {
            return std::string("a field of 'descr' is not a (name, dtype) pair of texts");
        }
        NpyField field;
        field.name = item.items[0].text;
        field.dtype = item.items[1].text;
        field.size = scalar_size(field.dtype);
        if (field.size == 0)
            return "field '" + field.name + "' has dtype '" + field.dtype +
                   "', which is not supported";
        for (const NpyField &other : header.fields) {
            if (other.name == field.name) return "field '" + field.name + "' is given twice";
        }
        // Fields are packed without padding: "<u8" followed by "<u2" gets offsets 0 and 8, and the
        // item size becomes 10.
        field.offset = header.item_size;
        header.item_size += field.size;
        header.fields.push_back(std::move(field));
    }
    return std::nullopt;
}

uint32_t little_endian(const unsigned char *bytes, std::size_t count) {
    uint32_t value = 0;
    // Runs from the last byte to the first, so the first ends up lowest: 0x76 0x00 gives 118.
    // `count` may be at most 4, or high bytes would be shifted out.
    for (std::size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

// Null for a plain dtype, which has no fields. The pointer is valid until `fields` changes or the
// header goes away.
const NpyField *NpyHeader::field(std::string_view name) const {
    for (const NpyField &f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

bool NpyHeader::item_count(uint64_t &count) const {
    count = 1;
    for (uint64_t dimension : shape) {
        // The zero test keeps the division defined. For (3, 1000, 2048) the count grows 3, 3000,
        // 6144000; on overflow it is left at the product reached so far.
        if (dimension != 0 && count > std::numeric_limits<uint64_t>::max() / dimension)
            return false;
        count *= dimension;
    }
    return true;
}

std::string shape_text(const std::vector<uint64_t> &shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    // Python writes a one-item tuple with a trailing comma, "(5,)".
    if (shape.size() == 1) text += ',';
    return text + ')';
}

std::variant<NpyHeader, std::string> parse_npy_header(std::string_view bytes) {
    // The size test comes first: the comparison and the two version bytes read below need eight
    // bytes.
    if (bytes.size() < kMagicSize + 2 || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0) {
        return std::string("not a .npy file (no NUMPY magic)");
    }
    NpyHeader header;
    // Read as unsigned, since a plain char may be signed and would turn bytes from 0x80 up into
    // negative numbers.
    const auto *raw = reinterpret_cast<const unsigned char *>(bytes.data());
    header.major = raw[6];
    header.minor = raw[7];
    if (header.minor != 0 || header.major < 1 || header.major > 3) {
        return "format version " + std::to_string(header.major) + "." +
               std::to_string(header.minor) + " is not supported (1.0, 2.0 or 3.0)";
    }
    // Version 1.0 stores the header length in two bytes, the later ones in four, so the literal
    // starts at byte 10 or 12.
    const std::size_t length_bytes = header.major == 1 ? 2 : 4;
    const std::size_t start = kMagicSize + 2 + length_bytes;
    if (bytes.size() < start) return std::string("the file ends inside its header");
    const std::size_t length = little_endian(raw + kMagicSize + 2, length_bytes);
    // Tested before the size of `bytes`, so an absurd length is reported as such and not as a
    // truncated file. The text repeats kMaxNpyHeaderBytes in words and has to change with it.
    if (length > kMaxNpyHeaderBytes)
        return "the header claims " + std::to_string(length) + " bytes, more than 1 MiB";
    // Subtracting is fine here because at least `start` bytes are known to be present.
    if (bytes.size() - start < length) {
        return "the file ends inside its header (" + std::to_string(bytes.size()) +
               " bytes, the header claims " + std::to_string(start + length) + ")";
    }
    // Counted from the start of the file: a version 1.0 header of 118 bytes puts the data at 10 +
    // 118 = 128.
    header.data_offset = start + length;

    LiteralParser parser(bytes.substr(start, length));
    auto root = parser.document();
    if (!root) return "the header does not parse: " + parser.error();
    if (root->kind != Literal::Kind::Dict) return std::string("the header is not a dict");
    // Exactly three distinct keys, together with the three lookups below, rule out any additional
    // key.
    if (root->key_names.size() != 3)
        return std::string("the header has other keys than 'descr', 'fortran_order' and 'shape'");
    const Literal *descr = find(*root, "descr");
    const Literal *order = find(*root, "fortran_order");
    const Literal *shape = find(*root, "shape");
    if (!descr || !order || !shape) {
        return std::string("the header lacks one of 'descr', 'fortran_order' and 'shape'");
    }
    if (auto error = read_dtype(*descr, header)) return *error;
    if (order->kind != Literal::Kind::Boolean)
        return std::string("'fortran_order' is not True or False");
    header.fortran_order = order->boolean;
    if (shape->kind != Literal::Kind::Tuple) return std::string("'shape' is not a tuple");
    // An empty tuple leaves `shape` empty, which item_count() counts as one item.
    for (const Literal &dimension : shape->items) {
        if (dimension.kind != Literal::Kind::Integer)
            return std::string("'shape' holds something else than integers");
        header.shape.push_back(dimension.integer);
    }
    return header;
}

}  // namespace srsim
