#include "filters.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// The hot loops are written so that the compiler vectorises them over x (the
// columns). On x86-64 Linux the row kernels are also built for AVX-512
// (x86-64-v4) and AVX2 and chosen at load time; the baseline build stays SSE2.
// The 5 x 5 kernel has no AVX-512 build: it ran 5 % slower there than with AVX2
// (bench_filters.py on an AMD EPYC), the 3 x 3 kernel and the smoothing 10-30 %
// faster. Not under ThreadSanitizer, whose runtime is not ready when the loader
// runs the clone resolvers.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) &&       \
    !defined(__SANITIZE_THREAD__)
#  define SRSIM_HOT __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#  define SRSIM_HOT_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#  define SRSIM_HOT
#  define SRSIM_HOT_AVX2
#endif

// The row loops read from and write to distinct buffers; saying so lets the
// vectoriser skip its run-time overlap checks across the many row pointers.
#if defined(__clang__)
#  define SRSIM_NO_ALIAS_LOOP  // clang warns where it cannot follow the hint; g++ is the build
                               // compiler
#elif defined(__GNUC__)
#  define SRSIM_NO_ALIAS_LOOP _Pragma("GCC ivdep")
#elif defined(_MSC_VER)
#  define SRSIM_NO_ALIAS_LOOP __pragma(loop(ivdep))
#else
#  define SRSIM_NO_ALIAS_LOOP
#endif

// The networks must become straight-line code inside the row loops; long
// networks exceed the compiler's inlining limits otherwise.
#if defined(__GNUC__) || defined(__clang__)
#  define SRSIM_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#  define SRSIM_INLINE __forceinline
#else
#  define SRSIM_INLINE inline
#endif

