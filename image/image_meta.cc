// image_meta.cc - the orientation and colour description of the inputs, read with bounds
// checks from the containers' own bytes, and written back in each output format's own way.
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "image/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Readers walk the JPEG, PNG or WebP bytes without decoding pixels, starting from orientation 1
// and no profile, so a damaged container yields those defaults or whatever was found before the
// damage. Profiles found there pass one common filter before they are kept. Kept data later goes
// two ways: the orientation is applied to the decoded pixels and reset to 1, while the colour data
// is spliced into an encoded file. The inserting functions return false and leave the output as it
// was when there is nothing suitable to insert.
constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr char kIccMarkerName[] = "ICC_PROFILE";  // and its NUL: 12 bytes
// The 12 name bytes, then the sequence number at index 12 and the count at index 13; profile data
// starts at index 14.
constexpr size_t kIccMarkerHead = 14;             // name, sequence number, count
// A full marker has a length field of 2 + 14 + 65519 = 65535, the largest value 16 bits hold.
constexpr size_t kIccChunkMax = 65519;            // 65535 - length field - head
constexpr size_t kIccHeaderBytes = 128;

uint16_t load_u16(const uint8_t* p, bool big_endian) {
  return big_endian ? static_cast<uint16_t>((p[0] << 8) | p[1])
                    : static_cast<uint16_t>((p[1] << 8) | p[0]);
}

uint32_t load_u32(const uint8_t* p, bool big_endian) {
  if (big_endian) return load_u32_be(p);
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Whether [offset, offset + length) lies inside size bytes; 64-bit so nothing wraps.
bool span_fits(uint64_t offset, uint64_t length, size_t size) {
  // The subtraction cannot wrap because the first test has already shown offset <= size. With size
  // 10, offset 8 and length 3 the check is 3 <= 2, so it fails.
  return offset <= size && length <= size - offset;
}

bool icc_space_is(const Bytes& icc, const char* space) {
  // The colour space signature sits at byte 16 of the ICC header and is four characters, so
  // shorter names carry trailing spaces, as in "RGB ".
  return icc.size() >= kIccHeaderBytes && std::memcmp(icc.data() + 16, space, 4) == 0;
}

// The profile when it is sound and describes RGB or grey pixels; empty otherwise (a CMYK
// profile no longer describes the pixels once they are converted to RGB).
Bytes keep_profile(Bytes icc) {
  if (!icc_profile_is_sound(icc) || !(icc_space_is(icc, "RGB ") || icc_space_is(icc, "GRAY"))) {
    return Bytes();
  }
  return icc;
}

// ---- JPEG -----------------------------------------------------------------------------------
// Calls visit(marker, payload, payload_size) for each segment before the scan data.
template <typename Visit>
void for_each_jpeg_segment(const Bytes& jpeg, Visit visit) {
  // Starts behind the two SOI bytes, which the caller's data is taken to have; a file without them
  // ends the walk at the first byte that is not 0xFF.
  size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xFF) return;
    const uint8_t marker = jpeg[pos + 1];
    // Extra 0xFF bytes may pad the space before a marker, so moving one byte on lets the last 0xFF
    // act as the marker's prefix.
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // TEM, the restart markers and SOI stand alone; reading a length after them would take the
    // next marker's bytes for a size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length field
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return;
    const size_t length = load_u16(jpeg.data() + pos + 2, true);
    // The length counts its own two bytes, so anything below 2 is malformed and would make length
    // - 2 wrap. The span starts at the length field for the same reason.
    if (length < 2 || !span_fits(pos + 2, length, jpeg.size())) return;
    if (!visit(marker, jpeg.data() + pos + 4, length - 2)) return;
    pos += 2 + length;
  }
}

