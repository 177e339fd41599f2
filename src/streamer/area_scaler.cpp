#include "streamer/area_scaler.h"

#if defined(__SSE2__)
#define AREA_SCALER_SSE2 1
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/area_overlap.h"
#include "base/sizes.h"

namespace streamer {

namespace {

using base::to_size;

// The vertical pass multiplies in 16-bit lanes, keeping the high half of a byte shifted up by
// 8 bits times a weight in 1/2^16: the row then carries 8 fraction bits. The horizontal weights
// are in 1/2^14, so that they fit signed 16-bit lanes and a sum of taps of such a row stays
// inside 32 bits.
constexpr int ROW_BITS = 16;
constexpr int COLUMN_BITS = 14;
constexpr int ROW_FRACTION_BITS = 8;
constexpr int SHIFT = COLUMN_BITS + ROW_FRACTION_BITS;
constexpr std::int32_t HALF = std::int32_t{1} << (SHIFT - 1);
// Our value stays this close to the exact average, so it rounds at most one level from it.
constexpr double ERROR_BUDGET = 0.45;

// The area table of one side (see base::area_overlaps), rounded to 1/2^bits.
AreaScaler::Axis area_axis(int source, int size, int bits) {
    const std::vector<std::vector<base::AreaShare>> cover = base::area_overlaps(source, size);
    int taps = 1;
    for (const auto& shares : cover) taps = std::max(taps, static_cast<int>(shares.size()));

    AreaScaler::Axis axis;
    axis.taps = taps;
    axis.first.resize(to_size(size));
    axis.weights.assign(to_size(size) * to_size(taps), 0);
    const std::int64_t one = std::int64_t{1} << bits;
    for (int i = 0; i < size; ++i) {
        const auto& shares = cover[to_size(i)];
        // Every output reads `taps` samples: a short cover starts earlier, so as to stay inside
        // the source, with zero weights on the samples it does not cover.
        const int first = std::min(shares.front().source, source - taps);
        axis.first[to_size(i)] = first;
        std::int32_t* w = &axis.weights[to_size(i) * to_size(taps)];
        std::int64_t total = 0;
        int largest = 0;
        for (const base::AreaShare& share : shares) {
            const int t = share.source - first;
            w[t] = static_cast<std::int32_t>((2 * share.overlap * one + source) / (2 * source));
            total += w[t];
            if (w[t] > w[largest]) largest = t;
        }
        // The sum stays exactly one, so a flat area stays flat.
        w[largest] += static_cast<std::int32_t>(one - total);
        if (w[largest] < 0) {  // thousands of tiny taps: no fixed-point table fits them
            axis.worst_error = HUGE_VAL;
            continue;
        }
        // A whole weight does not fit the 16-bit lanes of the vertical pass: it loses 1/2^16.
        if (bits == ROW_BITS && taps > 1)
            w[largest] = std::min(w[largest], static_cast<std::int32_t>(one - 1));
        double error = 0;
        for (const base::AreaShare& share : shares)
            error += std::abs(static_cast<double>(w[share.source - first]) / one -
                              static_cast<double>(share.overlap) / source);
        // The rounding moves weight from some samples to others: at most half of it counts;
        // a pass that truncates its products drops up to one row unit per tap.
        const double dropped = taps / double(1 << ROW_FRACTION_BITS);
        axis.worst_error = std::max(axis.worst_error, 255 * error / 2 + dropped);
    }
    return axis;
}

// One source row as a row of the vertical average: the byte shifted up by 8 bits.
void set_row(const std::uint8_t* row, std::size_t count, std::uint16_t* out) {
    std::size_t i = 0;
#ifdef AREA_SCALER_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i* to = reinterpret_cast<__m128i*>(out + i);
        _mm_storeu_si128(to, _mm_unpacklo_epi8(zero, v));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi8(zero, v));
    }
#endif
    for (; i < count; ++i) out[i] = static_cast<std::uint16_t>(row[i] << ROW_FRACTION_BITS);
}

