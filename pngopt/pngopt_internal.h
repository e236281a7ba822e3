// pngopt_internal.h - what the optimiser's own files share: the parsed input, the pixel
// reader and its statistics, the candidate forms, and the reading, reducing, filtering and
// writing steps.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pngopt/pngopt.h"

namespace pngopt::detail {

inline constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A second reduction (true colour beside palette) is tried only for rasters up to this size.
constexpr uint64_t kAlternateRasterLimit = 16ull << 20;

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void put_be32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

inline bool type_is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// ---- Reading (pngopt_read.cc) ------------------------------------------------------------

struct ChunkRef {
  const uint8_t* type = nullptr;  // 4 bytes inside the input
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool before_idat = true;
  bool before_plte = true;  // meaningful only when the input has a PLTE
};

struct SourcePng {
  uint32_t width = 0, height = 0;
  int color_type = 0, bit_depth = 0, interlace = 0;
  std::vector<ChunkRef> ancillary;  // every chunk but IHDR, PLTE, tRNS, IDAT, IEND, in order
  std::vector<ChunkRef> idat;
  const uint8_t* plte = nullptr;
  uint32_t plte_len = 0;
  const uint8_t* trns = nullptr;
  uint32_t trns_len = 0;
  bool has_plte = false;
  bool animated = false;
  bool rgb_space = false;   // iCCP or cICP declares an RGB colour space: no grey output
  bool grey_space = false;  // iCCP declares a grey space: grey stays grey
};

// The decoded pixels in the file's own colour type and bit depth; rows below 8 bits a
// pixel are packed without padding (LodePNG's raw layout).
struct Decoded {
  std::vector<uint8_t> px;
  int bits_per_pixel = 0;
};

inline int channels_of(int color_type) {
  switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Walks the chunks: signature, overflow-proof lengths, CRCs, IHDR first, IEND last.
[[nodiscard]] bool walk_chunks(const uint8_t* data, size_t len, SourcePng* png);

// Decodes the image data to its raw samples (no colour conversion).
[[nodiscard]] bool decode_raw(const uint8_t* data, size_t len, const SourcePng& png,
                              Decoded* out);

// The filter type byte of each row of a non-interlaced input, streamed through zlib.
[[nodiscard]] bool read_input_filters(const SourcePng& png, int bpp,
                                      std::vector<uint8_t>* filters);

// ---- Pixels and reductions (pngopt_reduce.cc) --------------------------------------------

struct Rgba16 {
  uint16_t r, g, b, a;
};

inline uint64_t pack(const Rgba16& p) {
  return (uint64_t{p.r} << 48) | (uint64_t{p.g} << 32) | (uint64_t{p.b} << 16) | p.a;
}

struct PixelReader {
  const uint8_t* px;
  int color_type, depth;
  const uint8_t* plte;
  uint32_t plte_entries;
  const uint8_t* trns;
  uint32_t trns_len;
  bool alpha_opt;

  uint32_t sample(uint64_t index) const {  // index counts samples in the packed stream
    if (depth == 16) return (uint32_t{px[index * 2]} << 8) | px[index * 2 + 1];
    if (depth == 8) return px[index];
    uint64_t bit = index * uint64_t(depth);
    return (px[bit >> 3] >> (8 - depth - int(bit & 7))) & ((1u << depth) - 1);
  }
  uint16_t scale(uint32_t v) const {  // to 16 bits
    switch (depth) {
      case 1: return static_cast<uint16_t>(v * 65535u);
      case 2: return static_cast<uint16_t>(v * 21845u);
      case 4: return static_cast<uint16_t>(v * 4369u);
      case 8: return static_cast<uint16_t>(v * 257u);
      default: return static_cast<uint16_t>(v);
    }
  }
  bool key_match(uint32_t v, int k) const {
    return trns != nullptr && ((uint32_t{trns[2 * k]} << 8) | trns[2 * k + 1]) == v;
  }
  Rgba16 at(uint64_t i) const {
    Rgba16 p{};
    switch (color_type) {
      case 0: {
        uint32_t v = sample(i);
        p.r = p.g = p.b = scale(v);
        p.a = key_match(v, 0) ? 0 : 65535;
        break;
      }
      case 2: {
        uint32_t r = sample(i * 3), g = sample(i * 3 + 1), b = sample(i * 3 + 2);
        p.r = scale(r), p.g = scale(g), p.b = scale(b);
        p.a = (key_match(r, 0) && key_match(g, 1) && key_match(b, 2)) ? 0 : 65535;
        break;
      }
      case 3: {
        uint32_t k = sample(i);  // validated below plte_entries
        p.r = static_cast<uint16_t>(plte[3 * k] * 257u);
        p.g = static_cast<uint16_t>(plte[3 * k + 1] * 257u);
        p.b = static_cast<uint16_t>(plte[3 * k + 2] * 257u);
        p.a = static_cast<uint16_t>((k < trns_len ? trns[k] : 255u) * 257u);
        break;
      }
      case 4:
        p.r = p.g = p.b = scale(sample(i * 2));
        p.a = scale(sample(i * 2 + 1));
        break;
      default:
        p.r = scale(sample(i * 4)), p.g = scale(sample(i * 4 + 1));
        p.b = scale(sample(i * 4 + 2)), p.a = scale(sample(i * 4 + 3));
        break;
    }
    if (alpha_opt && p.a == 0) p.r = p.g = p.b = 0;
    return p;
  }
};

// A small open-addressing set of up to 256 colours (more makes it overflow).
struct ColourSet {
  static constexpr uint32_t kSlots = 1024;
  std::vector<uint64_t> keys = std::vector<uint64_t>(kSlots);
  std::vector<int16_t> index = std::vector<int16_t>(kSlots, -1);
  std::vector<uint64_t> order;  // distinct colours in first-seen order
  bool overflow = false;

  static uint32_t hash(uint64_t k) {
    k ^= k >> 29;
    k *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(k >> 40) & (kSlots - 1);
  }
  int find(uint64_t k) const {
    for (uint32_t s = hash(k);; s = (s + 1) & (kSlots - 1)) {
      if (index[s] < 0) return -1;
      if (keys[s] == k) return index[s];
    }
  }
  void insert(uint64_t k, int16_t value) {
    uint32_t s = hash(k);
    while (index[s] >= 0) s = (s + 1) & (kSlots - 1);
    keys[s] = k;
    index[s] = value;
  }
  void add(uint64_t k) {
    if (overflow || find(k) >= 0) return;
    if (order.size() == 256) {
      overflow = true;
      return;
    }
    insert(k, static_cast<int16_t>(order.size()));
    order.push_back(k);
  }
};

struct Stats {
  bool fits8 = true;     // every 16-bit value has equal bytes
  bool grey = true;      // R = G = B everywhere
  bool opaque = true;    // every alpha at its maximum
  bool binary = true;    // every alpha 0 or maximum
  bool one_clear = true; // fully transparent pixels share one colour
  bool any_clear = false;
  uint64_t clear_colour = 0;  // R,G,B of the transparent pixels (alpha bits 0)
  bool key_free = true;       // no opaque pixel has clear_colour
  bool grey_fits[3] = {true, true, true};  // grey values fit 1, 2, 4 bits
  ColourSet colours;
};

// One pass over the pixels: what they allow to drop, and their colours up to 256.
Stats analyse(const PixelReader& rd, uint64_t pixels);

// How the pixels are stored in one candidate output.
struct Form {
  int color_type = 0, depth = 8;
  std::vector<uint8_t> plte;  // PLTE data (palette forms)
  std::vector<uint8_t> trns;  // tRNS data, empty for none
  std::vector<uint64_t> palette_rgba16;  // palette forms: colour of each index
  bool is_source = false;
};

inline int bits_per_pixel(const Form& f) { return channels_of(f.color_type) * f.depth; }

struct Raster {
  Form form;
  std::vector<uint8_t> rows;  // height rows of row_bytes, padded to whole bytes
  size_t row_bytes = 0;
};

// The reduced forms to try, best guess first.
std::vector<Form> choose_forms(const SourcePng& png, const Stats& st, uint64_t pixels);

// Whether the form stores the pixels exactly as the input does.
bool same_form(const Form& f, const SourcePng& png);

// The pixels stored in `form`, rows padded to whole bytes.
[[nodiscard]] bool build_raster(const PixelReader& rd, uint32_t width, uint32_t height,
                                Form form, Raster* out);

// The source samples with rows padded to whole bytes (LodePNG packs rows below 8 bits).
// Takes over the decoded buffer when no padding is needed.
void pad_source_rows(Decoded* dec, const SourcePng& png, Raster* out);

// ---- Filtering (pngopt_filter.cc) --------------------------------------------------------

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// A libdeflate compressor at `level`; throws bad_alloc when none can be made.
Compressor make_compressor(int level);

// Rows [begin, end) of a raster.
struct RowRange {
  uint32_t begin = 0, end = 0;
};

// Filters the rows of the raster (height rows in all) into out (a row of 1 + row_bytes each)
// with one strategy.
void apply_strategy(const Raster& r, uint32_t height, RowRange rows, const FilterStrategy& s,
                    const std::vector<uint8_t>& input_filters, std::vector<uint8_t>* out);

// Readies a raw deflate stream made by one libdeflate call to have another appended: it loses
// its final-block flag and gains an empty stored block, so the next starts on a byte
// boundary. False when the stream does not parse.
[[nodiscard]] bool make_non_final(std::vector<uint8_t>* stream);

// ---- Writing (pngopt_write.cc) -----------------------------------------------------------

// Writes the whole file; with idat null only counts the bytes other than the IDAT data.
uint64_t write_png(const SourcePng& png, const Form& form, int32_t strip,
                   const std::vector<uint8_t>* idat, std::vector<uint8_t>* out);

}  // namespace pngopt::detail
