// pngopt_filter.cc - the five row filters, the four adaptive heuristics and the trial
// strategy.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "pngopt/pngopt_internal.h"

namespace pngopt::detail {
namespace {

// Turns raw raster rows into PNG filtered rows, each a filter type byte followed by the filtered
// bytes. apply_strategy drives it: for each row it either writes one fixed filter type or builds
// all five candidates in a scratch buffer and keeps the one with the lowest heuristic score or
// deflated size. Prediction reads the raw raster, never filtered output, so separate row ranges
// can be filtered independently. Scratch memory and the trial compressor belong to one
// apply_strategy call.
uint8_t paeth(int a, int b, int c) {
  // Works in int because p can leave 0..255. With a=12, b=6, c=10, p is 8 and the distances are 4,
  // 2 and 2; the tie goes to b, as decoders expect the order a, b, c.
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Writes the filter byte and the filtered row (n bytes) at out.
void filter_row(int type, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp,
                uint8_t* out) {
  out[0] = static_cast<uint8_t>(type);
  uint8_t* o = out + 1;
  switch (type) {
    case 0: std::memcpy(o, cur, n); break;
    case 1:
      for (size_t i = 0; i < n; ++i) o[i] = uint8_t(cur[i] - (i >= bpp ? cur[i - bpp] : 0));
      // The cast wraps modulo 256, which a decoder's addition undoes: 3 after 5 is stored as 254.
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) o[i] = uint8_t(cur[i] - prev[i]);
      break;
    case 3:
      // The sum is halved as an int, before any wrap: 200 and 100 predict 150.
      for (size_t i = 0; i < n; ++i)
        o[i] = uint8_t(cur[i] - ((i >= bpp ? cur[i - bpp] : 0) + prev[i]) / 2);
      break;
    default:
      for (size_t i = 0; i < n; ++i)
        o[i] = uint8_t(cur[i] - paeth(i >= bpp ? cur[i - bpp] : 0, prev[i],
                                      i >= bpp ? prev[i - bpp] : 0));
      break;
  }
}

// Scratch of one worker for the adaptive heuristics.
struct HeuristicScratch {
  std::vector<uint32_t> pair_count = std::vector<uint32_t>(65536);
  // A count is valid only where its stamp equals the current one, which spares clearing 65536
  // counters for every candidate row.
  std::vector<uint32_t> pair_stamp = std::vector<uint32_t>(65536);
  std::vector<uint16_t> touched;
  uint32_t stamp = 0;
};

// c log2 c, from a table for the small counts that rows are made of.
double clogc(uint32_t c) {
  static const std::vector<double> table = [] {
    std::vector<double> t(4096);
    for (size_t i = 1; i < t.size(); ++i) t[i] = double(i) * std::log2(double(i));
    return t;
  }();
  return c < table.size() ? table[c] : double(c) * std::log2(double(c));
}

double plogp_sum(const uint32_t* counts, const uint16_t* which, size_t k) {
  double s = 0;
  for (size_t i = 0; i < k; ++i) s += clogc(counts[which[i]]);
  return s;
}

// Lower is better. Rows hold the filter byte first.
double heuristic_score(int heuristic, const uint8_t* row, size_t n, HeuristicScratch* hs) {
  if (heuristic == 1) {
    uint64_t sum = 0;
    // Bytes count as signed distances from zero, so 254 adds 2. The filter byte at index 0 is left
    // out.
    for (size_t i = 1; i < n; ++i) sum += row[i] < 128 ? row[i] : 256 - row[i];
    return double(sum);
  }
  if (heuristic == 2) {
    uint32_t hist[256] = {};
    for (size_t i = 0; i < n; ++i) ++hist[row[i]];
    double s = 0;
    for (uint32_t c : hist) s += clogc(c);
    return -s;  // n log n - sum c log c, n being the same for every filter
  }
  // The first call moves the stamp to 1, so the zero-filled entries start out stale.
  ++hs->stamp;
  hs->touched.clear();
  // Pairs overlap and include the filter byte: n bytes give n - 1 pairs.
  for (size_t i = 0; i + 1 < n; ++i) {
    uint16_t pair = static_cast<uint16_t>((row[i] << 8) | row[i + 1]);
    if (hs->pair_stamp[pair] != hs->stamp) {
      hs->pair_stamp[pair] = hs->stamp;
      hs->pair_count[pair] = 0;
      hs->touched.push_back(pair);
    }
    ++hs->pair_count[pair];
  }
  if (heuristic == 3) return double(hs->touched.size());
  // The pair total is the same for all five filters, so the constant entropy term can be dropped
  // here too.
  return -plogp_sum(hs->pair_count.data(), hs->touched.data(), hs->touched.size());
}

}  // namespace

Compressor make_compressor(int level) {
  Compressor c(libdeflate_alloc_compressor(level));
  if (!c) throw std::bad_alloc();
  return c;
}

void apply_strategy(const Raster& r, uint32_t height, RowRange rows, const FilterStrategy& s,
                    const std::vector<uint8_t>& input_filters, std::vector<uint8_t>* out) {
  size_t n = r.row_bytes, stride = n + 1;
  // Filters look back whole bytes, at least one: 1-bit grey gives 1, 16-bit RGB gives 6.
  size_t bpp = std::max<size_t>(1, size_t(bits_per_pixel(r.form)) / 8);
  out->resize(stride * (rows.end - rows.begin));
  std::vector<uint8_t> zero(n, 0), trial(stride * 5);
  HeuristicScratch hs;
  Compressor trial_c;
  std::vector<uint8_t> trial_out;
  FilterKind kind = s.kind;
  int heuristic = s.a;
  // The input's filters are indexed by absolute row, so they are usable only with one entry per
  // image row.
  if (kind == FilterKind::kKeepInput && input_filters.size() != height) {
    kind = FilterKind::kAdaptive;
    heuristic = 1;
  }
  if (kind == FilterKind::kTrial) {
    trial_c = make_compressor(std::min(12, std::max(1, s.b)));
    // Sized for the current row plus s.a context rows. libdeflate returns 0 when the output does
    // not fit, and a 0 would win as the smallest size.
    trial_out.resize(
        libdeflate_deflate_compress_bound(trial_c.get(), stride * size_t(s.a + 1)));
  }
  for (uint32_t y = rows.begin; y < rows.end; ++y) {
    const uint8_t* cur = r.rows.data() + size_t(y) * n;
    // For a range that starts below row 0 this reads the raw row just before the range; only the
    // image's first row predicts from zeros.
    const uint8_t* prev = y ? cur - n : zero.data();
    uint8_t* dst = out->data() + size_t(y - rows.begin) * stride;
    if (kind == FilterKind::kStandard || kind == FilterKind::kKeepInput) {
      int type = kind == FilterKind::kStandard ? s.a : input_filters[y];
      filter_row(type, cur, prev, n, bpp, dst);
      continue;
    }
    int best = 0;
    if (kind == FilterKind::kAdaptive) {
      double best_score = 0;
      for (int t = 0; t < 5; ++t) {
        filter_row(t, cur, prev, n, bpp, trial.data() + t * stride);
        double sc = heuristic_score(heuristic, trial.data() + t * stride, stride, &hs);
        // Filter 0 seeds the best score, since scores may be positive or negative. The strict
        // comparison keeps the lowest type on a tie.
        if (t == 0 || sc < best_score) best = t, best_score = sc;
      }
      std::memcpy(dst, trial.data() + best * stride, stride);
      continue;
    }
    // Trial: the context rows already sit right before dst in the output. The stretch is
    // deflated on its own, so rows before it are no context.
    uint32_t lines = std::min<uint32_t>(y - rows.begin, uint32_t(s.a));
    // With rows.begin 8, y 10 and s.a 4, lines is 2, so three rows are deflated starting at row 8.
    const uint8_t* start = dst - size_t(lines) * stride;
    size_t best_size = 0;
    for (int t = 0; t < 5; ++t) {
      filter_row(t, cur, prev, n, bpp, trial.data() + t * stride);
      std::memcpy(dst, trial.data() + t * stride, stride);
      size_t sz = libdeflate_deflate_compress(trial_c.get(), start, size_t(lines + 1) * stride,
                                              trial_out.data(), trial_out.size());
      if (t == 0 || sz < best_size) best = t, best_size = sz;
    }
    // dst still holds filter 4, the last one tried. The winner must replace it, also because later
    // rows use it as context.
    std::memcpy(dst, trial.data() + best * stride, stride);
  }
}

}  // namespace pngopt::detail
