// pngopt_read.cc - the chunk walk with its checks, and decoding to raw samples.
#include <lodepng.h>
#include <zlib.h>

#include <cstring>

#include "pngopt/pngopt_internal.h"

namespace pngopt::detail {
namespace {

// Reads the colour space of an iCCP chunk from the profile header (bytes 16..19).
void read_icc_space(const ChunkRef& c, SourcePng* png) {
  const uint8_t* end = c.data + c.length;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(c.data, 0, c.length));
  bool known = false;
  // Skips the profile name's terminator and the compression method byte; the zlib stream starts
  // after them.
  if (nul != nullptr && nul + 2 <= end) {
    z_stream zs{};
    // Twenty bytes reach just past the colour space field, so the rest of the profile is never
    // inflated.
    uint8_t head[20];
    if (inflateInit(&zs) == Z_OK) {
      zs.next_in = const_cast<uint8_t*>(nul + 2);
      zs.avail_in = static_cast<uInt>(end - (nul + 2));
      zs.next_out = head;
      zs.avail_out = sizeof head;
      int rc = Z_OK;
      while (zs.avail_out > 0 && rc == Z_OK) rc = inflate(&zs, Z_NO_FLUSH);
      // Tests the output, not rc, because a stream may end exactly as the buffer fills.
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

}  // namespace

[[nodiscard]] bool walk_chunks(const uint8_t* data, size_t len, SourcePng* png) {
  if (len < 8 || std::memcmp(data, kSignature, 8) != 0) return false;
  size_t pos = 8;
  bool seen_ihdr = false, seen_iend = false, seen_idat = false;
  while (!seen_iend) {
    // pos never exceeds len, so the subtraction cannot wrap. The 12 bytes are the length, type and
    // CRC fields.
    if (len - pos < 12) return false;
    uint32_t length = load_be32(data + pos);
    // Compares against what remains instead of adding to pos, which could overflow: with len 100
    // and pos 33, at most 55 data bytes fit.
    if (length > 0x7FFFFFFFu || length > len - pos - 12) return false;
    const uint8_t* type = data + pos + 4;
    for (int i = 0; i < 4; ++i) {
      // Setting bit 0x20 folds upper case to lower, so one range test covers both. '@' becomes
      // 0x60 and '[' becomes 0x7B, both outside it.
      uint8_t ch = static_cast<uint8_t>(type[i] | 0x20);
      if (ch < 'a' || ch > 'z') return false;
    }
    // The CRC covers type and data but not the length field.
    uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, type, size_t{length} + 4));
    if (crc != load_be32(type + 4 + length)) return false;
    // Built before the flags change below, so it records what came earlier. The pointers refer
    // into data, which must outlive png.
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

[[nodiscard]] bool decode_raw(const uint8_t* data, size_t len, const SourcePng& png,
                              Decoded* out) {
  uint64_t bpp = uint64_t(channels_of(png.color_type)) * uint64_t(png.bit_depth);
  // Rounds up to whole bytes: 10 pixels of 1 bit take 2.
  uint64_t row = (uint64_t(png.width) * bpp + 7) / 8;
  // Keep the raster, its filtered copy and the deflate output addressable on 32 bits.
  if (png.width == 0 || png.height == 0 || row * png.height > (SIZE_MAX / 4)) return false;
  lodepng::State state;
  // LodePNG converts to RGBA by default; turning that off keeps the file's own colour type and
  // depth.
  state.decoder.color_convert = 0;
  state.decoder.read_text_chunks = 0;
  state.decoder.remember_unknown_chunks = 0;
  unsigned w = 0, h = 0;
  if (lodepng::decode(out->px, w, h, state, data, len) != 0) return false;
  out->bits_per_pixel = static_cast<int>(bpp);
  return w == png.width && h == png.height;
}

[[nodiscard]] bool read_input_filters(const SourcePng& png, int bpp,
                                      std::vector<uint8_t>* filters) {
  // One filter byte plus the padded row, a layout that holds only without interlacing.
  uint64_t stride = (uint64_t(png.width) * uint64_t(bpp) + 7) / 8 + 1;
  filters->assign(png.height, 0);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  std::vector<uint8_t> window(1 << 16);
  // pos counts the inflated bytes of earlier windows, so window[0] is byte pos of the whole
  // filtered image.
  uint64_t pos = 0, total = stride * png.height;
  int rc = Z_OK;
  // The IDAT chunks form one zlib stream split at arbitrary points, so zs carries over from chunk
  // to chunk.
  for (size_t k = 0; k < png.idat.size() && rc == Z_OK; ++k) {
    zs.next_in = const_cast<uint8_t*>(png.idat[k].data);
    zs.avail_in = png.idat[k].length;
    while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0)) {
      zs.next_out = window.data();
      zs.avail_out = static_cast<uInt>(window.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      size_t got = window.size() - zs.avail_out;
      // Rounds pos up to the next row start: with stride 5 and pos 12, next is 15 and its filter
      // byte is window[3]. Rows longer than the window may have no start in it. Bytes beyond the
      // last row are ignored.
      for (uint64_t next = (pos + stride - 1) / stride * stride; next < pos + got;
           next += stride)
        if (next / stride < png.height) (*filters)[next / stride] = window[next - pos];
      pos += got;
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
  }
  inflateEnd(&zs);
  // Too little data would leave the remaining rows at their initial 0, which is indistinguishable
  // from a real filter type.
  if (pos < total) return false;
  // apply_strategy passes these values straight to filter_row as types, so anything beyond the
  // five PNG filters is refused.
  for (uint8_t f : *filters)
    if (f > 4) return false;
  return true;
}

}  // namespace pngopt::detail
