// pngopt.h - lossless PNG optimiser: a smaller equivalent PNG, never larger than the input.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Not built yet: -1 for bad arguments, otherwise -2 with *out_data null and *out_len 0.
[[nodiscard]] int32_t optimize_png_buffer(const uint8_t* data, size_t len, uint8_t preset,
                                          int32_t strip, int32_t alpha_flag, uint8_t** out_data,
                                          size_t* out_len);
// Releases a buffer from optimize_png_buffer; does nothing unless data and len are non-zero.
void free_png_buffer(uint8_t* data, size_t len);
}
