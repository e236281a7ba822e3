// image_codec_test.cc - format detection, the decoders, the downscale and the encoders.
#include <gtest/gtest.h>

#include <cstring>

#include "image/image.h"
#include "image/mozjpeg.h"
#include "image_fixtures.h"
#include "test_util.h"

namespace {

using fixture::Bytes;

// A literal passed here becomes a std::string through const char*, so it would end at its first
// NUL byte.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// This and pixels_of copy between the library's image type and the fixture one, so fixtures can
// feed the encoders and psnr_rgb can measure what the decoders return.
DecodedImage image_of(const fixture::Pixels& p) { return DecodedImage{p.width, p.height, p.rgba}; }
fixture::Pixels pixels_of(const DecodedImage& d) {
  return fixture::Pixels{d.width, d.height, d.rgba};
}

TEST(ImageSize, CountsAreCheckedBeforeAnyAllocation) {
  size_t bytes = 0;
  EXPECT_TRUE(image_byte_count(64, 48, 4, &bytes));
  EXPECT_EQ(bytes, 64u * 48u * 4u);
  // 65535 * 65535 * 4 is 17179344900, a product that no longer fits in 32 bits.
  EXPECT_FALSE(image_byte_count(65535, 65535, 4, &bytes));
  EXPECT_FALSE(image_byte_count(0, 10, 4, &bytes));
  EXPECT_FALSE(image_byte_count(10, -1, 4, &bytes));
  // 2^31 is one more than a 32-bit int holds, hence the 64-bit literal.
  EXPECT_FALSE(image_byte_count(int64_t{1} << 31, 1, 4, &bytes));
  // 2^14 * 2^13 * 4 = 2^29 = 536870912 bytes. One more column, as in the next check, adds 8192 * 4
  // = 32768 bytes and is refused.
  EXPECT_TRUE(image_byte_count(1 << 14, 1 << 13, 4, &bytes));  // exactly the cap
  EXPECT_FALSE(image_byte_count((1 << 14) + 1, 1 << 13, 4, &bytes));
}

TEST(FormatDetection, MagicTests) {
  // The head of an ISO media file: a 4-byte box size, the box type at offset 4 and the major brand
  // at offset 8. Copying four characters to offset 8 therefore changes the brand and nothing else.
  Bytes avif_head = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0};
  Bytes heic_head = avif_head;
  std::memcpy(&heic_head[8], "heic", 4);
  // In late the eight characters fill bytes 57 to 64, in early 56 to 63. A search confined to the
  // first 64 bytes finds the second and misses the first.
  Bytes late(100, 0);
  std::memcpy(&late[57], "ftypavif", 8);
  Bytes early = late;
  std::memcpy(&early[56], "ftypavif", 8);
  EXPECT_TRUE(is_jpeg({0xFF, 0xD8}));
  EXPECT_FALSE(is_jpeg({0xFF}));
  EXPECT_TRUE(is_png({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_FALSE(is_png({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}));
  // The four size bytes are filled with 0x7f because zeros would cut the string short in bytes_of.
  // The one below has 11 bytes, one fewer than the RIFF size and the WEBP tag need.
  EXPECT_TRUE(is_webp(bytes_of("RIFF\x7f\x7f\x7f\x7fWEBP")));
  EXPECT_FALSE(is_webp(bytes_of("RIFF1234WEB")));
  EXPECT_TRUE(is_avif(avif_head));
  EXPECT_FALSE(is_avif(heic_head));
  // These 15 bytes still hold the whole "ftypavif", so the refusal comes from the length: 16 bytes
  // are the least accepted.
  EXPECT_FALSE(is_avif(Bytes(avif_head.begin(), avif_head.begin() + 15)));
  EXPECT_FALSE(is_avif(late));
  EXPECT_TRUE(is_avif(early));
  // This loop overwrites the brand in avif_head, so it has to come after the checks that need
  // "avif" there.
  for (const char* brand : {"avis", "mif1", "msf1"}) {
    std::memcpy(&avif_head[8], brand, 4);
    EXPECT_TRUE(is_avif(avif_head)) << brand;
  }
}

TEST(Decode, EveryFormatMatchesTheReferenceDecoder) {
  TempDir dir;
  // The braces after a PNG's size are colour type, bit depth, interlacing, palette alpha and
  // number of IDAT chunks. So {6, 8, true, false, 4} is interlaced 8-bit RGBA with its data cut
  // into four chunks.
  const std::pair<const char*, Bytes> cases[] = {
      {"jpeg", fixture::jpeg_tool(dir.path(), 64, 48, "baseline")},
      {"progressive", fixture::jpeg_tool(dir.path(), 64, 48, "progressive")},
      {"grey jpeg", fixture::jpeg_tool(dir.path(), 64, 48, "grey")},
      {"png", fixture::png(64, 48, {})},
      {"png16", fixture::png(64, 48, {2, 16, false, false, 1})},
      {"palette trns", fixture::png(64, 48, {3, 4, false, true, 1})},
      {"interlaced", fixture::png(64, 48, {6, 8, true, false, 4})},
      {"webp", fixture::webp_tool(dir.path(), 64, 48, false, true)},
      {"webp lossless", fixture::webp_tool(dir.path(), 64, 48, true, true)},
      {"avif", fixture::avif_tool(dir.path(), 64, 48, 8)},
      {"avif10", fixture::avif_tool(dir.path(), 64, 48, 10)},
  };
  for (const auto& [name, file] : cases) {
    DecodedImage image;
    ASSERT_TRUE(decode_input_rgba(file, "", image)) << name;
    fixture::Pixels reference;
    ASSERT_TRUE(fixture::decode(file, &reference)) << name;
    EXPECT_EQ(image.width, 64) << name;
    EXPECT_EQ(image.height, 48) << name;
    EXPECT_EQ(image.rgba.size(), 64u * 48u * 4u) << name;
    // Equality is asked even of the lossy formats: the loss happened when the file was written,
    // and both sides decode the same bytes. Another chroma upsampling or colour conversion in the
    // decoder would show here.
    EXPECT_EQ(image.rgba, reference.rgba) << name;
  }
}

TEST(Decode, OrderFollowsMagicThenHintThenTheRest) {
  TempDir dir;
  {
    LogCapture log;
    DecodedImage image;
    // The hint is wrong on purpose. No log line mentions JPEG, so the PNG signature was followed
    // and the hint never led to a JPEG attempt.
    EXPECT_TRUE(decode_input_rgba(fixture::png(8, 8, {}), "image/jpeg", image));
    EXPECT_TRUE(log.matching("JPEG").empty());
  }
  {
    LogCapture log;
    DecodedImage image;
    const Bytes jpeg = fixture::jpeg_tool(dir.path(), 64, 48, "baseline");
    EXPECT_TRUE(decode_input_rgba(jpeg, "", image));
    // The whole log is compared, so a second attempt or an extra message fails the test. In
    // TurboJPEG's numbering subsamp=2 is 4:2:0 and colorspace=1 is YCbCr.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "D/MarlowQuintImage: decode_input_rgba mime= magic jpeg=1 png=0 webp=0 avif=0 "
                  "size=" + std::to_string(jpeg.size()),
                  "D/MarlowQuintImage: JPEG header ok w=64 h=48 subsamp=2 colorspace=1"}));
  }
  {
    // Not a JPEG behind its magic: the chain runs in stages 1 and 2, then the others once.
    LogCapture log;
    DecodedImage image;
    // The first two bytes satisfy is_jpeg and the hint names JPEG too, which is why each JPEG
    // decoder is tried and logged twice below.
    const Bytes fake = {0xFF, 0xD8, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_FALSE(decode_input_rgba(fake, "IMAGE/JPEG", image));
    EXPECT_EQ(log.matching("TurboJPEG header failed").size(), 2u);
    EXPECT_EQ(log.matching("libjpeg").size(), 2u);
    // The hint went in as upper case and is logged in lower case, so it is folded before use.
    EXPECT_TRUE(log.contains("E/MarlowQuintImage: decode_input_rgba failed mime=image/jpeg size=8"));
  }
  {
    LogCapture log;
    DecodedImage image;
    EXPECT_TRUE(decode_input_rgba(fixture::png(8, 8, {}), "IMAGE/APNG", image));
    // A failed decode logs the hint a second time, as the case above shows. One line here means
    // only the opening message was written.
    EXPECT_EQ(log.matching("mime=image/apng").size(), 1u);
  }
}

TEST(Decode, LibjpegMatchesTurboJpeg) {
  TempDir dir;
  for (const char* kind : {"baseline", "progressive", "grey"}) {
    const Bytes jpeg = fixture::jpeg_tool(dir.path(), 64, 48, kind);
    DecodedImage turbo, libjpeg;
    ASSERT_TRUE(decode_jpeg(jpeg, turbo)) << kind;
    ASSERT_TRUE(decode_jpeg_libjpeg(jpeg, libjpeg)) << kind;
    EXPECT_EQ(libjpeg.width, 64);
    EXPECT_EQ(libjpeg.height, 48);
    // A bound, not equality, since the two paths may round or upsample chroma differently.
    // psnr_rgb gives 99 for identical pixels, so an exact match passes as well.
    EXPECT_GT(fixture::psnr_rgb(pixels_of(turbo), pixels_of(libjpeg)), 45) << kind;
  }
}

TEST(Decode, CmykJpegBecomesRgb) {
  LogCapture log;
  DecodedImage image;
  ASSERT_TRUE(decode_input_rgba(fixture::jpeg_cmyk(64, 48), "", image));
  EXPECT_EQ(image.width, 64);
  // The fixture stores gradient's own R, G and B as inverted inks with no black, so a right
  // conversion gives the gradient back apart from the JPEG loss. Reading the inks as not inverted
  // would give a negative and fall far below 30.
  EXPECT_GT(fixture::psnr_rgb(pixels_of(image), fixture::gradient(64, 48, false)), 30);
}

TEST(Decode, FatalLibjpegErrorIsLoggedWithTheLibraryText) {
  TempDir dir;
  Bytes jpeg = fixture::jpeg_tool(dir.path(), 16, 16, "baseline");
  // SOF0 is the marker FF C0 followed by a two-byte length, which puts the sample precision at i +
  // 4. The loop bound keeps that write inside the file, and starting at 2 skips the SOI marker.
  for (size_t i = 2; i + 4 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 4] = 12;  // sample precision this libjpeg does not decode
      break;
    }
  }
  LogCapture log;
  DecodedImage image;
  EXPECT_FALSE(decode_jpeg_libjpeg(jpeg, image));
  EXPECT_TRUE(log.contains("E/MarlowQuintImage: libjpeg decode failed: Unsupported JPEG data "
                           "precision 12"));
}