// A row of the vertical average from the source rows an output row covers: each sample the sum
// of the rows' parts, a part being the byte shifted up by 8 bits times the row's weight in
// 1/2^16, cut to 16 bits as SSE2's pmulhuw gives. The parts add up to at most 255 << 8, so the
// sum never leaves 16 bits.
template <int Count>
void average_rows(const std::uint8_t* const* rows, const std::uint16_t* weights, int count,
                  std::size_t samples, std::uint16_t* out) {
    const int n = Count ? Count : count;
    std::size_t i = 0;
#ifdef AREA_SCALER_SSE2
    const __m128i zero = _mm_setzero_si128();
    // The weights stay in registers when there are few of them.
    __m128i w[Count ? Count : 1];
    for (int t = 0; t < (Count ? Count : 1); ++t)
        w[t] = _mm_set1_epi16(static_cast<short>(weights[t]));
    for (; i + 16 <= samples; i += 16) {
        __m128i low = zero, high = zero;
        for (int t = 0; t < n; ++t) {
            const __m128i wt = Count ? w[t] : _mm_set1_epi16(static_cast<short>(weights[t]));
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
            low = _mm_add_epi16(low, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v), wt));
            high = _mm_add_epi16(high, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v), wt));
        }
        __m128i* to = reinterpret_cast<__m128i*>(out + i);
        _mm_storeu_si128(to, low);
        _mm_storeu_si128(to + 1, high);
    }
#endif
    for (; i < samples; ++i) {
        std::uint32_t sum = 0;
        for (int t = 0; t < n; ++t)
            sum +=
                ((static_cast<std::uint32_t>(rows[t][i]) << ROW_FRACTION_BITS) * weights[t]) >> 16;
        out[i] = static_cast<std::uint16_t>(sum);
    }
}

// Output x is sample x: the row's value rounded back to a byte.
void copy_columns(const std::uint16_t* row, int width, std::uint8_t* out) {
    int x = 0;
#ifdef AREA_SCALER_SSE2
    const __m128i half = _mm_set1_epi16(1 << (ROW_FRACTION_BITS - 1));
    for (; x + 16 <= width; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 8));
        // Up to 255 << 8 plus a half: inside 16 bits.
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + x),
            _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(a, half), ROW_FRACTION_BITS),
                             _mm_srli_epi16(_mm_add_epi16(b, half), ROW_FRACTION_BITS)));
    }
#endif
    for (; x < width; ++x)
        out[x] = static_cast<std::uint8_t>((row[x] + (1 << (ROW_FRACTION_BITS - 1))) >>
                                           ROW_FRACTION_BITS);
}

// Outputs `from` to `width` of one row from an averaged row, `Taps` samples each (0: any).
template <int Taps>
void average_columns(const std::uint16_t* row, const AreaScaler::Axis& columns, int from, int width,
                     std::uint8_t* out) {
    const int taps = Taps ? Taps : columns.taps;
    const std::int32_t* w = columns.weights.data() + to_size(from) * to_size(taps);
    for (int x = from; x < width; ++x, w += taps) {
        const std::uint16_t* p = row + columns.first[to_size(x)];
        std::int32_t sum = HALF;
        for (int t = 0; t < taps; ++t) sum += w[t] * p[t];
        out[x] = static_cast<std::uint8_t>(sum >> SHIFT);
    }
}

#ifdef AREA_SCALER_SSE2
// How many outputs from the start repeat the taps of the first `period` ones, `advance` source
// samples apart; a multiple of the period.
int periodic_outputs(const AreaScaler::Axis& axis, int period, int advance) {
    const int size = static_cast<int>(axis.first.size());
    const std::size_t taps = to_size(axis.taps);
    int x = period;
    for (; x < size; ++x) {
        const int k = x % period;
        if (axis.first[to_size(x)] != axis.first[to_size(k)] + (x / period) * advance ||
            !std::equal(&axis.weights[to_size(x) * taps], &axis.weights[to_size(x) * taps] + taps,
                        &axis.weights[to_size(k) * taps]))
            break;
    }
    return std::min(x, size) / period * period;
}