// Reassembles the APP2 profile markers in sequence order; empty when one is missing or
// repeated, the counts disagree or the total passes the cap.
Bytes join_icc_markers(const std::vector<std::pair<const uint8_t*, size_t>>& markers) {
  if (markers.empty()) return Bytes();
  const unsigned count = markers[0].first[13];
  if (count == 0 || markers.size() != count) return Bytes();
  // Maps a sequence number, counted from 1, to its position in markers, with -1 for not yet seen.
  // Markers arriving as 2, 1 give slot[1] = 1 and slot[2] = 0.
  std::vector<int> slot(count + 1, -1);
  uint64_t total = 0;
  for (size_t i = 0; i < markers.size(); ++i) {
    const unsigned seq = markers[i].first[12];
    // There are exactly count markers, so once each number is in range and unrepeated, no slot is
    // left at -1 and the loop that joins them can index without a check.
    if (markers[i].first[13] != count || seq == 0 || seq > count || slot[seq] >= 0) return Bytes();
    slot[seq] = static_cast<int>(i);
    total += markers[i].second - kIccMarkerHead;
  }
  if (total > kMaxIccBytes) return Bytes();
  Bytes icc;
  icc.reserve(static_cast<size_t>(total));
  for (unsigned seq = 1; seq <= count; ++seq) {
    const auto& m = markers[static_cast<size_t>(slot[seq])];
    icc.insert(icc.end(), m.first + kIccMarkerHead, m.first + m.second);
  }
  return icc;
}

// ---- PNG ------------------------------------------------------------------------------------
bool is_colour_chunk(const uint8_t* type, size_t length) {
  return (std::memcmp(type, "gAMA", 4) == 0 && length == 4) ||
         (std::memcmp(type, "cHRM", 4) == 0 && length == 32) ||
         (std::memcmp(type, "sRGB", 4) == 0 && length == 1) ||
         (std::memcmp(type, "cICP", 4) == 0 && length == 4);
}

bool has_chunk(const std::vector<PngChunk>& chunks, const uint8_t* type) {
  for (const PngChunk& c : chunks) {
    if (std::memcmp(c.type, type, 4) == 0) return true;
  }
  return false;
}

// Inflates a zlib stream of at most limit bytes of output that fills data exactly; false
// when it is broken, unfinished, longer, or followed by more bytes.
bool inflate_capped(const uint8_t* data, size_t size, size_t limit, Bytes* out) {
  if (size == 0 || size > 0xFFFFFFFFu) return false;
  z_stream stream;
  // Null allocator fields make zlib use its own malloc-based allocation.
  std::memset(&stream, 0, sizeof stream);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  if (inflateInit(&stream) != Z_OK) return false;
  uint8_t window[16384];
  int r = Z_OK;
  // Growing out can throw, and the inflate state must be released before the exception leaves.
  try {
    while (r == Z_OK) {
      stream.next_out = window;
      stream.avail_out = sizeof window;
      r = inflate(&stream, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) break;
      const size_t produced = sizeof window - stream.avail_out;
      // Checked before the bytes are appended, so out never exceeds limit and this subtraction
      // cannot wrap. A small stream that expands enormously stops within one window of the cap.
      if (produced > limit - out->size()) {
        r = Z_BUF_ERROR;
        break;
      }
      out->insert(out->end(), window, window + produced);
      // No output and no input left means the stream was cut short; without this the loop might
      // not end. Output still pending after the last input byte makes produced nonzero, so that
      // case goes on.
      if (r == Z_OK && produced == 0 && stream.avail_in == 0) r = Z_BUF_ERROR;
    }
  } catch (...) {
    inflateEnd(&stream);
    throw;
  }
  const bool filled = stream.avail_in == 0;
  inflateEnd(&stream);
  return r == Z_STREAM_END && filled;
}

// Whether an iCCP chunk comes before the image data (an encoder may have written one).
bool png_has_iccp(const Bytes& png) {
  size_t pos = sizeof kPngSignature;
  while (pos + 12 <= png.size()) {
    const uint64_t length = load_u32_be(png.data() + pos);
    const uint8_t* type = png.data() + pos + 4;
    if (std::memcmp(type, "iCCP", 4) == 0) return true;
    // A chunk's length covers only its data; the extra 4 bytes are the CRC. The search ends at
    // IDAT because iCCP has to precede it.
    if (std::memcmp(type, "IDAT", 4) == 0 || !span_fits(pos + 8, length + 4, png.size())) {
      return false;
    }
    pos += 12 + static_cast<size_t>(length);
  }
  return false;
}

