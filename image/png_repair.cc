// png_repair.cc - a PNG as libpng reads it by default: damaged or misplaced ancillary chunks
// skipped, bytes after the end of the image data's zlib stream cut off.
#include <zlib.h>

#include <cstring>

#include "image/image.h"
#include "platform/android_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kTag = "MarlowQuintImage";
constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kFixedOne = 100000;  // 1.0 in the chunks' fixed-point values

struct Chunk {
  size_t pos;  // of its length field
  size_t length;
  const uint8_t* type;
  const uint8_t* data;
};

bool type_is(const Chunk& c, const char* type) { return std::memcmp(c.type, type, 4) == 0; }

// Calls visit(chunk) for each chunk from IHDR through IEND. False when the layout breaks
// first (a chunk overruns the file, no IEND): then the decoder's own checks decide.
template <typename Visit>
bool for_each_chunk(const Bytes& png, Visit visit) {
  if (!starts_with_bytes(png, kPngSignature, sizeof kPngSignature)) return false;
  size_t pos = sizeof kPngSignature;
  while (pos + 12 <= png.size()) {
    const uint64_t length = load_u32_be(png.data() + pos);
    if (length > 0x7FFFFFFFu || length > png.size() - pos - 12) return false;
    const Chunk c = {pos, static_cast<size_t>(length), png.data() + pos + 4, png.data() + pos + 8};
    visit(c);
    if (type_is(c, "IEND")) return true;
    pos += 12 + c.length;
  }
  return false;
}

bool crc_holds(const Chunk& c) {
  // zlib's crc32 takes at most 4 GiB at once; chunks are below 2 GiB.
  const uLong crc = crc32(0, c.type, static_cast<uInt>(4 + c.length));
  return crc == load_u32_be(c.data + c.length);
}

// What the chunks read so far tell about the ones that follow.
struct ReadState {
  uint8_t colour_type = 0;
  uint8_t bit_depth = 0;
  size_t palette_entries = 0;
  bool plte = false, idat = false, trns = false, iccp = false;
};

const char* gama_fault(const Chunk& c) {
  if (c.length != 4) return "invalid length";
  const uint32_t gamma = load_u32_be(c.data);
  return gamma < 16 || gamma > 625000000 ? "gamma out of range" : nullptr;
}

// White point and primaries as x, y pairs: each inside the chromaticity diagram's square
// with x + y <= 1, a white y that can be divided by, and primaries that span a triangle.
const char* chrm_fault(const Chunk& c) {
  if (c.length != 32) return "invalid length";
  int64_t v[8];
  for (int i = 0; i < 8; ++i) {
    const uint32_t raw = load_u32_be(c.data + 4 * i);
    if (raw > 0x7FFFFFFFu) return "invalid values";
    v[i] = raw;
  }
  for (int i = 0; i < 8; i += 2) {
    if (v[i] > kFixedOne || v[i + 1] > kFixedOne - v[i]) return "invalid chromaticities";
  }
  if (v[1] < 5) return "invalid chromaticities";
  const int64_t area = (v[4] - v[2]) * (v[7] - v[3]) - (v[6] - v[2]) * (v[5] - v[3]);
  return area == 0 ? "invalid chromaticities" : nullptr;
}

const char* srgb_fault(const Chunk& c) {
  if (c.length != 1) return "invalid length";
  return c.data[0] > 3 ? "invalid rendering intent" : nullptr;
}

// cICP of RGB pixels: matrix 0, range flag 0 or 1.
const char* cicp_fault(const Chunk& c) {
  if (c.length != 4) return "invalid length";
  return c.data[2] != 0 || c.data[3] > 1 ? "invalid values" : nullptr;
}

const char* iccp_fault(const ReadState& s, const Chunk& c) {
  if (s.iccp) return "duplicate";
  const Bytes icc = png_iccp_profile(c.data, c.length);
  if (icc.empty()) return "compressed profile invalid or over 4 MiB";
  if (!icc_profile_is_sound(icc)) return "invalid profile";
  const bool grey = s.colour_type == 0 || s.colour_type == 4;
  const char* space = grey ? "GRAY" : "RGB ";
  return std::memcmp(icc.data() + 16, space, 4) != 0 ? "profile does not match the colour type"
                                                     : nullptr;
}

// Samples per pixel of the colour type (a palette index stands for 3 colour samples).
size_t sbit_length(uint8_t colour_type) {
  switch (colour_type) {
    case 0: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 3;
  }
}

