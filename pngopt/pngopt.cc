// pngopt.cc - lossless PNG optimiser: chunk walk, decode, reductions, filter trials, deflate
// on a worker pool, and the writer that keeps the chunks the strip mode allows.
#include "pngopt/pngopt.h"

#include <libdeflate.h>
#include <lodepng.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace pngopt {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int kQuickLevel = 3;  // fast evaluation ranks candidates at this deflate level
// Worker memory (filtered rows plus deflate output) above which fewer threads run.
constexpr uint64_t kWorkerMemoryBudget = 256ull << 20;
// A second reduction (true colour beside palette) is tried only for rasters up to this size.
constexpr uint64_t kAlternateRasterLimit = 16ull << 20;

std::atomic<unsigned> g_worker_limit{0};

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

bool type_is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// ---- Reading -------------------------------------------------------------------------------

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

// Reads the colour space of an iCCP chunk from the profile header (bytes 16..19).
void read_icc_space(const ChunkRef& c, SourcePng* png) {
  const uint8_t* end = c.data + c.length;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(c.data, 0, c.length));
  bool known = false;
  if (nul != nullptr && nul + 2 <= end) {
    z_stream zs{};
    uint8_t head[20];
    if (inflateInit(&zs) == Z_OK) {
      zs.next_in = const_cast<uint8_t*>(nul + 2);
      zs.avail_in = static_cast<uInt>(end - (nul + 2));
      zs.next_out = head;
      zs.avail_out = sizeof head;
      int rc = Z_OK;
      while (zs.avail_out > 0 && rc == Z_OK) rc = inflate(&zs, Z_NO_FLUSH);
      if (zs.avail_out == 0) {
        known = true;
        if (std::memcmp(head + 16, "GRAY", 4) == 0) png->grey_space = true;
        else png->rgb_space = true;
      }
      inflateEnd(&zs);
    }
  }
  if (!known) png->rgb_space = true;  // unreadable: assume colour, never reduce to grey
}

// Walks the chunks: signature, overflow-proof lengths, CRCs, IHDR first, IEND last.
[[nodiscard]] bool walk_chunks(const uint8_t* data, size_t len, SourcePng* png) {
  if (len < 8 || std::memcmp(data, kSignature, 8) != 0) return false;
  size_t pos = 8;
  bool seen_ihdr = false, seen_iend = false, seen_idat = false;
  while (!seen_iend) {
    if (len - pos < 12) return false;
    uint32_t length = load_be32(data + pos);
    if (length > 0x7FFFFFFFu || length > len - pos - 12) return false;
    const uint8_t* type = data + pos + 4;
    for (int i = 0; i < 4; ++i) {
      uint8_t ch = static_cast<uint8_t>(type[i] | 0x20);
      if (ch < 'a' || ch > 'z') return false;
    }
    uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, type, size_t{length} + 4));
    if (crc != load_be32(type + 4 + length)) return false;
    ChunkRef c{type, type + 4, length, !seen_idat, !png->has_plte};
    pos += size_t{length} + 12;
    if (!seen_ihdr) {
      if (!type_is(type, "IHDR") || length != 13) return false;
      seen_ihdr = true;
      png->width = load_be32(c.data);
      png->height = load_be32(c.data + 4);
      png->bit_depth = c.data[8];
      png->color_type = c.data[9];
      png->interlace = c.data[12];
      continue;
    }
    if (type_is(type, "IHDR")) return false;
    if (type_is(type, "IEND")) {
      seen_iend = true;
    } else if (type_is(type, "IDAT")) {
      seen_idat = true;
      png->idat.push_back(c);
    } else if (type_is(type, "PLTE")) {
      png->has_plte = true;
      png->plte = c.data;
      png->plte_len = length;
    } else if (type_is(type, "tRNS")) {
      png->trns = c.data;
      png->trns_len = length;
    } else {
      if (type_is(type, "acTL")) png->animated = true;
      if (type_is(type, "iCCP")) read_icc_space(c, png);
      if (type_is(type, "cICP")) png->rgb_space = true;
      png->ancillary.push_back(c);
    }
  }
  return !png->idat.empty();
}

