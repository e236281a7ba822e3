// pngopt_reduce.cc - the pixel statistics and the lossless forms they allow: fewer bits,
// fewer channels, a palette, a tRNS key.
#include <algorithm>

#include "pngopt/pngopt_internal.h"

namespace pngopt::detail {

// Flags only ever drop from true to false here, so one offending pixel settles a form for the
// whole image. The key test needs a second pass because the clear colour is known only after the
// first.
Stats analyse(const PixelReader& rd, uint64_t pixels) {
  Stats st;
  for (uint64_t i = 0; i < pixels; ++i) {
    Rgba16 p = rd.at(i);
    // A 16-bit sample survives a cut to 8 bits only if its two bytes are equal: 0xABAB does,
    // 0xAB00 does not.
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
      // Levels a low depth can show are multiples of a step: 170 is no multiple of 255 but is one
      // of 85 and 17, so it rules out 1 bit and keeps 2 and 4. Only the high byte is tested, so
      // the result counts only together with fits8.
      if (v % 255 != 0) st.grey_fits[0] = false;
      if (v % 85 != 0) st.grey_fits[1] = false;
      if (v % 17 != 0) st.grey_fits[2] = false;
    }
    if (!st.colours.overflow) st.colours.add(pack(p));
  }
  if (st.any_clear && st.binary && st.one_clear) {
    for (uint64_t i = 0; i < pixels && st.key_free; ++i) {
      Rgba16 p = rd.at(i);
      // The OR masks out alpha, which differs by definition here (0 against 65535). An opaque
      // pixel of the clear colour would turn transparent under a tRNS key.
      if (p.a == 65535 && (pack(p) | 65535) == (st.clear_colour | 65535)) st.key_free = false;
    }
  }
  return st;
}

namespace {

// The divisions are exact only for values that analyse found to fit the depth: 0xAAAA at depth 2
// gives 170 / 85 = 2.
uint16_t at_depth(uint16_t v16, int depth) {
  switch (depth) {
    case 16: return v16;
    case 8: return static_cast<uint16_t>(v16 >> 8);
    case 4: return static_cast<uint16_t>((v16 >> 8) / 17);
    case 2: return static_cast<uint16_t>((v16 >> 8) / 85);
    default: return static_cast<uint16_t>((v16 >> 8) / 255);
  }
}

// Reads the depth and colour type, so both must be set first. Each sample takes two bytes, high
// byte first, whatever the depth: white at depth 4 is 15, stored as 00 0F.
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
  // Translucent colours sort by alpha before luma. The last tie-break compares the whole packed
  // value, so the order of distinct colours does not depend on the sort algorithm.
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
    // Entry k of tRNS belongs to palette entry k, which holds because the translucent colours come
    // first. Entries past its end count as opaque.
    if ((c & 65535) != 65535) f.trns.push_back(static_cast<uint8_t>(c >> 8));
  }
  // Must stay in the same order as plte: build_raster takes the pixel indices from it.
  f.palette_rgba16 = cols;
  return f;
}

// Grey or true colour, with alpha, a tRNS key or neither.
Form direct_form(const Stats& st, bool grey) {
  Form f;
  // A key can stand for one fully transparent colour that no opaque pixel shares; anything else
  // needs an alpha channel.
  bool key = !st.opaque && st.binary && st.one_clear && st.key_free;
  bool alpha = !st.opaque && !key;
  f.depth = st.fits8 ? 8 : 16;
  if (grey) {
    f.color_type = alpha ? 4 : 0;
    // PNG has grey with alpha only at 8 and 16 bits, so the smaller depths are tried only without
    // alpha, smallest first.
    if (!alpha && st.fits8) f.depth = st.grey_fits[0] ? 1 : st.grey_fits[1] ? 2
                                      : st.grey_fits[2] ? 4 : 8;
  } else {
    f.color_type = alpha ? 6 : 2;
  }
  if (key) put_key(&f, st.clear_colour);
  return f;
}

}  // namespace

