// image_encode.cc - encoder dispatch by format name, and the TurboJPEG, PNG, WebP and AVIF
// encoders.
#include <avif/avif.h>
#include <libimagequant.h>
#include <lodepng.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstring>

#include "image/image.h"
#include "platform/android_log.h"

namespace {

// Encodes an RGBA image into the format named by the caller. encode_image lowercases the name,
// picks an encoder, and falls back from Jpegli to TurboJPEG and from lossy to lossless PNG. The
// encoders first check that the pixel buffer covers the stated size, then copy the library's
// result into the caller's vector and release the library's memory. JPEG and WebP get their ICC
// profile from encode_image after encoding, while the PNG and AVIF encoders add it themselves.
// Both PNG routes end in optimize_png, which writes the final output.
constexpr const char* kTag = "MarlowQuintImage";

constexpr uint8_t kPresetLossless = 3;
constexpr uint8_t kPresetPalette = 4;
constexpr uint8_t kPresetExtreme = 6;

// True for a record that holds a whole image; encoders refuse anything else.
bool is_whole_image(const DecodedImage& image) {
  size_t bytes = 0;
  // A longer buffer is accepted, since the encoders read only the first width x height x 4 bytes.
  // A shorter one would let a C library read past its end.
  return image_byte_count(image.width, image.height, 4, &bytes) && image.rgba.size() >= bytes;
}

// The quantiser's three objects, destroyed result first.
struct LiqObjects {
  liq_attr* attr = nullptr;
  liq_image* image = nullptr;
  liq_result* result = nullptr;
  // Members may still be null when an early return ends the encode, so each is tested before it is
  // destroyed.
  ~LiqObjects() {
    if (result != nullptr) liq_result_destroy(result);
    if (image != nullptr) liq_image_destroy(image);
    if (attr != nullptr) liq_attr_destroy(attr);
  }
};

// The libavif objects of one encode, released in the library's order.
struct AvifEncodeObjects {
  avifImage* image = nullptr;
  avifEncoder* encoder = nullptr;
  avifRWData output = AVIF_DATA_EMPTY;
  ~AvifEncodeObjects() {
    // The encoded bytes die with this object, so encode_avif has to copy them out before it
    // returns.
    avifRWDataFree(&output);
    if (encoder != nullptr) avifEncoderDestroy(encoder);
    if (image != nullptr) avifImageDestroy(image);
  }
};

// LodePNG's automatic colour type with the RGB profile in its iCCP chunk: a PNG may carry an
// RGB profile only in a colour type that is not grey, and LodePNG then chooses none.
bool encode_png_keeping_rgb(const DecodedImage& image, std::vector<uint8_t>* png) {
  lodepng::State state;
  const std::vector<uint8_t>& icc = image.colour.icc;
  // The caller has already established that the profile describes RGB. A nonzero result here or
  // from the encoder returns false and leaves png untouched, so the caller can use the plain
  // encode.
  if (lodepng_set_icc(&state.info_png, "ICC Profile", icc.data(),
                      static_cast<unsigned>(icc.size())) != 0) {
    return false;
  }
  std::vector<unsigned char> encoded;
  const unsigned error = lodepng::encode(encoded, image.rgba.data(),
                                         static_cast<unsigned>(image.width),
                                         static_cast<unsigned>(image.height), state);
  if (error != 0 || encoded.empty()) return false;
  png->assign(encoded.begin(), encoded.end());
  return true;
}

}  // namespace

bool encode_image(const DecodedImage& image, const std::string& format, int32_t quality,
                  bool extreme_png, std::vector<uint8_t>* out) {
  std::string name = format;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The colour description goes in after a successful encode (PNG: before the optimiser, so
  // that its reductions respect it), so that an image without one gives the encoder's bytes.
  if (name == "jpeg" || name == "jpg" || name == "jpegli") {
    const uint8_t* pixels = image.rgba.empty() ? nullptr : image.rgba.data();
    // An incomplete image skips Jpegli and is then refused by encode_jpeg_turbo as well, so it
    // ends in false.
    bool ok = is_whole_image(image) &&
              encode_jpeg_jpegli(pixels, image.width, image.height, quality, out);
    if (!ok) {
      __android_log_print(ANDROID_LOG_ERROR, kTag,
                          "Jpegli encode failed, fallback to JPEG default encoder");
      ok = encode_jpeg_turbo(image, quality, out);
    }
    // The result is discarded on purpose: a profile that cannot be inserted does not turn a
    // finished JPEG into a failure.
    if (ok) (void)jpeg_insert_icc(image.colour.icc, out);
    return ok;
  }
  if (name == "png_lossy") {
    // The lossy route also returns false when the palette cannot reach the minimum quality, so
    // this request may well produce a lossless PNG.
    if (encode_png_lossy(image, quality, out, extreme_png)) return true;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "PNG lossy quantize failed, fallback to PNG lossless");
    return encode_png_lossless(image, out, extreme_png);
  }
  if (name == "png" || name == "png_lossless") return encode_png_lossless(image, out, extreme_png);
  if (name == "webp_lossless" || name == "webp") {
    // Plain "webp" means lossy; only "webp_lossless" selects the lossless encoder.
    const bool ok = encode_webp(image, quality, name == "webp_lossless", out);
    if (ok) (void)webp_insert_icc(image.colour.icc, out);
    return ok;
  }
  if (name == "avif") return encode_avif(image, quality, out);
  // An unknown format name ends here with out unchanged.
  return false;
}