// The decoded pixels in the file's own colour type and bit depth; rows below 8 bits a
// pixel are packed without padding (LodePNG's raw layout).
struct Decoded {
  std::vector<uint8_t> px;
  int bits_per_pixel = 0;
};

int channels_of(int color_type) {
  switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

[[nodiscard]] bool decode_raw(const uint8_t* data, size_t len, const SourcePng& png,
                              Decoded* out) {
  uint64_t bpp = uint64_t(channels_of(png.color_type)) * uint64_t(png.bit_depth);
  uint64_t row = (uint64_t(png.width) * bpp + 7) / 8;
  // Keep the raster, its filtered copy and the deflate output addressable on 32 bits.
  if (png.width == 0 || png.height == 0 || row * png.height > (SIZE_MAX / 4)) return false;
  lodepng::State state;
  state.decoder.color_convert = 0;
  state.decoder.read_text_chunks = 0;
  state.decoder.remember_unknown_chunks = 0;
  unsigned w = 0, h = 0;
  if (lodepng::decode(out->px, w, h, state, data, len) != 0) return false;
  out->bits_per_pixel = static_cast<int>(bpp);
  return w == png.width && h == png.height;
}

// ---- Pixels --------------------------------------------------------------------------------

struct Rgba16 {
  uint16_t r, g, b, a;
};

uint64_t pack(const Rgba16& p) {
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

Stats analyse(const PixelReader& rd, uint64_t pixels) {
  Stats st;
  for (uint64_t i = 0; i < pixels; ++i) {
    Rgba16 p = rd.at(i);
    if (st.fits8 && ((p.r >> 8) != (p.r & 255) || (p.g >> 8) != (p.g & 255) ||
                     (p.b >> 8) != (p.b & 255) || (p.a >> 8) != (p.a & 255)))
      st.fits8 = false;
    if (p.r != p.g || p.g != p.b) st.grey = false;
    if (p.a != 65535) {
      st.opaque = false;
      if (p.a != 0) {
        st.binary = false;
      } else {
        uint64_t c = pack(p);
        if (!st.any_clear) st.clear_colour = c;
        else if (c != st.clear_colour) st.one_clear = false;
        st.any_clear = true;
      }
    }
    if (st.grey) {
      uint8_t v = static_cast<uint8_t>(p.r >> 8);
      if (v % 255 != 0) st.grey_fits[0] = false;
      if (v % 85 != 0) st.grey_fits[1] = false;
      if (v % 17 != 0) st.grey_fits[2] = false;
    }
    if (!st.colours.overflow) st.colours.add(pack(p));
  }
  if (st.any_clear && st.binary && st.one_clear) {
    for (uint64_t i = 0; i < pixels && st.key_free; ++i) {
      Rgba16 p = rd.at(i);
      if (p.a == 65535 && (pack(p) | 65535) == (st.clear_colour | 65535)) st.key_free = false;
    }
  }
  return st;
}

// ---- Forms and rasters ---------------------------------------------------------------------

// How the pixels are stored in one candidate output.
struct Form {
  int color_type = 0, depth = 8;
  std::vector<uint8_t> plte;  // PLTE data (palette forms)
  std::vector<uint8_t> trns;  // tRNS data, empty for none
  std::vector<uint64_t> palette_rgba16;  // palette forms: colour of each index
  bool is_source = false;
};

int bits_per_pixel(const Form& f) { return channels_of(f.color_type) * f.depth; }

struct Raster {
  Form form;
  std::vector<uint8_t> rows;  // height rows of row_bytes, padded to whole bytes
  size_t row_bytes = 0;
};

uint16_t at_depth(uint16_t v16, int depth) {
  switch (depth) {
    case 16: return v16;
    case 8: return static_cast<uint16_t>(v16 >> 8);
    case 4: return static_cast<uint16_t>((v16 >> 8) / 17);
    case 2: return static_cast<uint16_t>((v16 >> 8) / 85);
    default: return static_cast<uint16_t>((v16 >> 8) / 255);
  }
}

void put_key(Form* f, uint64_t clear) {
  uint16_t r = at_depth(static_cast<uint16_t>(clear >> 48), f->depth);
  uint16_t g = at_depth(static_cast<uint16_t>(clear >> 32), f->depth);
  uint16_t b = at_depth(static_cast<uint16_t>(clear >> 16), f->depth);
  f->trns.clear();
  if (f->color_type == 0) {
    f->trns = {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
  } else {
    f->trns = {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r),
               static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g),
               static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
  }
}

// The palette: translucent entries first so tRNS stays short, then by luma or in the order the
// colours first appear (which keeps neighbouring pixels on neighbouring indices).
Form palette_form(const Stats& st, bool by_luma) {
  Form f;
  f.color_type = 3;
  std::vector<uint64_t> cols = st.colours.order;
  auto luma = [](uint64_t c) {
    return 299u * uint32_t(c >> 56) + 587u * uint32_t((c >> 40) & 255) +
           114u * uint32_t((c >> 24) & 255);
  };
  auto clear = [](uint64_t c) { return (c & 65535) != 65535; };
  if (!by_luma) std::stable_partition(cols.begin(), cols.end(), clear);
  if (by_luma) std::sort(cols.begin(), cols.end(), [&](uint64_t x, uint64_t y) {
    uint32_t ax = uint32_t(x & 65535), ay = uint32_t(y & 65535);
    bool tx = ax != 65535, ty = ay != 65535;
    if (tx != ty) return tx;
    if (tx && ax != ay) return ax < ay;
    if (luma(x) != luma(y)) return luma(x) < luma(y);
    return x < y;
  });
  size_t n = cols.size();
  f.depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  for (uint64_t c : cols) {
    f.plte.push_back(static_cast<uint8_t>(c >> 56));
    f.plte.push_back(static_cast<uint8_t>(c >> 40));
    f.plte.push_back(static_cast<uint8_t>(c >> 24));
    if ((c & 65535) != 65535) f.trns.push_back(static_cast<uint8_t>(c >> 8));
  }
  f.palette_rgba16 = cols;
  return f;
}

// Grey or true colour, with alpha, a tRNS key or neither.
Form direct_form(const Stats& st, bool grey) {
  Form f;
  bool key = !st.opaque && st.binary && st.one_clear && st.key_free;
  bool alpha = !st.opaque && !key;
  f.depth = st.fits8 ? 8 : 16;
  if (grey) {
    f.color_type = alpha ? 4 : 0;
    if (!alpha && st.fits8) f.depth = st.grey_fits[0] ? 1 : st.grey_fits[1] ? 2
                                      : st.grey_fits[2] ? 4 : 8;
  } else {
    f.color_type = alpha ? 6 : 2;
  }
  if (key) put_key(&f, st.clear_colour);
  return f;
}

// The reduced forms to try, best guess first.
std::vector<Form> choose_forms(const SourcePng& png, const Stats& st, uint64_t pixels) {
  bool grey_ok = st.grey && (!png.rgb_space || png.color_type == 0 || png.color_type == 4);
  bool palette_ok = st.fits8 && !st.colours.overflow && !(png.grey_space && st.grey);
  std::vector<Form> forms;
  Form direct = direct_form(st, grey_ok);
  if (palette_ok) {
    Form pal = palette_form(st, true);
    // Ties keep the direct form: it needs no PLTE.
    if (bits_per_pixel(pal) < bits_per_pixel(direct)) {
      forms.push_back(std::move(pal));
      if (pixels <= kAlternateRasterLimit) forms.push_back(palette_form(st, false));
      // Grey or true colour can still win: no PLTE and tRNS to pay for, smoother samples.
      if (pixels * uint64_t(bits_per_pixel(direct)) / 8 <= kAlternateRasterLimit)
        forms.push_back(std::move(direct));
      return forms;
    }
  }
  forms.push_back(std::move(direct));
  return forms;
}

bool same_form(const Form& f, const SourcePng& png) {
  if (f.color_type != png.color_type || f.depth != png.bit_depth) return false;
  std::vector<uint8_t> plte(png.plte, png.plte + (png.color_type == 3 ? png.plte_len : 0));
  std::vector<uint8_t> trns(png.trns, png.trns + (png.trns ? png.trns_len : 0));
  return f.color_type != 3 ? f.trns == trns : (f.plte == plte && f.trns == trns);
}

Form source_form(const SourcePng& png) {
  Form f;
  f.color_type = png.color_type;
  f.depth = png.bit_depth;
  if (png.color_type == 3) f.plte.assign(png.plte, png.plte + png.plte_len);
  if (png.trns != nullptr) f.trns.assign(png.trns, png.trns + png.trns_len);
  f.is_source = true;
  return f;
}

struct BitWriter {
  uint8_t* p;
  int depth;
  uint32_t bit = 0;
  void put(uint32_t v) {
    if (depth == 16) {
      p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v), p += 2;
    } else if (depth == 8) {
      *p++ = static_cast<uint8_t>(v);
    } else {
      *p = static_cast<uint8_t>(*p | (v << (8 - depth - bit)));
      bit += depth;
      if (bit == 8) bit = 0, ++p;
    }
  }
};

[[nodiscard]] bool build_raster(const PixelReader& rd, uint32_t width, uint32_t height,
                                Form form, Raster* out) {
  out->row_bytes = (size_t(width) * size_t(bits_per_pixel(form)) + 7) / 8;
  out->rows.assign(out->row_bytes * height, 0);
  ColourSet map;
  for (size_t k = 0; k < form.palette_rgba16.size(); ++k)
    map.insert(form.palette_rgba16[k], static_cast<int16_t>(k));
  uint64_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    BitWriter w{out->rows.data() + y * out->row_bytes, form.depth};
    for (uint32_t x = 0; x < width; ++x, ++i) {
      Rgba16 p = rd.at(i);
      switch (form.color_type) {
        case 0: w.put(at_depth(p.r, form.depth)); break;
        case 2:
          w.put(at_depth(p.r, form.depth)), w.put(at_depth(p.g, form.depth));
          w.put(at_depth(p.b, form.depth));
          break;
        case 3: {
          int k = map.find(pack(p));
          if (k < 0) return false;
          w.put(uint32_t(k));
          break;
        }
        case 4: w.put(at_depth(p.r, form.depth)), w.put(at_depth(p.a, form.depth)); break;
        default:
          w.put(at_depth(p.r, form.depth)), w.put(at_depth(p.g, form.depth));
          w.put(at_depth(p.b, form.depth)), w.put(at_depth(p.a, form.depth));
          break;
      }
    }
  }
  out->form = std::move(form);
  return true;
}