std::vector<Form> choose_forms(const SourcePng& png, const Stats& st, uint64_t pixels) {
  bool grey_ok = st.grey && (!png.rgb_space || png.color_type == 0 || png.color_type == 4);
  // PLTE entries have 8 bits per channel, hence fits8.
  bool palette_ok = st.fits8 && !st.colours.overflow && !(png.grey_space && st.grey);
  std::vector<Form> forms;
  Form direct = direct_form(st, grey_ok);
  if (palette_ok) {
    Form pal = palette_form(st, true);
    // Ties keep the direct form: it needs no PLTE.
    if (bits_per_pixel(pal) < bits_per_pixel(direct)) {
      forms.push_back(std::move(pal));
      // An index takes at most one byte, so the pixel count bounds the raster size; the direct
      // form below can take more and is measured in bytes.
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

// PLTE counts only for palette images, since in other colour types it does not affect the samples.
bool same_form(const Form& f, const SourcePng& png) {
  if (f.color_type != png.color_type || f.depth != png.bit_depth) return false;
  std::vector<uint8_t> plte(png.plte, png.plte + (png.color_type == 3 ? png.plte_len : 0));
  std::vector<uint8_t> trns(png.trns, png.trns + (png.trns ? png.trns_len : 0));
  return f.color_type != 3 ? f.trns == trns : (f.plte == plte && f.trns == trns);
}

namespace {

Form source_form(const SourcePng& png) {
  Form f;
  f.color_type = png.color_type;
  f.depth = png.bit_depth;
  if (png.color_type == 3) f.plte.assign(png.plte, png.plte + png.plte_len);
  if (png.trns != nullptr) f.trns.assign(png.trns, png.trns + png.trns_len);
  // form_change reads this as unchanged samples, so chunks tied to them can stay.
  f.is_source = true;
  return f;
}

// Packs samples from the high bit down and ORs them in, so the row must start zeroed. At depth 2
// the values 1, 2, 3 are shifted by 6, 4, 2 and give 0x6C.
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

}  // namespace

// Returns false if a pixel is missing from the palette; out then holds partly written rows and its
// form is not set.
[[nodiscard]] bool build_raster(const PixelReader& rd, uint32_t width, uint32_t height,
                                Form form, Raster* out) {
  out->row_bytes = (size_t(width) * size_t(bits_per_pixel(form)) + 7) / 8;
  out->rows.assign(out->row_bytes * height, 0);
  ColourSet map;
  for (size_t k = 0; k < form.palette_rgba16.size(); ++k)
    map.insert(form.palette_rgba16[k], static_cast<int16_t>(k));
  uint64_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    // A new writer per row makes each row start on a byte boundary, while i runs on through the
    // whole image.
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

void pad_source_rows(Decoded* dec, const SourcePng& png, Raster* out) {
  const Decoded& d = *dec;
  out->form = source_form(png);
  out->row_bytes = (size_t(png.width) * size_t(d.bits_per_pixel) + 7) / 8;
  if (d.bits_per_pixel >= 8) {
    // Pixels of whole bytes leave no gap at row ends, so the buffer is taken over without a copy
    // and dec loses its pixels.
    out->rows.swap(dec->px);
    return;
  }
  out->rows.assign(out->row_bytes * png.height, 0);
  // src is never reset, as the decoded rows follow each other without padding: at 3 pixels of 1
  // bit, row 1 starts at source bit 3 but at bit 0 of its own output byte.
  uint64_t bits = uint64_t(png.width) * uint64_t(d.bits_per_pixel), src = 0;
  for (uint32_t y = 0; y < png.height; ++y) {
    uint8_t* row = out->rows.data() + y * out->row_bytes;
    for (uint64_t b = 0; b < bits; ++b, ++src)
      if ((d.px[src >> 3] >> (7 - (src & 7))) & 1) row[b >> 3] |= uint8_t(0x80 >> (b & 7));
  }
}

}  // namespace pngopt::detail
