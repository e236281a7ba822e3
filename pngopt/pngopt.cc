// pngopt.cc - lossless PNG optimiser (not built yet).
#include "pngopt/pngopt.h"

#include <cstdlib>

extern "C" int32_t optimize_png_buffer(const uint8_t* data, size_t len, uint8_t, int32_t,
                                       int32_t, uint8_t** out_data, size_t* out_len) {
  if (data == nullptr || len == 0 || out_data == nullptr || out_len == nullptr) return -1;
  *out_data = nullptr;
  *out_len = 0;
  return -2;
}

extern "C" void free_png_buffer(uint8_t* data, size_t len) {
  if (data != nullptr && len != 0) std::free(data);
}