namespace srsim {
namespace {

using std::size_t;

// Plain min / max. Unlike std::min and std::max used side by side (which
// break ties differently), these become single vector min/max instructions.
SRSIM_INLINE uint16_t lower(uint16_t a, uint16_t b) { return a < b ? a : b; }
SRSIM_INLINE uint16_t upper(uint16_t a, uint16_t b) { return a > b ? a : b; }

int clamp_index(long long i, int size) {
    return static_cast<int>(std::clamp<long long>(i, 0, size - 1));
}

// ---- Compare-exchange networks ---------------------------------------------
//
// A network works on numbered variables. CompareExchange leaves the smaller
// value in `a` and the larger in `b`; KeepMin / KeepMax are what is left of a
// compare-exchange when only one of its results is used further on.

enum class OpKind : unsigned char { CompareExchange, KeepMin, KeepMax };

struct Op {
    unsigned short a = 0;
    unsigned short b = 0;
    OpKind kind = OpKind::CompareExchange;
};

constexpr int kInfinity = -1;  // a slot padded to a power of two: above every value

// Applies comparator (i, j), i < j, of a network over slots to the variables the
// slots hold. Padding slots act as +infinity, so no operation is emitted for them.
constexpr void compare_slots(std::vector<int> &slots, int i, int j, std::vector<Op> &ops) {
    const int vi = slots[static_cast<size_t>(i)];
    const int vj = slots[static_cast<size_t>(j)];
    if (vi == kInfinity) {
        std::swap(slots[static_cast<size_t>(i)], slots[static_cast<size_t>(j)]);
    } else if (vj != kInfinity) {
        ops.push_back(Op{static_cast<unsigned short>(vi), static_cast<unsigned short>(vj),
                         OpKind::CompareExchange});
    }
}

// Batcher's odd-even merge of the sorted halves of slots [lo, hi] (inclusive;
// the length is a power of two), comparing slots r apart.
constexpr void odd_even_merge(std::vector<int> &slots, int lo, int hi, int r,
                              std::vector<Op> &ops) {
    const int step = r * 2;
    if (step < hi - lo) {
        odd_even_merge(slots, lo, hi, step, ops);
        odd_even_merge(slots, lo + r, hi, step, ops);
        for (int i = lo + r; i < hi - r; i += step) compare_slots(slots, i, i + r, ops);
    } else {
        compare_slots(slots, lo, lo + r, ops);
    }
}

constexpr void odd_even_merge_sort(std::vector<int> &slots, int lo, int hi, std::vector<Op> &ops) {
    if (hi - lo >= 1) {
        const int mid = lo + (hi - lo) / 2;
        odd_even_merge_sort(slots, lo, mid, ops);
        odd_even_merge_sort(slots, mid + 1, hi, ops);
        odd_even_merge(slots, lo, hi, 1, ops);
    }
}

constexpr int power_of_two_at_least(int n) {
    int p = 1;
    while (p < n) p *= 2;
    return p;
}

// Merges two sorted lists of variables; returns the merged list, in order.
constexpr std::vector<int> merge_sorted(const std::vector<int> &a, const std::vector<int> &b,
                                        std::vector<Op> &ops) {
    const int half = power_of_two_at_least(static_cast<int>(std::max(a.size(), b.size())));
    std::vector<int> slots(static_cast<size_t>(2 * half), kInfinity);
    std::copy(a.begin(), a.end(), slots.begin());
    std::copy(b.begin(), b.end(), slots.begin() + half);
    odd_even_merge(slots, 0, 2 * half - 1, 1, ops);
    slots.resize(a.size() + b.size());  // the padding has moved to the end
    return slots;
}

// Sorting network over variables 0..n-1; `order` receives the variable that
// holds each rank afterwards.
constexpr std::vector<Op> sorting_network(int n, std::vector<int> &order) {
    const int size = power_of_two_at_least(n);
    std::vector<int> slots(static_cast<size_t>(size), kInfinity);
    for (int i = 0; i < n; ++i) slots[static_cast<size_t>(i)] = i;
    std::vector<Op> ops;
    odd_even_merge_sort(slots, 0, size - 1, ops);
    slots.resize(static_cast<size_t>(n));
    order = slots;
    return ops;
}

// Drops every operation whose results do not reach `outputs`, and reduces a
// compare-exchange of which one result is used to a single min or max.
constexpr std::vector<Op> prune(const std::vector<Op> &ops, int variables,
                                const std::vector<int> &outputs) {
    std::vector<char> needed(static_cast<size_t>(variables),
                             0);  // not vector<bool>: clang 14 cannot evaluate it at compile time
    for (const int v : outputs) needed[static_cast<size_t>(v)] = 1;
    std::vector<Op> kept;
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        const bool low = needed[it->a];
        const bool high = needed[it->b];
        if (!low && !high) continue;
        Op op = *it;
        op.kind = low && high ? OpKind::CompareExchange : low ? OpKind::KeepMin : OpKind::KeepMax;
        kept.push_back(op);
        needed[it->a] = needed[it->b] = 1;
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// A network and, for each of its outputs in order, the variable holding it.
struct NetworkPlan {
    std::vector<Op> ops;
    std::vector<int> outputs;
};

constexpr std::vector<int> iota_list(int first, int count) {
    std::vector<int> list;
    for (int i = 0; i < count; ++i) list.push_back(first + i);
    return list;
}

// Sorts n variables; outputs: ranks 0..n-1.
template <int N>
constexpr NetworkPlan sorting_plan() {
    NetworkPlan plan;
    plan.ops = sorting_network(N, plan.outputs);
    return plan;
}

// Merges sorted variables 0..N-1 with sorted N..2N-1, keeping ranks
// [First, First + Count) of the result.
template <int N, int First, int Count>
constexpr NetworkPlan merge_plan() {
    std::vector<Op> ops;
    const auto merged = merge_sorted(iota_list(0, N), iota_list(N, N), ops);
    NetworkPlan plan;
    plan.outputs.assign(merged.begin() + First, merged.begin() + First + Count);
    plan.ops = prune(ops, 2 * N, plan.outputs);
    return plan;
}

// Median of KX columns of KY values that are already sorted (variable
// c * KY + k is rank k of column c): the columns are merged pairwise up a tree.
template <int KX, int KY>
constexpr NetworkPlan median_of_sorted_columns_plan() {
    std::vector<Op> ops;
    std::vector<std::vector<int>> lists;
    for (int c = 0; c < KX; ++c) lists.push_back(iota_list(c * KY, KY));
    while (lists.size() > 1) {
        std::vector<std::vector<int>> merged;
        for (size_t i = 0; i + 1 < lists.size(); i += 2)
            merged.push_back(merge_sorted(lists[i], lists[i + 1], ops));
        if (lists.size() % 2 == 1) merged.push_back(lists.back());
        lists = merged;
    }
    NetworkPlan plan;
    plan.outputs = {lists[0][static_cast<size_t>(KX * KY / 2)]};
    plan.ops = prune(ops, KX * KY, plan.outputs);
    return plan;
}

// A network fixed at compile time, as arrays the code generator can walk.
template <NetworkPlan (*Build)()>
struct Network {
    static constexpr size_t kOpCount = Build().ops.size();
    static constexpr size_t kOutputCount = Build().outputs.size();
    static constexpr std::array<Op, kOpCount> kOps = [] {
        std::array<Op, kOpCount> ops{};
        const auto plan = Build();
        std::copy(plan.ops.begin(), plan.ops.end(), ops.begin());
        return ops;
    }();
    static constexpr std::array<int, kOutputCount> kOutputs = [] {
        std::array<int, kOutputCount> outputs{};
        const auto plan = Build();
        std::copy(plan.outputs.begin(), plan.outputs.end(), outputs.begin());
        return outputs;
    }();
};

template <Op op>
SRSIM_INLINE void apply(uint16_t *v) {
    if constexpr (op.kind == OpKind::CompareExchange) {
        const uint16_t low = lower(v[op.a], v[op.b]);
        const uint16_t high = upper(v[op.a], v[op.b]);
        v[op.a] = low;
        v[op.b] = high;
    } else if constexpr (op.kind == OpKind::KeepMin) {
        v[op.a] = lower(v[op.a], v[op.b]);
    } else {
        v[op.b] = upper(v[op.a], v[op.b]);
    }
}

template <const auto &Ops, size_t... I>
SRSIM_INLINE void run_ops([[maybe_unused]] uint16_t *v, std::index_sequence<I...>) {
    (apply<Ops[I]>(v), ...);
}

// Straight-line code of a network: the compiler keeps `v` in registers and
// vectorises the loop around it.
template <typename Net>
SRSIM_INLINE void run(uint16_t *v) {
    run_ops<Net::kOps>(v, std::make_index_sequence<Net::kOpCount>{});
}

// ---- Network medians, one output row at a time ------------------------------
//
// A row function gets the KY source rows of its window (unpadded, rows above
// and below the image already repeated) and writes one output row. Columns
// are sorted once each and shared by the KX windows that contain them; the
// column arrays get KX / 2 repeated columns on each side, which is where
// the repeated edge pixels go.

// Scratch arrays: `arrays` arrays of `length` values. Array k starts
// `place` + k * 128 bytes modulo 4 KiB. Loads whose address matches that of a
// recent store in the low 12 bits are held up by the processor as if they
// depended on it (several times slower); row functions place their arrays
// away from the row they write, and apart from each other.
template <typename T>
class Scratch {
public:
    void reserve(size_t arrays, size_t length, const void *place) {
        constexpr size_t page = 4096, skew = 128;
        const size_t bytes = length * sizeof(T);
        stride_ = ((bytes + page - 1 - skew) / page * page + skew) / sizeof(T);
        const size_t needed = arrays * stride_ + page / sizeof(T);
        if (data_.size() < needed) data_.resize(needed);
        const auto start = reinterpret_cast<std::uintptr_t>(data_.data());
        offset_ = ((reinterpret_cast<std::uintptr_t>(place) - start) % page) / sizeof(T);
    }
    T *array(size_t k) { return data_.data() + offset_ + k * stride_; }

private:
    std::vector<T> data_;
    size_t stride_ = 0;
    size_t offset_ = 0;
};

// Where a row function puts its scratch: half a page away from its output.
const void *away_from(const void *out) { return static_cast<const char *>(out) + 2048; }

// Writes ranks of each column of `rows` into sorted[k] at offset `margin` and
// repeats the edge columns into the margins.
template <int KY>
SRSIM_HOT void sort_columns(const uint16_t *const *rows, int width, int margin,
                            uint16_t *const *sorted) {
    using Sort = Network<sorting_plan<KY>>;
    std::array<const uint16_t *, KY> in{};
    std::copy(rows, rows + KY, in.begin());
    std::array<uint16_t *, KY> out{};
    for (int k = 0; k < KY; ++k) out[static_cast<size_t>(k)] = sorted[k] + margin;
    SRSIM_NO_ALIAS_LOOP
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        uint16_t v[KY];
        for (int r = 0; r < KY; ++r) v[r] = in[static_cast<size_t>(r)][x];
        run<Sort>(v);
        for (int k = 0; k < KY; ++k)
            out[static_cast<size_t>(k)][x] = v[Sort::kOutputs[static_cast<size_t>(k)]];
    }
    for (int k = 0; k < KY; ++k) {
        std::fill(sorted[k], sorted[k] + margin, sorted[k][margin]);
        std::fill(sorted[k] + margin + width, sorted[k] + 2 * margin + width,
                  sorted[k][margin + width - 1]);
    }
}

// A row function writes `count` consecutive output rows (1, or 2 where
// `rows_per_call` allows) from the KY + count - 1 source rows around them.
using MedianRowFn = void (*)(const uint16_t *const *rows, Scratch<uint16_t> &scratch, int width,
                             uint16_t *const *out, int count);

// The median of a 3 x 3 window from its sorted columns (low, middle, high):
// the median of the largest low, the median middle and the smallest high.
SRSIM_INLINE void median_3x3_from_sorted(const uint16_t *__restrict lo,
                                         const uint16_t *__restrict mid,
                                         const uint16_t *__restrict hi, int width,
                                         uint16_t *__restrict out) {
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        const uint16_t a = upper(upper(lo[x], lo[x + 1]), lo[x + 2]);
        const uint16_t c = lower(lower(hi[x], hi[x + 1]), hi[x + 2]);
        const uint16_t m0 = mid[x], m1 = mid[x + 1], m2 = mid[x + 2];
        const uint16_t b = upper(lower(m0, m1), lower(upper(m0, m1), m2));
        out[x] = upper(lower(a, b), lower(upper(a, b), c));
    }
}

// Repeats the first and last value of a column array (margin 1) outwards.
void repeat_edges(uint16_t *sorted, int width) {
    sorted[0] = sorted[1];
    sorted[width + 1] = sorted[width];
}

// 3 x 3, two output rows per call when possible: they share two source rows,
// which are sorted once as a pair.
SRSIM_HOT void median_rows_3x3(const uint16_t *const *rows, Scratch<uint16_t> &scratch, int width,
                               uint16_t *const *out, int count) {
    scratch.reserve(6, static_cast<size_t>(width) + 2, away_from(out[0]));
    if (count == 1) {
        uint16_t *sorted[3] = {scratch.array(0), scratch.array(1), scratch.array(2)};
        sort_columns<3>(rows, width, 1, sorted);
        median_3x3_from_sorted(sorted[0], sorted[1], sorted[2], width, out[0]);
        return;
    }
    const uint16_t *__restrict above = rows[0];
    const uint16_t *__restrict first = rows[1];
    const uint16_t *__restrict second = rows[2];
    const uint16_t *__restrict below = rows[3];
    uint16_t *__restrict lo0 = scratch.array(0) + 1;
    uint16_t *__restrict mid0 = scratch.array(1) + 1;
    uint16_t *__restrict hi0 = scratch.array(2) + 1;
    uint16_t *__restrict lo1 = scratch.array(3) + 1;
    uint16_t *__restrict mid1 = scratch.array(4) + 1;
    uint16_t *__restrict hi1 = scratch.array(5) + 1;
    SRSIM_NO_ALIAS_LOOP
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        const uint16_t p = lower(first[x], second[x]), q = upper(first[x], second[x]);
        const uint16_t a = above[x], d = below[x];
        lo0[x] = lower(a, p);
        hi0[x] = upper(a, q);
        mid0[x] = upper(p, lower(a, q));
        lo1[x] = lower(d, p);
        hi1[x] = upper(d, q);
        mid1[x] = upper(p, lower(d, q));
    }
    for (size_t k = 0; k < 6; ++k) repeat_edges(scratch.array(k), width);
    median_3x3_from_sorted(scratch.array(0), scratch.array(1), scratch.array(2), width, out[0]);
    median_3x3_from_sorted(scratch.array(3), scratch.array(4), scratch.array(5), width, out[1]);
}

