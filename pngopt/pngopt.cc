// pngopt.cc - the optimiser: candidates (reduction x row stretch x filter strategy) deflated
// on a worker pool, the smallest stream of each stretch kept and the stretches joined, the
// presets, and the C entry points.
#include "pngopt/pngopt.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "pngopt/pngopt_internal.h"

namespace pngopt {
namespace {

using namespace detail;

constexpr int kQuickLevel = 3;  // fast evaluation ranks candidates at this deflate level
// Worker memory (filtered rows, deflate output, compressor) above which fewer threads run;
// it keeps a 24-megapixel picture under four times its raw size.
constexpr uint64_t kWorkerMemoryBudget = 112ull << 20;
// What one libdeflate compressor allocates, rounded up: about 9 MB at levels 10 to 12.
constexpr uint64_t kCompressorBytes = 10ull << 20;

std::atomic<unsigned> g_worker_limit{0};

struct Candidate {
  size_t raster = 0;
  size_t segment = 0;  // index into that raster's segments
  size_t strategy = 0;
};

unsigned worker_count(size_t tasks, uint64_t per_task) {
  unsigned hw = std::thread::hardware_concurrency();
  unsigned limit = g_worker_limit.load();
  unsigned n = hw == 0 ? 1 : hw;
  if (limit != 0) n = std::min(n, limit);
  uint64_t by_memory = kWorkerMemoryBudget / std::max<uint64_t>(1, per_task);
  n = unsigned(std::min<uint64_t>(n, std::max<uint64_t>(1, by_memory)));
  return unsigned(std::min<size_t>(n, std::max<size_t>(1, tasks)));
}

// Runs fn(0..count-1) on the pool; the first exception thrown is rethrown after the join.
template <typename Fn>
void run_pool(size_t count, unsigned threads, Fn fn) {
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex error_lock;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(error_lock);
        if (!error) error = std::current_exception();
        next.store(count);
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked: the ones we have (and this one) do the work.
  }
  work();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

// The smallest deflate stream found so far for one segment of one raster.
struct Piece {
  bool found = false;
  uint64_t size = 0;
  size_t strategy = 0;
  uint32_t adler = 1;    // of the filtered rows
  uint64_t filtered = 0;  // their bytes
  std::vector<uint8_t> data;
};

// Rows of 1 + row_bytes bytes in stretches of about segment_bytes; each is filtered and
// deflated on its own, so one picture keeps every worker busy.
std::vector<RowRange> segments_of(const Raster& r, uint32_t height, size_t segment_bytes) {
  uint64_t per = std::max<uint64_t>(1, uint64_t(segment_bytes) / (uint64_t(r.row_bytes) + 1));
  std::vector<RowRange> segs;
  for (uint64_t y = 0; y < height; y += per)
    segs.push_back({uint32_t(y), uint32_t(std::min<uint64_t>(height, y + per))});
  return segs;
}

// Bytes of a zlib stream of these pieces: header, Adler-32, at most 6 bytes a join.
uint64_t zlib_size(const std::vector<Piece>& pieces) {
  uint64_t n = 2 + 4 + 6 * (uint64_t(pieces.size()) - 1);
  for (const Piece& p : pieces) n += p.size;
  return n;
}

void optimize_or_throw(const uint8_t* data, size_t len, const OptimizerOptions& opt,
                       std::vector<uint8_t>* out, bool* ok) {
  *ok = false;
  auto keep_input = [&] {  // nothing smaller: the input comes back as it is
    out->assign(data, data + len);
    *ok = true;
  };
  SourcePng png;
  if (!walk_chunks(data, len, &png)) return;
  Decoded dec;
  if (!decode_raw(data, len, png, &dec)) return;
  if (png.animated) return keep_input();
  uint32_t plte_entries = png.color_type == 3 ? png.plte_len / 3 : 0;
  PixelReader rd{dec.px.data(), png.color_type, png.bit_depth, png.plte,
                 plte_entries,  png.trns,       png.trns_len,  opt.alpha};
  uint64_t pixels = uint64_t(png.width) * png.height;
  if (png.color_type == 3) {
    for (uint64_t i = 0; i < pixels; ++i)
      if (rd.sample(i) >= plte_entries) return;  // an index outside the palette
  }
  Stats st = analyse(rd, pixels);
  std::vector<Form> forms = choose_forms(png, st, pixels);

  std::vector<Raster> rasters;
  for (Form& f : forms) {
    if (same_form(f, png) && !opt.alpha) continue;  // the source raster below serves
    rasters.emplace_back();
    if (!build_raster(rd, png.width, png.height, std::move(f), &rasters.back())) return;
  }
  // The input's own layout is a candidate too (recompression alone may be the gain), except
  // beside a reduction of a large image, where memory matters more.
  if (rasters.empty() || dec.px.size() <= kAlternateRasterLimit) {
    rasters.emplace_back();
    pad_source_rows(&dec, png, &rasters.back());
  }
  std::vector<uint8_t>().swap(dec.px);

  std::vector<uint8_t> input_filters;
  for (const FilterStrategy& s : opt.strategies)
    if (s.kind == FilterKind::kKeepInput && png.interlace == 0 && rasters.back().form.is_source)
      if (!read_input_filters(png, dec.bits_per_pixel, &input_filters)) return;

  std::vector<std::vector<RowRange>> segs;
  std::vector<std::vector<Piece>> pieces;
  std::vector<uint64_t> overhead;
  std::vector<Candidate> cands;
  uint64_t max_segment = 0;
  for (size_t r = 0; r < rasters.size(); ++r) {
    overhead.push_back(write_png(png, rasters[r].form, opt.strip, nullptr, nullptr));
    segs.push_back(segments_of(rasters[r], png.height, opt.segment_bytes));
    pieces.emplace_back(segs[r].size());
    const RowRange& first = segs[r].front();  // no segment is longer than the first
    uint64_t longest = uint64_t(first.end - first.begin) * (rasters[r].row_bytes + 1);
    max_segment = std::max(max_segment, longest);
    for (size_t g = 0; g < segs[r].size(); ++g)
      for (size_t k = 0; k < opt.strategies.size(); ++k) cands.push_back({r, g, k});
  }
  uint64_t cap = len;  // a deflate result that does not fit is no gain anyway
  // Per worker: the filtered segment, its deflate output and the compressor's own tables.
  uint64_t per_task = max_segment + std::min<uint64_t>(cap, max_segment) + kCompressorBytes;
  std::mutex lock;

  // Filters and deflates one candidate; keeps its stream when asked and when smallest.
  auto compress = [&](const Candidate& c, int level, bool keep) {
    const Raster& raster = rasters[c.raster];
    static const std::vector<uint8_t> kNoFilters;
    const std::vector<uint8_t>& keep_filters = raster.form.is_source ? input_filters : kNoFilters;
    std::vector<uint8_t> filtered;
    apply_strategy(raster, png.height, segs[c.raster][c.segment], opt.strategies[c.strategy],
                   keep_filters, &filtered);
    Compressor z = make_compressor(level);
    size_t bound = libdeflate_deflate_compress_bound(z.get(), filtered.size());
    std::vector<uint8_t> data(size_t(std::min<uint64_t>(bound, cap)));
    size_t n = libdeflate_deflate_compress(z.get(), filtered.data(), filtered.size(),
                                           data.data(), data.size());
    if (n == 0) return;
    uint32_t adler = 1;
    if (keep) {
      data.resize(n);
      data.shrink_to_fit();
      adler = static_cast<uint32_t>(libdeflate_adler32(1, filtered.data(), filtered.size()));
    }
    std::lock_guard<std::mutex> g(lock);
    Piece& p = pieces[c.raster][c.segment];
    if (p.found && (n > p.size || (n == p.size && c.strategy > p.strategy))) return;
    p.found = true, p.size = n, p.strategy = c.strategy, p.adler = adler;
    p.filtered = filtered.size();
    if (keep) p.data.swap(data);
  };
  // The raster whose pieces make the smallest file; false when one lacks a piece.
  auto best_raster = [&](size_t* best) {
    uint64_t best_size = 0;
    bool any = false;
    for (size_t r = 0; r < rasters.size(); ++r) {
      bool complete = true;
      for (const Piece& p : pieces[r]) complete = complete && p.found;
      if (!complete) continue;
      uint64_t size = overhead[r] + zlib_size(pieces[r]);
      if (!any || size < best_size) any = true, best_size = size, *best = r;
    }
    return any;
  };

  unsigned threads = worker_count(cands.size(), per_task);
  size_t chosen = 0;
  if (opt.fast_evaluation && opt.strategies.size() * rasters.size() > 1) {
    run_pool(cands.size(), threads, [&](size_t i) { compress(cands[i], kQuickLevel, false); });
    bool any = best_raster(&chosen);
    std::vector<Candidate> finals;
    for (size_t g = 0; any && g < segs[chosen].size(); ++g)
      finals.push_back({chosen, g, pieces[chosen][g].strategy});
    for (auto& rp : pieces) rp.assign(rp.size(), Piece{});
    run_pool(finals.size(), worker_count(finals.size(), per_task),
             [&](size_t i) { compress(finals[i], opt.deflate_level, true); });
  } else {
    run_pool(cands.size(), threads, [&](size_t i) { compress(cands[i], opt.deflate_level, true); });
  }
  if (!best_raster(&chosen) || overhead[chosen] + zlib_size(pieces[chosen]) >= len)
    return keep_input();
  std::vector<Piece>& chosen_pieces = pieces[chosen];
  for (size_t r = 0; r < pieces.size(); ++r)
    if (r != chosen) std::vector<Piece>().swap(pieces[r]);
  std::atomic<bool> joined{true};
  run_pool(chosen_pieces.size() - 1, worker_count(chosen_pieces.size() - 1, 0), [&](size_t i) {
    if (!make_non_final(&chosen_pieces[i].data)) joined.store(false);
  });
  if (!joined.load()) return;
  std::vector<uint8_t> idat{0x78, 0xDA};
  idat.reserve(size_t(zlib_size(chosen_pieces)));
  uLong adler = 1;
  for (Piece& p : chosen_pieces) {
    idat.insert(idat.end(), p.data.begin(), p.data.end());
    std::vector<uint8_t>().swap(p.data);
    // A segment is at most about segment_bytes or one row (below 2^31 bytes), so it fits.
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.filtered));
  }
  put_be32(&idat, static_cast<uint32_t>(adler));
  if (overhead[chosen] + idat.size() >= len || idat.size() > 0x7FFFFFFFu) return keep_input();
  write_png(png, rasters[chosen].form, opt.strip, &idat, out);
  *ok = true;
}

}  // namespace