// The SSE2 horizontal passes multiply with pmaddwd, which takes signed lanes: a row's samples,
// up to 255 << 8, go in as sample - 32768 (the top bit flipped). Each output's weights add up to
// 1 << COLUMN_BITS, so the sum comes out 32768 << COLUMN_BITS short, added back with the
// rounding. Exact: the same sums as the scalar pass.
const __m128i FLIP = _mm_set1_epi16(static_cast<short>(0x8000));
const __m128i BIAS = _mm_set1_epi32((std::int32_t{32768} << COLUMN_BITS) + HALF);

// Eight outputs from their biased sums, four in each.
inline void store_eight(__m128i low, __m128i high, std::uint8_t* out) {
    low = _mm_srai_epi32(_mm_add_epi32(low, BIAS), SHIFT);
    high = _mm_srai_epi32(_mm_add_epi32(high, BIAS), SHIFT);
    const __m128i words = _mm_packs_epi32(low, high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

inline __m128i load_two(const std::uint16_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

inline __m128i load_four(const std::uint16_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// The 2-to-1 kind of ratio: two taps per output, the next output two samples on, so a plain
// load holds the taps of four outputs side by side. Outputs 0 to `count`; returns how many.
int average_halves(const std::uint16_t* row, const AreaScaler::Axis& columns, int count,
                   std::uint8_t* out) {
    const auto pair = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint16_t>(columns.weights[0])) |
        static_cast<std::uint32_t>(columns.weights[1]) << 16);
    const __m128i w = _mm_set1_epi32(pair);
    const std::uint16_t* p = row + columns.first[0];
    int x = 0;
    for (; x + 8 <= count; x += 8, p += 16) {
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), FLIP);
        const __m128i b =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), FLIP);
        store_eight(_mm_madd_epi16(a, w), _mm_madd_epi16(b, w), out + x);
    }
    return x;
}

// The 3-to-2 kind: pairs of outputs of two taps, the second starting one sample after the
// first, the next pair three samples on. Eight samples loaded at a pair's start are spread to the
// taps of it and of the next pair (s0 s1 s1 s2 s3 s4 s4 s5).
int average_thirds_pairs(const std::uint16_t* row, const AreaScaler::Axis& columns, int count,
                         std::uint8_t* out) {
    const auto w16 = [&](int i) { return static_cast<short>(columns.weights[to_size(i)]); };
    const __m128i w =
        _mm_setr_epi16(w16(0), w16(1), w16(2), w16(3), w16(0), w16(1), w16(2), w16(3));
    const auto spread = [](const std::uint16_t* p) {
        // s0 s1 s2 s3 s2 s3 s4 s5 by 32-bit lanes, then each half by 16-bit ones.
        const __m128i v = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                            _MM_SHUFFLE(2, 1, 1, 0));
        return _mm_xor_si128(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 1, 1, 0)),
                                                 _MM_SHUFFLE(3, 2, 2, 1)),
                             FLIP);
    };
    const std::uint16_t* p = row + columns.first[0];
    int x = 0;
    for (; x + 8 <= count; x += 8, p += 12)
        store_eight(_mm_madd_epi16(spread(p), w), _mm_madd_epi16(spread(p + 6), w), out + x);
    return x;
}

// Whole ratios of three or four taps (3 to 1, 4 to 1): every output has the same weights, the
// next one `advance` samples on. Two outputs per register, each sum in two halves added after.
int average_steps(const std::uint16_t* row, const AreaScaler::Axis& columns, int advance, int count,
                  std::uint8_t* out) {
    short w[4] = {0, 0, 0, 0};
    for (int t = 0; t < columns.taps; ++t) w[t] = static_cast<short>(columns.weights[to_size(t)]);
    const __m128i weights = _mm_setr_epi16(w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3]);
    const std::size_t step = to_size(advance);
    const auto two = [&](const std::uint16_t* p) {
        const __m128i v = _mm_unpacklo_epi64(load_four(p), load_four(p + step));
        return _mm_castsi128_ps(_mm_madd_epi16(_mm_xor_si128(v, FLIP), weights));
    };
    const auto four = [&](const std::uint16_t* p) {
        const __m128 ab = two(p), cd = two(p + 2 * step);
        return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0))),
                             _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1))));
    };
    const std::uint16_t* p = row + columns.first[0];
    int x = 0;
    for (; x + 8 <= count; x += 8, p += 8 * step) store_eight(four(p), four(p + 4 * step), out + x);
    return x;
}