// Pixel (x, y) carries its own coordinates, so a sample shows where it came from.
DecodedImage coordinates(int w, int h) {
  DecodedImage d{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &d.rgba[(static_cast<size_t>(y) * w + x) * 4];
      // Each coordinate takes two bytes, low byte first: x = 3999 is stored as 159 and 15, and
      // source_of gets back 159 + 15 * 256 = 3999. The top byte of y sits in alpha, so alpha has
      // to be carried over like a colour.
      p[0] = x & 255;
      p[1] = x >> 8;
      p[2] = y & 255;
      p[3] = y >> 8;
    }
  }
  return d;
}

// The answer makes sense only for a resize that copies whole pixels. A blend of neighbours would
// mix low and high bytes and name a pixel that was never sampled.
std::pair<int, int> source_of(const DecodedImage& d, int x, int y) {
  const uint8_t* p = &d.rgba[(static_cast<size_t>(y) * d.width + x) * 4];
  return {p[0] | (p[1] << 8), p[2] | (p[3] << 8)};
}

TEST(Resize, WorkedExamples) {
  // 4000x3000 at 1280 scales by 0.32 to 1280x960. 6x5 at 3 gives a height of 2.5, rounded up to 3.
  // 10000x1 at 100 gives a height of 0.01, held at 1. A maximum of 0, or one not below the longer
  // side, leaves the size alone.
  struct Case {
    int w, h, max, new_w, new_h;
  } cases[] = {
      {4000, 3000, 1280, 1280, 960}, {3000, 4000, 1280, 960, 1280}, {6, 5, 3, 3, 3},
      {10000, 1, 100, 100, 1},       {1000, 800, 1000, 1000, 800},  {1000, 800, 1500, 1000, 800},
      {1000, 800, 0, 1000, 800},     {1000, 1000, 999, 999, 999},   {1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const DecodedImage source = coordinates(c.w, c.h);
    const DecodedImage out = resize_to_max_side(source, c.max);
    EXPECT_EQ(out.width, c.new_w) << c.w << "x" << c.h << " " << c.max;
    EXPECT_EQ(out.height, c.new_h) << c.w << "x" << c.h << " " << c.max;
    EXPECT_EQ(out.rgba.size(), static_cast<size_t>(c.new_w) * c.new_h * 4);
  }
  // Source positions are rounded down. The factor is 4000 / 1280 = 3.125, so x = 5 comes from
  // 15.625, taken as 15, and y = 1 from 3.125, taken as 3.
  EXPECT_EQ(source_of(resize_to_max_side(coordinates(4000, 3000), 1280), 5, 1),
            std::make_pair(15, 3));
  const DecodedImage small = resize_to_max_side(coordinates(6, 5), 3);
  // The two axes have their own factors, 6 / 3 = 2 and 5 / 3. Output (1, 1) comes from (2, 1.67)
  // and (2, 2) from (4, 3.33), both cut to whole numbers.
  EXPECT_EQ(source_of(small, 0, 0), std::make_pair(0, 0));
  EXPECT_EQ(source_of(small, 1, 1), std::make_pair(2, 1));
  EXPECT_EQ(source_of(small, 2, 2), std::make_pair(4, 3));
  // 998 * 1000 / 999 is 998.999, so rounding to nearest would give 999 here; the expected 998
  // holds the resize to rounding down.
  EXPECT_EQ(source_of(resize_to_max_side(coordinates(1000, 1000), 999), 998, 998),
            std::make_pair(998, 998));
  // The size says 5x5 but the buffer is empty. The image must come back unscaled, with no pixel
  // read from it.
  const DecodedImage empty{5, 5, {}};
  EXPECT_EQ(resize_to_max_side(empty, 2).width, 5);
}

// A failed decode is recorded as a test failure but does not stop the caller, which goes on with
// whatever decode left in p.
fixture::Pixels decoded(const Bytes& file) {
  fixture::Pixels p;
  EXPECT_TRUE(fixture::decode(file, &p));
  return p;
}

TEST(EncodeDispatch, NamesInAnyCaseSelectTheirEncoder) {
  const DecodedImage image = image_of(fixture::gradient(64, 48, true));
  const std::pair<const char*, const char*> cases[] = {
      {"jpeg", "jpeg"},         {"JPG", "jpeg"},      {"Jpeg", "jpeg"},
      {"JPEGLI", "jpeg"},       {"png", "png"},       {"PNG_LOSSLESS", "png"},
      {"Png_Lossy", "png"},     {"webp", "webp"},     {"WEBP_LOSSLESS", "webp"},
      {"avif", "avif"},
  };
  for (const auto& [name, kind] : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(encode_image(image, name, 80, false, &out)) << name;
    const std::string k = kind;
    const bool right_magic = (k == "jpeg" && is_jpeg(out)) || (k == "png" && is_png(out)) ||
                             (k == "webp" && is_webp(out)) || (k == "avif" && is_avif(out));
    EXPECT_TRUE(right_magic) << name;
    const fixture::Pixels p = decoded(out);
    EXPECT_EQ(p.width, 64) << name;
    EXPECT_EQ(p.height, 48) << name;
  }
}

TEST(EncodeDispatch, UnknownNamesFailSilentlyWithoutTouchingTheOutput) {
  const DecodedImage image = image_of(fixture::gradient(8, 8, false));
  // Near misses: a trailing or leading space and a hyphen in place of the underscore. Only case is
  // forgiven in a name.
  for (const char* name : {"", "gif", "jpeg2000", "jpeg ", " png", "webp-lossless"}) {
    LogCapture log;
    // The single 7 is a marker. If the call cleared or wrote the vector before it failed, the
    // comparison below would show it.
    std::vector<uint8_t> out = {7};
    EXPECT_FALSE(encode_image(image, name, 80, false, &out)) << name;
    EXPECT_EQ(out, (std::vector<uint8_t>{7}));
    EXPECT_TRUE(log.lines().empty()) << name;
  }
}

TEST(JpegEncode, ProgressiveOptimised420WithItsLogLines) {
  LogCapture log;
  const DecodedImage image = image_of(fixture::gradient(64, 48, false));
  std::vector<uint8_t> out;
  // Quality 0 is raised to 1, as the log line below states. The calls further down check that 250
  // is lowered to 100.
  ASSERT_TRUE(encode_jpeg_jpegli(image.rgba.data(), 64, 48, 0, &out));
  EXPECT_TRUE(fixture::jpeg_is_progressive(out));
  EXPECT_EQ(fixture::jpeg_subsampling(out), 2);  // TJSAMP_420
  // This must come before the next encodes, which add lines to the same capture. caller_struct is
  // compared with the struct size this test sees through image/mozjpeg.h, so an encoder built
  // against a different jpeglib header would log another number.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "D/MarlowQuintJpegli: Jpegli encode start w=64 h=48 quality=1 caller_struct=" +
                    std::to_string(sizeof(jpeg_compress_struct)),
                "D/MarlowQuintJpegli: Jpegli encode success size=" + std::to_string(out.size())}));
  std::vector<uint8_t> q1, q250, q100;
  ASSERT_TRUE(encode_jpeg_jpegli(image.rgba.data(), 64, 48, 1, &q1));
  ASSERT_TRUE(encode_jpeg_jpegli(image.rgba.data(), 64, 48, 250, &q250));
  ASSERT_TRUE(encode_jpeg_jpegli(image.rgba.data(), 64, 48, 100, &q100));
  EXPECT_EQ(out, q1);
  EXPECT_EQ(q250, q100);
  EXPECT_GT(fixture::psnr_rgb(decoded(q100), pixels_of(image)), 40);
  EXPECT_FALSE(encode_jpeg_jpegli(nullptr, 64, 48, 80, &out));
  EXPECT_FALSE(encode_jpeg_jpegli(image.rgba.data(), 0, 48, 80, &out));
}

