// image_decode.cc - format detection and the JPEG, PNG, WebP and AVIF decoders into RGBA.
#include <avif/avif.h>
#include <turbojpeg.h>
#include <lodepng.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "image/image.h"
#include "platform/android_log.h"

namespace {

// Turns compressed image bytes into an upright 8-bit RGBA picture. decode_input_rgba picks
// decoders by the leading bytes, then by the caller's MIME hint, then by trying the rest, and the
// first success ends the search. Each decoder checks the claimed size with image_byte_count before
// it builds the RGBA pixels, fills the size and pixels of one DecodedImage, and then records
// orientation and colour profile in it. JPEG data goes to TurboJPEG first and to libjpeg second.
// The decoders only record the orientation; decode_input_rgba applies it, so calling a decoder
// directly gives unturned pixels.
constexpr const char* kTag = "MarlowQuintImage";

constexpr uint8_t kJpegMagic[2] = {0xFF, 0xD8};
constexpr uint8_t kPngMagic[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Sizes out to width x height filled with opaque white; false (out untouched) when the size
// cannot be held. Never throws, so it may run inside the libjpeg wrapper.
bool alloc_rgba(DecodedImage& out, int64_t width, int64_t height) {
  size_t bytes = 0;
  if (!image_byte_count(width, height, 4, &bytes)) return false;
  try {
    // The fill value matters for alpha: store_row writes only three of each four bytes, so the
    // opaque alpha of a libjpeg image comes from here.
    out.rgba.assign(bytes, 255);
  } catch (const std::exception&) {
    return false;
  }
  out.width = static_cast<int32_t>(width);
  out.height = static_cast<int32_t>(height);
  return true;
}

// Takes a library's tightly packed RGBA buffer as the image.
bool take_packed_rgba(DecodedImage& out, const uint8_t* pixels, int64_t width, int64_t height) {
  // The source must hold width x height x 4 bytes without row padding, since the copy below runs
  // straight through it. The copy may throw on low memory, so callers that own a C buffer catch,
  // free it and rethrow.
  size_t bytes = 0;
  if (!image_byte_count(width, height, 4, &bytes)) return false;
  out.rgba.assign(pixels, pixels + bytes);
  out.width = static_cast<int32_t>(width);
  out.height = static_cast<int32_t>(height);
  return true;
}

std::string ascii_lower(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) {
    // Only A to Z change, whatever the locale: 'P' is 0x50 and becomes 0x70, 'p'. Bytes outside
    // that range pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return lowered;
}

// LodePNG sizes its buffers from the header: a claim too large to hold is refused first.
bool png_header_fits(const std::vector<uint8_t>& input) {
  LodePNGState state;
  lodepng_state_init(&state);
  unsigned width = 0, height = 0;
  const unsigned error = lodepng_inspect(&width, &height, &state, input.data(), input.size());
  lodepng_state_cleanup(&state);
  size_t bytes = 0;
  // Eight bytes per pixel is the widest PNG layout, four channels of 16 bits, so a 1000 x 1000
  // header is tested as 8,000,000 bytes. A header that LodePNG cannot read passes here, and the
  // decode itself then reports the failure.
  return error != 0 || image_byte_count(width, height, 8, &bytes);
}

bool contains(const std::string& text, const char* word) {
  // A plain substring test, so "image/png" matches "png". "jpeg" does not contain "jpg", which is
  // why the caller tests both spellings.
  return text.find(word) != std::string::npos;
}

// ---- libjpeg ------------------------------------------------------------------------------
// The error record: pub first, so the library's err pointer also points at the whole record.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  // Filled by setjmp in decode_jpeg_libjpeg, and valid only while that call is still running.
  jmp_buf setjmp_buffer;
  // Holds the library's text across the jump, so that it can be logged after the failing call has
  // been abandoned.
  char message[JMSG_LENGTH_MAX];
};

// Replaces the library's default handler, which would end the process. libjpeg does not expect
// this function to return, so it formats the message and jumps back to the setjmp in
// decode_jpeg_libjpeg, which then sees the value 1.
void jpeg_decode_error_exit(j_common_ptr cinfo) {
  JpegErrorManager* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  err->pub.format_message(cinfo, err->message);
  std::longjmp(err->setjmp_buffer, 1);
}

// One decoded row of c components into RGBA row y. Adobe CMYK is stored inverted.
void store_row(const uint8_t* row, unsigned width, int c, bool cmyk, bool inverted, uint8_t* dst) {
  // The source moves on by c bytes and the target by 4, and the alpha byte is left as alloc_rgba
  // set it.
  for (unsigned x = 0; x < width; ++x, row += c, dst += 4) {
    if (!cmyk) {
      dst[0] = row[0];
      dst[1] = row[1];
      dst[2] = row[2];
      continue;
    }
    // Both branches bring the sample to "255 means no ink", so that colour and black can simply be
    // multiplied.
    unsigned k = inverted ? row[3] : 255u - row[3];
    for (int i = 0; i < 3; ++i) {
      unsigned v = inverted ? row[i] : 255u - row[i];
      // Adding 127 rounds to the nearest value instead of down. With v = 200 and k = 128 the sum
      // is 25600 + 127 = 25727, and dividing by 255 gives 100. The largest case, 255 x 255 + 127 =
      // 65152, gives 255, so the result fits a byte.
      dst[i] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
}

}  // namespace

bool starts_with_bytes(const std::vector<uint8_t>& input, const uint8_t* pattern, size_t n) {
  // The length test comes first, so memcmp does not read past the end of a short or empty input.
  return input.size() >= n && std::memcmp(input.data(), pattern, n) == 0;
}

bool is_jpeg(const std::vector<uint8_t>& input) {
  return starts_with_bytes(input, kJpegMagic, sizeof kJpegMagic);
}

bool is_png(const std::vector<uint8_t>& input) {
  return starts_with_bytes(input, kPngMagic, sizeof kPngMagic);
}

bool is_webp(const std::vector<uint8_t>& input) {
  // Bytes 4 to 7 hold the RIFF length and are not compared. Twelve bytes are needed to reach the
  // end of the "WEBP" tag.
  return input.size() >= 12 && std::memcmp(input.data(), "RIFF", 4) == 0 &&
         std::memcmp(input.data() + 8, "WEBP", 4) == 0;
}

bool is_avif(const std::vector<uint8_t>& input) {
  if (input.size() < 16) return false;
  const size_t window = input.size() < 64 ? input.size() : 64;
  // Looks for "ftyp" near the start rather than at one fixed offset. With a full 64-byte window
  // the last position tried is 56, which leaves room for the 4-byte tag and the 4-byte brand after
  // it.
  for (size_t i = 0; i + 8 <= window; ++i) {
    if (std::memcmp(input.data() + i, "ftyp", 4) != 0) continue;
    const uint8_t* brand = input.data() + i + 4;
    for (const char* known : {"avif", "avis", "mif1", "msf1"}) {
      if (std::memcmp(brand, known, 4) == 0) return true;
    }
    // The first "ftyp" found settles the answer: if its major brand is not in the list, the search
    // does not go on to a later one.
    return false;
  }
  return false;
}

bool decode_jpeg_libjpeg(const std::vector<uint8_t>& input, DecodedImage& out) {
  // No C++ object with a destructor lives in this frame: longjmp would skip it.
  jpeg_decompress_struct cinfo;
  JpegErrorManager jerr;
  // Zeroing first lets jpeg_destroy_decompress run from the error path even if the library fails
  // before it has set up its memory manager.
  std::memset(&cinfo, 0, sizeof cinfo);
  std::memset(&jerr, 0, sizeof jerr);
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = jpeg_decode_error_exit;
  // The pointer itself is volatile because it changes between setjmp and a possible longjmp;
  // without that its value after the jump would be indeterminate and the free below could get a
  // stale pointer.
  uint8_t* volatile row = nullptr;

  // Must stand before the first library call that can fail. It returns 0 when first reached; a
  // later library error comes back here with 1, and this branch releases everything. If row was
  // not yet allocated, free receives null, which is harmless.
  if (setjmp(jerr.setjmp_buffer)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "libjpeg decode failed: %s", jerr.message);
    jpeg_destroy_decompress(&cinfo);
    std::free(row);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // The library reads straight from input's memory and takes no copy, so input must stay unchanged
  // until the decompressor is destroyed.
  jpeg_mem_src(&cinfo, input.data(), static_cast<unsigned long>(input.size()));
  const int header = jpeg_read_header(&cinfo, TRUE);
  if (header != JPEG_HEADER_OK) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "libjpeg read header failed header=%d", header);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // A header too large to hold fails before the library sizes its own buffers for it.
  size_t claimed = 0;
  if (!image_byte_count(cinfo.image_width, cinfo.image_height, 4, &claimed)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "libjpeg invalid output w=%d h=%d comp=%d",
                        static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height),
                        cinfo.num_components);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // This libjpeg converts CMYK to nothing but CMYK; the conversion to RGB is ours.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // Output settings count only between reading the header and starting the decompression. YCCK is
  // turned into CMYK by the library, and store_row does the rest.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = TRUE;
  if (!jpeg_start_decompress(&cinfo)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "libjpeg start decompress failed");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const int w = static_cast<int>(cinfo.output_width);
  const int h = static_cast<int>(cinfo.output_height);
  const int c = cinfo.output_components;
  // store_row reads row[3] for CMYK and row[0] to row[2] otherwise, so fewer components would make
  // it read outside the pixel.
  if (w <= 0 || h <= 0 || c < (cmyk ? 4 : 3)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "libjpeg invalid output w=%d h=%d comp=%d", w, h,
                        c);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  size_t row_bytes = 0;
  // The row buffer comes from malloc because a vector here would be skipped by longjmp. It is
  // allocated last in the chain, so the failure branch has nothing to free.
  if (!image_byte_count(w, 1, static_cast<unsigned>(c), &row_bytes) || !alloc_rgba(out, w, h) ||
      (row = static_cast<uint8_t*>(std::malloc(row_bytes))) == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "libjpeg invalid output w=%d h=%d comp=%d", w, h,
                        c);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // For CMYK data the Adobe marker is what selects the inverted reading in store_row; for RGB
  // output the flag has no effect.
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "libjpeg read scanline failed at %u",
                          cinfo.output_scanline);
      jpeg_destroy_decompress(&cinfo);
      std::free(row);
      return false;
    }
    // The library has already advanced output_scanline past the row just read: after the first
    // read it is 1, so the row belongs at y = 0.
    const size_t y = cinfo.output_scanline - 1;
    store_row(row, cinfo.output_width, c, cmyk, inverted,
              out.rgba.data() + y * static_cast<size_t>(w) * 4);
  }
  // This call can still end in the error handler, which frees row. The free therefore has to stay
  // below it, or the buffer would be released twice.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::free(row);
  return true;
}

