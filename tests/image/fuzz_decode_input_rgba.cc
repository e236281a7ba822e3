// fuzz_decode_input_rgba.cc - every decoder over arbitrary bytes, with each kind of hint.
#include <cstddef>
#include <cstdint>

#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kHints[] = {"", "image/jpeg", "image/png", "image/webp", "image/avif"};
  const std::vector<uint8_t> input(data, data + size);
  DecodedImage image;
  // The length of the input picks the hint, so no byte of the data is spent on it: 8 bytes give 8
  // % 5 = 3, "image/webp".
  const char* hint = kHints[size % 5];
  if (decode_input_rgba(input, hint, image)) {
    size_t bytes = 0;
    // A decode that reports success must leave a size within the cap and a buffer that fits it
    // exactly.
    if (!image_byte_count(image.width, image.height, 4, &bytes) || image.rgba.size() != bytes) {
      __builtin_trap();
    }
  }
  return 0;
}