OptimizerOptions preset_options(uint8_t preset, int32_t strip, int32_t alpha_flag) {
  using K = FilterKind;
  OptimizerOptions o;
  o.strip = (strip == PNG_STRIP_SAFE || strip == PNG_STRIP_ALL) ? strip : PNG_STRIP_NONE;
  o.alpha = alpha_flag != 0;
  auto std_f = [](int t) { return FilterStrategy{K::kStandard, t, 0}; };
  auto adapt = [](int h) { return FilterStrategy{K::kAdaptive, h, 0}; };
  auto trial = [](int lines, int level) { return FilterStrategy{K::kTrial, lines, level}; };
  switch (preset) {
    case 0: o.deflate_level = 5, o.fast_evaluation = true; break;
    case 1: o.deflate_level = 10, o.fast_evaluation = true; break;
    case 2:
      o.deflate_level = 11, o.fast_evaluation = true;
      o.strategies = {std_f(0), std_f(1), adapt(2), adapt(3)};
      break;
    case 3:
      o.deflate_level = 11;
      o.strategies = {std_f(0), adapt(3), adapt(4), trial(3, 1)};
      break;
    case 4:
      o.deflate_level = 12;
      o.strategies = {std_f(0), adapt(3), adapt(4), trial(4, 1)};
      break;
    case 5:
      o.deflate_level = 12;
      o.strategies = {std_f(0), std_f(1), std_f(2), adapt(1), adapt(2), adapt(3), adapt(4),
                      trial(4, 4)};
      break;
    default:
      o.deflate_level = 12;
      o.strategies = {std_f(0), std_f(1), std_f(2), std_f(3), std_f(4), adapt(1),
                      adapt(2), adapt(3), adapt(4), trial(8, 5)};
      break;
  }
  if (o.strategies.empty()) o.strategies = {FilterStrategy{K::kKeepInput, 0, 0}};
  return o;
}