// 5 x 5: columns are sorted, neighbouring columns merged into sorted pairs
// (shared by two windows), and a window is the pair at x, the pair at x + 2
// and the column at x + 4. Of the merge of the two pairs only ranks 7..12 can
// be the median; the median of those with the column is then a k-th of two
// sorted lists: min over splits of the larger of the two split ends.
SRSIM_HOT_AVX2 void median_rows_5x5(const uint16_t *const *rows, Scratch<uint16_t> &scratch,
                                    int width, uint16_t *const *out_rows, int /*count: always 1*/) {
    uint16_t *__restrict out = out_rows[0];
    using PairMerge = Network<merge_plan<5, 0, 10>>;
    using Middle = Network<merge_plan<10, 7, 6>>;
    const size_t padded = static_cast<size_t>(width) + 4;
    scratch.reserve(15, padded, away_from(out));
    uint16_t *sorted[5];
    for (size_t k = 0; k < 5; ++k) sorted[k] = scratch.array(k);
    sort_columns<5>(rows, width, 2, sorted);
    std::array<uint16_t *, 10> pair{};
    for (size_t k = 0; k < 10; ++k) pair[k] = scratch.array(5 + k);

    std::array<const uint16_t *, 5> s{};
    std::copy(sorted, sorted + 5, s.begin());
    SRSIM_NO_ALIAS_LOOP
    for (size_t x = 0; x + 1 < padded; ++x) {
        uint16_t v[10];
        for (size_t k = 0; k < 5; ++k) {
            v[k] = s[k][x];
            v[5 + k] = s[k][x + 1];
        }
        run<PairMerge>(v);
        for (size_t j = 0; j < 10; ++j) pair[j][x] = v[PairMerge::kOutputs[j]];
    }
    SRSIM_NO_ALIAS_LOOP
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        uint16_t v[20];
        for (size_t j = 0; j < 10; ++j) {
            v[j] = pair[j][x];
            v[10 + j] = pair[j][x + 2];
        }
        run<Middle>(v);
        // Rank 12 of (ranks 7..12 of the 20) and the column c: splits i = 8..13.
        uint16_t median = v[Middle::kOutputs[5]];  // i = 13: all of the 13 from the pairs
        for (size_t i = 8; i < 13; ++i)
            median = lower(median, upper(v[Middle::kOutputs[i - 8]], s[12 - i][x + 4]));
        out[x] = median;
    }
}