TEST(JpegEncode, TransparentPixelsKeepTheirStoredColour) {
  fixture::Pixels p = fixture::gradient(32, 32, false);
  // Every pixel becomes fully transparent while its colour stays. The encoder must drop alpha, not
  // blend onto a background; psnr_rgb skips alpha, so only the colours are compared.
  for (size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 0;
  for (const char* format : {"jpeg"}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(encode_image(image_of(p), format, 95, false, &out));
    EXPECT_GT(fixture::psnr_rgb(decoded(out), p), 35);
  }
  std::vector<uint8_t> turbo;
  ASSERT_TRUE(encode_jpeg_turbo(image_of(p), 95, &turbo));
  EXPECT_GT(fixture::psnr_rgb(decoded(turbo), p), 35);
}

TEST(JpegEncode, TurboIsBaseline420AndClampsQuality) {
  const DecodedImage image = image_of(fixture::gradient(64, 48, false));
  std::vector<uint8_t> q0, q1;
  ASSERT_TRUE(encode_jpeg_turbo(image, 0, &q0));
  ASSERT_TRUE(encode_jpeg_turbo(image, 1, &q1));
  EXPECT_EQ(q0, q1);
  EXPECT_FALSE(fixture::jpeg_is_progressive(q0));
  EXPECT_EQ(fixture::jpeg_subsampling(q0), 2);
  // A single pixel is far smaller than the 16x16 block of 4:2:0 coding, so both encoders have to
  // pad it and still record a width of 1.
  const DecodedImage one = image_of(fixture::gradient(1, 1, false));
  std::vector<uint8_t> a, b;
  EXPECT_TRUE(encode_jpeg_turbo(one, 80, &a));
  EXPECT_TRUE(encode_jpeg_jpegli(one.rgba.data(), 1, 1, 80, &b));
  EXPECT_EQ(decoded(a).width, 1);
  EXPECT_EQ(decoded(b).width, 1);
}

TEST(JpegEncode, LibraryErrorLogsAndFallsBack) {
  // Wider than any JPEG may be: the libjpeg interface fails, and so does TurboJPEG.
  const DecodedImage wide{65501, 1, std::vector<uint8_t>(65501u * 4, 128)};
  LogCapture log;
  std::vector<uint8_t> out = {7};
  EXPECT_FALSE(encode_image(wide, "jpeg", 80, false, &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{7}));
  const auto lines = log.lines();
  // The three lines are the start message, the library's own error text and the fallback notice.
  // The TurboJPEG attempt that follows fails without a line of its own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "E/MarlowQuintJpegli: Jpegli encode failed: Maximum supported image dimension is "
            "65500 pixels");
  EXPECT_EQ(lines[2], "E/MarlowQuintImage: Jpegli encode failed, fallback to JPEG default encoder");
}