// The source samples with rows padded to whole bytes (LodePNG packs rows below 8 bits).
// Takes over the decoded buffer when no padding is needed.
void pad_source_rows(Decoded* dec, const SourcePng& png, Raster* out) {
  const Decoded& d = *dec;
  out->form = source_form(png);
  out->row_bytes = (size_t(png.width) * size_t(d.bits_per_pixel) + 7) / 8;
  if (d.bits_per_pixel >= 8) {
    out->rows.swap(dec->px);
    return;
  }
  out->rows.assign(out->row_bytes * png.height, 0);
  uint64_t bits = uint64_t(png.width) * uint64_t(d.bits_per_pixel), src = 0;
  for (uint32_t y = 0; y < png.height; ++y) {
    uint8_t* row = out->rows.data() + y * out->row_bytes;
    for (uint64_t b = 0; b < bits; ++b, ++src)
      if ((d.px[src >> 3] >> (7 - (src & 7))) & 1) row[b >> 3] |= uint8_t(0x80 >> (b & 7));
  }
}

// The filter type byte of each row of a non-interlaced input, streamed through zlib.
[[nodiscard]] bool read_input_filters(const SourcePng& png, int bpp,
                                      std::vector<uint8_t>* filters) {
  uint64_t stride = (uint64_t(png.width) * uint64_t(bpp) + 7) / 8 + 1;
  filters->assign(png.height, 0);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  std::vector<uint8_t> window(1 << 16);
  uint64_t pos = 0, total = stride * png.height;
  int rc = Z_OK;
  for (size_t k = 0; k < png.idat.size() && rc == Z_OK; ++k) {
    zs.next_in = const_cast<uint8_t*>(png.idat[k].data);
    zs.avail_in = png.idat[k].length;
    while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0)) {
      zs.next_out = window.data();
      zs.avail_out = static_cast<uInt>(window.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      size_t got = window.size() - zs.avail_out;
      for (uint64_t next = (pos + stride - 1) / stride * stride; next < pos + got;
           next += stride)
        if (next / stride < png.height) (*filters)[next / stride] = window[next - pos];
      pos += got;
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
  }
  inflateEnd(&zs);
  if (pos < total) return false;
  for (uint8_t f : *filters)
    if (f > 4) return false;
  return true;
}

