// image_fixtures.cc - test images made with the libraries and their command-line tools.
#include "image_fixtures.h"

#include <avif/avif.h>
#include <lodepng.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.h"

namespace fixture {

namespace {

// Three bytes are widened to unsigned first: a byte of 0x80 or more, shifted by 24 as an int,
// would run into the sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The most significant byte goes first: 600, or 0x258, is written as 0, 0, 2, 0x58.
void put_be32(Bytes* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

// Writes the pixels as a binary PPM (P6) or PAM with alpha into dir and returns its path.
std::string write_pnm(const std::string& dir, const Pixels& p, bool grey) {
  // With grey the file is a P5 that takes the red channel alone, otherwise a P6 with R, G and B.
  // Alpha is dropped in both, and each kind has one fixed name in dir, so a later call overwrites
  // it.
  std::string path = dir + (grey ? "/src.pgm" : "/src.ppm");
  std::string head = std::string(grey ? "P5\n" : "P6\n") + std::to_string(p.width) + " " +
                     std::to_string(p.height) + "\n255\n";
  Bytes bytes(head.begin(), head.end());
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    if (grey) {
      bytes.push_back(p.rgba[i]);
    } else {
      bytes.insert(bytes.end(), &p.rgba[i], &p.rgba[i] + 3);
    }
  }
  write_file(path, bytes);
  return path;
}

Bytes read_output(const std::string& path) { return read_file(path); }

}  // namespace

Pixels gradient(int width, int height, bool alpha) {
  Pixels p{width, height, Bytes(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p.rgba[(static_cast<size_t>(y) * width + x) * 4];
      // Red rises from left to right and green from top to bottom, each from 0 to 255, so a flip
      // or turn of the image changes the pixels. std::max keeps the divisor at 1 when a side is
      // one pixel long.
      px[0] = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      px[1] = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      // The sine keeps blue between 28 and 228, inside a byte. Alpha falls from 255 at the left
      // edge to 55 at the right and never reaches 0.
      px[2] = static_cast<uint8_t>(128 + 100 * std::sin((x + y) * 0.1));
      px[3] = alpha ? static_cast<uint8_t>(255 - x * 200 / std::max(1, width - 1)) : 255;
    }
  }
  return p;
}

Pixels noise(int width, int height) {
  Pixels p{width, height, Bytes(static_cast<size_t>(width) * height * 4)};
  uint32_t state = 12345;
  for (size_t i = 0; i < p.rgba.size(); ++i) {
    // The seed is fixed and unsigned arithmetic wraps at 2^32, so every run gives the same
    // picture. Bits 16 to 23 are used because the low bits of such a generator repeat after a
    // short period.
    state = state * 1103515245u + 12345u;
    p.rgba[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(state >> 16);
  }
  return p;
}

void put_chunk(Bytes* out, const char* type, const Bytes& data) {
  // The length field counts the data alone, while the CRC covers type and data. That is why start
  // is taken after the length is written, and why a chunk is 12 bytes longer than its data.
  put_be32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  const uLong crc = crc32(crc32(0, Z_NULL, 0), out->data() + start,
                          static_cast<uInt>(out->size() - start));
  put_be32(out, static_cast<uint32_t>(crc));
}

// Gathers the compressed data of all IDAT chunks, then writes it back in pieces and the other
// chunks in their old order. The input must be a whole PNG whose chunk lengths fit, such as
// lodepng writes.
Bytes split_idat(const Bytes& in, int n) {
  Bytes idat;
  Bytes out(in.begin(), in.begin() + 8);
  std::vector<std::pair<std::string, Bytes>> chunks;
  for (size_t pos = 8; pos + 12 <= in.size();) {
    const uint32_t len = be32(&in[pos]);
    std::string type(reinterpret_cast<const char*>(&in[pos + 4]), 4);
    Bytes data(in.begin() + pos + 8, in.begin() + pos + 8 + len);
    pos += 12 + len;
    if (type == "IDAT") {
      idat.insert(idat.end(), data.begin(), data.end());
      // "IDAT*" marks where the pixel data goes. A run of neighbouring IDAT chunks leaves one
      // mark, so the joined data is written once.
      if (chunks.empty() || chunks.back().first != "IDAT*") chunks.push_back({"IDAT*", {}});
    } else {
      chunks.push_back({type, data});
    }
  }
  for (auto& [type, data] : chunks) {
    if (type != "IDAT*") {
      put_chunk(&out, type.c_str(), data);
      continue;
    }
    // Rounded up, so at most n pieces come out: 1000 bytes in 3 give 334, 334 and 332. Very short
    // data can give fewer, as 5 bytes in 4 give 2, 2 and 1.
    const size_t piece = (idat.size() + n - 1) / n;
    for (size_t off = 0; off < idat.size(); off += piece) {
      Bytes part(idat.begin() + off, idat.begin() + std::min(idat.size(), off + piece));
      put_chunk(&out, "IDAT", part);
    }
  }
  return out;
}

Bytes png(int width, int height, const PngLayout& layout) {
  const Pixels src = gradient(width, height, true);
  lodepng::State state;
  // Otherwise lodepng would choose the smallest colour type that fits the pixels and ignore the
  // layout asked for.
  state.encoder.auto_convert = 0;
  state.info_png.interlace_method = layout.interlaced ? 1 : 0;
  const auto type = static_cast<LodePNGColorType>(layout.colortype);
  state.info_png.color.colortype = type;
  state.info_png.color.bitdepth = layout.bitdepth;
  // The raw input is RGBA 8-bit; reduce the pixels so the target format holds them exactly.
  Pixels reduced = src;
  // The highest sample value at this depth: 15 for 4 bits. For 16 bits it stays 255, since the low
  // bytes are added further down.
  const int levels = (1 << std::min(layout.bitdepth, 8)) - 1;
  for (size_t i = 0; i < reduced.rgba.size(); i += 4) {
    uint8_t* px = &reduced.rgba[i];
    const bool grey = type == LCT_GREY || type == LCT_GREY_ALPHA;
    if (grey) px[1] = px[2] = px[0];
    // These two types have no alpha channel to hold the gradient's alpha, so the pixels are made
    // opaque first.
    if (type == LCT_GREY || type == LCT_RGB) px[3] = 255;
    if (type == LCT_PALETTE) {
      // 2^bitdepth entries: quantise to an index and make the colours from it.
      const int index = (px[0] * levels + 127) / 255;
      // At 4 bits a red of 100 gives index (100 * 15 + 127) / 255 = 6, then a red of 6 * 255 / 15
      // = 102 and a green of 153.
      px[0] = static_cast<uint8_t>(index * 255 / std::max(1, levels));
      px[1] = static_cast<uint8_t>(255 - px[0]);
      px[2] = 77;
      px[3] = layout.palette_alpha ? static_cast<uint8_t>(index * 255 / std::max(1, levels)) : 255;
    } else if (layout.bitdepth < 8) {
      // Below 8 bits a sample is rounded to the nearest level and spread back over 0 to 255, so
      // packing it into fewer bits loses nothing.
      px[0] = px[1] = px[2] = static_cast<uint8_t>(((px[0] * levels + 127) / 255) * 255 / levels);
    }
  }
  if (type == LCT_PALETTE) {
    // The entries use the same formula as the pixels above, so each pixel has an exact match.
    // lodepng refuses to encode a colour that a given palette lacks.
    for (int i = 0; i <= levels; ++i) {
      const uint8_t v = static_cast<uint8_t>(i * 255 / std::max(1, levels));
      const uint8_t a = layout.palette_alpha ? v : 255;
      lodepng_palette_add(&state.info_png.color, v, static_cast<uint8_t>(255 - v), 77, a);
    }
  }
  std::vector<unsigned char> out;
  Bytes data;
  if (layout.bitdepth == 16) {
    // 16-bit input, so the file keeps 16-bit samples that differ in their low bytes.
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = 16;
    data.resize(reduced.rgba.size() * 2);
    // Samples are stored high byte first. The low byte i * 7 varies from sample to sample, so a
    // reader that mishandles it can be told apart.
    for (size_t i = 0; i < reduced.rgba.size(); ++i) {
      data[i * 2] = reduced.rgba[i];
      data[i * 2 + 1] = static_cast<uint8_t>(i * 7);
    }
    // A pixel is now 8 bytes: R at 0, G at 2, B at 4 and A at 6. The varying low bytes made the
    // channels differ again, so grey types copy both bytes of red over green and blue.
    if (type == LCT_GREY || type == LCT_GREY_ALPHA) {
      for (size_t i = 0; i < data.size(); i += 8) {
        data[i + 2] = data[i + 4] = data[i];
        data[i + 3] = data[i + 5] = data[i + 1];
      }
    }
    // For the same reason alpha needs both bytes at 255 here: only 65535 is opaque at 16 bits.
    if (type == LCT_GREY || type == LCT_RGB) {
      for (size_t i = 0; i < data.size(); i += 8) data[i + 6] = data[i + 7] = 255;
    }
  } else {
    data = reduced.rgba;
  }
  const unsigned error = lodepng::encode(out, data.data(), width, height, state);
  if (error != 0) {
    // The failure is recorded and an empty file returned, so the test fails even if the caller
    // carries on.
    ADD_FAILURE() << "lodepng fixture: " << lodepng_error_text(error);
    return {};
  }
  Bytes bytes(out.begin(), out.end());
  return layout.idat_chunks > 1 ? split_idat(bytes, layout.idat_chunks) : bytes;
}

// Unlike png, this leaves the colour type to lodepng, and it returns an empty file on an error
// without recording a failure.
Bytes png_of(const Pixels& p) {
  std::vector<unsigned char> out;
  if (lodepng::encode(out, p.rgba.data(), p.width, p.height) != 0) return {};
  return Bytes(out.begin(), out.end());
}

// A kind other than "progressive" or "grey" adds no flag. It also names the output, so a second
// call with the same kind and dir replaces the first file.
Bytes jpeg_tool(const std::string& dir, int width, int height, const std::string& kind) {
  const bool grey = kind == "grey";
  const std::string src = write_pnm(dir, gradient(width, height, false), grey);
  const std::string out = dir + "/" + kind + ".jpg";
  std::string flags = "-quality 92";
  if (kind == "progressive") flags += " -progressive";
  if (grey) flags += " -grayscale";
  run_command("cjpeg " + flags + " -outfile " + shell_quote(out) + " " + shell_quote(src));
  return read_output(out);
}

Bytes jpeg_cmyk(int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error handler has to be in place before jpeg_create_compress, which already reports
  // through it. The standard one ends the process on a fatal error.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  // The input colour space must be set before jpeg_set_defaults, which derives the file's colour
  // space from it, and jpeg_set_quality must follow the defaults or they would replace its tables.
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const Pixels src = gradient(width, height, false);
  Bytes row(static_cast<size_t>(width) * 4);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* s = &src.rgba[static_cast<size_t>(cinfo.next_scanline) * width * 4];
    // Adobe's inverted CMYK with K = 0 (stored 255): the colour is R, G, B.
    for (int x = 0; x < width; ++x) {
      row[x * 4] = s[x * 4];
      row[x * 4 + 1] = s[x * 4 + 1];
      row[x * 4 + 2] = s[x * 4 + 2];
      row[x * 4 + 3] = 255;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buffer and size are final only after jpeg_finish_compress. jpeg_mem_dest allocated the memory
  // but leaves it to the caller, hence the copy and the free that follows.
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

// The source and output names are fixed, so each call with the same dir replaces the files of the
// last one; the bytes returned are a copy.
Bytes webp_tool(const std::string& dir, int width, int height, bool lossless, bool alpha) {
  const std::string src = dir + "/webp_src.png";
  write_file(src, png_of(gradient(width, height, alpha)));
  const std::string out = dir + "/out.webp";
  const std::string flags = lossless ? "-lossless" : "-q 85";
  run_command("cwebp -quiet " + flags + " " + shell_quote(src) + " -o " + shell_quote(out));
  return read_output(out);
}

Bytes avif_tool(const std::string& dir, int width, int height, int depth) {
  const std::string src = dir + "/avif_src.png";
  write_file(src, png_of(gradient(width, height, false)));
  const std::string out = dir + "/out" + std::to_string(depth) + ".avif";
  // The source PNG has 8 bits whatever depth is, so a 10-bit file holds widened 8-bit samples. The
  // depth is part of the output name, which keeps the two kinds apart in one dir.
  run_command("avifenc -s 8 -j 1 --min 10 --max 10 -d " + std::to_string(depth) + " " +
              shell_quote(src) + " " + shell_quote(out));
  return read_output(out);
}

// Builds a header of 128 bytes, a tag count of 4 and one tag entry of 12, so the tag's data starts
// at 144. size must be at least that, or size - 144 wraps round; 600 gives a tag of 456 bytes.
Bytes icc_profile(size_t size, const char* space) {
  Bytes p(128, 0);
  const auto set32 = [&p](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  set32(0, static_cast<uint32_t>(size));
  std::memcpy(&p[4], "none", 4);
  set32(8, 0x04300000);
  // The device class follows the colour space: a space starting with C, as in "CMYK", makes a
  // printer profile, any other a monitor one.
  std::memcpy(&p[12], space[0] == 'C' ? "prtr" : "mntr", 4);
  std::memcpy(&p[16], space, 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  // One tag: a private signature whose data is the rest of the profile.
  put_be32(&p, 1);
  p.insert(p.end(), {'z', 'z', 'z', 'z'});
  put_be32(&p, 144);
  put_be32(&p, static_cast<uint32_t>(size - 144));
  // i * 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each block by one, so a profile
  // put together from blocks in the wrong order does not compare equal.
  for (size_t i = p.size(); i < size; ++i) p.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
  return p;
}

Bytes exiftool(const std::string& dir, const Bytes& file, const std::string& ext,
               const std::string& args) {
  const std::string path = dir + "/exiftool_in." + ext;
  write_file(path, file);
  // args goes into the command unquoted so that it can hold several options; a caller must quote
  // values that need it. The file is changed in place, so the result is read from the same path.
  run_command("exiftool -q -q -m -overwrite_original " + args + " " + shell_quote(path));
  return read_file(path);
}

Bytes icc_of(const std::string& dir, const Bytes& file, const std::string& ext) {
  const std::string path = dir + "/icc_of." + ext;
  const std::string icc = dir + "/icc_of.icc";
  write_file(path, file);
  // The shell creates the output file even when exiftool finds no profile, so that case leaves an
  // empty file.
  run_command("exiftool -q -q -b -icc_profile " + shell_quote(path) + " > " + shell_quote(icc));
  return read_file(icc);
}

Pixels auto_orient(const std::string& dir, const Bytes& file, const std::string& ext,
                   int orientation) {
  // ImageMagick's names, indexed by Exif orientation from 1 to 8; 6 is "RightTop". Index 0 only
  // fills the place before them.
  static const char* const kNames[] = {"",         "TopLeft",  "TopRight",    "BottomRight",
                                       "BottomLeft", "LeftTop", "RightTop", "RightBottom",
                                       "LeftBottom"};
  const std::string path = dir + "/orient_in." + ext;
  const std::string out = dir + "/orient_out.png";
  write_file(path, file);
  // A value from 1 to 8 is stated to convert and replaces what the file says. With any other value
  // the file's own orientation decides.
  const std::string stated = orientation >= 1 && orientation <= 8
                                 ? std::string(" -orient ") + kNames[orientation]
                                 : std::string();
  // PNG32 forces 8-bit RGBA output, so decode always gets the same layout to compare.
  run_command("/usr/bin/convert " + shell_quote(path) + stated + " -auto-orient -depth 8 PNG32:" +
              shell_quote(out));
  Pixels p;
  EXPECT_TRUE(decode(read_file(out), &p));
  return p;
}

// Puts the segment straight after the two SOI bytes, ahead of those already there. The length
// field counts itself, so 14 bytes of payload are written as 16, and a payload can be at most
// 65533 bytes.
Bytes jpeg_with_segment(const Bytes& jpeg, uint8_t marker, const Bytes& payload) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(static_cast<uint8_t>((payload.size() + 2) >> 8));
  out.push_back(static_cast<uint8_t>(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes png_with_chunks(const Bytes& png, const std::vector<std::pair<std::string, Bytes>>& chunks) {
  // 8 bytes of signature and an IHDR chunk of 4 + 4 + 13 + 4 = 25. IHDR must be first in a PNG, so
  // the new chunks follow it directly.
  constexpr size_t kAfterIhdr = 33;
  Bytes out(png.begin(), png.begin() + kAfterIhdr);
  for (const auto& [type, data] : chunks) put_chunk(&out, type.c_str(), data);
  out.insert(out.end(), png.begin() + kAfterIhdr, png.end());
  return out;
}

std::vector<RawChunk> png_chunks(const Bytes& png) {
  std::vector<RawChunk> chunks;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = be32(&png[pos]);
    // The loop condition guarantees pos + 12 <= size, so the subtraction cannot go below zero. A
    // length that runs past the end stops the walk, and the chunks found so far are returned.
    if (len > png.size() - pos - 12) break;
    RawChunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    c.data.assign(png.begin() + pos + 8, png.begin() + pos + 8 + len);
    // The stored CRC is not kept. png_from_chunks computes a new one, so an edit to the data does
    // not by itself make the checksum wrong.
    chunks.push_back(std::move(c));
    pos += 12 + len;
  }
  return chunks;
}

Bytes png_from_chunks(const std::vector<RawChunk>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const RawChunk& c : chunks) {
    put_chunk(&out, c.type.c_str(), c.data);
    // put_chunk ends with the CRC, so the last byte belongs to it. Flipping its bits always makes
    // it wrong and leaves length, type and data alone.
    if (c.bad_crc) out.back() ^= 0xFF;
  }
  return out;
}

namespace {

size_t index_of(const std::vector<RawChunk>& chunks, const char* type) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].type == type) return i;
  }
  // The missing chunk fails the test, and index 0 lets the caller go on with a valid position as
  // long as the list is not empty.
  ADD_FAILURE() << "no " << type << " chunk";
  return 0;
}

// The PNG with chunks inserted right after the first chunk of type after (CRCs of the
// others made afresh).
Bytes with_chunk(const Bytes& png, const char* after, std::initializer_list<RawChunk> added) {
  std::vector<RawChunk> chunks = png_chunks(png);
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(index_of(chunks, after) + 1), added);
  return png_from_chunks(chunks);
}

// A zlib stream of the bytes with its two header bytes replaced (FCHECK made to fit).
Bytes zlib_with_header(const Bytes& bytes, uint8_t cmf, bool drop_adler) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  Bytes z(size);
  compress2(z.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9);
  z.resize(size);
  if (cmf != 0) {
    z[0] = cmf;
    // A zlib header is valid only if its two bytes, read as one number, divide by 31. For 0x77,
    // 119 * 256 = 30464 leaves 22, so the second byte is 9 and 30473 = 31 * 983. A reader then has
    // to reject the method or window itself, not the header check.
    z[1] = static_cast<uint8_t>(31 - (cmf * 256u) % 31);
  }
  // The last four bytes of a zlib stream are its Adler-32; the compressed data before them stays
  // complete.
  if (drop_adler) z.resize(z.size() - 4);
  return z;
}

Bytes iccp_data(const Bytes& zlib_stream) {
  // An iCCP chunk holds a profile name ended by a zero byte, then a compression method, where 0
  // means zlib, then the stream.
  Bytes d = {'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
  d.insert(d.end(), zlib_stream.begin(), zlib_stream.end());
  return d;
}

Bytes be32_values(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) put_be32(&out, v);
  return out;
}

// gAMA stores its value times 100000: 0xB18F is 45455, or 0.45455.
const Bytes kGama = {0, 0, 0xB1, 0x8F};  // 1 / 2.2

// sRGB's white point and primaries, and one broken value at index bad.
Bytes chrm(int bad, uint32_t value) {
  // Also times 100000, in the order white, red, green, blue with x before y: 31270 is a white x of
  // 0.3127. bad counts these values, so 1 is white y, at byte 4; a negative bad leaves all eight
  // intact.
  Bytes out = be32_values({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000});
  if (bad >= 0) {
    const Bytes v = be32_values({value});
    std::copy(v.begin(), v.end(), out.begin() + 4 * bad);
  }
  return out;
}

}  // namespace