// ---- WebP -----------------------------------------------------------------------------------
// Calls visit(fourcc, payload, payload_size) for each chunk of the RIFF container.
template <typename Visit>
void for_each_webp_chunk(const Bytes& webp, Visit visit) {
  if (!is_webp(webp)) return;
  const uint64_t riff_end = uint64_t{load_u32(webp.data() + 4, false)} + 8;
  // Bytes behind the declared RIFF size are not chunks, and a declared size larger than the file
  // is cut to what is there.
  const size_t end = riff_end < webp.size() ? static_cast<size_t>(riff_end) : webp.size();
  size_t pos = 12;
  while (pos + 8 <= end) {
    const uint64_t length = load_u32(webp.data() + pos + 4, false);
    if (!span_fits(pos + 8, length, end)) return;
    visit(webp.data() + pos, webp.data() + pos + 8, static_cast<size_t>(length));
    // RIFF pads odd payloads to an even size without counting the pad byte: a length of 5 moves on
    // by 8 + 5 + 1 = 14 bytes.
    pos += 8 + static_cast<size_t>(length) + static_cast<size_t>(length & 1);
  }
}

// ---- Turning the pixels -------------------------------------------------------------------
// Source column and row of the shown pixel (x, y), for an image stored w x h.
struct SourceMap {
  int64_t x0, dx_x, dx_y;  // sx = x0 + dx_x * x + dx_y * y
  int64_t y0, dy_x, dy_y;  // sy = y0 + dy_x * x + dy_y * y
};

// Orientations 5 to 8 swap the axes, so the shown image is h x w. For orientation 6 with w = 3 and
// h = 2, shown (0, 0) comes from source (0, 1), the bottom-left pixel, and shown (1, 0) from (0,
// 0): a clockwise quarter turn.
SourceMap source_map(uint8_t orientation, int64_t w, int64_t h) {
  switch (orientation) {
    case 2: return {w - 1, -1, 0, 0, 0, 1};
    case 3: return {w - 1, -1, 0, h - 1, 0, -1};
    case 4: return {0, 1, 0, h - 1, 0, -1};
    case 5: return {0, 0, 1, 0, 1, 0};
    case 6: return {0, 0, 1, h - 1, -1, 0};
    case 7: return {w - 1, 0, -1, h - 1, -1, 0};
    case 8: return {w - 1, 0, -1, 0, 1, 0};
    default: return {0, 1, 0, 0, 0, 1};
  }
}

// The shown image, walked in square tiles so that reads down a source column stay in cache.
// Along a shown row the source moves by a fixed step.
void remap_tiled(const uint8_t* src, int64_t w, const SourceMap& m, int64_t out_w, int64_t out_h,
                 uint8_t* dst) {
  constexpr int64_t kTile = 64;
  // Byte distance in the source between neighbours in a shown row. For orientation 6 with w = 3 it
  // is (0 - 3) * 4 = -12, one source row up.
  const int64_t step = (m.dx_x + m.dy_x * w) * 4;
  for (int64_t ty = 0; ty < out_h; ty += kTile) {
    const int64_t y_end = ty + kTile < out_h ? ty + kTile : out_h;
    for (int64_t tx = 0; tx < out_w; tx += kTile) {
      const int64_t n = tx + kTile < out_w ? kTile : out_w - tx;
      for (int64_t y = ty; y < y_end; ++y) {
        // The destination is indexed over the full shown width, so tiles cut short at the right
        // and bottom edges still land in the right place.
        uint8_t* row = dst + (y * out_w + tx) * 4;
        const uint8_t* from =
            src + ((m.y0 + m.dy_x * tx + m.dy_y * y) * w + m.x0 + m.dx_x * tx + m.dx_y * y) * 4;
        for (int64_t i = 0; i < n; ++i, row += 4, from += step) std::memcpy(row, from, 4);
      }
    }
  }
}