const char* sbit_fault(const ReadState& s, const Chunk& c) {
  if (c.length != sbit_length(s.colour_type)) return "invalid length";
  const unsigned depth = s.colour_type == 3 ? 8u : s.bit_depth;
  for (size_t i = 0; i < c.length; ++i) {
    if (c.data[i] == 0 || c.data[i] > depth) return "invalid significant bits";
  }
  return nullptr;
}

const char* trns_fault(const ReadState& s, const Chunk& c) {
  if (s.trns) return "duplicate";
  switch (s.colour_type) {
    case 0: return c.length == 2 ? nullptr : "invalid length";
    case 2: return c.length == 6 ? nullptr : "invalid length";
    case 3:
      return c.length == 0 || c.length > s.palette_entries ? "longer than the palette" : nullptr;
    default: return "invalid with an alpha channel";
  }
}

const char* bkgd_fault(const ReadState& s, const Chunk& c) {
  if (s.colour_type == 3) {
    if (c.length != 1) return "invalid length";
    return c.data[0] >= s.palette_entries ? "invalid palette index" : nullptr;
  }
  const size_t expected = s.colour_type == 0 || s.colour_type == 4 ? 2 : 6;
  return c.length == expected ? nullptr : "invalid length";
}

// Why a reader skips this ancillary chunk, or null when it is read.
const char* ancillary_fault(const ReadState& s, const Chunk& c) {
  if (!crc_holds(c)) return "CRC error";
  // Colour descriptions come before the palette and the image data.
  const bool colour = type_is(c, "gAMA") || type_is(c, "cHRM") || type_is(c, "sRGB") ||
                      type_is(c, "iCCP") || type_is(c, "sBIT") || type_is(c, "cICP");
  if (colour && (s.plte || s.idat)) return "out of place";
  // Transparency and background follow the palette of a palette image.
  const bool after_palette = type_is(c, "tRNS") || type_is(c, "bKGD");
  if (after_palette && (s.idat || (s.colour_type == 3 && !s.plte))) return "out of place";
  if (type_is(c, "gAMA")) return gama_fault(c);
  if (type_is(c, "cHRM")) return chrm_fault(c);
  if (type_is(c, "sRGB")) return srgb_fault(c);
  if (type_is(c, "cICP")) return cicp_fault(c);
  if (type_is(c, "iCCP")) return iccp_fault(s, c);
  if (type_is(c, "sBIT")) return sbit_fault(s, c);
  if (type_is(c, "tRNS")) return trns_fault(s, c);
  if (type_is(c, "bKGD")) return bkgd_fault(s, c);
  if (type_is(c, "pHYs")) {
    if (s.idat) return "out of place";
    return c.length != 9 ? "invalid length" : nullptr;
  }
  if (type_is(c, "tIME")) return c.length != 7 ? "invalid length" : nullptr;
  return nullptr;
}

void note(ReadState* s, const Chunk& c) {
  if (type_is(c, "PLTE")) {
    s->plte = true;
    s->palette_entries = c.length / 3;
  }
  s->idat = s->idat || type_is(c, "IDAT");
  s->trns = s->trns || type_is(c, "tRNS");
  s->iccp = s->iccp || type_is(c, "iCCP");
}

// The chunk type for a log line: letters as they are, anything else as '?'.
void printable_type(const uint8_t* type, char out[5]) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = type[i] & 0xDF;
    out[i] = b >= 'A' && b <= 'Z' ? static_cast<char>(type[i]) : '?';
  }
  out[4] = '\0';
}

// Bytes minus the given [begin, end) spans, which are in order and do not overlap.
Bytes without_spans(const Bytes& png, const std::vector<std::pair<size_t, size_t>>& spans) {
  Bytes out;
  out.reserve(png.size());
  size_t from = 0;
  for (const auto& [begin, end] : spans) {
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(from),
               png.begin() + static_cast<std::ptrdiff_t>(begin));
    from = end;
  }
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(from), png.end());
  return out;
}