std::vector<DamagedPng> damaged_ancillary_pngs() {
  const Bytes rgb = png(40, 30, {2, 8});
  const Bytes rgba = png(40, 30, {6, 8});
  const Bytes grey = png(40, 30, {0, 8});
  // 16 palette entries with alpha: a tRNS chunk of 16 bytes after PLTE.
  const Bytes palette = png(40, 30, {3, 4, false, true});
  const Bytes profile = icc_profile(600, "RGB ");
  std::vector<RawChunk> pal = png_chunks(palette);
  const size_t trns = index_of(pal, "tRNS");
  const RawChunk trns_chunk = pal[trns];
  std::vector<RawChunk> longer = pal, late = pal, early = pal;
  // Four more alpha values make tRNS longer than the 16-entry palette it belongs to.
  longer[trns].data.resize(longer[trns].data.size() + 4, 0x40);
  late.erase(late.begin() + static_cast<std::ptrdiff_t>(trns));
  // The position is looked up after the erase, because removing tRNS moves the chunks behind it
  // down by one. Here it lands after the first IDAT, and in early just before PLTE.
  late.insert(late.begin() + static_cast<std::ptrdiff_t>(index_of(late, "IDAT") + 1), trns_chunk);
  early.erase(early.begin() + static_cast<std::ptrdiff_t>(trns));
  early.insert(early.begin() + static_cast<std::ptrdiff_t>(index_of(early, "PLTE")), trns_chunk);
  std::vector<RawChunk> trailing = png_chunks(rgb), extra_idat = png_chunks(rgb);
  // These bytes follow the end of the zlib stream inside the same chunk. The CRC is computed over
  // them too, so the surplus is the only thing wrong; extra_idat does the same with a chunk of its
  // own.
  trailing[index_of(trailing, "IDAT")].data.insert(trailing[index_of(trailing, "IDAT")].data.end(),
                                                   {0x6D, 0xEE, 0x00, 0x01});
  extra_idat.insert(
      extra_idat.begin() + static_cast<std::ptrdiff_t>(index_of(extra_idat, "IDAT") + 1),
      RawChunk{"IDAT", {0, 0, 0, 0, 0, 0, 0, 0}});
  const Bytes ztxt = {'C',  'o',  'm',  'm',  'e',  'n',  't',  0,    0,    0x78, 0xDA,
                      0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00, 0x06, 0x2C, 0x02, 0x15};
  // Chunks get a right CRC unless their third value is true, so most cases are wrong in content
  // alone. chrm(1, 0) sets white y to 0, chrm(2, 150000) a red x of 1.5, and chrm(4, 0x80000000u)
  // the top bit of green x. Rendering intents end at 3, a grey tRNS is 2 bytes long, and index 200
  // lies beyond 16 palette entries.
  return {
      // The profile is not valid zlib: an unknown method, a window above 32 KiB, no Adler-32.
      {"iccp_bad_method",
       with_chunk(rgb, "IHDR", {{"iCCP", iccp_data(zlib_with_header(profile, 0x77, false))}}),
       "iCCP", ""},
      {"iccp_bad_window",
       with_chunk(rgb, "IHDR", {{"iCCP", iccp_data(zlib_with_header(profile, 0x88, false))}}),
       "iCCP", ""},
      {"iccp_no_adler",
       with_chunk(rgb, "IHDR", {{"iCCP", iccp_data(zlib_with_header(profile, 0, true))}}), "iCCP",
       ""},
      {"iccp_grey_profile_on_rgb",
       with_chunk(rgb, "IHDR",
                  {{"iCCP", iccp_data(zlib_with_header(icc_profile(600, "GRAY"), 0, false))}}),
       "iCCP", ""},
      {"chrm_short", with_chunk(rgb, "IHDR", {{"cHRM", Bytes(28, 1)}}), "cHRM", ""},
      {"chrm_white_y_zero", with_chunk(rgb, "IHDR", {{"gAMA", kGama}, {"cHRM", chrm(1, 0)}}),
       "cHRM", "gAMA"},
      {"chrm_x_above_one", with_chunk(rgb, "IHDR", {{"cHRM", chrm(2, 150000)}}), "cHRM", ""},
      {"chrm_negative", with_chunk(rgb, "IHDR", {{"cHRM", chrm(4, 0x80000000u)}}), "cHRM", ""},
      {"srgb_intent_4", with_chunk(rgb, "IHDR", {{"gAMA", kGama}, {"sRGB", {4}}}), "sRGB", "gAMA"},
      {"gama_zero", with_chunk(rgb, "IHDR", {{"gAMA", {0, 0, 0, 0}}}), "gAMA", ""},
      {"gama_after_plte", with_chunk(palette, "PLTE", {{"gAMA", kGama}}), "gAMA", ""},
      {"trns_longer_than_palette", png_from_chunks(longer), "", ""},
      {"trns_after_idat", png_from_chunks(late), "", ""},
      {"trns_before_plte", png_from_chunks(early), "", ""},
      {"trns_on_rgba", with_chunk(rgba, "IHDR", {{"tRNS", Bytes(6, 0)}}), "", ""},
      {"trns_grey_length", with_chunk(grey, "IHDR", {{"tRNS", {0, 0, 0}}}), "", ""},
      {"bkgd_index_past_palette", with_chunk(palette, "tRNS", {{"bKGD", {200}}}), "", ""},
      {"sbit_zero", with_chunk(rgb, "IHDR", {{"sBIT", {0, 8, 8}}}), "", ""},
      {"phys_short", with_chunk(rgb, "IHDR", {{"pHYs", Bytes(5, 0)}}), "", ""},
      {"crc_ztxt", with_chunk(rgb, "IHDR", {{"zTXt", ztxt, true}}), "", ""},
      {"crc_gama", with_chunk(rgb, "IHDR", {{"gAMA", kGama, true}}), "gAMA", ""},
      {"crc_srgb", with_chunk(rgb, "IHDR", {{"gAMA", kGama}, {"sRGB", {0}, true}}), "sRGB", "gAMA"},
      {"crc_chrm", with_chunk(rgb, "IHDR", {{"cHRM", chrm(-1, 0), true}}), "cHRM", ""},
      {"crc_trns", with_chunk(grey, "IHDR", {{"tRNS", {0, 0x80}, true}}), "", ""},
      {"idat_trailing_bytes", png_from_chunks(trailing), "", ""},
      {"idat_trailing_chunk", png_from_chunks(extra_idat), "", ""},
  };
}