// Mirrors and the half turn keep the size: done in place, pairs of pixels swapped.
void flip_in_place(DecodedImage& image, bool left_right, bool top_bottom) {
  const size_t w = static_cast<size_t>(image.width), h = static_cast<size_t>(image.height);
  uint8_t* p = image.rgba.data();
  if (top_bottom) {
    // Stops at half the height so that no pair is swapped back. With 5 rows, 0 and 4, then 1 and 3
    // change places, and row 2 stays.
    for (size_t y = 0; y < h / 2; ++y) {
      uint8_t* a = p + y * w * 4;
      uint8_t* b = p + (h - 1 - y) * w * 4;
      std::swap_ranges(a, a + w * 4, b);
    }
  }
  // Not an else: running both flips gives the half turn of orientation 3.
  if (left_right) {
    for (size_t y = 0; y < h; ++y) {
      uint8_t* row = p + y * w * 4;
      for (size_t x = 0; x < w / 2; ++x) {
        uint8_t t[4];
        std::memcpy(t, row + x * 4, 4);
        std::memcpy(row + x * 4, row + (w - 1 - x) * 4, 4);
        std::memcpy(row + (w - 1 - x) * 4, t, 4);
      }
    }
  }
}

// ---- Writing ------------------------------------------------------------------------------
void append_u16_be(Bytes* out, size_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

// An iCCP chunk's data: a fixed name, method 0 and the profile deflated.
bool iccp_chunk_data(const Bytes& icc, Bytes* data) {
  const char name[] = "ICC Profile";
  // compress2 reads packed as the room available and overwrites it with the bytes written.
  // compressBound is the worst case, so the buffer is sized by it first and trimmed afterwards.
  uLongf packed = compressBound(static_cast<uLong>(icc.size()));
  Bytes out(name, name + sizeof name);  // the name and its NUL
  out.push_back(0);
  const size_t head = out.size();
  out.resize(head + packed);
  if (compress2(out.data() + head, &packed, icc.data(), static_cast<uLong>(icc.size()), 9) !=
      Z_OK) {
    return false;
  }
  out.resize(head + packed);
  // Reached only on success, so data is unchanged when compression fails.
  data->swap(out);
  return true;
}

}  // namespace

// Returns 1 to 8, or 0 when no usable value is found, which lets callers keep their default.
// Accepts the block with or without the "Exif" prefix, since JPEG carries it and PNG's eXIf
// normally does not.
uint8_t exif_orientation(const uint8_t* data, size_t size) {
  if (data == nullptr) return 0;
  if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
    // TIFF offsets count from the byte order mark, so data must point there before any offset is
    // followed.
    data += 6;
    size -= 6;
  }
  if (size < 8) return 0;
  bool big = false;
  if (std::memcmp(data, "MM\0*", 4) == 0) {
    big = true;
  } else if (std::memcmp(data, "II*\0", 4) != 0) {
    return 0;
  }
  const uint64_t ifd = load_u32(data + 4, big);
  if (!span_fits(ifd, 2, size)) return 0;
  const uint64_t entries = load_u16(data + ifd, big);
  // entries is at most 65535 and held in 64 bits, so the product cannot wrap. This one check
  // covers each 12-byte entry read in the loop.
  if (!span_fits(ifd + 2, entries * 12, size)) return 0;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* entry = data + ifd + 2 + i * 12;
    if (load_u16(entry, big) != 0x0112) continue;
    const uint16_t type = load_u16(entry + 2, big);
    const uint64_t count = load_u32(entry + 4, big);
    if (type != 3 || count == 0) return 0;  // SHORT, as the tag is defined
    // Two bytes per value: up to two sit in the entry, more behind an offset.
    const uint8_t* value = entry + 8;
    // A count of 1 or 2 SHORTs fits the entry's 4-byte value field; with 3 or more, those same
    // bytes hold an offset to the values. Only the first value is used.
    if (count > 2) {
      const uint64_t offset = load_u32(entry + 8, big);
      if (!span_fits(offset, count * 2, size)) return 0;
      value = data + offset;
    }
    const uint16_t orientation = load_u16(value, big);
    return orientation >= 1 && orientation <= 8 ? static_cast<uint8_t>(orientation) : 0;
  }
  return 0;
}