// Any KX, KY up to 7: sorted columns, then a pruned merge tree per window.
template <int KX, int KY>
SRSIM_HOT void median_rows(const uint16_t *const *rows, Scratch<uint16_t> &scratch, int width,
                           uint16_t *const *out_rows, int /*count: always 1*/) {
    uint16_t *__restrict out = out_rows[0];
    using Select = Network<median_of_sorted_columns_plan<KX, KY>>;
    const size_t padded = static_cast<size_t>(width) + KX - 1;
    scratch.reserve(KY, padded, away_from(out));
    std::array<uint16_t *, KY> sorted{};
    for (size_t k = 0; k < KY; ++k) sorted[k] = scratch.array(k);
    sort_columns<KY>(rows, width, KX / 2, sorted.data());
    SRSIM_NO_ALIAS_LOOP
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        uint16_t v[KX * KY];
        for (size_t c = 0; c < KX; ++c)
            for (size_t k = 0; k < KY; ++k) v[c * KY + k] = sorted[k][x + c];
        run<Select>(v);
        out[x] = v[Select::kOutputs[0]];
    }
}

// Kernel sides handled by networks (see network_row_fn); larger kernels use
// the histogram below.
constexpr int kMaxNetworkSide = 7;

struct MedianRows {
    MedianRowFn fn = nullptr;
    int rows_per_call = 1;
};

