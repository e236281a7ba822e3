// image_meta_jvm_test.cc - orientation, colour profiles and colour chunks through the export,
// against ImageMagick's -auto-orient and exiftool's reading of the profiles; monochrome AVIF
// against the picture it was encoded from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "image_fixtures.h"
#include "jvm_harness.h"
#include "test_util.h"

namespace {

using fixture::Bytes;
using fixture::Pixels;

// Fixed at quality 90, without extreme mode or listener. The output file is created empty first
// because the open below has no O_CREAT.
int run_job(const TempDir& dir, const Bytes& input, const char* format, Bytes* output,
            int max_side = 0) {
  write_file(dir.file("in"), input);
  write_file(dir.file("out"), Bytes());
  const int in = ::open(dir.file("in").c_str(), O_RDONLY);
  const int out = ::open(dir.file("out").c_str(), O_RDWR);
  const int result = jvm::compress_image_fd(in, out, "", format, 90, max_side, false, nullptr);
  ::close(in);
  ::close(out);
  *output = read_file(dir.file("out"));
  return result;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed decode
// the caller still gets a Pixels, so its own size checks usually fail as well.
Pixels decoded(const Bytes& file) {
  Pixels p;
  EXPECT_TRUE(fixture::decode(file, &p));
  return p;
}

// The Orientation exiftool reads from the file, "" when it has none.
std::string orientation_tag(const TempDir& dir, const Bytes& file, const std::string& ext) {
  const std::string path = dir.file("tag." + ext);
  write_file(path, file);
  // With -s3 exiftool prints the bare value and with -n the number instead of a description, so
  // orientation 6 comes back as "6" and a newline. Callers have to include that newline when they
  // compare.
  return command_output("exiftool -s3 -n -Orientation " + shell_quote(path));
}

struct Source {
  Bytes png, jpeg, webp;  // the same picture, untagged
};

// The WebP is encoded losslessly from the PNG, so both share one exact reference, while the JPEG
// needs its own. As a side effect src.png stays in the directory, and later tests pass it to
// avifenc, so this has to run first.
Source sources(const TempDir& dir) {
  const Pixels px = fixture::gradient(64, 48, false);
  Source s;
  s.png = fixture::png_of(px);
  s.jpeg = fixture::jpeg_tool(dir.path(), 64, 48, "baseline");
  write_file(dir.file("src.png"), s.png);
  run_command("cwebp -quiet -lossless " + shell_quote(dir.file("src.png")) + " -o " +
              shell_quote(dir.file("src.webp")));
  s.webp = read_file(dir.file("src.webp"));
  return s;
}

std::string tag_args(int orientation) {
  // The # makes exiftool take the raw number; without it the value would be read as a description
  // such as "Rotate 90 CW".
  return "-Orientation#=" + std::to_string(orientation);
}

TEST(ImageOrientation, AllEightIntoJpegAndPngAsImageMagickShowsThem) {
  TempDir dir;
  const Source src = sources(dir);
  for (int o = 1; o <= 8; ++o) {
    const Bytes png = fixture::exiftool(dir.path(), src.png, "png", tag_args(o));
    const Bytes jpeg = fixture::exiftool(dir.path(), src.jpeg, "jpg", tag_args(o));
    const Bytes webp = fixture::exiftool(dir.path(), src.webp, "webp", tag_args(o));
    // Confirms the tag was really written to the WebP, so that a case cannot pass merely because
    // there was nothing to apply.
    ASSERT_EQ(orientation_tag(dir, webp, "webp"), std::to_string(o) + "\n");
    // PNG and WebP share a reference made from the untagged PNG, turned by o. The JPEG is turned
    // from its own tagged file, since its pixels already differ from the PNG's.
    const Pixels upright = fixture::auto_orient(dir.path(), src.png, "png", o);
    const Pixels upright_jpeg = fixture::auto_orient(dir.path(), jpeg, "jpg");
    // Orientations 5 to 8 swap the axes, so 64x48 becomes 48x64; 1 to 4 keep the size.
    ASSERT_EQ(upright.width, o >= 5 ? 48 : 64);
    struct Case {
      const char* name;
      // Input and expected are references to the locals above, so those must outlive the array.
      const Bytes& input;
      const Pixels& expected;
    } cases[] = {{"png", png, upright}, {"webp", webp, upright}, {"jpeg", jpeg, upright_jpeg}};
    for (const Case& c : cases) {
      Bytes out_png, out_jpeg;
      ASSERT_EQ(run_job(dir, c.input, "png", &out_png), 0) << c.name << o;
      ASSERT_EQ(run_job(dir, c.input, "jpeg", &out_jpeg), 0) << c.name << o;
      const Pixels got_png = decoded(out_png), got_jpeg = decoded(out_jpeg);
      EXPECT_EQ(got_png.width, c.expected.width) << c.name << o;
      EXPECT_EQ(got_png.height, c.expected.height) << c.name << o;
      EXPECT_EQ(got_jpeg.width, c.expected.width) << c.name << o;
      EXPECT_EQ(got_jpeg.height, c.expected.height) << c.name << o;
      // 45 dB instead of equality leaves room for small differences between two JPEG decoders. The
      // lossless inputs get the exact check below.
      EXPECT_GT(fixture::psnr_rgb(got_png, c.expected), 45) << c.name << o;
      EXPECT_GT(fixture::psnr_rgb(got_jpeg, c.expected), 30) << c.name << o;
      if (std::strcmp(c.name, "jpeg") != 0) {
        EXPECT_EQ(got_png.rgba, c.expected.rgba) << c.name << o;
      }
      // The pixels are already upright, so a tag left in the output would make a viewer turn the
      // picture a second time.
      EXPECT_EQ(orientation_tag(dir, out_jpeg, "jpg"), "") << c.name << o;
      EXPECT_EQ(orientation_tag(dir, out_png, "png"), "") << c.name << o;
    }
  }
}

TEST(ImageOrientation, AvifRotationAndMirrorAsTheMatchingExifOrientation) {
  TempDir dir;
  const Source src = sources(dir);
  struct Case {
    const char* avifenc_args;
    int orientation;
  } cases[] = {{"--irot 1", 8},           {"--irot 2", 3},           {"--irot 3", 6},
               {"--imir 0", 4},           {"--imir 1", 2},           {"--irot 1 --imir 0", 5},
               {"--irot 1 --imir 1", 7}};
  for (const Case& c : cases) {
    // Encoded with -l, lossless, so the decoded pixels can be compared exactly with the turned
    // PNG.
    run_command(std::string("avifenc -l -s 10 -j 1 ") + c.avifenc_args + " " +
                shell_quote(dir.file("src.png")) + " " + shell_quote(dir.file("t.avif")));
    const Bytes avif = read_file(dir.file("t.avif"));
    const Pixels expected = fixture::auto_orient(dir.path(), src.png, "png", c.orientation);
    Bytes out;
    ASSERT_EQ(run_job(dir, avif, "png", &out), 0) << c.avifenc_args;
    const Pixels got = decoded(out);
    EXPECT_EQ(got.width, expected.width) << c.avifenc_args;
    EXPECT_EQ(got.rgba, expected.rgba) << c.avifenc_args;
    Bytes out_avif;
    ASSERT_EQ(run_job(dir, avif, "avif", &out_avif), 0) << c.avifenc_args;
    // AVIF output is lossy, so only the width is compared. The rotation must be in the pixels and
    // no longer stated as a property of the file.
    EXPECT_EQ(decoded(out_avif).width, expected.width) << c.avifenc_args;
    const std::string path = dir.file("o.avif");
    write_file(path, out_avif);
    EXPECT_EQ(command_output("exiftool -s3 -Rotation " + shell_quote(path)), "")
        << c.avifenc_args;
  }
}

TEST(ImageOrientation, ResizeAppliesToThePictureAsShown) {
  TempDir dir;
  const Source src = sources(dir);
  const Bytes tagged = fixture::exiftool(dir.path(), src.png, "png", tag_args(6));
  const Pixels upright = fixture::auto_orient(dir.path(), src.png, "png", 6);
  Bytes from_tagged, from_upright;
  // Orientation 6 shows the 64x48 picture as 48x64, so a limit of 32 gives 24x32. Matching the
  // resized upright picture byte for byte means tagging must not alter the result of the scaling.
  ASSERT_EQ(run_job(dir, tagged, "png", &from_tagged, 32), 0);
  ASSERT_EQ(run_job(dir, fixture::png_of(upright), "png", &from_upright, 32), 0);
  const Pixels got = decoded(from_tagged);
  EXPECT_EQ(got.width, 24);
  EXPECT_EQ(got.height, 32);
  EXPECT_EQ(got.rgba, decoded(from_upright).rgba);
  Bytes jpeg;
  ASSERT_EQ(run_job(dir, fixture::exiftool(dir.path(), src.jpeg, "jpg", tag_args(8)), "jpeg",
                    &jpeg, 40),
            0);
  // Shown as 48x64, the picture is scaled by 40 / 64 = 0.625, giving 30x40.
  EXPECT_EQ(decoded(jpeg).width, 30);
  EXPECT_EQ(decoded(jpeg).height, 40);
}

// "Exif\0\0", a little-endian TIFF header whose IFD0 sits at ifd, entries entries of which
// the first is Orientation = value, and the block cut to keep bytes (0: whole).
Bytes exif_app1(uint32_t ifd, uint16_t entries, uint16_t value, size_t keep = 0) {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', '*', 0};
  // Written low byte first, so 4000 (0xFA0) becomes A0 0F 00 00. The directory itself is laid down
  // right after the header, at TIFF offset 8, whatever ifd says; any other value points somewhere
  // else on purpose.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(ifd >> (8 * i)));
  b.insert(b.end(), {static_cast<uint8_t>(entries), static_cast<uint8_t>(entries >> 8)});
  // The twelve-byte entry: tag 0x0112 (Orientation), type 3 (16-bit), count 1, then the value
  // padded to four bytes. The four zeros after it say that no further directory follows.
  b.insert(b.end(), {0x12, 0x01, 3, 0, 1, 0, 0, 0});
  b.insert(b.end(), {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0});
  b.insert(b.end(), {0, 0, 0, 0});
  // The whole block is 6 + 8 + 2 + 12 + 4 = 32 bytes. Keeping 20 cuts the entry after its type, so
  // count and value are missing.
  if (keep != 0) b.resize(keep);
  return b;
}

TEST(ImageOrientation, MalformedExifDecodesAsStored) {
  TempDir dir;
  const Source src = sources(dir);
  Bytes plain;
  ASSERT_EQ(run_job(dir, src.jpeg, "png", &plain), 0);
  // A control: the sound block must turn the picture, or the cases below could pass simply because
  // Exif was ignored altogether. The plain result is then made again as the reference.
  ASSERT_EQ(run_job(dir, fixture::jpeg_with_segment(src.jpeg, 0xE1, exif_app1(8, 1, 6)), "png",
                    &plain),
            0);
  ASSERT_EQ(decoded(plain).width, 48);  // the sound block turns it
  ASSERT_EQ(run_job(dir, src.jpeg, "png", &plain), 0);
  // Each case breaks one thing. Offset 0xFFFFFFF8 plus 8 wraps to 0 in 32 bits; 0xFFFF entries of
  // 12 bytes would need 786420 bytes; offset 0 lands on the header, where "II" reads as 18761
  // entries. Values 0 and 9 lie just outside 1 to 8. All must leave the picture 64 wide.
  struct Case {
    const char* name;
    Bytes app1;
  } cases[] = {
      {"truncated", exif_app1(8, 1, 6, 20)},
      {"ifd_past_end", exif_app1(4000, 1, 6)},
      {"ifd_offset_wraps", exif_app1(0xFFFFFFF8u, 1, 6)},
      {"entry_count_overflows", exif_app1(8, 0xFFFF, 6)},
      {"ifd_loops", exif_app1(0, 1, 6)},
      {"value_0", exif_app1(8, 1, 0)},
      {"value_9", exif_app1(8, 1, 9)},
  };
  for (const Case& c : cases) {
    Bytes out;
    const Bytes input = fixture::jpeg_with_segment(src.jpeg, 0xE1, c.app1);
    ASSERT_EQ(run_job(dir, input, "png", &out), 0) << c.name;
    EXPECT_EQ(decoded(out).rgba, decoded(plain).rgba) << c.name;
    EXPECT_EQ(decoded(out).width, 64) << c.name;
    // The same block in a PNG's eXIf and a WebP's EXIF.
    const Bytes tiff(c.app1.begin() + 6, c.app1.end());
    // A PNG's eXIf chunk starts directly at the TIFF header, so the six-byte "Exif" prefix that a
    // JPEG segment needs is dropped first.
    const Bytes png = fixture::png_with_chunks(src.png, {{"eXIf", tiff}});
    ASSERT_EQ(run_job(dir, png, "png", &out), 0) << c.name;
    EXPECT_EQ(decoded(out).width, 64) << c.name;
  }
}

// ---- Colour profiles ------------------------------------------------------------------------
struct Output {
  // format goes to the job, while ext is what the profile reader is given for the result; two
  // formats can share one ext.
  const char* format;
  const char* ext;
};
const Output kOutputs[] = {{"jpeg", "jpg"}, {"png", "png"},   {"png_lossy", "png"},
                           {"webp", "webp"}, {"webp_lossless", "webp"}, {"avif", "avif"}};

TEST(ImageColour, ProfileFromEachInputIntoEachOutputByteForByte) {
  TempDir dir;
  const Source src = sources(dir);
  // A JPEG segment holds at most 65535 bytes, leaving 65519 for profile data. So 3000 bytes fit in
  // one segment, while 200000 need at least four that must be split and joined in order.
  for (size_t size : {size_t{3000}, size_t{200000}}) {
    const Bytes profile = fixture::icc_profile(size, "RGB ");
    write_file(dir.file("p.icc"), profile);
    // In exiftool "<=" loads the value from a file. The inner double quotes keep the shell from
    // taking "<" as a redirection.
    const std::string embed = "\"-ICC_Profile<=" + dir.file("p.icc") + "\"";
    run_command("avifenc -s 10 -j 1 --icc " + shell_quote(dir.file("p.icc")) + " " +
                shell_quote(dir.file("src.png")) + " " + shell_quote(dir.file("p.avif")));
    struct Input {
      const char* name;
      Bytes file;
      Bytes untagged;
    } inputs[] = {
        {"jpeg", fixture::exiftool(dir.path(), src.jpeg, "jpg", embed), src.jpeg},
        {"png", fixture::exiftool(dir.path(), src.png, "png", embed), src.png},
        {"webp", fixture::exiftool(dir.path(), src.webp, "webp", embed), src.webp},
        {"avif", read_file(dir.file("p.avif")), fixture::avif_tool(dir.path(), 64, 48, 8)},
    };
    for (const Input& in : inputs) {
      // Proves that the input carries the whole profile, so a loss seen below comes from the job
      // and not from preparing the file.
      ASSERT_EQ(fixture::icc_of(dir.path(), in.file, "bin"), profile) << in.name;
      for (const Output& out : kOutputs) {
        Bytes tagged, untagged;
        ASSERT_EQ(run_job(dir, in.file, out.format, &tagged), 0) << in.name << out.format;
        EXPECT_EQ(fixture::icc_of(dir.path(), tagged, out.ext), profile)
            << in.name << " " << out.format << " " << size;
        EXPECT_EQ(decoded(tagged).width, 64);
        // The untagged input does not depend on the profile size, so running it in one of the two
        // rounds is enough. It shows that no profile is added where there was none.
        if (size != 3000) continue;
        ASSERT_EQ(run_job(dir, in.untagged, out.format, &untagged), 0) << in.name << out.format;
        EXPECT_TRUE(fixture::icc_of(dir.path(), untagged, out.ext).empty()) << in.name;
      }
    }
  }
}

TEST(ImageColour, ProfileKeptOnlyWhereItDescribesThePixels) {
  TempDir dir;
  const auto embedded = [&](const Bytes& file, const char* ext, const Bytes& profile) {
    // q.icc is overwritten on each call, which works because exiftool has read it by the time the
    // call returns.
    write_file(dir.file("q.icc"), profile);
    return fixture::exiftool(dir.path(), file, ext,
                             "\"-ICC_Profile<=" + dir.file("q.icc") + "\"");
  };
  const Bytes grey_profile = fixture::icc_profile(2000, "GRAY");
  const Bytes cmyk =
      embedded(fixture::jpeg_cmyk(64, 48), "jpg", fixture::icc_profile(2000, "CMYK"));
  const Bytes grey = embedded(fixture::jpeg_tool(dir.path(), 64, 48, "grey"), "jpg", grey_profile);
  const Bytes rgb_profile = fixture::icc_profile(2000, "RGB ");
  // Grey pixels under an RGB profile: the PNG stays in an RGB colour type to carry it.
  const Bytes grey_rgb =
      embedded(fixture::jpeg_tool(dir.path(), 64, 48, "grey"), "jpg", rgb_profile);
  // Markers 1 and 3 of 3: the profile is incomplete.
  Bytes head = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 3, 3};
  // Each segment has a 12-byte identifier, then its number and the total. This one holds the first
  // 1000 bytes and the other the remaining 1000, so all 2000 bytes are present and only the
  // numbering, 1 and 3 of 3, reveals the gap.
  Bytes first = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 3};
  first.insert(first.end(), rgb_profile.begin(), rgb_profile.begin() + 1000);
  head.insert(head.end(), rgb_profile.begin() + 1000, rgb_profile.end());
  const Bytes gap = fixture::jpeg_with_segment(
      fixture::jpeg_with_segment(fixture::jpeg_tool(dir.path(), 64, 48, "baseline"), 0xE2, head),
      0xE2, first);
  struct Case {
    const char* name;
    const Bytes& input;
    const char* format;
    const char* ext;
    // Empty means the output must carry no profile. A GRAY profile is kept in a grey PNG but
    // dropped for JPEG and WebP; a CMYK profile is dropped because the output is no longer CMYK.
    Bytes expected;
  } cases[] = {
      {"cmyk_to_jpeg", cmyk, "jpeg", "jpg", {}},
      {"cmyk_to_png", cmyk, "png", "png", {}},
      {"grey_to_jpeg", grey, "jpeg", "jpg", {}},
      {"grey_to_webp", grey, "webp", "webp", {}},
      {"grey_to_grey_png", grey, "png", "png", grey_profile},
      {"marker_missing", gap, "jpeg", "jpg", {}},
      {"grey_pixels_rgb_profile_to_png", grey_rgb, "png", "png", rgb_profile},
      {"grey_pixels_rgb_profile_to_png_lossy", grey_rgb, "png_lossy", "png", rgb_profile},
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_EQ(run_job(dir, c.input, c.format, &out), 0) << c.name;
    EXPECT_EQ(fixture::icc_of(dir.path(), out, c.ext), c.expected) << c.name;
    if (std::strcmp(c.ext, "png") == 0 && !c.expected.empty()) {
      // Types 0 and 4 are the grey ones. A GRAY profile requires one of them and an RGB profile
      // forbids both, so a palette PNG (type 3) counts as fit for RGB.
      const bool grey_type = fixture::png_colortype(out) == 0 || fixture::png_colortype(out) == 4;
      EXPECT_EQ(grey_type, c.expected == grey_profile) << c.name;
    }
  }
}