// Checks the frame of the profile, not its tags' contents: the size limits, the size the header
// declares, the signature at byte 36, and room for the tag table of 12 bytes per tag behind its
// 4-byte count.
bool icc_profile_is_sound(const std::vector<uint8_t>& icc) {
  if (icc.size() < kIccHeaderBytes + 4 || icc.size() > kMaxIccBytes) return false;
  if (load_u32_be(icc.data()) != icc.size()) return false;
  if (std::memcmp(icc.data() + 36, "acsp", 4) != 0) return false;
  const uint64_t tags = load_u32_be(icc.data() + kIccHeaderBytes);
  return span_fits(kIccHeaderBytes + 4, tags * 12, icc.size());
}

bool icc_describes_rgb(const std::vector<uint8_t>& icc) { return icc_space_is(icc, "RGB "); }

// The chunk data is a name, its NUL, a method byte that must be 0, then the zlib stream. An empty
// vector stands for any failure; whether the profile is sound is left to the caller.
std::vector<uint8_t> png_iccp_profile(const uint8_t* data, size_t size) {
  const void* nul = std::memchr(data, 0, size < 81 ? size : 81);
  if (nul == nullptr) return Bytes();
  const size_t name = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
  if (name == 0 || name + 2 > size || data[name + 1] != 0) return Bytes();
  Bytes icc;
  if (!inflate_capped(data + name + 2, size - name - 2, kMaxIccBytes, &icc)) return Bytes();
  return icc;
}

// A quarter turn with a top-bottom mirror is row 1, column 1, which gives 5. An absent rotation or
// mirror selects index 0 whatever its angle or mode says, and the masks keep both indexes inside
// the table.
uint8_t avif_transform_orientation(bool rotated, unsigned angle, bool mirrored, unsigned mode) {
  // Rows: quarter turns anti-clockwise; columns: no mirror, top-bottom, left-right. The
  // mirror applies after the rotation.
  static const uint8_t kTable[4][3] = {{1, 4, 2}, {8, 5, 7}, {3, 2, 4}, {6, 7, 5}};
  const unsigned turn = rotated ? (angle & 3u) : 0u;
  const unsigned flip = mirrored ? 1u + (mode & 1u) : 0u;
  return kTable[turn][flip];
}

void read_jpeg_metadata(const std::vector<uint8_t>& jpeg, uint8_t* orientation,
                        std::vector<uint8_t>* icc) {
  *orientation = 1;
  icc->clear();
  bool exif_seen = false;
  std::vector<std::pair<const uint8_t*, size_t>> markers;
  for_each_jpeg_segment(jpeg, [&](uint8_t marker, const uint8_t* p, size_t n) {
    // The first Exif segment decides, even when its orientation is unreadable; later ones are
    // passed over.
    if (marker == 0xE1 && !exif_seen && n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
      exif_seen = true;
      const uint8_t o = exif_orientation(p, n);
      if (o != 0) *orientation = o;
    } else if (marker == 0xE2 && n > kIccMarkerHead &&
               std::memcmp(p, kIccMarkerName, sizeof kIccMarkerName) == 0) {
      markers.emplace_back(p, n);
    }
    // The count is a single byte, so 256 markers can never agree with it. Stopping there bounds
    // the list, and the join then returns an empty profile.
    return markers.size() <= 255;
  });
  *icc = keep_profile(join_icc_markers(markers));
}