template <int KX, int KY>
constexpr MedianRows row_fn_if(int kx, int ky) {
    if (kx != KX || ky != KY) return {};
    if constexpr (KX == 3 && KY == 3)
        return {&median_rows_3x3, 2};
    else if constexpr (KX == 5 && KY == 5)
        return {&median_rows_5x5, 1};
    else
        return {&median_rows<KX, KY>, 1};
}

template <int KX, int... KYs>
constexpr MedianRows row_fn_for_x(int kx, int ky, std::integer_sequence<int, KYs...>) {
    MedianRows found;
    ((found = found.fn ? found : row_fn_if<KX, KYs>(kx, ky)), ...);
    return found;
}

MedianRows network_row_fn(int kx, int ky) {
    using Sides = std::integer_sequence<int, 1, 3, 5, 7>;
    MedianRows found;
    [&]<int... KXs>(std::integer_sequence<int, KXs...>) {
        ((found = found.fn ? found : row_fn_for_x<KXs>(kx, ky, Sides{})), ...);
    }
    (Sides{});
    return found;
}

// One pass of a network median. In place, the source rows that later output
// rows still need are kept in a ring, copied before their row is overwritten.
void median_pass_network(MedianRows row_fn, int ky, int width, int height, const uint16_t *source,
                         uint16_t *target) {
    const int ry = ky / 2;
    const size_t w = static_cast<size_t>(width);
    const bool in_place = source == target;
    const int ring_rows = ky + row_fn.rows_per_call - 1;
    // The ring is read together with the scratch stores, and written from the
    // source: keep it away from both.
    Scratch<uint16_t> ring;
    if (in_place)
        ring.reserve(static_cast<size_t>(ring_rows), w,
                     static_cast<const char *>(static_cast<const void *>(target)) + 256);
    auto source_row = [&](int r) -> const uint16_t * {
        return in_place ? ring.array(static_cast<size_t>(r % ring_rows))
                        : source + static_cast<size_t>(r) * w;
    };
    Scratch<uint16_t> scratch;
    std::array<const uint16_t *, kMaxNetworkSide + 1> rows{};
    std::array<uint16_t *, 2> out{};
    int loaded = 0;  // source rows 0..loaded-1 are (or were) in the ring
    for (int y = 0; y < height;) {
        const int count = std::min(row_fn.rows_per_call, height - y);
        if (in_place) {
            for (const int last = std::min(y + count - 1 + ry, height - 1); loaded <= last;
                 ++loaded)
                std::memcpy(ring.array(static_cast<size_t>(loaded % ring_rows)),
                            source + static_cast<size_t>(loaded) * w, w * sizeof(uint16_t));
        }
        for (int d = 0; d < ky + count - 1; ++d)
            rows[static_cast<size_t>(d)] =
                source_row(clamp_index(static_cast<long long>(y) + d - ry, height));
        for (int i = 0; i < count; ++i)
            out[static_cast<size_t>(i)] = target + static_cast<size_t>(y + i) * w;
        row_fn.fn(rows.data(), scratch, width, out.data(), count);
        y += count;
    }
}