// An inflate stream with its output window, ended on every path.
struct Inflater {
  z_stream z;
  bool ready;
  uint8_t window[16384];
  Inflater() {
    std::memset(&z, 0, sizeof z);
    ready = inflateInit(&z) == Z_OK;
  }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Feeds one chunk's data to the stream, its output thrown away. Z_OK: all of it taken, the
// stream goes on; Z_STREAM_END: the stream ended (zlib checked its Adler-32) with *left bytes
// of the data unread; anything else: the stream is broken or gave more than *budget bytes.
int inflate_chunk(Inflater& in, const Chunk& c, size_t* budget, size_t* left) {
  in.z.next_in = const_cast<Bytef*>(c.data);
  in.z.avail_in = static_cast<uInt>(c.length);
  while (in.z.avail_in > 0) {
    in.z.next_out = in.window;
    in.z.avail_out = sizeof in.window;
    const int r = inflate(&in.z, Z_NO_FLUSH);
    const size_t produced = sizeof in.window - in.z.avail_out;
    if (produced > *budget) return Z_BUF_ERROR;
    *budget -= produced;
    if (r == Z_STREAM_END) {
      *left = in.z.avail_in;
      return Z_STREAM_END;
    }
    if (r != Z_OK) return r;
  }
  return Z_OK;
}

}  // namespace

bool png_skip_damaged_chunks(const std::vector<uint8_t>& png, std::vector<uint8_t>* out) {
  ReadState s;
  bool first = true, header = false;
  std::vector<std::pair<size_t, size_t>> skipped;
  const bool whole = for_each_chunk(png, [&](const Chunk& c) {
    if (first) {
      first = false;
      header = type_is(c, "IHDR") && c.length == 13;
      if (header) {
        s.bit_depth = c.data[8];
        s.colour_type = c.data[9];
      }
      return;
    }
    if (!header) return;
    const char* fault = (c.type[0] & 0x20) != 0 ? ancillary_fault(s, c) : nullptr;
    if (fault == nullptr) {
      note(&s, c);
      return;
    }
    char type[5];
    printable_type(c.type, type);
    __android_log_print(ANDROID_LOG_WARN, kTag, "PNG chunk %s at offset %zu skipped: %s", type,
                        c.pos, fault);
    skipped.emplace_back(c.pos, c.pos + 12 + c.length);
  });
  if (!whole || !header || skipped.empty()) return false;
  *out = without_spans(png, skipped);
  return true;
}

bool png_trim_image_data(const std::vector<uint8_t>& png, std::vector<uint8_t>* out) {
  constexpr size_t kIhdrData = 16;
  if (png.size() < kIhdrData + 13 + 4 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    return false;
  }
  // A sound stream inflates to at most 8 bytes a pixel plus a filter and a padding byte per
  // row of each interlace pass: more means damage the decoder refuses anyway.
  const uint32_t width = load_u32_be(png.data() + kIhdrData);
  const uint32_t height = load_u32_be(png.data() + kIhdrData + 4);
  size_t budget = 0;
  if (!image_byte_count(width, height, 8, &budget)) return false;
  budget += 4 * static_cast<size_t>(height) + 64;
  Inflater in;
  if (!in.ready) return false;
  bool ended = false, sound = true;
  size_t end_chunk = 0, end_used = 0, trailing = 0;
  std::vector<Chunk> dropped;
  const bool whole = for_each_chunk(png, [&](const Chunk& c) {
    if (!sound || !type_is(c, "IDAT")) return;
    if (!crc_holds(c)) {
      sound = false;
    } else if (ended) {
      trailing += c.length;
      dropped.push_back(c);
    } else {
      size_t left = 0;
      const int r = inflate_chunk(in, c, &budget, &left);
      if (r == Z_STREAM_END) {
        ended = true;
        end_chunk = c.pos;
        end_used = c.length - left;
        trailing += left;
      } else if (r != Z_OK) {
        sound = false;
      }
    }
  });
  if (!whole || !sound || !ended || trailing == 0) return false;
  __android_log_print(ANDROID_LOG_WARN, kTag,
                      "PNG image data: %zu bytes after the end of the zlib stream ignored",
                      trailing);
  Bytes trimmed;
  trimmed.reserve(png.size());
  const uint8_t* p = png.data();
  trimmed.insert(trimmed.end(), p, p + end_chunk);
  const uint8_t* data = p + end_chunk + 8;
  append_png_chunk(&trimmed, "IDAT", Bytes(data, data + end_used));
  size_t from = end_chunk + 12 + load_u32_be(p + end_chunk);
  for (const Chunk& c : dropped) {
    trimmed.insert(trimmed.end(), p + from, p + c.pos);
    from = c.pos + 12 + c.length;
  }
  trimmed.insert(trimmed.end(), p + from, p + png.size());
  out->swap(trimmed);
  return true;
}
