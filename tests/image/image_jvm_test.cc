// image_jvm_test.cc - compressImageFd through a real JVM and the built library: every input
// format into every output format name, damaged PNGs against ImageMagick's reading, and the
// job's codes and progress at the boundary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "image_fixtures.h"
#include "jvm_harness.h"
#include "test_util.h"

namespace {

using fixture::Bytes;

// The name becomes part of the gtest test name, so it has to be unique and made of letters, digits
// and underscores. The file itself comes from a callable, so no fixture tool runs while the static
// table is being built; make runs inside the test, once a temporary directory exists.
struct Input {
  const char* name;
  std::function<Bytes(const std::string& dir)> make;
};

// Wraps a layout for the table; the directory argument is ignored because these PNGs are built in
// memory, without a tool writing files.
Input png_input(const char* name, fixture::PngLayout layout) {
  return {name, [layout](const std::string&) { return fixture::png(64, 48, layout); }};
}

// In the PNG rows the first two numbers are the PNG colour type (0 grey, 2 RGB, 3 palette, 4 grey
// with alpha, 6 RGBA) and the bit depth. A new row becomes a new test that runs through every
// entry of kFormats.
const Input kInputs[] = {
    {"jpeg_baseline", [](const std::string& d) { return fixture::jpeg_tool(d, 64, 48, "baseline"); }},
    {"jpeg_progressive",
     [](const std::string& d) { return fixture::jpeg_tool(d, 64, 48, "progressive"); }},
    {"jpeg_grey", [](const std::string& d) { return fixture::jpeg_tool(d, 64, 48, "grey"); }},
    {"jpeg_cmyk", [](const std::string&) { return fixture::jpeg_cmyk(64, 48); }},
    png_input("png_grey1", {0, 1}),
    png_input("png_grey2", {0, 2}),
    png_input("png_grey4", {0, 4}),
    png_input("png_grey8", {0, 8}),
    png_input("png_grey16", {0, 16}),
    png_input("png_grey_alpha8", {4, 8}),
    png_input("png_grey_alpha16", {4, 16}),
    png_input("png_rgb8", {2, 8}),
    png_input("png_rgb16", {2, 16}),
    png_input("png_rgba8", {6, 8}),
    png_input("png_rgba16", {6, 16}),
    png_input("png_palette1", {3, 1}),
    png_input("png_palette2", {3, 2}),
    png_input("png_palette4", {3, 4}),
    png_input("png_palette8", {3, 8}),
    png_input("png_palette_trns", {3, 8, false, true}),
    png_input("png_interlaced", {6, 8, true}),
    png_input("png_many_idat", {6, 8, false, false, 9}),
    {"webp_lossy", [](const std::string& d) { return fixture::webp_tool(d, 64, 48, false, false); }},
    {"webp_lossless",
     [](const std::string& d) { return fixture::webp_tool(d, 64, 48, true, false); }},
    {"webp_alpha", [](const std::string& d) { return fixture::webp_tool(d, 64, 48, false, true); }},
    {"avif8", [](const std::string& d) { return fixture::avif_tool(d, 64, 48, 8); }},
    {"avif10", [](const std::string& d) { return fixture::avif_tool(d, 64, 48, 10); }},
};

// Decides how strictly an output is compared: kPng exactly, kWebpLossless on visible pixels, the
// rest by PSNR. It is the test's own expectation and is not passed to the export.
enum class Kind { kJpeg, kPng, kPngLossy, kWebp, kWebpLossless, kAvif };

// Several spellings share a kind, which pins both the aliases and the case-insensitive matching:
// "Jpg" and "jpegli" must both give a result that passes as JPEG.
const std::pair<const char*, Kind> kFormats[] = {
    {"jpeg", Kind::kJpeg},          {"jpg", Kind::kJpeg},
    {"jpegli", Kind::kJpeg},        {"JPEG", Kind::kJpeg},
    {"Jpg", Kind::kJpeg},           {"png_lossy", Kind::kPngLossy},
    {"PNG_LOSSY", Kind::kPngLossy}, {"png", Kind::kPng},
    {"PNG", Kind::kPng},            {"png_lossless", Kind::kPng},
    {"Png_Lossless", Kind::kPng},   {"webp_lossless", Kind::kWebpLossless},
    {"WEBP_LOSSLESS", Kind::kWebpLossless}, {"webp", Kind::kWebp},
    {"WebP", Kind::kWebp},          {"avif", Kind::kAvif},
    {"AVIF", Kind::kAvif},
};

// Runs the export on files; returns the result and leaves the output bytes in *output.
int run_export(const TempDir& dir, const Bytes& input, const char* format, jobject listener,
               Bytes* output, int quality = 85, int max_side = 0, bool extreme = false,
               const Bytes& initial = {}) {
  write_file(dir.file("in"), input);
  // The output file has to exist beforehand, since it is opened below without O_CREAT. Its initial
  // bytes also let a caller see whether a failed job wrote to it.
  write_file(dir.file("out"), initial);
  const int in = ::open(dir.file("in").c_str(), O_RDONLY);
  const int out = ::open(dir.file("out").c_str(), O_RDWR);
  // Both descriptors are closed here after the call, and the output is then read back by path
  // whatever the result, so failing jobs can be checked for leftovers too.
  const int result =
      jvm::compress_image_fd(in, out, "", format, quality, max_side, extreme, listener);
  ::close(in);
  ::close(out);
  *output = read_file(dir.file("out"));
  return result;
}

// Compared as a whole vector, so a missing, extra or reordered event fails the test. The resize
// step is reported even when max_side is 0 and the size stays as it was.
const std::vector<ProgressEvent> kSuccess = {{0, "Membaca gambar..."}, {15, "Decode gambar..."},
                                             {35, "Resize gambar..."}, {60, "Encode gambar..."},
                                             {92, "Menyimpan gambar..."}, {100, "Done"}};

// The pixels with the colour of fully transparent ones cleared.
Bytes visible(const fixture::Pixels& p) {
  Bytes v = p.rgba;
  // Steps one RGBA pixel at a time with alpha at i + 3. For example {10, 20, 30, 0} becomes {0, 0,
  // 0, 0}, while {10, 20, 30, 1} stays as it is.
  for (size_t i = 0; i < v.size(); i += 4) {
    if (v[i + 3] == 0) v[i] = v[i + 1] = v[i + 2] = 0;
  }
  return v;
}

// One test per input, with the output formats looped inside it, so each input file is made and
// decoded once and reused for all names.
class EveryFormat : public ::testing::TestWithParam<Input> {};

TEST_P(EveryFormat, IntoEveryOutputName) {
  TempDir dir;
  const Input& input = GetParam();
  const Bytes file = input.make(dir.path());
  ASSERT_FALSE(file.empty());
  // What the input decodes to; CMYK is beyond TurboJPEG here, its source is the gradient.
  fixture::Pixels reference;
  if (std::string(input.name) == "jpeg_cmyk") {
    reference = fixture::gradient(64, 48, false);
  } else {
    ASSERT_TRUE(fixture::decode(file, &reference));
  }
  // The CMYK reference is the source gradient and not a decode of the file, so JPEG loss is
  // already in the input. That rules out exact comparison even for lossless outputs.
  const bool cmyk = std::string(input.name) == "jpeg_cmyk";
  for (const auto& [format, kind] : kFormats) {
    jvm::Listener listener;
    Bytes output;
    // An ASSERT here ends the test for this input, so after a failing format the later ones are
    // not tried; the EXPECT checks below let the loop go on.
    ASSERT_EQ(run_export(dir, file, format, listener.obj(), &output), 0) << format;
    EXPECT_EQ(listener.events(), kSuccess) << format;
    fixture::Pixels out;
    ASSERT_TRUE(fixture::decode(output, &out)) << format;
    EXPECT_EQ(out.width, 64) << format;
    EXPECT_EQ(out.height, 48) << format;
    const bool lossless = kind == Kind::kPng || kind == Kind::kWebpLossless;
    // PNG is also lossless, so its stricter check has to come before the visible-pixel one. A CMYK
    // input fails both conditions and falls through to the PSNR branch, as do JPEG, lossy PNG,
    // lossy WebP and AVIF.
    if (kind == Kind::kPng && !cmyk) {
      EXPECT_EQ(out.rgba, reference.rgba) << format;
    } else if (lossless && !cmyk) {
      // Lossless WebP keeps every visible pixel; under alpha 0 it may change the colour.
      EXPECT_EQ(visible(out), visible(reference)) << format;
    } else {
      EXPECT_GT(fixture::psnr_rgb(out, reference), 28) << format;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, EveryFormat, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

Bytes sample_png() { return fixture::png(64, 48, {}); }

TEST(ImageExport, UnknownOrEmptyFormatFailsWithOutputUntouched) {
  TempDir dir;
  // "jpeg " with its trailing space shows that names are matched without trimming. The empty
  // string is an error here, unlike the null format at the end of this test.
  for (const char* format : {"", "gif", "jpeg "}) {
    jvm::Listener listener;
    Bytes output;
    EXPECT_EQ(run_export(dir, sample_png(), format, listener.obj(), &output, 85, 0, false,
                         {'k', 'e', 'e', 'p'}),
              -4)
        << format;
    // The four bytes placed in the file beforehand must survive, so a rejected format must not
    // truncate or partly write the output.
    EXPECT_EQ(output, (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(listener.events().back(), (ProgressEvent{0, "Gagal encode gambar"}));
  }
  jvm::Listener listener;
  Bytes output;
  EXPECT_EQ(run_export(dir, sample_png(), nullptr, listener.obj(), &output), 0);
  // 0xFF is the first byte of a JPEG's start marker. Using at() makes an empty output throw and
  // fail the test instead of reading past the end.
  EXPECT_EQ(output.at(0), 0xFF);  // null format: JPEG
}

TEST(ImageExport, ExtremePngAndResizeAndClamps) {
  TempDir dir;
  jvm::Listener listener;
  Bytes output;
  jvm::clear_log();
  ASSERT_EQ(run_export(dir, sample_png(), "Png_Lossy", listener.obj(), &output, 85, 32, true), 0);
  auto expected = kSuccess;
  // Index 4 is the 92 percent event, so the extra line lands between 60 and 92 and the percentages
  // keep rising. The list is copied first because kSuccess is shared and const.
  expected.insert(expected.begin() + 4,
                  {82, "Extreme PNG compression aktif, proses bisa lebih lama..."});
  EXPECT_EQ(listener.events(), expected);
  fixture::Pixels out;
  ASSERT_TRUE(fixture::decode(output, &out));
  // A limit of 32 on a 64x48 picture halves the longer side, and the shorter one follows: 48 * 32
  // / 64 = 24.
  EXPECT_EQ(out.width, 32);
  EXPECT_EQ(out.height, 24);
  Bytes q0, q1;
  ASSERT_EQ(run_export(dir, sample_png(), "jpeg", nullptr, &q0, 0), 0);
  ASSERT_EQ(run_export(dir, sample_png(), "jpeg", nullptr, &q1, 1), 0);
  // Byte-identical files show that quality 0 is treated as 1. These runs also pass no listener,
  // which the export must accept.
  EXPECT_EQ(q0, q1);
  Bytes wide;
  // A negative limit must act like 0, meaning no resize, so the width stays 64.
  ASSERT_EQ(run_export(dir, sample_png(), "png", nullptr, &wide, 85, -1), 0);
  ASSERT_TRUE(fixture::decode(wide, &out));
  EXPECT_EQ(out.width, 64);
}

TEST(ImageExport, CancelFromAnotherThreadAndBadDescriptors) {
  TempDir dir;
  jvm::Listener listener;
  // The cancel is tied to the encode event, which comes before the save event in kSuccess. The job
  // must therefore stop before touching the output, which the "keep" bytes confirm.
  listener.cancel_when("Encode gambar...", 1, true);
  Bytes output;
  EXPECT_EQ(run_export(dir, sample_png(), "png", listener.obj(), &output, 85, 0, false,
                       {'k', 'e', 'e', 'p'}),
            -125);
  EXPECT_EQ(listener.events().back(), (ProgressEvent{0, "Canceled"}));
  EXPECT_EQ(output, (Bytes{'k', 'e', 'e', 'p'}));

  jvm::Listener bad;
  // Only the input descriptor is invalid, as 1 is standard output. The single expected event shows
  // that the check happens before the first "Membaca gambar..." report.
  EXPECT_EQ(jvm::compress_image_fd(-1, 1, "", "jpeg", 80, 0, false, bad.obj()), -1);
  EXPECT_EQ(bad.events(), (std::vector<ProgressEvent>{{0, "FD gambar tidak valid"}}));

  // A cancel left over from before is cleared by the export.
  jvm::cancel_current_job();
  // Success here depends on the export resetting the cancel flag when it starts; otherwise one
  // stray cancel would abort the next job.
  EXPECT_EQ(run_export(dir, sample_png(), "webp", nullptr, &output), 0);
}

TEST(ImageExport, JpegFallbackLinesReachTheLog) {
  // 65501 pixels wide: past what JPEG can hold, so both JPEG encoders fail.
  TempDir dir;
  // One pixel over the 65500 limit named in the log line below. A height of 1 keeps the buffer
  // small: 65501 * 4 = 262004 bytes.
  fixture::Pixels wide{65501, 1, Bytes(65501u * 4, 200)};
  jvm::clear_log();
  Bytes output;
  EXPECT_EQ(run_export(dir, fixture::png_of(wide), "jpeg", nullptr, &output), -4);
  const auto lines = jvm::log_lines();
  // Matches whole lines, including level and tag, so changing the wording or the tag in the
  // library breaks this test.
  const auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("E/MarlowQuintJpegli: Jpegli encode failed: Maximum supported image dimension "
                  "is 65500 pixels"));
  EXPECT_TRUE(has("E/MarlowQuintImage: Jpegli encode failed, fallback to JPEG default encoder"));
}

// ---- Damaged PNGs ---------------------------------------------------------------------------
bool has_chunk(const Bytes& png, const std::string& type) {
  const auto types = fixture::png_chunk_types(png);
  return std::find(types.begin(), types.end(), type) != types.end();
}

TEST(ImageDamagedPng, AncillaryDamageDecodesAsImageMagickShowsIt) {
  TempDir dir;
  for (const fixture::DamagedPng& d : fixture::damaged_ancillary_pngs()) {
    // ImageMagick reads PNG through libpng, which skips what is damaged with a warning.
    const fixture::Pixels shown = fixture::auto_orient(dir.path(), d.file, "png");
    // Makes sure ImageMagick really read the damaged file before its picture serves as the
    // reference.
    ASSERT_EQ(shown.width, 40) << d.name;
    for (const char* format : {"png", "jpeg", "webp"}) {
      jvm::clear_log();
      Bytes output;
      ASSERT_EQ(run_export(dir, d.file, format, nullptr, &output), 0) << d.name << " " << format;
      fixture::Pixels out;
      ASSERT_TRUE(fixture::decode(output, &out)) << d.name << " " << format;
      EXPECT_EQ(out.width, 40) << d.name;
      const auto lines = jvm::log_lines();
      // rfind with position 0 is a starts-with test. The log is cleared before each run, so this
      // demands exactly one PNG warning per job.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) {
                                return l.rfind("W/MarlowQuintImage: PNG ", 0) == 0;
                              }),
                1)
          << d.name << " " << format;
      // JPEG and WebP lose detail, so they are held to a PSNR floor. PNG continues to the exact
      // pixel comparison and the chunk checks, which make sense only for PNG output.
      if (std::string(format) != "png") {
        EXPECT_GT(fixture::psnr_rgb(out, shown), 30) << d.name << " " << format;
        continue;
      }
      EXPECT_EQ(out.rgba, shown.rgba) << d.name;
      // An empty absent or present name means there is nothing to check for that file. Otherwise
      // the chunk named in absent must not reach the output, and the one in present must.
      EXPECT_TRUE(d.absent.empty() || !has_chunk(output, d.absent)) << d.name;
      EXPECT_TRUE(d.present.empty() || has_chunk(output, d.present)) << d.name;
    }
  }
}

TEST(ImageDamagedPng, CriticalDamageStillFailsAsUnsupported) {
  TempDir dir;
  for (const fixture::DamagedPng& d : fixture::damaged_critical_pngs()) {
    // LodePNG alone refuses each: the code the job gave before skipping anything.
    fixture::Pixels px;
    ASSERT_FALSE(fixture::decode(d.file, &px)) << d.name;
    jvm::Listener listener;
    Bytes output;
    // Damage to critical chunks must give -3, distinct from the -4 of a failed encode, so callers
    // can tell an unreadable input from an output problem.
    EXPECT_EQ(
        run_export(dir, d.file, "png", listener.obj(), &output, 85, 0, false, {'k', 'e', 'e', 'p'}),
        -3)
        << d.name;
    EXPECT_EQ(output, (Bytes{'k', 'e', 'e', 'p'})) << d.name;
    EXPECT_EQ(listener.events().back(), (ProgressEvent{0, "Format gambar tidak didukung"}));
  }
}

}  // namespace