// Any ratio of up to two taps: each output's taps loaded where they start, four outputs per
// register, with their weights from a table of two per output. Where eight outputs start on
// eight samples in a row (ratios near one), two plain loads hold their taps.
int average_lanes_two(const std::uint16_t* row, const std::vector<int>& first,
                      const std::int16_t* weights, int from, int width, std::uint8_t* out) {
    const auto w = [&](int x) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 2 * to_size(x)));
    };
    const auto four = [&](int x) {
        const __m128i ab = _mm_unpacklo_epi32(load_two(row + first[to_size(x)]),
                                              load_two(row + first[to_size(x + 1)]));
        const __m128i cd = _mm_unpacklo_epi32(load_two(row + first[to_size(x + 2)]),
                                              load_two(row + first[to_size(x + 3)]));
        return _mm_madd_epi16(_mm_xor_si128(_mm_unpacklo_epi64(ab, cd), FLIP), w(x));
    };
    int x = from;
    for (; x + 8 <= width; x += 8) {
        const int start = first[to_size(x)];
        if (first[to_size(x + 7)] == start + 7) {
            const std::uint16_t* p = row + start;
            const __m128i a =
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), FLIP);
            const __m128i b =
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), FLIP);
            store_eight(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w(x)),
                        _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w(x + 4)), out + x);
        } else {
            store_eight(four(x), four(x + 4), out + x);
        }
    }
    return x;
}

// Up to four taps: two outputs per register, each output's sum in two halves added after.
int average_lanes_four(const std::uint16_t* row, const std::vector<int>& first,
                       const std::int16_t* weights, int from, int width, std::uint8_t* out) {
    const auto two = [&](int x) {
        const __m128i v = _mm_unpacklo_epi64(load_four(row + first[to_size(x)]),
                                             load_four(row + first[to_size(x + 1)]));
        const __m128i w =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 4 * to_size(x)));
        return _mm_castsi128_ps(_mm_madd_epi16(_mm_xor_si128(v, FLIP), w));
    };
    const auto four = [&](int x) {
        const __m128 ab = two(x), cd = two(x + 2);
        return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0))),
                             _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1))));
    };
    int x = from;
    for (; x + 8 <= width; x += 8) store_eight(four(x), four(x + 4), out + x);
    return x;
}
#endif

}  // namespace

bool AreaScaler::covers(int source_width, int source_height, int width, int height) {
    if (width <= 0 || height <= 0 || width > source_width || height > source_height) return false;
    const double error = area_axis(source_height, height, ROW_BITS).worst_error +
                         area_axis(source_width, width, COLUMN_BITS).worst_error;
    return error + 2.0 / (1 << ROW_FRACTION_BITS) < ERROR_BUDGET;
}