// ---- Histogram median for large kernels -------------------------------------
//
// A window slides along each row (Huang's method) over a two-level histogram:
// 256 coarse bins of the high byte, 65536 fine bins. Out-of-image positions
// repeat the edge, so edge rows and columns enter with a weight.

template <typename Count>
class SlidingHistogram {
public:
    SlidingHistogram() : fine_(std::make_unique<Count[]>(65536)) {}

    void add(uint16_t value, Count weight) {
        fine_[value] += weight;
        coarse_[value >> 8] += weight;
        if ((value >> 8) < bin_) below_ += weight;
    }
    void remove(uint16_t value, Count weight) {
        fine_[value] -= weight;
        coarse_[value >> 8] -= weight;
        if ((value >> 8) < bin_) below_ -= weight;
    }
    // The value of 0-based rank `rank` among the counted values.
    uint16_t select(Count rank) {
        // The median moves little between neighbouring windows: walk the coarse
        // bins from the last one.
        while (below_ > rank) below_ -= coarse_[--bin_];
        while (below_ + coarse_[bin_] <= rank) below_ += coarse_[bin_++];
        Count seen = below_;
        const size_t base = bin_ << 8;
        size_t v = base;
        while (seen + fine_[v] <= rank) seen += fine_[v++];
        return static_cast<uint16_t>(v);
    }

private:
    std::unique_ptr<Count[]> fine_;
    std::array<Count, 256> coarse_{};
    size_t bin_ = 0;   // coarse bin of the last selected value
    Count below_ = 0;  // count in coarse bins below bin_
};

