// jpeg_encoder_test.cc - which libjpeg each side uses (mozjpeg encodes, the system
// libjpeg-turbo decodes), and what mozjpeg's defaults give: progressive, optimised Huffman
// tables, 4:2:0, smaller files than libjpeg-turbo's at the same quality.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "image/image.h"
#include "image/mozjpeg.h"
#include "image_fixtures.h"
#include "test_util.h"

namespace {

using fixture::Bytes;

DecodedImage image_of(const fixture::Pixels& p) { return DecodedImage{p.width, p.height, p.rgba}; }
fixture::Pixels pixels_of(const DecodedImage& d) {
  return fixture::Pixels{d.width, d.height, d.rgba};
}

// A photo-like picture (fractal detail and film grain), made by ffmpeg with its fixed seed.
fixture::Pixels photo(const TempDir& dir, int width, int height) {
  const std::string path = dir.file("photo.png");
  run_command("ffmpeg -v error -y -f lavfi -i 'mandelbrot=size=" + std::to_string(width) + "x" +
              std::to_string(height) +
              ":start_scale=1.5,gblur=sigma=0.7,noise=alls=6:allf=t' -frames:v 1 " +
              shell_quote(path));
  fixture::Pixels p;
  EXPECT_TRUE(fixture::decode(read_file(path), &p));
  return p;
}

// One marker segment of a JPEG file: its marker byte and payload (without the length).
struct Segment {
  uint8_t marker = 0;
  Bytes data;
};

// Every marker segment in file order, entropy-coded data skipped.
std::vector<Segment> segments(const Bytes& f) {
  std::vector<Segment> out;
  size_t i = 2;
  while (i + 3 < f.size()) {
    if (f[i] != 0xFF) {
      ++i;  // entropy-coded data after SOS
      continue;
    }
    const uint8_t marker = f[i + 1];
    if (marker == 0x00 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD7)) {
      ++i;  // stuffed byte, fill byte or restart marker
      continue;
    }
    if (marker == 0xD9) break;
    const size_t len = (size_t{f[i + 2]} << 8) | f[i + 3];
    if (len < 2 || i + 2 + len > f.size()) break;
    out.push_back({marker, Bytes(f.begin() + i + 4, f.begin() + i + 2 + len)});
    i += 2 + len;
  }
  return out;
}

// The code-length counts of the four Huffman tables of the JPEG standard's Annex K.
const Bytes kStandardCounts[] = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},      // DC luminance
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},      // DC chrominance
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},   // AC luminance
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}};  // AC chrominance

// The code-length counts of every Huffman table the file defines.
std::vector<Bytes> huffman_counts(const Bytes& f) {
  std::vector<Bytes> tables;
  for (const Segment& s : segments(f)) {
    if (s.marker != 0xC4) continue;
    for (size_t p = 0; p + 17 <= s.data.size();) {
      Bytes counts(s.data.begin() + p + 1, s.data.begin() + p + 17);
      size_t symbols = 0;
      for (uint8_t c : counts) symbols += c;
      tables.push_back(counts);
      p += 17 + symbols;
    }
  }
  return tables;
}

// The 64 entries of quantisation table 0 in file (zigzag) order.
Bytes luma_quant_table(const Bytes& f) {
  for (const Segment& s : segments(f)) {
    if (s.marker == 0xDB && s.data.size() >= 65 && s.data[0] == 0) {
      return Bytes(s.data.begin() + 1, s.data.begin() + 65);
    }
  }
  return {};
}

// The frame's component sampling bytes (h << 4 | v), from its SOF segment.
Bytes sampling_factors(const Bytes& f) {
  for (const Segment& s : segments(f)) {
    if (s.marker < 0xC0 || s.marker > 0xC2 || s.data.size() < 6) continue;
    Bytes factors;
    for (size_t c = 0; c < s.data[5] && 6 + c * 3 + 1 < s.data.size(); ++c) {
      factors.push_back(s.data[6 + c * 3 + 1]);
    }
    return factors;
  }
  return {};
}

Bytes jpegli(const fixture::Pixels& p, int quality) {
  Bytes out;
  EXPECT_TRUE(encode_jpeg_jpegli(p.rgba.data(), p.width, p.height, quality, &out));
  return out;
}

TEST(JpegEncoderLibrary, IsMozjpegAtInterface80) {
  const JpegEncoderLibrary lib = jpeg_encoder_library();
  EXPECT_EQ(lib.release, 3002000u);
  EXPECT_EQ(lib.interface_version, 80);
  EXPECT_TRUE(lib.created);
  EXPECT_TRUE(lib.trellis_by_default);
  ASSERT_NE(lib.version_message, nullptr);
  EXPECT_STREQ(lib.version_message, "8d  15-Jan-2012");
  // The layout of interface 80 as a 32-bit or a 64-bit caller sees it.
  EXPECT_EQ(lib.compress_struct_size, sizeof(void*) == 4 ? 428u : 584u);

  LogCapture log;
  const fixture::Pixels p = fixture::gradient(16, 8, false);
  const Bytes out = jpegli(p, 80);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "D/MarlowQuintJpegli: Jpegli encode start w=16 h=8 quality=80 caller_struct=" +
                    std::to_string(sizeof(void*) == 4 ? 428 : 584),
                "D/MarlowQuintJpegli: Jpegli encode success size=" + std::to_string(out.size())}));
}

