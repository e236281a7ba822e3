// image_stage_test.cc - the PNG optimisation stage over an optimiser stand-in: presets, the
// fallback on an optimiser error and the Zopfli rewrite's log lines.
#include <gtest/gtest.h>

#include "image/image.h"
#include "image_fixtures.h"
#include "pngopt_double.h"
#include "test_util.h"

namespace {

using fixture::Bytes;

DecodedImage image_of(const fixture::Pixels& p) { return DecodedImage{p.width, p.height, p.rgba}; }

// LodePNG's own file for the image: what the stage receives from the lossless encoder.
Bytes lodepng_file(const DecodedImage& image) {
  // The encoder allocates the buffer and reports success as 0. The bytes are copied into a vector
  // first, because png_buffer_free then releases the original.
  uint8_t* buffer = nullptr;
  size_t size = 0;
  EXPECT_EQ(png_encode_rgba(image.rgba.data(), image.width, image.height, &buffer, &size), 0);
  Bytes png(buffer, buffer + size);
  png_buffer_free(buffer);
  return png;
}

TEST(PngStage, EncodersAskForTheirPresetsWithSafeStripping) {
  // The mode is a global that outlives a test, so each test sets it first and does not depend on
  // run order.
  pngopt_double::mode = pngopt_double::Mode::kEcho;
  const DecodedImage image = image_of(fixture::gradient(32, 24, true));
  const struct {
    const char* format;
    bool extreme;
    // Extreme overrides the format's own preset: png goes from 3 to 6 and png_lossy from 4 to 6.
    uint8_t preset;
  } cases[] = {{"png", false, 3}, {"png_lossy", false, 4}, {"png", true, 6}, {"png_lossy", true, 6}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(encode_image(image, c.format, 80, c.extreme, &out));
    EXPECT_EQ(pngopt_double::last.preset, c.preset) << c.format << c.extreme;
    EXPECT_EQ(pngopt_double::last.strip, 1);
    EXPECT_EQ(pngopt_double::last.alpha_flag, 0);
  }
}

TEST(PngStage, OptimiserErrorDeliversThePngUnchangedAndSilently) {
  pngopt_double::mode = pngopt_double::Mode::kFail;
  const DecodedImage image = image_of(fixture::gradient(32, 24, true));
  const Bytes png = lodepng_file(image);
  LogCapture log;
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_png_lossless(image, &out, false));
  EXPECT_EQ(out, png);
  ASSERT_TRUE(optimize_png(png, &out, 6, true));
  // Unlike the plain call above, the extreme one is held to size and pixels, not to identical
  // bytes.
  EXPECT_LE(out.size(), png.size());
  fixture::Pixels p;
  ASSERT_TRUE(fixture::decode(out, &p));
  EXPECT_EQ(p.rgba, image.rgba);
  // One capture spans both calls, so even the extreme one must log no Zopfli outcome when the
  // optimiser fails.
  EXPECT_TRUE(log.lines().empty());
}

TEST(PngStage, ExtremeLogsExactlyOneOutcomeOnSuccess) {
  // Echo hands back the input bytes, so any shrinkage below comes from the Zopfli rewrite.
  pngopt_double::mode = pngopt_double::Mode::kEcho;
  const DecodedImage image = image_of(fixture::gradient(64, 48, true));
  const Bytes png = lodepng_file(image);
  {
    LogCapture log;
    std::vector<uint8_t> out;
    ASSERT_TRUE(optimize_png(png, &out, 6, true));
    // This must hold before the log is compared, since a rewrite without gain logs the other
    // message.
    ASSERT_LT(out.size(), png.size());  // Zopfli beats LodePNG's deflate on this image
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"D/MarlowQuintImage: PNG Zopfli reduced size " +
                                                     std::to_string(png.size()) + " -> " +
                                                     std::to_string(out.size())}));
    // Offered its own result again, the rewrite gains nothing.
    LogCapture again;
    std::vector<uint8_t> second;
    ASSERT_TRUE(optimize_png(out, &second, 6, true));
    EXPECT_EQ(second, out);
    EXPECT_EQ(again.lines(), (std::vector<std::string>{
                                 "D/MarlowQuintImage: PNG Zopfli did not reduce size or unavailable"}));
  }
  {
    LogCapture log;
    std::vector<uint8_t> out;
    // Without extreme there is no rewrite: the echoed file comes through byte for byte and nothing
    // is logged.
    ASSERT_TRUE(optimize_png(png, &out, 3, false));
    EXPECT_EQ(out, png);
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