// ---- Filtering -----------------------------------------------------------------------------

uint8_t paeth(int a, int b, int c) {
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
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) o[i] = uint8_t(cur[i] - prev[i]);
      break;
    case 3:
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
  ++hs->stamp;
  hs->touched.clear();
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
  return -plogp_sum(hs->pair_count.data(), hs->touched.data(), hs->touched.size());
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor make_compressor(int level) {
  Compressor c(libdeflate_alloc_compressor(level));
  if (!c) throw std::bad_alloc();
  return c;
}

// Filters the raster into out (height rows of 1 + row_bytes) with one strategy.
void apply_strategy(const Raster& r, uint32_t height, const FilterStrategy& s,
                    const std::vector<uint8_t>& input_filters, std::vector<uint8_t>* out) {
  size_t n = r.row_bytes, stride = n + 1;
  size_t bpp = std::max<size_t>(1, size_t(bits_per_pixel(r.form)) / 8);
  out->resize(stride * height);
  std::vector<uint8_t> zero(n, 0), trial(stride * 5);
  HeuristicScratch hs;
  Compressor trial_c;
  std::vector<uint8_t> trial_out;
  FilterKind kind = s.kind;
  int heuristic = s.a;
  if (kind == FilterKind::kKeepInput && input_filters.size() != height) {
    kind = FilterKind::kAdaptive;
    heuristic = 1;
  }
  if (kind == FilterKind::kTrial) {
    trial_c = make_compressor(std::min(12, std::max(1, s.b)));
    trial_out.resize(
        libdeflate_deflate_compress_bound(trial_c.get(), stride * size_t(s.a + 1)));
  }
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* cur = r.rows.data() + size_t(y) * n;
    const uint8_t* prev = y ? cur - n : zero.data();
    uint8_t* dst = out->data() + size_t(y) * stride;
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
        if (t == 0 || sc < best_score) best = t, best_score = sc;
      }
      std::memcpy(dst, trial.data() + best * stride, stride);
      continue;
    }
    // Trial: the context rows already sit right before dst in the output.
    uint32_t lines = std::min<uint32_t>(y, uint32_t(s.a));
    const uint8_t* start = dst - size_t(lines) * stride;
    size_t best_size = 0;
    for (int t = 0; t < 5; ++t) {
      filter_row(t, cur, prev, n, bpp, trial.data() + t * stride);
      std::memcpy(dst, trial.data() + t * stride, stride);
      size_t sz = libdeflate_deflate_compress(trial_c.get(), start, size_t(lines + 1) * stride,
                                              trial_out.data(), trial_out.size());
      if (t == 0 || sz < best_size) best = t, best_size = sz;
    }
    std::memcpy(dst, trial.data() + best * stride, stride);
  }
}

