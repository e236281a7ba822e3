// pngopt_fixtures.cc - PNG fixtures made with LodePNG for the optimiser's tests and fuzz seeds.
#include "pngopt_fixtures.h"

#include <lodepng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fixture {
namespace {

// Builds PNGs from generated samples and edits them chunk by chunk. make fills a Picture and
// encode hands it to LodePNG with the format pinned; split_idat and insert_chunk take the finished
// file apart with chunks and rebuild it with assemble, which writes fresh lengths and CRCs. An
// edited file therefore stays well formed as long as its chunks make sense together. Nothing is
// shared between calls, and equal arguments to make give equal pictures.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

// Samples per pixel: RGB has 3, grey with alpha 2, RGBA 4, plain grey and palette indices 1.
int channels(int ct) { return ct == 2 ? 3 : ct == 4 ? 2 : ct == 6 ? 4 : 1; }

}  // namespace

std::vector<uint8_t> encode(const Picture& pic) {
  lodepng::State st;
  st.encoder.auto_convert = 0;
  st.encoder.filter_strategy = static_cast<LodePNGFilterStrategy>(pic.filter_strategy);
  // Left on, LodePNG would use filter 0 for palette and low-depth pictures whatever
  // filter_strategy says.
  st.encoder.filter_palette_zero = 0;
  st.info_png.interlace_method = pic.interlace ? 1 : 0;
  // File and raw modes get the same format, palette and key, so the samples need no conversion.
  for (LodePNGColorMode* m : {&st.info_png.color, &st.info_raw}) {
    m->colortype = static_cast<LodePNGColorType>(pic.color_type);
    m->bitdepth = static_cast<unsigned>(pic.depth);
    for (size_t i = 0; i + 3 < pic.palette_rgba.size(); i += 4)
      lodepng_palette_add(m, pic.palette_rgba[i], pic.palette_rgba[i + 1],
                          pic.palette_rgba[i + 2], pic.palette_rgba[i + 3]);
    if (!pic.key.empty()) {
      m->key_defined = 1;
      m->key_r = (unsigned(pic.key[0]) << 8) | pic.key[1];
      m->key_g = pic.key.size() >= 6 ? (unsigned(pic.key[2]) << 8) | pic.key[3] : m->key_r;
      m->key_b = pic.key.size() >= 6 ? (unsigned(pic.key[4]) << 8) | pic.key[5] : m->key_r;
    }
  }
  std::vector<uint8_t> out;
  unsigned err = lodepng::encode(out, pic.raw, pic.width, pic.height, st);
  if (err) throw std::runtime_error(lodepng_error_text(err));
  return out;
}

Picture make(unsigned w, unsigned h, int color_type, int depth, unsigned levels, uint32_t seed) {
  Picture s;
  s.width = w, s.height = h, s.color_type = color_type, s.depth = depth;
  uint64_t samples = uint64_t(w) * h * channels(color_type);
  unsigned maxv = depth == 16 ? 65535u : (1u << depth) - 1;
  if (color_type == 3) {
    // An index must fit the depth: 300 levels at depth 2 give min(300, 4) = 4 entries, and levels
    // drops to 4 with them so that no sample points past the palette.
    unsigned entries = std::min(levels, maxv + 1);
    for (unsigned k = 0; k < entries; ++k) {
      uint8_t a = k % 3 == 0 ? 255 : static_cast<uint8_t>(k * 37);
      s.palette_rgba.insert(s.palette_rgba.end(), {static_cast<uint8_t>(k * 11),
                                                   static_cast<uint8_t>(k * 29),
                                                   static_cast<uint8_t>(255 - k), a});
    }
    levels = entries;
  }
  // Xorshift never leaves a state of 0; adding 1 keeps seed 0 usable.
  uint32_t x = seed * 2654435761u + 1;
  std::vector<unsigned> values(samples);
  for (uint64_t i = 0; i < samples; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Smooth runs with some noise, so filters and deflate have something to find.
    unsigned v = unsigned((i / 7 + (x % 3)) % std::max(1u, levels));
    // Spreads the levels over the whole range: 5 levels at depth 8 become 0, 63, 127, 191 and 255.
    // A single level is set to 0 because levels - 1 would divide by zero.
    values[i] = color_type == 3 ? v : (levels <= 1 ? 0 : unsigned(uint64_t(v) * maxv / (levels - 1)));
  }
  if (depth >= 8) {
    for (unsigned v : values) {
      if (depth == 16) s.raw.push_back(static_cast<uint8_t>(v >> 8));
      s.raw.push_back(static_cast<uint8_t>(v));
    }
  } else {
    // Rounds up once for the whole picture, as rows are not padded: 3x3 at 1 bit is 9 bits, so 2
    // bytes.
    s.raw.assign((samples * depth + 7) / 8, 0);
    for (uint64_t i = 0; i < samples; ++i) {
      uint64_t bit = i * depth;
      // Earlier samples take the higher bits: at depth 2, sample 3 starts at bit 6 and shifts by 8
      // - 2 - 6 = 0.
      s.raw[bit >> 3] |= static_cast<uint8_t>(values[i] << (8 - depth - (bit & 7)));
    }
  }
  return s;
}