namespace {

// A TurboJPEG handle, destroyed exactly once.
struct TjHandle {
  // The handle may be null when TurboJPEG cannot create one; decode_jpeg checks that before use.
  TjHandle() : h(tjInitDecompress()) {}
  ~TjHandle() { reset(); }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  // Clearing the handle makes a second call, or the destructor after an early release, do nothing.
  void reset() {
    if (h != nullptr) tjDestroy(h);
    h = nullptr;
  }
  tjhandle h;
};

// The three RGBA attempts and the RGB one; false sends the caller on to libjpeg.
bool decode_jpeg_turbo(const std::vector<uint8_t>& input, TjHandle& tj, DecodedImage& out) {
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  const unsigned long size = static_cast<unsigned long>(input.size());
  // Reads only the header, so the output can be sized before any pixels are decompressed.
  const int ret = tjDecompressHeader3(tj.h, input.data(), size, &width, &height, &subsamp,
                                      &colorspace);
  if (ret != 0 || width <= 0 || height <= 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "TurboJPEG header failed ret=%d w=%d h=%d err=%s",
                        ret, width, height, tjGetErrorStr2(tj.h));
    return false;
  }
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "JPEG header ok w=%d h=%d subsamp=%d colorspace=%d",
                      width, height, subsamp, colorspace);
  if (!alloc_rgba(out, width, height)) return false;
  // The attempts write into the same buffer, so a later success overwrites what a failed one left
  // behind. The first zero result ends the function.
  for (int flag : {0, TJFLAG_ACCURATEDCT, TJFLAG_FASTDCT}) {
    const int r = tjDecompress2(tj.h, input.data(), size, out.rgba.data(), width, width * 4,
                                height, TJPF_RGBA, flag);
    if (r == 0) return true;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "TurboJPEG RGBA failed flag=%d ret=%d err=%s",
                        flag, r, tjGetErrorStr2(tj.h));
  }
  size_t rgb_bytes = 0;
  std::vector<uint8_t> rgb;
  // Starts as a failure, so a size that cannot be counted skips the decode and still takes the
  // libjpeg route below.
  int r = -1;
  if (image_byte_count(width, height, 3, &rgb_bytes)) {
    rgb.resize(rgb_bytes);
    r = tjDecompress2(tj.h, input.data(), size, rgb.data(), width, width * 3, height, TJPF_RGB,
                      TJFLAG_ACCURATEDCT);
  }
  // Releases TurboJPEG's memory before the pixels are expanded or libjpeg starts. The error text
  // must be fetched before this point, as it belongs to the handle.
  tj.reset();
  if (r != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "TurboJPEG RGB fallback failed, trying libjpeg fallback");
    return false;
  }
  const size_t pixels = rgb_bytes / 3;
  // Spreads 3-byte pixels to 4 bytes: pixel 2 is read from bytes 6 to 8 and written to 8 to 10,
  // with its alpha at 11.
  for (size_t i = 0; i < pixels; ++i) {
    std::memcpy(&out.rgba[i * 4], &rgb[i * 3], 3);
    out.rgba[i * 4 + 3] = 255;
  }
  return true;
}

}  // namespace