TEST(PngEncode, LosslessIsPixelIdenticalAndPicksGreyForGrey) {
  const fixture::Pixels p = fixture::gradient(64, 48, true);
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_png_lossless(image_of(p), &out, false));
  EXPECT_EQ(decoded(out).rgba, p.rgba);
  fixture::Pixels grey = p;
  for (size_t i = 0; i < grey.rgba.size(); i += 4) {
    // Equal channels alone are not enough for colour type 0, which has no alpha; the pixels are
    // made opaque as well.
    grey.rgba[i + 1] = grey.rgba[i + 2] = grey.rgba[i];
    grey.rgba[i + 3] = 255;
  }
  ASSERT_TRUE(encode_png_lossless(image_of(grey), &out, false));
  EXPECT_EQ(fixture::png_colortype(out), 0);
}

TEST(PngEncode, PaletteKeepsAlphaAndFallsBackWhenQualityIsOutOfReach) {
  const fixture::Pixels p = fixture::gradient(64, 48, true);
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_png_lossy(image_of(p), 80, &out, false));
  EXPECT_EQ(fixture::png_colortype(out), 3);
  const fixture::Pixels back = decoded(out);
  EXPECT_GT(fixture::psnr_rgb(back, p), 30);
  // psnr_rgb ignores alpha, so its worst error is measured here. The gradient's alpha runs from
  // 255 down to 55, and a palette that lost it would miss by up to 200.
  int alpha_error = 0;
  for (size_t i = 3; i < p.rgba.size(); i += 4) {
    alpha_error = std::max(alpha_error, std::abs(back.rgba[i] - p.rgba[i]));
  }
  EXPECT_LT(alpha_error, 24);

  std::vector<uint8_t> one;
  EXPECT_TRUE(encode_png_lossy(image_of(fixture::gradient(1, 1, true)), 80, &one, false));
  EXPECT_EQ(decoded(one).width, 1);

  // 3072 random pixels hold far more colours than a palette's 256 entries can match at quality
  // 100. The direct call fails and leaves its output alone, while encode_image falls back to
  // lossless and returns the exact pixels.
  const fixture::Pixels noisy = fixture::noise(64, 48);
  std::vector<uint8_t> none = {7};
  EXPECT_FALSE(encode_png_lossy(image_of(noisy), 100, &none, false));
  EXPECT_EQ(none, (std::vector<uint8_t>{7}));
  LogCapture log;
  ASSERT_TRUE(encode_image(image_of(noisy), "png_lossy", 100, false, &out));
  EXPECT_TRUE(log.contains("D/MarlowQuintImage: PNG lossy quantize failed, fallback to PNG lossless"));
  EXPECT_EQ(decoded(out).rgba, noisy.rgba);
}