// Source indices in [centre - radius, centre + radius] clamped to [0, size),
// as (index, multiplicity) runs.
struct Span {
    int first = 0, last = 0;    // the indices inside the image
    long long low_weight = 0;   // weight of `first` (includes the repeats below 0)
    long long high_weight = 0;  // weight of `last` (includes the repeats past the end)
};

Span clamped_span(int centre, int radius, int size) {
    const long long lo = static_cast<long long>(centre) - radius;
    const long long hi = static_cast<long long>(centre) + radius;
    Span s;
    s.first = clamp_index(lo, size);
    s.last = clamp_index(hi, size);
    if (s.first == s.last) {
        s.low_weight = s.high_weight = hi - lo + 1;
    } else {
        s.low_weight = s.first - lo + 1;
        s.high_weight = hi - s.last + 1;
    }
    return s;
}

template <typename Count>
void median_pass_histogram(int kx, int ky, int width, int height, const uint16_t *source,
                           uint16_t *target) {
    const int rx = kx / 2, ry = ky / 2;
    const Count rank = static_cast<Count>(static_cast<unsigned long long>(kx) *
                                          static_cast<unsigned long long>(ky) / 2);
    // The whole source is kept: for large kernels an output row needs most rows.
    const std::vector<uint16_t> input(source, source + static_cast<size_t>(width) *
                                                           static_cast<size_t>(height));
    SlidingHistogram<Count> histogram;
    for (int y = 0; y < height; ++y) {
        const Span rows = clamped_span(y, ry, height);
        auto column = [&](int x, Count weight, bool adding) {
            for (int r = rows.first; r <= rows.last; ++r) {
                Count w = weight;
                if (r == rows.first)
                    w = static_cast<Count>(w * static_cast<Count>(rows.low_weight));
                else if (r == rows.last)
                    w = static_cast<Count>(w * static_cast<Count>(rows.high_weight));
                const uint16_t value = input[static_cast<size_t>(r) * static_cast<size_t>(width) +
                                             static_cast<size_t>(x)];
                if (adding)
                    histogram.add(value, w);
                else
                    histogram.remove(value, w);
            }
        };
        auto window = [&](int x, bool adding) {
            const Span cols = clamped_span(x, rx, width);
            for (int c = cols.first; c <= cols.last; ++c) {
                const long long w = c == cols.first  ? cols.low_weight
                                    : c == cols.last ? cols.high_weight
                                                     : 1;
                column(c, static_cast<Count>(w), adding);
            }
        };
        window(0, true);
        uint16_t *out = target + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0;; ++x) {
            out[x] = histogram.select(rank);
            if (x + 1 == width) break;
            column(clamp_index(static_cast<long long>(x) - rx, width), 1, false);
            column(clamp_index(static_cast<long long>(x) + 1 + rx, width), 1, true);
        }
        window(width - 1, false);
    }
}

void median_pass(int kx, int ky, int width, int height, const uint16_t *source, uint16_t *target) {
    if (const MedianRows rows = network_row_fn(kx, ky); rows.fn) {
        median_pass_network(rows, ky, width, height, source, target);
    } else if (static_cast<unsigned long long>(kx) * static_cast<unsigned long long>(ky) <=
               std::numeric_limits<uint32_t>::max()) {
        median_pass_histogram<uint32_t>(kx, ky, width, height, source, target);
    } else {
        median_pass_histogram<uint64_t>(kx, ky, width, height, source, target);
    }
}