bool decode_jpeg(const std::vector<uint8_t>& input, DecodedImage& out) {
  bool ok = false;
  {
    // The inner block ends the handle's life before the libjpeg fallback runs.
    TjHandle tj;
    if (tj.h == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "tjInitDecompress failed");
    } else {
      ok = decode_jpeg_turbo(input, tj, out);
    }
  }
  if (!ok && !decode_jpeg_libjpeg(input, out)) return false;
  // Starts from an empty colour record, so nothing from an earlier use of out is mixed with this
  // file's profile. Metadata is read from the file bytes, whichever library gave the pixels.
  out.colour = ImageColour();
  read_jpeg_metadata(input, &out.orientation, &out.colour.icc);
  return true;
}

namespace {

bool decode_png_pixels(const std::vector<uint8_t>& png, DecodedImage& out) {
  uint8_t* buffer = nullptr;
  unsigned width = 0, height = 0;
  // The codec hands back a buffer that this function must release with png_buffer_free on every
  // way out, including when the copy throws.
  const int32_t r = png_decode_rgba(png.data(), png.size(), &buffer, &width, &height);
  bool ok = false;
  if (r == PNG_CODEC_OK && buffer != nullptr && width != 0 && height != 0) {
    try {
      ok = take_packed_rgba(out, buffer, width, height);
    } catch (...) {
      png_buffer_free(buffer);
      throw;
    }
  }
  png_buffer_free(buffer);
  return ok;
}

}  // namespace