TEST(JpegEncoderLibrary, EncoderObjectCallsOnlyRenamedNames) {
  // Each of the archive's undefined symbols that belongs to the encoder's object file.
  const std::string listing = command_output("nm -A " + shell_quote(MQ_IMAGE_ARCHIVE));
  std::set<std::string> libjpeg_calls;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    if (line.find(":jpegli_encoder.cc.o:") == std::string::npos) continue;
    const size_t u = line.find(" U ");
    if (u == std::string::npos) continue;
    const std::string name = line.substr(u + 3);
    if (name.find("jpeg_") != std::string::npos) libjpeg_calls.insert(name);
  }
  ASSERT_FALSE(libjpeg_calls.empty()) << listing;
  for (const std::string& name : libjpeg_calls) {
    EXPECT_EQ(name.rfind("mqmoz_jpeg_", 0), 0u) << name << " would bind to the decoder's libjpeg";
  }
  EXPECT_EQ(libjpeg_calls.count("mqmoz_jpeg_CreateCompress"), 1u);
}

TEST(JpegDecoderLibrary, StaysOnTheSystemLibjpegTurbo) {
  // The only unrenamed libjpeg in the process is the system's shared one.
  void* std_error = dlsym(RTLD_DEFAULT, "jpeg_std_error");
  ASSERT_NE(std_error, nullptr);
  Dl_info info;
  ASSERT_NE(dladdr(std_error, &info), 0);
  EXPECT_NE(std::strstr(info.dli_fname, "libjpeg.so.62"), nullptr) << info.dli_fname;
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "mqmoz_jpeg_std_error"), nullptr);

  // The decoder reads mozjpeg's file, and a damaged copy fails with libjpeg-turbo's own
  // message; had it reached the interface-80 copy, creating its object would have failed.
  const fixture::Pixels p = fixture::gradient(32, 16, false);
  Bytes jpeg = jpegli(p, 90);
  DecodedImage image;
  ASSERT_TRUE(decode_jpeg_libjpeg(jpeg, image));
  EXPECT_GT(fixture::psnr_rgb(pixels_of(image), p), 35);
  bool damaged = false;
  for (size_t i = 2; i + 5 < jpeg.size() && !damaged; ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC4) continue;
    std::memset(&jpeg[i + 5], 0xFF, 16);  // far more codes than a table holds
    damaged = true;
  }
  ASSERT_TRUE(damaged);
  LogCapture log;
  EXPECT_FALSE(decode_jpeg_libjpeg(jpeg, image));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"E/MarlowQuintImage: libjpeg decode failed: "
                                                    "Bogus Huffman table definition"}));
}

TEST(JpegEncoder, ProgressiveOptimisedHuffman420AtEveryQuality) {
  TempDir dir;
  const fixture::Pixels p = photo(dir, 96, 64);
  for (int quality : {1, 40, 75, 95, 100}) {
    const Bytes out = jpegli(p, quality);
    EXPECT_TRUE(fixture::jpeg_is_progressive(out)) << quality;
    EXPECT_EQ(sampling_factors(out), (Bytes{0x22, 0x11, 0x11})) << quality;
    EXPECT_EQ(fixture::jpeg_subsampling(out), 2) << quality;  // TJSAMP_420
    const std::vector<Bytes> tables = huffman_counts(out);
    ASSERT_FALSE(tables.empty()) << quality;
    for (const Bytes& counts : tables) {
      for (const Bytes& standard : kStandardCounts) EXPECT_NE(counts, standard) << quality;
    }
  }
}

TEST(JpegEncoder, SmallerThanLibjpegTurboOnAPhotoAtTheSameQuality) {
  TempDir dir;
  const fixture::Pixels p = photo(dir, 320, 240);
  std::string ppm_head = "P6\n320 240\n255\n";
  Bytes ppm(ppm_head.begin(), ppm_head.end());
  for (size_t i = 0; i < p.rgba.size(); i += 4) ppm.insert(ppm.end(), &p.rgba[i], &p.rgba[i] + 3);
  write_file(dir.file("photo.ppm"), ppm);
  for (int quality : {60, 75, 90}) {
    const Bytes moz = jpegli(p, quality);
    Bytes turbo;
    ASSERT_TRUE(encode_jpeg_turbo(image_of(p), quality, &turbo));
    // libjpeg-turbo's best at these settings: progressive, optimised, 4:2:0.
    const std::string q = std::to_string(quality);
    run_command("cjpeg -quality " + q + " -progressive -optimize -sample 2x2 -outfile " +
                shell_quote(dir.file("turbo.jpg")) + " " + shell_quote(dir.file("photo.ppm")));
    const Bytes best_turbo = read_file(dir.file("turbo.jpg"));
    // mozjpeg's own quantisation tables, not libjpeg's scaled standard ones.
    EXPECT_NE(luma_quant_table(moz), luma_quant_table(turbo)) << quality;

    fixture::Pixels moz_px, turbo_px, best_px;
    ASSERT_TRUE(fixture::decode(moz, &moz_px));
    ASSERT_TRUE(fixture::decode(turbo, &turbo_px));
    ASSERT_TRUE(fixture::decode(best_turbo, &best_px));
    // Smaller at about the same fidelity: trellis quantisation trades little of it.
    EXPECT_GT(fixture::psnr_rgb(moz_px, p), fixture::psnr_rgb(best_px, p) - 0.5) << quality;
    EXPECT_GT(fixture::psnr_rgb(moz_px, p), fixture::psnr_rgb(turbo_px, p) - 0.5) << quality;
    EXPECT_LT(moz.size(), turbo.size()) << quality;
    EXPECT_LT(moz.size(), best_turbo.size()) << quality;
  }
}

}  // namespace