std::vector<DamagedPng> damaged_critical_pngs() {
  const Bytes rgb = png(40, 30, {2, 8});
  const Bytes palette = png(40, 30, {3, 4, false, true});
  std::vector<RawChunk> ihdr_crc = png_chunks(rgb), ihdr_depth = png_chunks(rgb),
                        plte_crc = png_chunks(palette), plte_length = png_chunks(palette),
                        idat_crc = png_chunks(rgb), idat_adler = png_chunks(rgb),
                        idat_cut = png_chunks(rgb), crc_and_trailing = png_chunks(rgb);
  ihdr_crc[0].bad_crc = true;
  // IHDR holds 4 bytes of width and 4 of height, so byte 8 is the bit depth. PNG allows 1, 2, 4, 8
  // and 16; the CRC is made afresh, so only the value is wrong.
  ihdr_depth[0].data[8] = 7;
  plte_crc[index_of(plte_crc, "PLTE")].bad_crc = true;
  // One entry over the limit of 256. The length stays a multiple of 3, so the count is the only
  // rule broken.
  plte_length[index_of(plte_length, "PLTE")].data.resize(257 * 3, 9);
  idat_crc[index_of(idat_crc, "IDAT")].bad_crc = true;
  // The zlib stream ends with its Adler-32, so this flips one bit of that checksum while the pixel
  // data and the chunk's CRC stay right.
  idat_adler[index_of(idat_adler, "IDAT")].data.back() ^= 0x01;
  // The CRC matches the shortened data, so the damage appears only when inflate runs out of input.
  idat_cut[index_of(idat_cut, "IDAT")].data.resize(
      idat_cut[index_of(idat_cut, "IDAT")].data.size() / 2);
  // Two kinds of damage in one chunk: surplus bytes after the stream and a wrong CRC. idat_crc has
  // the second alone, idat_trailing_bytes the first.
  RawChunk& last = crc_and_trailing[index_of(crc_and_trailing, "IDAT")];
  last.data.insert(last.data.end(), {1, 2, 3});
  last.bad_crc = true;
  return {
      {"ihdr_crc", png_from_chunks(ihdr_crc), "", ""},
      {"ihdr_bit_depth_7", png_from_chunks(ihdr_depth), "", ""},
      {"plte_crc", png_from_chunks(plte_crc), "", ""},
      {"plte_257_entries", png_from_chunks(plte_length), "", ""},
      {"idat_crc", png_from_chunks(idat_crc), "", ""},
      {"idat_adler", png_from_chunks(idat_adler), "", ""},
      {"idat_cut", png_from_chunks(idat_cut), "", ""},
      {"idat_crc_and_trailing_bytes", png_from_chunks(crc_and_trailing), "", ""},
  };
}