int32_t optimize(const uint8_t* data, size_t len, const OptimizerOptions& options,
                 std::vector<uint8_t>* out) {
  out->clear();
  bool ok = false;
  try {
    optimize_or_throw(data, len, options, out, &ok);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    std::vector<uint8_t>().swap(*out);
    return PNG_OPT_ERROR_OPTIMIZER;
  }
  return PNG_OPT_OK;
}

void set_worker_limit(unsigned limit) { g_worker_limit.store(limit); }

}  // namespace pngopt

extern "C" int32_t optimize_png_buffer(const uint8_t* data, size_t len, uint8_t preset,
                                       int32_t strip, int32_t alpha_flag, uint8_t** out_data,
                                       size_t* out_len) {
  if (data == nullptr || len == 0 || out_data == nullptr || out_len == nullptr)
    return pngopt::PNG_OPT_ERROR_ARGUMENT;
  *out_data = nullptr;
  *out_len = 0;
  try {
    std::vector<uint8_t> result;
    int32_t rc = pngopt::optimize(data, len, pngopt::preset_options(preset, strip, alpha_flag),
                                  &result);
    if (rc != pngopt::PNG_OPT_OK || result.empty()) return pngopt::PNG_OPT_ERROR_OPTIMIZER;
    auto* block = static_cast<uint8_t*>(std::malloc(result.size()));
    if (block == nullptr) return pngopt::PNG_OPT_ERROR_OPTIMIZER;
    std::memcpy(block, result.data(), result.size());
    *out_data = block;
    *out_len = result.size();
    return pngopt::PNG_OPT_OK;
  } catch (...) {
    return pngopt::PNG_OPT_ERROR_OPTIMIZER;
  }
}

extern "C" void free_png_buffer(uint8_t* data, size_t len) {
  if (data != nullptr && len != 0) std::free(data);
}
