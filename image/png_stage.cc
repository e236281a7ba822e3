// png_stage.cc - every PNG output passes the lossless optimiser, and in extreme mode the
// Zopfli rewrite of its image data.
#include "image/image.h"
#include "platform/android_log.h"
#include "pngopt/pngopt.h"

namespace {

constexpr const char* kTag = "MarlowQuintImage";
constexpr int32_t kStripSafe = 1;  // the optimiser's PNG_STRIP_SAFE

// The rewrite, kept only when it is shorter; true when it was kept.
bool keep_shorter_rewrite(std::vector<uint8_t>* out) {
  std::vector<uint8_t> candidate;
  if (!rezopfli_png_idat(*out, &candidate) || candidate.empty() ||
      candidate.size() >= out->size()) {
    return false;
  }
  out->swap(candidate);
  return true;
}

}  // namespace

bool optimize_png(const std::vector<uint8_t>& png, std::vector<uint8_t>* out, uint8_t preset,
                  bool extreme_png) {
  uint8_t* data = nullptr;
  size_t len = 0;
  const int32_t code =
      optimize_png_buffer(png.data(), png.size(), preset, kStripSafe, 0, &data, &len);
  if (code == 0 && data != nullptr && len > 0) {
    try {
      out->assign(data, data + len);
    } catch (...) {
      free_png_buffer(data, len);
      throw;
    }
    free_png_buffer(data, len);
    if (extreme_png) {
      const size_t before = out->size();
      if (keep_shorter_rewrite(out)) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "PNG Zopfli reduced size %zu -> %zu", before,
                            out->size());
      } else {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "PNG Zopfli did not reduce size or unavailable");
      }
    }
    return true;
  }
  if (data != nullptr) free_png_buffer(data, len);
  *out = png;
  if (extreme_png) (void)keep_shorter_rewrite(out);
  return true;
}
