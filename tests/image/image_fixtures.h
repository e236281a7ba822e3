// image_fixtures.h - small test images made at test time, and reference decoders for checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

// 8-bit RGBA pixels, rows packed.
struct Pixels {
  int width = 0;
  int height = 0;
  Bytes rgba;
};

// A smooth colour gradient (lossy codecs keep it well); with alpha, alpha varies per column.
Pixels gradient(int width, int height, bool alpha);
// Pseudo-random noise (fixed seed): no palette of 256 colours comes near it.
Pixels noise(int width, int height);

// A PNG in any colour type and bit depth of LodePNG (LCT_* values), from gradient pixels
// reduced to that format; palette images may carry alpha (a tRNS chunk). The image data is
// split over idat_chunks IDAT chunks.
struct PngLayout {
  int colortype = 6;
  int bitdepth = 8;
  bool interlaced = false;
  bool palette_alpha = false;
  int idat_chunks = 1;
};
Bytes png(int width, int height, const PngLayout& layout);
// A PNG written by LodePNG from RGBA pixels, colour type chosen by LodePNG.
Bytes png_of(const Pixels& pixels);
// Re-chunks the PNG's image data into n IDAT chunks of about equal size.
Bytes split_idat(const Bytes& png_bytes, int n);
// A PNG chunk with its CRC (zlib's), for hand-made files.
void put_chunk(Bytes* out, const char* type, const Bytes& data);

// JPEG through the cjpeg tool in dir: "baseline", "progressive" or "grey".
Bytes jpeg_tool(const std::string& dir, int width, int height, const std::string& kind);
// An Adobe CMYK JPEG written through the libjpeg interface.
Bytes jpeg_cmyk(int width, int height);
// WebP through cwebp in dir: lossy or lossless, with or without alpha.
Bytes webp_tool(const std::string& dir, int width, int height, bool lossless, bool alpha);
// AVIF through avifenc in dir at 8 or 10 bits per sample.
Bytes avif_tool(const std::string& dir, int width, int height, int depth);

// ---- Damaged PNGs -------------------------------------------------------------------------
// One chunk of a PNG; bad_crc writes it with its CRC inverted.
struct RawChunk {
  std::string type;
  Bytes data;
  bool bad_crc = false;
};
std::vector<RawChunk> png_chunks(const Bytes& png);
// The signature and the chunks.
Bytes png_from_chunks(const std::vector<RawChunk>& chunks);

// A PNG with damage written into a valid file at test time. absent: a chunk type that must
// not reach a PNG output; present: one that must ("" for none).
struct DamagedPng {
  std::string name;
  Bytes file;
  std::string absent;
  std::string present;
};
// Damage in ancillary chunks (content, place, CRC) and bytes after the image data's zlib
// stream: libpng shows each of these.
std::vector<DamagedPng> damaged_ancillary_pngs();
// Damage in IHDR, PLTE and the image data, which libpng refuses.
std::vector<DamagedPng> damaged_critical_pngs();

// ---- Metadata --------------------------------------------------------------------------
// A structurally sound ICC profile of exactly size bytes (at least 160) for the colour space
// ("RGB ", "GRAY", "CMYK"): header, one private tag holding patterned filler.
Bytes icc_profile(size_t size, const char* space);
// Runs exiftool with args (e.g. "-Orientation#=6") over a copy of file named with ext in dir
// and returns the rewritten file.
Bytes exiftool(const std::string& dir, const Bytes& file, const std::string& ext,
               const std::string& args);
// The ICC profile of a file as exiftool extracts it; empty when there is none.
Bytes icc_of(const std::string& dir, const Bytes& file, const std::string& ext);
// The file's pixels as ImageMagick shows it upright (-auto-orient), as 8-bit RGBA. An
// orientation of 1..8 is stated to it instead of read from the file (this ImageMagick does
// not read a PNG's eXIf).
Pixels auto_orient(const std::string& dir, const Bytes& file, const std::string& ext,
                   int orientation = 0);
// The JPEG with one more segment (marker 0xE0..0xEF, payload) right after SOI.
Bytes jpeg_with_segment(const Bytes& jpeg, uint8_t marker, const Bytes& payload);
// The PNG with chunks (type, data) inserted right after IHDR.
Bytes png_with_chunks(const Bytes& png, const std::vector<std::pair<std::string, Bytes>>& chunks);

// Reference decoding by magic bytes (LodePNG, TurboJPEG, libwebp, libavif); false when the
// bytes are none of those or do not decode.
bool decode(const Bytes& file, Pixels* out);
// Peak signal-to-noise ratio over R, G and B, in dB (99 for identical).
double psnr_rgb(const Pixels& a, const Pixels& b);

// JPEG structure: progressive (an SOF2 marker) and TurboJPEG's subsampling code.
bool jpeg_is_progressive(const Bytes& file);
int jpeg_subsampling(const Bytes& file);
// PNG header fields (IHDR), -1 when absent.
int png_colortype(const Bytes& file);
// The chunk types in file order.
std::vector<std::string> png_chunk_types(const Bytes& file);

}  // namespace fixture