TEST(WebpEncode, LosslessIgnoresQualityLossyDoesNot) {
  const DecodedImage image = image_of(fixture::gradient(64, 48, true));
  std::vector<uint8_t> l1, l100, q1, q100;
  ASSERT_TRUE(encode_webp(image, 1, true, &l1));
  ASSERT_TRUE(encode_webp(image, 100, true, &l100));
  ASSERT_TRUE(encode_webp(image, 1, false, &q1));
  ASSERT_TRUE(encode_webp(image, 100, false, &q100));
  EXPECT_EQ(l1, l100);
  EXPECT_NE(q1, q100);
  // Alpha is compared too. It never reaches 0 in this gradient, so there are no fully transparent
  // pixels, whose colour a lossless WebP encoder is free to change.
  EXPECT_EQ(decoded(l1).rgba, image.rgba);
  EXPECT_GT(fixture::psnr_rgb(decoded(q100), pixels_of(image)), 35);
}

TEST(AvifEncode, EightBitImageAboveAPsnrFloor) {
  const DecodedImage image = image_of(fixture::gradient(32, 24, false));
  std::vector<uint8_t> q101, q100;
  ASSERT_TRUE(encode_avif(image, 101, &q101));
  ASSERT_TRUE(encode_avif(image, 100, &q100));
  // Equal output for 101 and 100 shows the clamp, and relies on the encoder giving the same bytes
  // for the same input.
  EXPECT_EQ(q101, q100);
  EXPECT_GT(fixture::psnr_rgb(decoded(q100), pixels_of(image)), 35);
  std::vector<uint8_t> low;
  ASSERT_TRUE(encode_avif(image, 40, &low));
  EXPECT_LT(low.size(), q100.size());
}

