// video_geometry.cc - output size, quarter-turn rotation and the YUV 4:2:0 plane moves.
#include <cmath>
#include <cstring>

#include "video/video.h"

// Works out the size of the output picture and moves YUV 4:2:0 planes into it. Angles are first
// snapped to 0, 90, 180 or 270 (-90 becomes 270, 44 becomes 0), because the later steps compare
// with exactly these values. compute_output_size then gives two sizes, the final one and the one
// to scale to before turning, and transform_yuv420p_for_output turns the scaled frame plane by
// plane into the output frame.
int normalize_rotation(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  int r = static_cast<int>(std::llround(degrees));
  r %= 360;
  if (r < 0) r += 360;
  if (r >= 45 && r <= 134) return 90;
  if (r >= 135 && r <= 224) return 180;
  if (r >= 225 && r <= 314) return 270;
  return 0;
}

int even_dimension(int x) { return x < 2 ? 2 : (x & ~1); }

// A 1920x1080 source with rotation 90 and target 720 is displayed as 1080x1920, so s is 2/3:
// physical 720x1280, converted 1280x720. A target at or above the shorter side is ignored and s
// stays 1.
void compute_output_size(int srcW, int srcH, int rotation, int targetShortSide, int* physW,
                         int* physH, int* convW, int* convH) {
  const bool quarter = rotation == 90 || rotation == 270;
  const int dispW = quarter ? srcH : srcW;
  const int dispH = quarter ? srcW : srcH;
  const int shorter = dispW < dispH ? dispW : dispH;
  double s = 1.0;
  if (targetShortSide > 0 && targetShortSide < shorter) {
    s = static_cast<double>(targetShortSide) / static_cast<double>(shorter);
  }
  // Also at s == 1: an odd side loses a pixel so that the chroma planes have whole sizes.
  const int a = even_dimension(static_cast<int>(std::llround(dispW * s)));
  const int b = even_dimension(static_cast<int>(std::llround(dispH * s)));
  *physW = a;
  *physH = b;
  *convW = quarter ? b : a;
  *convH = quarter ? a : b;
}

// Clockwise: source row 0 becomes the last column, so dst must be height wide and width tall.
void rotate_plane_90(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                     int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src + static_cast<ptrdiff_t>(y) * srcStride;
    for (int x = 0; x < width; ++x) {
      dst[static_cast<ptrdiff_t>(x) * dstStride + (height - 1 - y)] = row[x];
    }
  }
}

// Counter-clockwise: source row 0 becomes the first column, running upwards.
void rotate_plane_270(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                      int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src + static_cast<ptrdiff_t>(y) * srcStride;
    for (int x = 0; x < width; ++x) {
      dst[static_cast<ptrdiff_t>(width - 1 - x) * dstStride + y] = row[x];
    }
  }
}

void rotate_plane_180(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                      int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src + static_cast<ptrdiff_t>(y) * srcStride;
    uint8_t* out = dst + static_cast<ptrdiff_t>(height - 1 - y) * dstStride;
    for (int x = 0; x < width; ++x) out[width - 1 - x] = row[x];
  }
}

void copy_plane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                int height) {
  // Row by row, as the two strides may differ and include padding.
  for (int y = 0; y < height; ++y) {
    std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStride,
                src + static_cast<ptrdiff_t>(y) * srcStride, static_cast<size_t>(width));
  }
}

int transform_yuv420p_for_output(const AVFrame* converted, AVFrame* output, int rotation) {
  if (converted == nullptr || output == nullptr) return AVERROR(EINVAL);
  // An encoder may still hold the buffer it was sent last; writing into that would alter the
  // earlier picture, so a shared buffer is replaced first.
  const int made = av_frame_make_writable(output);
  if (made < 0) return made;
  using PlaneOp = void (*)(const uint8_t*, int, uint8_t*, int, int, int);
  PlaneOp op = rotation == 90    ? rotate_plane_90
               : rotation == 270 ? rotate_plane_270
               : rotation == 180 ? rotate_plane_180
                                 : copy_plane;
  const int w = converted->width;
  const int h = converted->height;
  // Chroma has half the width and height, which is exact for the even sides that
  // compute_output_size gives.
  const int sizes[3][2] = {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}};
  for (int i = 0; i < 3; ++i) {
    op(converted->data[i], converted->linesize[i], output->data[i], output->linesize[i],
       sizes[i][0], sizes[i][1]);
  }
  return 0;
}