// ---- Candidates and the pool ---------------------------------------------------------------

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

// ---- Writing -------------------------------------------------------------------------------

bool in_list(const uint8_t* type, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (type_is(type, n)) return true;
  return false;
}

// How far a result's form moved from the input's.
struct FormChange {
  bool samples = false;  // any change of colour type, depth, palette or tRNS
  bool layout = false;   // colour type, or bit depth outside palettes: sBIT and bKGD go stale
};

FormChange form_change(const Form& form, const SourcePng& png) {
  FormChange ch;
  ch.samples = !form.is_source;
  ch.layout = form.color_type != png.color_type ||
              (form.color_type != 3 && form.depth != png.bit_depth);
  return ch;
}

// Whether an ancillary chunk goes into a result whose form changed as `ch` says.
bool keep_chunk(const ChunkRef& c, int32_t strip, FormChange ch) {
  if (strip == PNG_STRIP_ALL) return false;
  if (in_list(c.type, {"cICP", "iCCP", "sRGB", "gAMA", "cHRM", "pHYs", "eXIf"})) return true;
  if (type_is(c.type, "sBIT")) return !ch.layout;
  if (strip == PNG_STRIP_SAFE) return false;
  // bKGD holds a palette index in palette images; hIST counts palette entries.
  if (type_is(c.type, "bKGD")) return c.length != 1 ? !ch.layout : !ch.samples;
  if (type_is(c.type, "hIST")) return !ch.samples;
  bool changed = ch.samples;
  if (in_list(c.type, {"tEXt", "zTXt", "iTXt", "tIME", "sPLT"})) return true;
  return !changed || (c.type[3] & 0x20) != 0;  // unknown: only safe-to-copy ones survive
}

