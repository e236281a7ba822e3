// pngopt.h - lossless PNG optimiser: a smaller equivalent PNG, never larger than the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {

// Optimises the PNG of `len` bytes at `data` losslessly: the result decodes to exactly the
// same pixels (RGBA, 16 bits where the input has 16), is not interlaced, and is never larger
// than the input; when nothing smaller is found, or the input is an animated PNG, the result
// holds the input's bytes unchanged.
//   preset     0..6 trade time for size (see the preset table in pngopt.cc); above 6 means 6.
//   strip      1 drops chunks that do not change how the image is shown, 2 keeps only what
//              decoding needs, any other value keeps every chunk still valid for the result.
//   alpha_flag non-zero lets the colour of fully transparent pixels change (to black).
// Returns 0 with *out_data a malloc block of exactly *out_len (> 0) bytes that the caller
// owns and releases with free_png_buffer; -1 when data or an out-pointer is null or len is 0,
// with *out_data and *out_len untouched; -2 when the input is not a valid PNG (signature,
// chunk lengths, CRCs, zlib stream, image data) or memory runs out, with *out_data null and
// *out_len 0. Runs worker threads of its own that end before it returns; safe to call from
// several threads at once. Never throws.
[[nodiscard]] int32_t optimize_png_buffer(const uint8_t* data, size_t len, uint8_t preset,
                                          int32_t strip, int32_t alpha_flag, uint8_t** out_data,
                                          size_t* out_len);

// Releases a buffer from optimize_png_buffer; does nothing unless data and len are non-zero.
void free_png_buffer(uint8_t* data, size_t len);
}

namespace pngopt {

// Result codes of optimize_png_buffer and optimize.
constexpr int32_t PNG_OPT_OK = 0;
// Null data, zero length or a null out-pointer; nothing was written.
constexpr int32_t PNG_OPT_ERROR_ARGUMENT = -1;
// A damaged or unsupported PNG, or memory exhaustion; the out-pointers hold null and 0.
constexpr int32_t PNG_OPT_ERROR_OPTIMIZER = -2;

// Chunk-stripping modes (the `strip` argument); any value other than 1 and 2 means none.
constexpr int32_t PNG_STRIP_NONE = 0;
constexpr int32_t PNG_STRIP_SAFE = 1;
constexpr int32_t PNG_STRIP_ALL = 2;

// One row-filter strategy. kStandard: PNG filter type `a` (0..4) on every row. kAdaptive:
// per row the filter with the best score of heuristic `a`: 1 least sum of absolute values,
// 2 least entropy of the row's bytes, 3 fewest distinct byte pairs, 4 least entropy of the
// byte pairs. kTrial: per row the filter whose bytes, deflated at level `b` together with the
// previous `a` filtered rows, come out smallest. kKeepInput: the input's own filter of each
// row when the samples are unchanged, else heuristic 1.
enum class FilterKind : uint8_t { kStandard, kAdaptive, kTrial, kKeepInput };
struct FilterStrategy {
  FilterKind kind = FilterKind::kStandard;
  int a = 0;
  int b = 0;
};

// What one optimisation tries.
struct OptimizerOptions {
  std::vector<FilterStrategy> strategies;  // never empty
  int deflate_level = 11;                  // libdeflate's 1..12
  bool fast_evaluation = false;            // rank by a quick deflate, compress only the best
  int32_t strip = PNG_STRIP_NONE;
  bool alpha = false;                      // transparent pixels' colour may change
  // Filtered bytes deflated as one independent stretch of rows: stretches run on all workers
  // at once, at a small cost in size where one ends.
  size_t segment_bytes = size_t{4} << 20;
};

// The options of optimize_png_buffer for a preset (above 6 as 6), strip and alpha flag.
OptimizerOptions preset_options(uint8_t preset, int32_t strip, int32_t alpha_flag);

// The optimiser itself: replaces *out with the optimised PNG (or a copy of the input) and
// returns PNG_OPT_OK, or returns PNG_OPT_ERROR_OPTIMIZER with *out cleared. Never throws.
[[nodiscard]] int32_t optimize(const uint8_t* data, size_t len, const OptimizerOptions& options,
                               std::vector<uint8_t>* out);

// Caps the worker threads of later calls (tests: 1 against many for determinism); 0 restores
// the default, the hardware's thread count. The output never depends on it.
void set_worker_limit(unsigned limit);

}  // namespace pngopt