bool decode_png(const std::vector<uint8_t>& input, DecodedImage& out) {
  if (!png_header_fits(input)) return false;
  // Decoded as libpng would show it: damaged ancillary chunks first, then, only when LodePNG
  // refuses the data, bytes after the end of its zlib stream. A sound file is read in place.
  std::vector<uint8_t> skipped, trimmed;
  const std::vector<uint8_t>* png = &input;
  if (png_skip_damaged_chunks(input, &skipped)) png = &skipped;
  bool ok = decode_png_pixels(*png, out);
  // The trim works on whatever png points to, so it adds to the chunk repair if one was made. For
  // a file with both kinds of damage, trimmed is built from skipped and not from input.
  if (!ok && png_trim_image_data(*png, &trimmed)) {
    png = &trimmed;
    ok = decode_png_pixels(*png, out);
  }
  // Reads from the same bytes that gave the pixels, so that metadata and picture come from one
  // version of the file.
  if (ok) read_png_metadata(*png, &out.orientation, &out.colour);
  return ok;
}

bool decode_webp(const std::vector<uint8_t>& input, DecodedImage& out) {
  int width = 0, height = 0;
  // Checks the header alone, so an image that is too large is refused before WebPDecodeRGBA
  // allocates its pixels.
  if (!WebPGetInfo(input.data(), input.size(), &width, &height) || width <= 0 || height <= 0) {
    return false;
  }
  size_t bytes = 0;
  if (!image_byte_count(width, height, 4, &bytes)) return false;
  uint8_t* pixels = WebPDecodeRGBA(input.data(), input.size(), &width, &height);
  if (pixels == nullptr) return false;
  bool ok = false;
  try {
    ok = take_packed_rgba(out, pixels, width, height);
  } catch (...) {
    // The buffer belongs to libwebp's allocator and has no owner object here, so it is freed by
    // hand before the exception travels on.
    WebPFree(pixels);
    throw;
  }
  WebPFree(pixels);
  if (ok) {
    out.colour = ImageColour();
    read_webp_metadata(input, &out.orientation, &out.colour.icc);
  }
  return ok;
}