bool encode_jpeg_turbo(const DecodedImage& image, int32_t quality, std::vector<uint8_t>* out) {
  if (!is_whole_image(image) || out == nullptr) return false;
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 TurboJPEG allocates the output itself, which is why it must go
  // back through tjFree. The input's alpha is not stored, and 4:2:0 keeps colour at half
  // resolution in both directions.
  const int r = tjCompress2(handle, image.rgba.data(), image.width, image.width * 4, image.height,
                            TJPF_RGBA, &buffer, &size, TJSAMP_420, clamp_int(quality, 1, 100),
                            TJFLAG_FASTDCT);
  bool ok = false;
  if (r == 0 && buffer != nullptr && size != 0) {
    try {
      out->assign(buffer, buffer + size);
      ok = true;
    } catch (...) {
      tjFree(buffer);
      tjDestroy(handle);
      throw;
    }
  }
  if (buffer != nullptr) tjFree(buffer);
  tjDestroy(handle);
  return ok;
}

bool encode_png_lossy(const DecodedImage& image, int32_t quality, std::vector<uint8_t>* out,
                      bool extreme_png) {
  if (!is_whole_image(image) || out == nullptr) return false;
  std::vector<uint8_t> png;
  {
    // The inner block frees the quantiser's objects and the index buffer before the optimiser
    // starts on the finished PNG.
    LiqObjects liq;
    liq.attr = liq_attr_create();
    if (liq.attr == nullptr) return false;
    const int q = clamp_int(quality, 1, 100);
    // The quantiser gets a range: quality 80 asks for 55 to 80, and quality 10 for 0 to 10. If 256
    // colours cannot reach the lower bound, quantising fails instead of giving a poor picture.
    const int minimum = q - 25 > 0 ? q - 25 : 0;
    (void)liq_set_max_colors(liq.attr, 256);
    (void)liq_set_quality(liq.attr, minimum, q);
    (void)liq_set_speed(liq.attr, 4);
    // The quantiser keeps pointing at these pixels without copying them, so image must outlive
    // liq.image.
    liq.image = liq_image_create_rgba(liq.attr, image.rgba.data(), image.width, image.height, 0);
    if (liq.image == nullptr) return false;
    if (liq_image_quantize(liq.image, liq.attr, &liq.result) != LIQ_OK || liq.result == nullptr) {
      return false;
    }
    (void)liq_set_dithering_level(liq.result, 0.7f);
    size_t count = 0;
    if (!image_byte_count(image.width, image.height, 1, &count)) return false;
    std::vector<uint8_t> indices(count);
    // Remapping comes before the palette is fetched, because the library may still adjust the
    // colours during it.
    if (liq_write_remapped_image(liq.result, liq.image, indices.data(), indices.size()) != LIQ_OK) {
      return false;
    }
    const liq_palette* palette = liq_get_palette(liq.result);
    if (palette == nullptr || palette->count == 0) return false;

    lodepng::State state;
    // Keeps LodePNG from choosing another colour type; the indices are to be written as palette
    // entries just as they are.
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = LCT_PALETTE;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = LCT_PALETTE;
    state.info_png.color.bitdepth = 8;
    // The raw and the PNG colour modes get the same entries in the same order, because an index is
    // a position in the palette: index 5 must mean the same colour in both.
    for (unsigned i = 0; i < palette->count; ++i) {
      const liq_color& c = palette->entries[i];
      (void)lodepng_palette_add(&state.info_raw, c.r, c.g, c.b, c.a);
      (void)lodepng_palette_add(&state.info_png.color, c.r, c.g, c.b, c.a);
    }
    const unsigned error = lodepng::encode(png, indices.data(), static_cast<unsigned>(image.width),
                                           static_cast<unsigned>(image.height), state);
    if (error != 0 || png.empty()) return false;
  }
  (void)png_insert_colour(image.colour, &png);
  return optimize_png(png, out, extreme_png ? kPresetExtreme : kPresetPalette, extreme_png);
}

