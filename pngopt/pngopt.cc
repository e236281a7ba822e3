// pngopt.cc - the optimiser: candidates (reduction x filter strategy) deflated on a worker
// pool, the smallest kept, the presets, and the C entry points.
#include "pngopt/pngopt.h"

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
// Worker memory (filtered rows plus deflate output) above which fewer threads run.
constexpr uint64_t kWorkerMemoryBudget = 256ull << 20;

std::atomic<unsigned> g_worker_limit{0};

struct Candidate {
  size_t raster = 0;
  FilterStrategy strategy;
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

struct Best {
  std::mutex lock;
  bool found = false;
  uint64_t size = 0;
  size_t index = 0;
  std::vector<uint8_t> idat;
  // Keeps (size, index) minimal whatever order the workers finish in.
  void offer(uint64_t sz, size_t idx, std::vector<uint8_t>* data) {
    std::lock_guard<std::mutex> g(lock);
    if (found && (sz > size || (sz == size && idx > index))) return;
    found = true, size = sz, index = idx;
    if (data) idat.swap(*data);
  }
};

void optimize_or_throw(const uint8_t* data, size_t len, const OptimizerOptions& opt,
                       std::vector<uint8_t>* out, bool* ok) {
  *ok = false;
  SourcePng png;
  if (!walk_chunks(data, len, &png)) return;
  Decoded dec;
  if (!decode_raw(data, len, png, &dec)) return;
  if (png.animated) {
    out->assign(data, data + len);
    *ok = true;
    return;
  }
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

  std::vector<Candidate> cands;
  std::vector<uint64_t> overhead;
  for (size_t r = 0; r < rasters.size(); ++r) {
    overhead.push_back(write_png(png, rasters[r].form, opt.strip, nullptr, nullptr));
    for (const FilterStrategy& s : opt.strategies) cands.push_back({r, s});
  }
  uint64_t max_filtered = 0;
  for (const Raster& r : rasters)
    max_filtered = std::max<uint64_t>(max_filtered, uint64_t(r.row_bytes + 1) * png.height);
  uint64_t cap = len;  // a deflate result that does not fit is no gain anyway
  unsigned threads = worker_count(cands.size(), max_filtered + std::min<uint64_t>(cap, max_filtered));

  auto compress = [&](size_t i, int level, Best* best, bool keep) {
    const Candidate& c = cands[i];
    static const std::vector<uint8_t> kNoFilters;
    const std::vector<uint8_t>& keep_filters =
        rasters[c.raster].form.is_source ? input_filters : kNoFilters;
    std::vector<uint8_t> filtered;
    apply_strategy(rasters[c.raster], png.height, c.strategy, keep_filters, &filtered);
    Compressor z = make_compressor(level);
    size_t bound = libdeflate_zlib_compress_bound(z.get(), filtered.size());
    std::vector<uint8_t> idat(size_t(std::min<uint64_t>(bound, cap)));
    size_t n = libdeflate_zlib_compress(z.get(), filtered.data(), filtered.size(), idat.data(),
                                        idat.size());
    if (n == 0) return;
    idat.resize(n);
    best->offer(overhead[c.raster] + n, i, keep ? &idat : nullptr);
  };

  Best best;
  if (opt.fast_evaluation && cands.size() > 1) {
    Best rank;
    run_pool(cands.size(), threads, [&](size_t i) { compress(i, kQuickLevel, &rank, false); });
    if (!rank.found) {
      out->assign(data, data + len);
      *ok = true;
      return;
    }
    compress(rank.index, opt.deflate_level, &best, true);
  } else {
    run_pool(cands.size(), threads, [&](size_t i) { compress(i, opt.deflate_level, &best, true); });
  }
  if (!best.found || best.size >= len || best.idat.size() > 0x7FFFFFFFu) {
    out->assign(data, data + len);
    *ok = true;
    return;
  }
  write_png(png, rasters[cands[best.index].raster].form, opt.strip, &best.idat, out);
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