AreaScaler::AreaScaler(int source_width, int source_height, int width, int height)
    : _source_width(source_width), _width(width), _height(height) {
    if (!covers(source_width, source_height, width, height))
        throw std::invalid_argument("area scaler cannot take " + std::to_string(source_width) +
                                    "x" + std::to_string(source_height) + " to " +
                                    std::to_string(width) + "x" + std::to_string(height));
    _rows = area_axis(source_height, height, ROW_BITS);
    _columns = area_axis(source_width, width, COLUMN_BITS);
    // The SSE2 loads read up to 16 samples past the last one they use, with zero weights.
    _row.resize(to_size(source_width) + 16);
    _source_rows.resize(to_size(_rows.taps));
    _source_weights.resize(to_size(_rows.taps));
    if (width == source_width) {
        _kind = Columns::copy;
        return;
    }
#ifdef AREA_SCALER_SSE2
    const int common = std::gcd(source_width, width);
    const int period = width / common, advance = source_width / common;
    const int repeating = periodic_outputs(_columns, period, advance);
    if (_columns.taps == 2 && period == 1 && advance == 2) {
        _kind = Columns::halves;
        _fast = repeating;
    } else if (period == 1 && (_columns.taps == 3 || _columns.taps == 4)) {
        _kind = Columns::steps;
        _advance = advance;
        _fast = repeating;
    } else if (_columns.taps == 2 && period == 2 && advance == 3 &&
               _columns.first[1] == _columns.first[0] + 1) {
        _kind = Columns::thirds_pairs;
        _fast = repeating;
    }
    if (_columns.taps <= 4) {
        _lanes = _columns.taps <= 2 ? 2 : 4;
        _lane_weights.assign(to_size(width) * to_size(_lanes), 0);
        for (int x = 0; x < width; ++x)
            for (int t = 0; t < _columns.taps; ++t)
                _lane_weights[to_size(x) * to_size(_lanes) + to_size(t)] =
                    static_cast<std::int16_t>(
                        _columns.weights[to_size(x) * to_size(_columns.taps) + to_size(t)]);
        if (_kind == Columns::scalar) _kind = Columns::lanes;
    }
#endif
}

void AreaScaler::_average_row(const std::uint16_t* row, std::uint8_t* line) const {
    if (_kind == Columns::copy) return copy_columns(row, _width, line);
    int done = 0;
#ifdef AREA_SCALER_SSE2
    if (_kind == Columns::halves) done = average_halves(row, _columns, _fast, line);
    if (_kind == Columns::steps) done = average_steps(row, _columns, _advance, _fast, line);
    if (_kind == Columns::thirds_pairs) done = average_thirds_pairs(row, _columns, _fast, line);
    if (_lanes == 2)
        done = average_lanes_two(row, _columns.first, _lane_weights.data(), done, _width, line);
    if (_lanes == 4)
        done = average_lanes_four(row, _columns.first, _lane_weights.data(), done, _width, line);
#endif
    switch (_columns.taps) {
        case 1:
            average_columns<1>(row, _columns, done, _width, line);
            break;
        case 2:
            average_columns<2>(row, _columns, done, _width, line);
            break;
        case 3:
            average_columns<3>(row, _columns, done, _width, line);
            break;
        case 4:
            average_columns<4>(row, _columns, done, _width, line);
            break;
        default:
            average_columns<0>(row, _columns, done, _width, line);
    }
}

void AreaScaler::scale(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* out,
                       std::size_t stride) {
    const std::size_t samples = to_size(_source_width);
    for (int y = 0; y < _height; ++y) {
        const std::uint8_t* rows = source + to_size(_rows.first[to_size(y)]) * source_stride;
        const std::int32_t* weights = &_rows.weights[to_size(y) * to_size(_rows.taps)];
        if (_rows.taps == 1) {
            set_row(rows, samples, _row.data());
        } else {
            // The rows this output covers.
            int count = 0;
            for (int t = 0; t < _rows.taps; ++t)
                if (weights[t] != 0) {
                    _source_rows[to_size(count)] = rows + to_size(t) * source_stride;
                    _source_weights[to_size(count++)] = static_cast<std::uint16_t>(weights[t]);
                }
            const auto run = [&](auto function) {
                function(_source_rows.data(), _source_weights.data(), count, samples, _row.data());
            };
            if (count == 1)
                run(average_rows<1>);
            else if (count == 2)
                run(average_rows<2>);
            else if (count == 3)
                run(average_rows<3>);
            else if (count == 4)
                run(average_rows<4>);
            else
                run(average_rows<0>);
        }
        _average_row(_row.data(), out + to_size(y) * stride);
    }
}

}  // namespace streamer