namespace {

// The libavif objects of one decode, released in the library's order.
struct AvifDecodeState {
  avifDecoder* decoder = nullptr;
  avifImage* image = nullptr;
  avifRGBImage rgb;
  // Set only after the allocation succeeds, so the destructor does not free pixels that were never
  // obtained.
  bool rgb_allocated = false;
  AvifDecodeState() { std::memset(&rgb, 0, sizeof rgb); }
  ~AvifDecodeState() {
    if (rgb_allocated) avifRGBImageFreePixels(&rgb);
    if (image != nullptr) avifImageDestroy(image);
    if (decoder != nullptr) avifDecoderDestroy(decoder);
  }
  AvifDecodeState(const AvifDecodeState&) = delete;
  AvifDecodeState& operator=(const AvifDecodeState&) = delete;
};

// libavif's conversion into tightly packed RGBA.
bool convert_avif_rgba(AvifDecodeState& s, size_t bytes, DecodedImage& out) {
  avifRGBImageSetDefaults(&s.rgb, s.image);
  // The defaults take the size from the image; format and depth must be changed before the
  // allocation, because they decide how many bytes a row needs.
  s.rgb.format = AVIF_RGB_FORMAT_RGBA;
  s.rgb.depth = 8;
  if (avifRGBImageAllocatePixels(&s.rgb) != AVIF_RESULT_OK) return false;
  s.rgb_allocated = true;
  if (s.rgb.pixels == nullptr) return false;
  if (avifImageYUVToRGB(s.image, &s.rgb) != AVIF_RESULT_OK) return false;
  const size_t width = s.image->width;
  const size_t height = s.image->height;
  const size_t tight_row = width * 4;
  if (s.rgb.rowBytes == tight_row) {
    out.rgba.assign(s.rgb.pixels, s.rgb.pixels + bytes);
  } else {
    // A row shorter than the picture would make the copy read into the next one. Otherwise padding
    // is dropped row by row: with width 3 a tight row is 12 bytes, and if rowBytes is 16, row 1
    // moves from offset 16 to offset 12.
    if (s.rgb.rowBytes < tight_row) return false;
    std::vector<uint8_t> tight(bytes);
    for (size_t y = 0; y < height; ++y) {
      std::memcpy(tight.data() + y * tight_row, s.rgb.pixels + y * s.rgb.rowBytes, tight_row);
    }
    out.rgba.swap(tight);
  }
  out.width = static_cast<int32_t>(width);
  out.height = static_cast<int32_t>(height);
  return true;
}

}  // namespace

