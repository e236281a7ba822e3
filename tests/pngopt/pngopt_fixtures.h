// pngopt_fixtures.h - PNG fixtures made with LodePNG for the optimiser's tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

// What to encode: raw samples in the file's own layout (rows below 8 bits packed without
// padding, LodePNG's raw layout), with a palette of RGBA entries for colour type 3.
struct Picture {
  unsigned width = 1, height = 1;
  int color_type = 6, depth = 8;
  std::vector<uint8_t> raw;
  std::vector<uint8_t> palette_rgba;  // 4 bytes an entry
  std::vector<uint8_t> key;           // tRNS key (2 or 6 bytes) for colour types 0 and 2
  bool interlace = false;
  int filter_strategy = 0;  // LodePNG's LFS_ZERO, ...
};

// Encodes without colour conversion, so the file has exactly the requested format.
std::vector<uint8_t> encode(const Picture& pic);

// A pseudo-random sample pattern: `levels` distinct values per sample at the given depth.
Picture make(unsigned w, unsigned h, int color_type, int depth, unsigned levels, uint32_t seed);

// Chunk list surgery on a complete PNG.
std::vector<Chunk> chunks(const std::vector<uint8_t>& png);
std::vector<uint8_t> assemble(const std::vector<Chunk>& list);
std::vector<std::string> chunk_types(const std::vector<uint8_t>& png);
// Splits the image data into IDAT chunks of at most `piece` bytes.
std::vector<uint8_t> split_idat(const std::vector<uint8_t>& png, size_t piece);
// Inserts `c` right after IHDR (before = true) or right before IEND.
std::vector<uint8_t> insert_chunk(const std::vector<uint8_t>& png, const Chunk& c, bool before);

// Decodes to RGBA 16 bits a sample; false when LodePNG rejects the file.
bool decode16(const std::vector<uint8_t>& png, std::vector<uint8_t>* rgba, unsigned* w,
              unsigned* h);

}  // namespace fixture
