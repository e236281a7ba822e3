// fuzz_rezopfli_png_idat.cc - the PNG chunk walk, inflate and rebuild over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Zopfli is slow on large data; the chunk walk is what the bytes steer.
  if (size > 4096) return 0;
  const std::vector<uint8_t> png(data, data + size);
  std::vector<uint8_t> out;
  if (rezopfli_png_idat(png, &out) && out.size() < 8 + 12) __builtin_trap();
  return 0;
}