std::vector<Chunk> chunks(const std::vector<uint8_t>& png) {
  std::vector<Chunk> list;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t len = be32(&png[pos]);
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    c.data.assign(png.begin() + long(pos + 8), png.begin() + long(pos + 8 + len));
    list.push_back(c);
    pos += 12 + size_t(len);
    if (c.type == "IEND") break;
  }
  return list;
}

std::vector<uint8_t> assemble(const std::vector<Chunk>& list) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Chunk& c : list) {
    put32(&out, static_cast<uint32_t>(c.data.size()));
    // The CRC covers type and data but not the length, so its start is taken after the length is
    // written.
    size_t start = out.size();
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    put32(&out, static_cast<uint32_t>(crc32(0, &out[start], uInt(out.size() - start))));
  }
  return out;
}

std::vector<std::string> chunk_types(const std::vector<uint8_t>& png) {
  std::vector<std::string> types;
  for (const Chunk& c : chunks(png)) types.push_back(c.type);
  return types;
}

std::vector<uint8_t> split_idat(const std::vector<uint8_t>& png, size_t piece) {
  std::vector<Chunk> in = chunks(png), out;
  std::vector<uint8_t> joined;
  size_t at = 0;
  for (const Chunk& c : in) {
    if (c.type != "IDAT") continue;
    joined.insert(joined.end(), c.data.begin(), c.data.end());
  }
  for (const Chunk& c : in) {
    if (c.type != "IDAT") {
      out.push_back(c);
      continue;
    }
    // The position outlives the outer loop, so the first IDAT's place receives all the pieces and
    // later ones add nothing.
    for (; at < joined.size(); at += piece) {
      size_t n = std::min(piece, joined.size() - at);
      out.push_back({"IDAT", std::vector<uint8_t>(joined.begin() + long(at),
                                                  joined.begin() + long(at + n))});
    }
  }
  return assemble(out);
}

std::vector<uint8_t> insert_chunk(const std::vector<uint8_t>& png, const Chunk& c, bool before) {
  std::vector<Chunk> list = chunks(png);
  // Repeated inserts after IHDR end up in reverse order of the calls; those before IEND keep the
  // call order.
  list.insert(before ? list.begin() + 1 : list.end() - 1, c);
  return assemble(list);
}

bool decode16(const std::vector<uint8_t>& png, std::vector<uint8_t>* rgba, unsigned* w,
              unsigned* h) {
  // Sixteen bits a channel hold each PNG depth without loss, so files of different colour types
  // compare byte for byte.
  return lodepng::decode(*rgba, *w, *h, png, LCT_RGBA, 16) == 0;
}

}  // namespace fixture