bool decode_avif(const std::vector<uint8_t>& input, DecodedImage& out) {
  // Owns the libavif objects, so each early return below releases what exists so far.
  AvifDecodeState s;
  s.decoder = avifDecoderCreate();
  if (s.decoder == nullptr) return false;
  s.image = avifImageCreateEmpty();
  if (s.image == nullptr) return false;
  if (avifDecoderReadMemory(s.decoder, s.image, input.data(), input.size()) != AVIF_RESULT_OK ||
      s.image->width == 0 || s.image->height == 0) {
    return false;
  }
  size_t bytes = 0;
  if (!image_byte_count(s.image->width, s.image->height, 4, &bytes)) return false;
  const avifImage* image = s.image;
  if (!convert_avif_rgba(s, bytes, out)) return false;
  out.colour = ImageColour();
  keep_avif_profile(image->icc.data, image->icc.size, &out.colour.icc);
  // The flags say whether the rotation and mirror fields apply at all, so they are passed along
  // with the values.
  out.orientation = avif_transform_orientation(
      (image->transformFlags & AVIF_TRANSFORM_IROT) != 0, image->irot.angle,
      (image->transformFlags & AVIF_TRANSFORM_IMIR) != 0, image->imir.axis);
  return true;
}

bool decode_input_rgba(const std::vector<uint8_t>& input, const std::string& mimeHint,
                       DecodedImage& out) {
  const std::string hint = ascii_lower(mimeHint);
  const bool jpeg = is_jpeg(input), png = is_png(input), webp = is_webp(input),
             avif = is_avif(input);
  __android_log_print(ANDROID_LOG_DEBUG, kTag,
                      "decode_input_rgba mime=%s magic jpeg=%d png=%d webp=%d avif=%d size=%zu",
                      hint.c_str(), jpeg, png, webp, avif, input.size());
  using Decoder = bool (*)(const std::vector<uint8_t>&, DecodedImage&);
  // The three arrays share one order, JPEG, PNG, WebP, AVIF, and index i must mean the same format
  // in each.
  const Decoder decoders[4] = {decode_jpeg, decode_png, decode_webp, decode_avif};
  const bool magic[4] = {jpeg, png, webp, avif};
  const bool hinted[4] = {contains(hint, "jpeg") || contains(hint, "jpg"), contains(hint, "png"),
                          contains(hint, "webp"), contains(hint, "avif")};
  // The pixels are turned upright at once, so that the resize and every output see the
  // picture as it is shown.
  const auto upright = [&out] {
    apply_orientation(out);
    return true;
  };
  // The content outranks the hint: JPEG bytes labelled "image/png" go to decode_jpeg first, and
  // decode_png gets its turn only if that fails.
  for (int i = 0; i < 4; ++i) {
    if (magic[i] && decoders[i](input, out)) return upright();
  }
  for (int i = 0; i < 4; ++i) {
    if (hinted[i] && decoders[i](input, out)) return upright();
  }
  for (int i = 0; i < 4; ++i) {
    // Formats whose magic matched have already failed above and are skipped. A format that was
    // only hinted is tried once more here.
    if (!magic[i] && decoders[i](input, out)) return upright();
  }
  __android_log_print(ANDROID_LOG_ERROR, kTag, "decode_input_rgba failed mime=%s size=%zu",
                      hint.c_str(), input.size());
  return false;
}