void read_png_metadata(const std::vector<uint8_t>& png, uint8_t* orientation,
                       ImageColour* colour) {
  *orientation = 1;
  *colour = ImageColour();
  if (!starts_with_bytes(png, kPngSignature, sizeof kPngSignature)) return;
  bool iccp_seen = false, exif_seen = false, idat_seen = false;
  size_t pos = sizeof kPngSignature;
  while (pos + 12 <= png.size()) {
    const uint64_t length = load_u32_be(png.data() + pos);
    const uint8_t* type = png.data() + pos + 4;
    const uint8_t* data = type + 4;
    // PNG limits a chunk length to 31 bits. The span includes the CRC, so a chunk cut off at the
    // end of the file is not used.
    if (length > 0x7FFFFFFFu || !span_fits(pos + 8, length + 4, png.size())) return;
    const size_t n = static_cast<size_t>(length);
    if (std::memcmp(type, "IEND", 4) == 0) return;
    // Colour chunks count only before the image data, while eXIf is also accepted after it; that
    // is why the walk continues to IEND.
    if (std::memcmp(type, "IDAT", 4) == 0) idat_seen = true;
    if (std::memcmp(type, "eXIf", 4) == 0 && !exif_seen) {
      exif_seen = true;
      const uint8_t o = exif_orientation(data, n);
      if (o != 0) *orientation = o;
    } else if (!idat_seen && std::memcmp(type, "iCCP", 4) == 0 && !iccp_seen) {
      iccp_seen = true;
      colour->icc = keep_profile(png_iccp_profile(data, n));
    } else if (!idat_seen && is_colour_chunk(type, n) && !has_chunk(colour->png_chunks, type)) {
      PngChunk chunk;
      std::memcpy(chunk.type, type, 4);
      chunk.data.assign(data, data + n);
      colour->png_chunks.push_back(std::move(chunk));
    }
    pos += 12 + n;
  }
}

void read_webp_metadata(const std::vector<uint8_t>& webp, uint8_t* orientation,
                        std::vector<uint8_t>* icc) {
  *orientation = 1;
  icc->clear();
  bool exif_seen = false, iccp_seen = false;
  for_each_webp_chunk(webp, [&](const uint8_t* fourcc, const uint8_t* p, size_t n) {
    if (std::memcmp(fourcc, "EXIF", 4) == 0 && !exif_seen) {
      exif_seen = true;
      const uint8_t o = exif_orientation(p, n);
      if (o != 0) *orientation = o;
    } else if (std::memcmp(fourcc, "ICCP", 4) == 0 && !iccp_seen) {
      iccp_seen = true;
      // The size is tested before the payload is copied, so an oversized chunk costs no
      // allocation.
      if (n <= kMaxIccBytes) *icc = keep_profile(Bytes(p, p + n));
    }
  });
}

void keep_avif_profile(const uint8_t* data, size_t size, std::vector<uint8_t>* icc) {
  icc->clear();
  if (data == nullptr || size == 0 || size > kMaxIccBytes) return;
  *icc = keep_profile(Bytes(data, data + size));
}

void apply_orientation(DecodedImage& image) {
  const uint8_t o = image.orientation;
  // Reset even when the pixels are left alone below, so a second call cannot turn the image again.
  image.orientation = 1;
  size_t bytes = 0;
  // The exact buffer size is required because both paths index pixels from width and height
  // without further checks.
  if (o <= 1 || o > 8 || !image_byte_count(image.width, image.height, 4, &bytes) ||
      image.rgba.size() != bytes) {
    return;
  }
  if (o <= 4) {
    flip_in_place(image, o == 2 || o == 3, o == 3 || o == 4);
    return;
  }
  const int64_t w = image.width, h = image.height;
  // Width and height trade places here, so the turn needs a second buffer; the byte count stays
  // the same.
  std::vector<uint8_t> turned(bytes);
  remap_tiled(image.rgba.data(), w, source_map(o, w, h), h, w, turned.data());
  image.rgba.swap(turned);
  image.width = static_cast<int32_t>(h);
  image.height = static_cast<int32_t>(w);
}