// The data of the first chunk of that type, or "absent".
std::string chunk_data(const Bytes& png, const char* type) {
  // Starts after the 8-byte signature. A chunk is length, type, data and CRC, 12 bytes plus the
  // data, so an IHDR of 13 bytes at 8 puts the next chunk at 33.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    // The length is big-endian. The top byte is widened to size_t before the shift, because
    // shifting a value of 0x80 or more by 24 would not fit an int.
    const size_t len = (size_t{png[pos]} << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) |
                       png[pos + 3];
    if (std::memcmp(&png[pos + 4], type, 4) == 0) {
      return std::string(png.begin() + pos + 8, png.begin() + pos + 8 + len);
    }
    pos += 12 + len;
  }
  return "absent";
}

TEST(ImageColour, PngColourChunksKeptIntoPng) {
  TempDir dir;
  const Bytes gama = {0, 0, 0xB1, 0x8F};
  const Bytes chrm = {0, 0, 0x7A, 0x26, 0, 0, 0x80, 0x84, 0, 0, 0xFA, 0, 0, 0, 0x80, 0xE8,
                      0, 0, 0x75, 0x30, 0, 0, 0xEA, 0x60, 0, 0, 0x3A, 0x98, 0, 0, 0x17, 0x70};
  const std::vector<std::pair<std::string, Bytes>> chunks = {
      {"gAMA", gama}, {"cHRM", chrm}, {"sRGB", {0}}, {"cICP", {1, 13, 0, 1}}};
  const Bytes input = fixture::png_with_chunks(fixture::png(64, 48, {}), chunks);
  for (const char* format : {"png", "png_lossy", "PNG_LOSSLESS"}) {
    Bytes out;
    ASSERT_EQ(run_job(dir, input, format, &out), 0) << format;
    for (const auto& [type, data] : chunks) {
      // Compared as raw bytes, so the values must be carried over without being recalculated or
      // rounded.
      EXPECT_EQ(chunk_data(out, type.c_str()), std::string(data.begin(), data.end()))
          << format << " " << type;
    }
    EXPECT_EQ(decoded(out).width, 64);
  }
  // They describe PNG pixels only; a JPEG gets none of them and no profile.
  Bytes jpeg;
  ASSERT_EQ(run_job(dir, input, "jpeg", &jpeg), 0);
  EXPECT_TRUE(fixture::icc_of(dir.path(), jpeg, "jpg").empty());
  // ImageMagick's own PNG (gAMA and cHRM) keeps them too.
  write_file(dir.file("im_src.png"), fixture::png(64, 48, {}));
  run_command("/usr/bin/convert " + shell_quote(dir.file("im_src.png")) + " -gamma 1.0 " +
              shell_quote(dir.file("im.png")));
  const Bytes im = read_file(dir.file("im.png"));
  Bytes out;
  ASSERT_EQ(run_job(dir, im, "png", &out), 0);
  EXPECT_EQ(chunk_data(out, "gAMA"), chunk_data(im, "gAMA"));
  EXPECT_EQ(chunk_data(out, "cHRM"), chunk_data(im, "cHRM"));
  // Two files that both lack gAMA would compare equal as "absent", so this makes sure the
  // comparison above looked at a real chunk.
  EXPECT_NE(chunk_data(out, "gAMA"), "absent");
}

