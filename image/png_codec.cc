// png_codec.cc - LodePNG's 8-bit RGBA decoder and encoder behind a C interface.
#include <lodepng.h>

#include <cstdlib>

#include "image/image.h"

// Outputs are filled only on success: a LodePNG failure leaves them null and zero, an argument
// error leaves them untouched. The pixels take width * height * 4 bytes, and the caller releases
// them with png_buffer_free.
extern "C" int32_t png_decode_rgba(const uint8_t* data, size_t size, uint8_t** out_rgba,
                                   unsigned* out_width, unsigned* out_height) {
  if (data == nullptr || out_rgba == nullptr || out_width == nullptr || out_height == nullptr ||
      size == 0) {
    return PNG_CODEC_ERROR_ARGUMENT;
  }
  *out_rgba = nullptr;
  *out_width = 0;
  *out_height = 0;
  unsigned char* buffer = nullptr;
  unsigned width = 0, height = 0;
  const unsigned error = lodepng_decode32(&buffer, &width, &height, data, size);
  if (error != 0) {
    // The buffer may still be null here, which std::free accepts.
    std::free(buffer);
    return static_cast<int32_t>(error);
  }
  *out_rgba = buffer;
  *out_width = width;
  *out_height = height;
  return PNG_CODEC_OK;
}

extern "C" int32_t png_encode_rgba(const uint8_t* rgba, unsigned width, unsigned height,
                                   uint8_t** out_png, size_t* out_size) {
  // The length of rgba cannot be checked here: it must hold width * height * 4 bytes, 24 for a 3 x
  // 2 image.
  if (out_png == nullptr || rgba == nullptr || out_size == nullptr || width == 0 || height == 0) {
    return PNG_CODEC_ERROR_ARGUMENT;
  }
  *out_png = nullptr;
  *out_size = 0;
  unsigned char* buffer = nullptr;
  size_t size = 0;
  const unsigned error = lodepng_encode32(&buffer, &size, rgba, width, height);
  if (error != 0) {
    std::free(buffer);
    return static_cast<int32_t>(error);
  }
  *out_png = buffer;
  *out_size = size;
  return PNG_CODEC_OK;
}

// Matches LodePNG's default malloc-based allocator; null is accepted.
extern "C" void png_buffer_free(void* buffer) { std::free(buffer); }