// Picks the library by the first bytes and treats whatever is not PNG, JPEG or RIFF as AVIF. It
// calls the libraries directly, which makes it an independent reference for the decoders under
// test. On false, out may already be partly filled.
bool decode(const Bytes& file, Pixels* out) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() >= 8 && std::memcmp(file.data(), kPng, 8) == 0) {
    std::vector<unsigned char> px;
    unsigned w = 0, h = 0;
    if (lodepng::decode(px, w, h, file) != 0) return false;
    *out = Pixels{static_cast<int>(w), static_cast<int>(h), Bytes(px.begin(), px.end())};
    return true;
  }
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    bool ok = tjDecompressHeader3(tj, file.data(), file.size(), &w, &h, &ss, &cs) == 0;
    if (ok) {
      out->width = w;
      out->height = h;
      // tjDecompress2 writes into memory the caller provides, so the buffer is sized from the
      // header first; a row takes w * 4 bytes without padding.
      out->rgba.assign(static_cast<size_t>(w) * h * 4, 0);
      ok = tjDecompress2(tj, file.data(), file.size(), out->rgba.data(), w, w * 4, h, TJPF_RGBA,
                         0) == 0;
    }
    tjDestroy(tj);
    return ok;
  }
  if (file.size() >= 12 && std::memcmp(file.data(), "RIFF", 4) == 0) {
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    if (px == nullptr) return false;
    *out = Pixels{w, h, Bytes(px, px + static_cast<size_t>(w) * h * 4)};
    // WebP allocated the pixels, so its own function releases them, after the copy above.
    WebPFree(px);
    return true;
  }
  avifDecoder* decoder = avifDecoderCreate();
  avifImage* image = avifImageCreateEmpty();
  bool ok = avifDecoderReadMemory(decoder, image, file.data(), file.size()) == AVIF_RESULT_OK;
  if (ok) {
    avifRGBImage rgb;
    // The defaults take the size from the image and set format and depth, so the two assignments
    // must follow.
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    ok = avifRGBImageAllocatePixels(&rgb) == AVIF_RESULT_OK &&
         avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK;
    out->width = static_cast<int>(image->width);
    out->height = static_cast<int>(image->height);
    out->rgba.clear();
    // After a failed allocation or conversion the loop does not run, and out keeps the size with
    // no pixels.
    for (uint32_t y = 0; ok && y < image->height; ++y) {
      // rowBytes may be larger than width * 4, so rows are copied one by one to leave out any
      // padding.
      const uint8_t* row = rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes;
      out->rgba.insert(out->rgba.end(), row, row + image->width * 4);
    }
    avifRGBImageFreePixels(&rgb);
  }
  avifImageDestroy(image);
  avifDecoderDestroy(decoder);
  return ok;
}