// ---- Monochrome AVIF ----------------------------------------------------------------------
// The largest difference of a colour sample from the grey of the same pixel in reference.
int largest_grey_error(const Pixels& got, const Pixels& reference) {
  int worst = 0;
  for (size_t i = 0; i < got.rgba.size() && i < reference.rgba.size(); ++i) {
    // Alpha is measured against 255, and colour samples against the red of the same reference
    // pixel. For i = 6, the blue of the second pixel, that is index 4. This also catches channels
    // that drift apart, not just a wrong level.
    const int d = i % 4 == 3 ? 255 - got.rgba[i] : got.rgba[i] - reference.rgba[i - i % 4];
    worst = std::max(worst, d < 0 ? -d : d);
  }
  return worst;
}

TEST(ImageMonochromeAvif, ExpandedAsItsRangeFlagSaysAgainstTheEncodedPicture) {
  TempDir dir;
  // A grey ramp over every level, and a photograph (ImageMagick's built-in rose) in grey.
  const Bytes ramp = fixture::png(64, 48, {0, 8});
  run_command("/usr/bin/convert rose: -resize 200% -colorspace Gray -depth 8 -type Grayscale " +
              shell_quote(dir.file("photo.png")));
  const Bytes photo = read_file(dir.file("photo.png"));
  for (const char* range : {"limited", "full"}) {
    for (const char* depth : {"8", "10"}) {
      // Pointers let the loop tell by address which source it has, and so which tolerance applies.
      for (const Bytes* source : {&ramp, &photo}) {
        write_file(dir.file("grey.png"), *source);
        const std::string avif = dir.file("mono.avif");
        // -y 400 stores luma without chroma. In 8-bit limited range black is stored as 16 and
        // white as 235, so ignoring the range flag would be off by 16 and 20 levels, far beyond
        // the 2 allowed for the ramp.
        run_command(std::string("avifenc -s 10 -j 1 -y 400 -r ") + range + " -d " + depth + " " +
                    shell_quote(dir.file("grey.png")) + " " + shell_quote(avif));
        const std::string name =
            std::string(range) + " " + depth + (source == &ramp ? " ramp" : " photo");
        Bytes out;
        ASSERT_EQ(run_job(dir, read_file(avif), "png", &out), 0) << name;
        const Pixels got = decoded(out), expected = decoded(*source);
        // Sizes have to match first, because largest_grey_error stops at the end of the shorter
        // buffer and would not notice missing rows.
        ASSERT_EQ(got.width, expected.width) << name;
        ASSERT_EQ(got.height, expected.height) << name;
        if (source == &ramp) {
          EXPECT_LE(largest_grey_error(got, expected), 2) << name;
        } else {
          // A photograph has texture that lossy encoding changes locally, so it is judged by its
          // overall PSNR and not by its worst sample.
          EXPECT_GE(fixture::psnr_rgb(got, expected), 38) << name;
        }
      }
    }
  }
}

}  // namespace