// ---- Box smoothing ----------------------------------------------------------

// Copies a source row into `padded` with `margin` copies of the edge values on
// each side.
void pad_row(const uint16_t *source, int width, int margin, uint16_t *padded) {
    std::fill(padded, padded + margin, source[0]);
    std::memcpy(padded + margin, source, static_cast<size_t>(width) * sizeof(uint16_t));
    std::fill(padded + margin + width, padded + 2 * margin + width, source[width - 1]);
}

// Sum of K neighbours of each value of a padded row (width + K - 1 values).
template <int K>
SRSIM_HOT void horizontal_sums(const uint16_t *__restrict padded, int width,
                               uint32_t *__restrict sums) {
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        uint32_t s = 0;
        for (int c = 0; c < K; ++c) s += padded[x + static_cast<size_t>(c)];
        sums[x] = s;
    }
}

// Mean of the K rows of horizontal sums, rounded half up (K * K is odd, so
// there are no ties).
template <int K>
SRSIM_HOT void vertical_means(const uint32_t *const *rows, int width, uint16_t *__restrict out) {
    constexpr uint32_t area = K * K;
    std::array<const uint32_t *, K> in{};
    std::copy(rows, rows + K, in.begin());
    SRSIM_NO_ALIAS_LOOP
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        uint32_t s = area / 2;
        for (int r = 0; r < K; ++r) s += in[static_cast<size_t>(r)][x];
        out[x] = static_cast<uint16_t>(s / area);
    }
}

template <int Radius>
void smooth_box(uint16_t *image, int width, int height) {
    constexpr int K = 2 * Radius + 1;
    const size_t w = static_cast<size_t>(width);
    // Horizontal sums of the last K source rows, and the padded row they come
    // from, placed apart from the image rows modulo 4 KiB (see Scratch).
    Scratch<uint32_t> ring;
    ring.reserve(K, w, away_from(image));
    Scratch<uint16_t> padded_row;
    padded_row.reserve(1, w + K - 1, static_cast<const void *>(image + 256));
    uint16_t *padded = padded_row.array(0);
    std::array<const uint32_t *, K> rows{};
    int loaded = 0;
    for (int y = 0; y < height; ++y) {
        for (const int last = std::min(y + Radius, height - 1); loaded <= last; ++loaded) {
            pad_row(image + static_cast<size_t>(loaded) * w, width, Radius, padded);
            horizontal_sums<K>(padded, width, ring.array(static_cast<size_t>(loaded % K)));
        }
        for (int d = 0; d < K; ++d)
            rows[static_cast<size_t>(d)] = ring.array(static_cast<size_t>(
                clamp_index(static_cast<long long>(y) + d - Radius, height) % K));
        vertical_means<K>(rows.data(), width, image + static_cast<size_t>(y) * w);
    }
}

}  // namespace

void median_filter(int kernelX, int kernelY, int passes, int width, int height,
                   const uint16_t *source, uint16_t *target) {
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (kernelX == 1 && kernelY == 1) {
        if (source != target) std::memmove(target, source, count * sizeof(uint16_t));
        return;
    }
    // Blocks that overlap without being the same are filtered from a copy: the
    // in-place passes rely on rows lining up.
    std::vector<uint16_t> copy;
    const auto address = [](const void *p) { return reinterpret_cast<std::uintptr_t>(p); };
    if (source != target && address(source) < address(target + count) &&
        address(target) < address(source + count)) {
        copy.assign(source, source + count);
        source = copy.data();
    }
    median_pass(kernelX, kernelY, width, height, source, target);
    for (int pass = 1; pass < passes; ++pass)
        median_pass(kernelX, kernelY, width, height, target, target);
}

void smooth_image(uint16_t *image, int width, int height, int level) {
    switch (level) {
        case 1: smooth_box<1>(image, width, height); break;
        case 2: smooth_box<2>(image, width, height); break;
        case 3: smooth_box<3>(image, width, height); break;
        case 4: smooth_box<4>(image, width, height); break;
        default: break;  // level 0 (and anything the caller let through) leaves the image
    }
}

}  // namespace srsim