TEST(PngCodec, WrappersCheckArgumentsAndPassLodepngErrors) {
  const fixture::Pixels p = fixture::gradient(4, 4, true);
  const Bytes png = fixture::png_of(p);
  uint8_t sentinel_byte = 0;
  uint8_t* buffer = &sentinel_byte;
  unsigned w = 7, h = 7;
  // Refused arguments give -1 and leave buffer, w and h as they were; that is what the sentinel
  // pointer and the sevens check.
  EXPECT_EQ(png_decode_rgba(png.data(), 0, &buffer, &w, &h), -1);
  EXPECT_EQ(png_decode_rgba(png.data(), png.size(), &buffer, &w, nullptr), -1);
  EXPECT_EQ(png_decode_rgba(nullptr, png.size(), &buffer, &w, &h), -1);
  EXPECT_EQ(buffer, &sentinel_byte);
  EXPECT_EQ(w, 7u);
  // With half a file the call gets as far as lodepng, whose positive error code is passed on. Now
  // the outputs are reset to null and 0, unlike the -1 cases.
  EXPECT_GT(png_decode_rgba(png.data(), png.size() / 2, &buffer, &w, &h), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(png_decode_rgba(png.data(), png.size(), &buffer, &w, &h), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 4 * 4 * 4), p.rgba);
  // On success the buffer belongs to the caller and goes back through png_buffer_free, which also
  // accepts null.
  png_buffer_free(buffer);

  uint8_t* out = &sentinel_byte;
  size_t size = 9;
  EXPECT_EQ(png_encode_rgba(p.rgba.data(), 0, 4, &out, &size), -1);
  EXPECT_EQ(png_encode_rgba(nullptr, 4, 4, &out, &size), -1);
  EXPECT_EQ(out, &sentinel_byte);
  EXPECT_EQ(size, 9u);
  ASSERT_EQ(png_encode_rgba(p.rgba.data(), 4, 4, &out, &size), 0);
  EXPECT_EQ(decoded(Bytes(out, out + size)).rgba, p.rgba);
  png_buffer_free(out);
  png_buffer_free(nullptr);
}

}  // namespace
