// pngopt_write.cc - the output file: the chunks the strip mode keeps, in their places.
#include <zlib.h>

#include <initializer_list>

#include "pngopt/pngopt_internal.h"

namespace pngopt::detail {
namespace {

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

}  // namespace

bool make_non_final(std::vector<uint8_t>* stream) {
  // zlib stops at every block boundary with Z_BLOCK and tells the bit position, which finds
  // the final block's header and the stream's last bit.
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = stream->data();
  zs.avail_in = static_cast<uInt>(stream->size());
  static thread_local uint8_t sink[1 << 16];
  uint64_t final_header = 0, end = 0;
  bool at_end = false;
  int rc = Z_OK;
  while (rc == Z_OK && !at_end) {
    zs.next_out = sink;
    zs.avail_out = sizeof sink;
    rc = inflate(&zs, Z_BLOCK);
    if (rc != Z_OK || !(zs.data_type & 128)) continue;
    // At a boundary; 64 says the block just ended was the final one.
    uint64_t at = uint64_t(zs.total_in) * 8 - unsigned(zs.data_type & 7);
    if (zs.data_type & 64) {
      end = at, at_end = true;
    } else {
      final_header = at;
    }
  }
  inflateEnd(&zs);
  if (!at_end || (end + 7) / 8 != stream->size()) return false;
  auto& s = *stream;
  s[size_t(final_header / 8)] &= static_cast<uint8_t>(~(1u << (final_header % 8)));
  unsigned used = unsigned(end % 8);
  if (used != 0) s.back() &= static_cast<uint8_t>((1u << used) - 1);
  // The stored block's three header bits (not final, type 0) are zeros: they fit in what is
  // left of the last byte, or take a new one. Then LEN 0 and NLEN 0xFFFF, byte-aligned.
  if (used == 0 || used > 5) s.push_back(0);
  for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) s.push_back(b);
  return true;
}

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

}  // namespace pngopt::detail