double psnr_rgb(const Pixels& a, const Pixels& b) {
  // Images of different size score 0, so a test that asks for a minimum fails on them instead of
  // reading past the shorter one.
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return 0;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a.rgba[i]) - b.rgba[i];
    sum += d * d;
    ++n;
  }
  // Identical colours would mean dividing by zero, so they score 99. An error of 1 in every sample
  // gives 10 * log10(65025), about 48 dB, and an error of 5 about 34.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / n));
}

bool jpeg_is_progressive(const Bytes& f) {
  for (size_t i = 2; i + 1 < f.size();) {
    if (f[i] != 0xFF) return false;
    const uint8_t marker = f[i + 1];
    if (marker == 0xC2) return true;
    // C0 and C1 are the sequential frame headers. DA starts the compressed scan, where segment
    // lengths end, so the walk cannot go further.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xDA) return false;
    if (i + 3 >= f.size()) return false;
    // The length counts its own two bytes but not the marker: a segment with length 16 takes 18
    // bytes in the file.
    i += 2 + ((f[i + 2] << 8) | f[i + 3]);
  }
  return false;
}

int jpeg_subsampling(const Bytes& f) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = -1, cs = 0;
  // A header that cannot be read gives -1, which is not one of TurboJPEG's subsampling values;
  // 4:2:0 is 2.
  if (tjDecompressHeader3(tj, f.data(), f.size(), &w, &h, &ss, &cs) != 0) ss = -1;
  tjDestroy(tj);
  return ss;
}

// Colour type is byte 25: 8 of signature, 8 of chunk length and type, 4 of width, 4 of height and
// 1 of bit depth come before it.
int png_colortype(const Bytes& f) { return f.size() >= 26 ? f[25] : -1; }

std::vector<std::string> png_chunk_types(const Bytes& f) {
  std::vector<std::string> types;
  for (size_t pos = 8; pos + 12 <= f.size();) {
    const uint32_t len = be32(&f[pos]);
    types.emplace_back(reinterpret_cast<const char*>(&f[pos + 4]), 4);
    // The type is recorded before this check, so a last chunk cut short is still listed here,
    // while png_chunks leaves it out.
    if (len > f.size() - pos - 12) break;
    pos += 12 + len;
  }
  return types;
}

}  // namespace fixture
