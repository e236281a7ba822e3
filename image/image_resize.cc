// image_resize.cc - nearest-neighbour downscale to a maximum long side.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/image.h"

// Scales whole RGBA images down so that the longer side equals the limit, copying one source pixel
// for each result pixel without blending. The test for whether a resize is due also protects the
// sampling: it rejects empty or short buffers, a limit of zero or less, and images already within
// the limit. In those cases the resize returns a copy of its input.
bool resize_is_due(const DecodedImage& image, int maxLongSide) {
  if (image.width <= 0 || image.height <= 0 || image.rgba.empty()) return false;
  size_t bytes = 0;
  if (!image_byte_count(image.width, image.height, 4, &bytes) || image.rgba.size() < bytes) {
    return false;  // not a whole image: nothing to sample safely
  }
  const int32_t long_side = image.width > image.height ? image.width : image.height;
  return maxLongSide > 0 && maxLongSide < long_side;
}

DecodedImage resize_to_max_side(const DecodedImage& image, int maxLongSide) {
  if (!resize_is_due(image, maxLongSide)) return image;
  const int32_t long_side = image.width > image.height ? image.width : image.height;
  const double scale = static_cast<double>(maxLongSide) / long_side;
  // At least one pixel must remain: 3000 x 1 limited to 100 gives a height of 1 / 30, which rounds
  // to 0 and is raised to 1.
  const int32_t new_width = static_cast<int32_t>(std::max(1LL, std::llround(image.width * scale)));
  const int32_t new_height =
      static_cast<int32_t>(std::max(1LL, std::llround(image.height * scale)));

  DecodedImage result;
  size_t bytes = 0;
  // Smaller than the source, so it fits whenever the source did.
  if (!image_byte_count(new_width, new_height, 4, &bytes)) return image;
  result.colour = image.colour;
  result.width = new_width;
  result.height = new_height;
  result.rgba.assign(bytes, 0);

  const double x_ratio = static_cast<double>(image.width) / new_width;
  const double y_ratio = static_cast<double>(image.height) / new_height;
  const size_t src_stride = static_cast<size_t>(image.width) * 4;
  uint8_t* dst = result.rgba.data();
  for (int32_t y = 0; y < new_height; ++y) {
    // Truncation picks the source row: 5 rows reduced to 2 give a ratio of 2.5 and rows 0 and 2.
    // The min keeps floating-point rounding from passing the last row.
    const int32_t sy = std::min(image.height - 1, static_cast<int32_t>(y * y_ratio));
    const uint8_t* src_row = image.rgba.data() + static_cast<size_t>(sy) * src_stride;
    for (int32_t x = 0; x < new_width; ++x, dst += 4) {
      const int32_t sx = std::min(image.width - 1, static_cast<int32_t>(x * x_ratio));
      std::memcpy(dst, src_row + static_cast<size_t>(sx) * 4, 4);
    }
  }
  return result;
}