bool before_new_plte(const ChunkRef& c, const SourcePng& png) {
  if (png.has_plte) return c.before_plte;
  return !in_list(c.type, {"bKGD", "hIST"});
}

void append_chunk(std::vector<uint8_t>* out, const char* type, const uint8_t* data,
                  size_t len) {
  put_be32(out, static_cast<uint32_t>(len));
  size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  if (len) out->insert(out->end(), data, data + len);
  put_be32(out, static_cast<uint32_t>(libdeflate_crc32(0, out->data() + start, len + 4)));
}

// Writes the whole file; with idat null only counts the bytes other than the IDAT data.
uint64_t write_png(const SourcePng& png, const Form& form, int32_t strip,
                   const std::vector<uint8_t>* idat, std::vector<uint8_t>* out) {
  FormChange changed = form_change(form, png);
  uint64_t other = 8 + 25 + 12 + 12;  // signature, IHDR, IDAT framing, IEND
  if (form.color_type == 3) other += 12 + form.plte.size();
  if (!form.trns.empty()) other += 12 + form.trns.size();
  for (const ChunkRef& c : png.ancillary)
    if (keep_chunk(c, strip, changed)) other += 12 + uint64_t(c.length);
  if (idat == nullptr) return other;
  out->clear();
  out->reserve(size_t(other + idat->size()));
  out->insert(out->end(), kSignature, kSignature + 8);
  uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<uint8_t>(png.width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(png.height >> (24 - 8 * i));
  }
  ihdr[8] = static_cast<uint8_t>(form.depth);
  ihdr[9] = static_cast<uint8_t>(form.color_type);
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  append_chunk(out, "IHDR", ihdr, 13);
  auto pass = [&](int group) {  // 0 before PLTE, 1 after PLTE, 2 after IDAT
    for (const ChunkRef& c : png.ancillary) {
      int g = !c.before_idat ? 2 : before_new_plte(c, png) ? 0 : 1;
      if (g == group && keep_chunk(c, strip, changed))
        append_chunk(out, reinterpret_cast<const char*>(c.type), c.data, c.length);
    }
  };
  pass(0);
  if (form.color_type == 3) append_chunk(out, "PLTE", form.plte.data(), form.plte.size());
  if (!form.trns.empty()) append_chunk(out, "tRNS", form.trns.data(), form.trns.size());
  pass(1);
  append_chunk(out, "IDAT", idat->data(), idat->size());
  pass(2);
  append_chunk(out, "IEND", nullptr, 0);
  return out->size();
}

// ---- The optimiser -------------------------------------------------------------------------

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