bool encode_png_lossless(const DecodedImage& image, std::vector<uint8_t>* out, bool extreme_png) {
  if (!is_whole_image(image) || out == nullptr) return false;
  std::vector<uint8_t> png;
  // Should LodePNG refuse the profile, the plain encode goes on and the profile is left out.
  if (!icc_describes_rgb(image.colour.icc) || !encode_png_keeping_rgb(image, &png)) {
    uint8_t* buffer = nullptr;
    size_t size = 0;
    const int32_t r = png_encode_rgba(image.rgba.data(), static_cast<unsigned>(image.width),
                                      static_cast<unsigned>(image.height), &buffer, &size);
    // A failure may still come with a buffer, so it is released here too.
    if (r != PNG_CODEC_OK || buffer == nullptr || size == 0) {
      png_buffer_free(buffer);
      return false;
    }
    try {
      png.assign(buffer, buffer + size);
    } catch (...) {
      png_buffer_free(buffer);
      throw;
    }
    png_buffer_free(buffer);
  }
  (void)png_insert_colour(image.colour, &png);
  // The extreme flag replaces the usual preset and is also passed on by itself.
  return optimize_png(png, out, extreme_png ? kPresetExtreme : kPresetLossless, extreme_png);
}

bool encode_webp(const DecodedImage& image, int32_t quality, bool lossless,
                 std::vector<uint8_t>* out) {
  if (!is_whole_image(image) || out == nullptr) return false;
  uint8_t* output = nullptr;
  const int stride = image.width * 4;
  // Quality matters only in the lossy call, where it is held to 1 to 100. Both calls allocate the
  // output, which needs WebPFree.
  const size_t size =
      lossless ? WebPEncodeLosslessRGBA(image.rgba.data(), image.width, image.height, stride,
                                        &output)
               : WebPEncodeRGBA(image.rgba.data(), image.width, image.height, stride,
                                static_cast<float>(clamp_int(quality, 1, 100)), &output);
  bool ok = false;
  if (output != nullptr && size != 0) {
    try {
      out->assign(output, output + size);
      ok = true;
    } catch (...) {
      WebPFree(output);
      throw;
    }
  }
  if (output != nullptr) WebPFree(output);
  return ok;
}

bool encode_avif(const DecodedImage& image, int32_t quality, std::vector<uint8_t>* out) {
  if (!is_whole_image(image) || out == nullptr) return false;
  AvifEncodeObjects avif;
  // Full-resolution chroma, so colour detail is not halved as it is in the TurboJPEG encoder.
  avif.image = avifImageCreate(image.width, image.height, 8, AVIF_PIXEL_FORMAT_YUV444);
  if (avif.image == nullptr) return false;
  avifRGBImage rgb;
  std::memset(&rgb, 0, sizeof rgb);
  avifRGBImageSetDefaults(&rgb, avif.image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  // The pixels are borrowed from image, so rgb must not be passed to avifRGBImageFreePixels.
  rgb.pixels = const_cast<uint8_t*>(image.rgba.data());  // only read by the conversion
  rgb.rowBytes = static_cast<uint32_t>(image.width) * 4;
  if (avifImageRGBToYUV(avif.image, &rgb) != AVIF_RESULT_OK) return false;
  // A profile that libavif refuses fails the whole encode here, unlike JPEG and WebP, where the
  // image is still returned without it.
  if (icc_describes_rgb(image.colour.icc) &&
      avifImageSetProfileICC(avif.image, image.colour.icc.data(), image.colour.icc.size()) !=
          AVIF_RESULT_OK) {
    return false;
  }
  avif.encoder = avifEncoderCreate();
  if (avif.encoder == nullptr) return false;
  const int q = clamp_int(quality, 1, 100);
  avif.encoder->maxThreads = 0;
  avif.encoder->speed = 6;
  avif.encoder->quality = q;
  // Transparency is compressed at the same quality as colour, so a low setting also affects soft
  // edges.
  avif.encoder->qualityAlpha = q;
  if (avifEncoderWrite(avif.encoder, avif.image, &avif.output) != AVIF_RESULT_OK ||
      avif.output.data == nullptr || avif.output.size == 0) {
    return false;
  }
  out->assign(avif.output.data, avif.output.data + avif.output.size);
  return true;
}