bool jpeg_insert_icc(const std::vector<uint8_t>& icc, std::vector<uint8_t>* jpeg) {
  if (icc.empty() || !icc_space_is(icc, "RGB ") || !is_jpeg(*jpeg)) return false;
  // Rounds up: 65519 bytes need one marker, 65520 need two, the second carrying a single byte.
  const size_t count = (icc.size() + kIccChunkMax - 1) / kIccChunkMax;
  if (count > 255) return false;
  // After SOI and a JFIF APP0, where readers look for the profile.
  size_t at = 2;
  if (jpeg->size() >= 6 && (*jpeg)[2] == 0xFF && (*jpeg)[3] == 0xE0) {
    const size_t length = load_u16(jpeg->data() + 4, true);
    // The length field starts at byte 4 and counts itself, so 4 + length is the first byte after
    // APP0. If it does not fit, the profile goes directly behind SOI.
    if (span_fits(4, length, jpeg->size())) at = 4 + length;
  }
  Bytes markers;
  markers.reserve(icc.size() + count * (kIccMarkerHead + 4));
  for (size_t i = 0; i < count; ++i) {
    const size_t begin = i * kIccChunkMax;
    const size_t n = icc.size() - begin < kIccChunkMax ? icc.size() - begin : kIccChunkMax;
    markers.push_back(0xFF);
    markers.push_back(0xE2);
    append_u16_be(&markers, 2 + kIccMarkerHead + n);
    markers.insert(markers.end(), kIccMarkerName, kIccMarkerName + sizeof kIccMarkerName);
    // Sequence numbers start at 1, as the join expects; count <= 255 keeps both bytes from
    // wrapping.
    markers.push_back(static_cast<uint8_t>(i + 1));
    markers.push_back(static_cast<uint8_t>(count));
    markers.insert(markers.end(), icc.begin() + static_cast<std::ptrdiff_t>(begin),
                   icc.begin() + static_cast<std::ptrdiff_t>(begin + n));
  }
  jpeg->insert(jpeg->begin() + static_cast<std::ptrdiff_t>(at), markers.begin(), markers.end());
  return true;
}

bool png_insert_colour(const ImageColour& colour, std::vector<uint8_t>* png) {
  // Signature, then IHDR: length 13, type, 13 bytes, CRC.
  constexpr size_t kAfterIhdr = 8 + 12 + 13;
  if (png->size() < kAfterIhdr || !starts_with_bytes(*png, kPngSignature, sizeof kPngSignature) ||
      load_u32_be(png->data() + 8) != 13 || std::memcmp(png->data() + 12, "IHDR", 4) != 0) {
    return false;
  }
  // iCCP must match the colour type: grey profiles for grey types (0, 4), RGB for the rest.
  const uint8_t colour_type = (*png)[25];
  const bool grey = colour_type == 0 || colour_type == 4;
  Bytes chunks;
  for (const PngChunk& c : colour.png_chunks) append_png_chunk(&chunks, c.type, c.data);
  // A second iCCP chunk would be invalid, so a profile the encoder already wrote is kept. A failed
  // compression drops only the profile; the other chunks still go in.
  if (!colour.icc.empty() && icc_space_is(colour.icc, grey ? "GRAY" : "RGB ") &&
      !png_has_iccp(*png)) {
    Bytes data;
    if (iccp_chunk_data(colour.icc, &data)) append_png_chunk(&chunks, "iCCP", data);
  }
  if (chunks.empty()) return false;
  // Directly behind IHDR puts the chunks ahead of both PLTE and IDAT, which PNG requires of them.
  png->insert(png->begin() + kAfterIhdr, chunks.begin(), chunks.end());
  return true;
}

bool webp_insert_icc(const std::vector<uint8_t>& icc, std::vector<uint8_t>* webp) {
  if (icc.empty() || !icc_space_is(icc, "RGB ") || !is_webp(*webp)) return false;
  const WebPData image = {webp->data(), webp->size()};
  // The 0 means the mux does not copy the input and keeps pointing into webp, so webp must stay
  // unchanged until assembly is done. The profile is passed the same way.
  WebPMux* mux = WebPMuxCreate(&image, 0);
  if (mux == nullptr) return false;
  const WebPData profile = {icc.data(), icc.size()};
  WebPData assembled;
  WebPDataInit(&assembled);
  const bool ok = WebPMuxSetChunk(mux, "ICCP", &profile, 0) == WEBP_MUX_OK &&
                  WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK && assembled.size != 0;
  // The assembled file has its own memory, so the mux can go before webp is overwritten.
  WebPMuxDelete(mux);
  // The assignment can throw, and the assembled buffer belongs to this function, so both ways out
  // clear it.
  try {
    if (ok) webp->assign(assembled.bytes, assembled.bytes + assembled.size);
  } catch (...) {
    WebPDataClear(&assembled);
    throw;
  }
  WebPDataClear(&assembled);
  return ok;
}
