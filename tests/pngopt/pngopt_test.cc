// pngopt_test.cc - the optimiser: pixel-exact round trips, reductions, chunks, codes, threads.
#include "pngopt/pngopt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pngopt_fixtures.h"

namespace {

using fixture::Chunk;
using Bytes = std::vector<uint8_t>;

// Checks the optimiser from outside: a test builds a PNG with the fixtures, passes it through run
// or pngopt::optimize, and inspects the result. expect_same_pixels decodes input and output to
// RGBA16, so a changed colour type or depth does not matter while a changed pixel does. ihdr and
// chunk_types then show which form was chosen and which chunks survived. The worker limit is state
// shared by the tests, so those that change it set it back to 0 afterwards.
struct Result {
  int32_t code = 99;
  Bytes png;
};

// Goes through the C interface with an empty pointer and length, copies the output, and returns
// the buffer with the length it came with. It also checks on each call that success yields a
// non-empty buffer and failure leaves both outputs as they were.
Result run(const Bytes& in, int preset = 3, int32_t strip = 1, int32_t alpha = 0) {
  uint8_t* out = nullptr;
  size_t len = 0;
  Result r;
  r.code = optimize_png_buffer(in.data(), in.size(), static_cast<uint8_t>(preset), strip, alpha,
                               &out, &len);
  if (r.code == 0) {
    EXPECT_NE(out, nullptr);
    EXPECT_GT(len, 0u);
    r.png.assign(out, out + len);
  } else {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
  }
  // Reached after a failure as well, with null and 0, so the release function has to accept that
  // pair.
  free_png_buffer(out, len);
  return r;
}

// Decodes both to RGBA16; with `clear_free`, transparent pixels' colours are not compared.
void expect_same_pixels(const Bytes& a, const Bytes& b, bool clear_free = false) {
  Bytes pa, pb;
  unsigned wa = 0, ha = 0, wb = 0, hb = 0;
  // A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
  ASSERT_TRUE(fixture::decode16(a, &pa, &wa, &ha));
  ASSERT_TRUE(fixture::decode16(b, &pb, &wb, &hb));
  ASSERT_EQ(wa, wb);
  ASSERT_EQ(ha, hb);
  if (clear_free) {
    // A pixel is 8 bytes with its alpha in bytes 6 and 7. Only the six colour bytes are cleared,
    // and only where the first picture is fully transparent, so a difference in alpha still fails
    // the comparison below.
    for (size_t i = 0; i < pa.size(); i += 8)
      if (pa[i + 6] == 0 && pa[i + 7] == 0) {
        std::fill(pa.begin() + long(i), pa.begin() + long(i + 6), 0);
        std::fill(pb.begin() + long(i), pb.begin() + long(i + 6), 0);
      }
  }
  ASSERT_TRUE(pa == pb) << "pixels differ";
}

struct Ihdr {
  unsigned width, height;
  int depth, color_type, interlace;
};

// The signature, chunk length and type take 8 + 4 + 4 bytes, so the IHDR data starts at 16, with
// depth, colour type and interlace method at its offsets 8, 9 and 12. The input must begin with a
// whole IHDR, as nothing is checked here.
Ihdr ihdr(const Bytes& png) {
  const uint8_t* p = &png[16];
  auto be = [](const uint8_t* q) {
    return (unsigned(q[0]) << 24) | (unsigned(q[1]) << 16) | (unsigned(q[2]) << 8) | q[3];
  };
  return {be(p), be(p + 4), p[8], p[9], p[12]};
}

bool has(const std::vector<std::string>& types, const std::string& t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

struct Format {
  int color_type, depth;
};
// The fifteen combinations of colour type and bit depth that PNG allows.
const Format kFormats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

TEST(PngOptRoundTrip, EveryColourTypeDepthAndContent) {
  // One level gives a flat picture, two and five leave room for reductions, and 300 is more than
  // 8-bit samples can tell apart.
  for (const Format& f : kFormats)
    for (unsigned levels : {1u, 2u, 5u, 300u})
      for (int preset : {0, 3, 6}) {
        SCOPED_TRACE("ct " + std::to_string(f.color_type) + " depth " + std::to_string(f.depth) +
                     " levels " + std::to_string(levels) + " preset " + std::to_string(preset));
        Bytes in = fixture::encode(fixture::make(64, 48, f.color_type, f.depth, levels, 7));
        Result r = run(in, preset);
        ASSERT_EQ(r.code, 0);
        // Equal size is allowed, because an input that cannot be improved may come back as it is.
        EXPECT_LE(r.png.size(), in.size());
        EXPECT_EQ(ihdr(r.png).interlace, 0);
        expect_same_pixels(in, r.png);
      }
}

TEST(PngOptRoundTrip, EveryPresetIncludingAboveSix) {
  Bytes in = fixture::encode(fixture::make(40, 30, 6, 8, 40, 3));
  Bytes at6 = run(in, 6).png;
  for (int preset : {0, 1, 2, 3, 4, 5, 6, 7, 255}) {
    SCOPED_TRACE(preset);
    Result r = run(in, preset);
    ASSERT_EQ(r.code, 0);
    expect_same_pixels(in, r.png);
    // Presets above 6 must act exactly like 6, which is why bytes are compared here and not just
    // pixels.
    if (preset >= 6) {
      EXPECT_EQ(r.png, at6);
    }
  }
}

TEST(PngOptRoundTrip, ExtremeShapes) {
  struct Shape {
    unsigned w, h;
  };
  // A single pixel, one very long row, and 10000 rows of one pixel, where filter bytes weigh as
  // much as the 8-bit grey or palette samples themselves.
  for (Shape s : {Shape{1, 1}, Shape{10000, 1}, Shape{1, 10000}})
    for (int ct : {0, 3, 6})
      for (int preset : {0, 3, 6}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " ct " +
                     std::to_string(ct) + " preset " + std::to_string(preset));
        Bytes in = fixture::encode(fixture::make(s.w, s.h, ct, 8, 9, 11));
        Result r = run(in, preset);
        ASSERT_EQ(r.code, 0);
        expect_same_pixels(in, r.png);
      }
}

// Stretches of rows deflated apart and joined into one stream: one row each, a few rows,
// an uneven last stretch, whole picture; ranked fast (preset 2) and in full (3, 6).
TEST(PngOptRoundTrip, StretchesJoinIntoOneValidStream) {
  // Before any reduction a filtered row here takes 97 * 4 + 1 = 389 bytes and the picture 23729,
  // so 1000 bytes hold two whole rows and 8 MiB holds everything. The grey rows take 18 bytes
  // each, 3600 in total, which fits within 4096.
  Bytes in = fixture::encode(fixture::make(97, 61, 6, 8, 300, 5));
  Bytes grey = fixture::encode(fixture::make(33, 200, 0, 4, 16, 9));
  for (const Bytes* png : {&in, &grey})
    for (size_t seg : {size_t{0}, size_t{1000}, size_t{4096}, size_t{8} << 20})
      for (int preset : {2, 3, 6}) {
        SCOPED_TRACE("segment " + std::to_string(seg) + " preset " + std::to_string(preset));
        pngopt::OptimizerOptions o = pngopt::preset_options(uint8_t(preset), 1, 0);
        o.segment_bytes = seg;
        Bytes out, alone;
        ASSERT_EQ(pngopt::optimize(png->data(), png->size(), o, &out), pngopt::PNG_OPT_OK);
        EXPECT_LE(out.size(), png->size());
        expect_same_pixels(*png, out);
        // Repeats the run with a limit of one worker: where stretches begin and how they are
        // joined must not depend on threads. The limit outlasts the call, hence the reset to 0.
        pngopt::set_worker_limit(1);
        ASSERT_EQ(pngopt::optimize(png->data(), png->size(), o, &alone), pngopt::PNG_OPT_OK);
        pngopt::set_worker_limit(0);
        EXPECT_EQ(out, alone);
      }
}

TEST(PngOptRoundTrip, InterlacedInputComesOutProgressiveFree) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(std::to_string(f.color_type) + "/" + std::to_string(f.depth));
    // Neither 37 nor 21 is a multiple of 8, so the interlace passes end in incomplete blocks.
    fixture::Picture s = fixture::make(37, 21, f.color_type, f.depth, 300, 5);
    s.interlace = true;
    Bytes in = fixture::encode(s);
    // Makes sure the fixture really is interlaced; without that the check on the output would
    // prove nothing.
    ASSERT_EQ(ihdr(in).interlace, 1);
    Result r = run(in, 3);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(ihdr(r.png).interlace, 0);
    expect_same_pixels(in, r.png);
  }
}

TEST(PngOptRoundTrip, ManyIdatChunksBecomeOne) {
  Bytes in = fixture::split_idat(fixture::encode(fixture::make(64, 64, 2, 8, 300, 9)), 17);
  auto types = fixture::chunk_types(in);
  // Guards the fixture: the test means something only if the input has many IDAT chunks.
  ASSERT_GT(std::count(types.begin(), types.end(), "IDAT"), 10);
  for (int preset : {0, 3}) {
    Result r = run(in, preset);
    ASSERT_EQ(r.code, 0);
    auto out_types = fixture::chunk_types(r.png);
    EXPECT_EQ(std::count(out_types.begin(), out_types.end(), "IDAT"), 1);
    expect_same_pixels(in, r.png);
  }
}

// The alpha option may recolour fully transparent pixels, nothing else.
TEST(PngOptRoundTrip, AlphaFlagChangesOnlyTransparentColours) {
  fixture::Picture s = fixture::make(32, 32, 6, 8, 300, 4);
  // Every third pixel becomes fully transparent but keeps its colour, so there is hidden colour
  // that the plain run must preserve and the alpha run may replace.
  for (size_t i = 0; i < s.raw.size(); i += 4)
    if ((i / 4) % 3 == 0) s.raw[i + 3] = 0;
  Bytes in = fixture::encode(s);
  Result plain = run(in, 3, 1, 0), alpha = run(in, 3, 1, 1);
  ASSERT_EQ(plain.code, 0);
  ASSERT_EQ(alpha.code, 0);
  expect_same_pixels(in, plain.png);
  expect_same_pixels(in, alpha.png, true);
  EXPECT_LE(alpha.png.size(), plain.png.size());
}

// Which form each reduction reaches; every case must still decode to the same pixels.
TEST(PngOptReduce, ReachesTheSmallestLosslessForm) {
  // The colour type and depth are those expected in the output, not those of the picture.
  struct Case {
    const char* name;
    fixture::Picture pic;
    int color_type, depth;
  };
  auto grey_rgb = [] {  // RGB with R = G = B, many levels
    fixture::Picture s = fixture::make(64, 48, 0, 8, 256, 2);
    fixture::Picture rgb = s;
    rgb.color_type = 2;
    rgb.raw.clear();
    for (uint8_t v : s.raw) rgb.raw.insert(rgb.raw.end(), {v, v, v});
    return rgb;
  };
  auto opaque_rgba = [] {
    fixture::Picture s = fixture::make(64, 48, 6, 8, 300, 2);
    for (size_t i = 3; i < s.raw.size(); i += 4) s.raw[i] = 255;
    return s;
  };
  auto wide16 = [] {  // 16-bit samples whose two bytes are equal
    fixture::Picture s = fixture::make(64, 48, 2, 16, 300, 2);
    // With equal bytes a sample is its high byte times 257, which is exactly how an 8-bit value
    // widens: 0xAB becomes 0xABAB. Dropping the low byte therefore loses nothing.
    for (size_t i = 0; i < s.raw.size(); i += 2) s.raw[i + 1] = s.raw[i];
    return s;
  };
  auto keyed = [] {  // binary alpha, every transparent pixel the same unused colour
    fixture::Picture s = fixture::make(64, 48, 6, 8, 300, 2);
    for (size_t i = 0; i < s.raw.size(); i += 4) {
      s.raw[i + 3] = 255;
      // An opaque pixel that happens to be (1,2,3) is moved to another colour, so that colour
      // belongs to transparent pixels alone and can serve as the key. The next line then makes
      // every fifth pixel transparent in it.
      if (s.raw[i] == 1 && s.raw[i + 1] == 2 && s.raw[i + 2] == 3) s.raw[i] = 0;
      if ((i / 4) % 5 == 0) s.raw[i] = 1, s.raw[i + 1] = 2, s.raw[i + 2] = 3, s.raw[i + 3] = 0;
    }
    return s;
  };
  auto grey_alpha_opaque = [] {
    fixture::Picture s = fixture::make(64, 48, 4, 8, 256, 2);
    for (size_t i = 1; i < s.raw.size(); i += 2) s.raw[i] = 255;
    return s;
  };
  auto two_level_grey = [] { return fixture::make(64, 48, 0, 8, 2, 2); };  // 0 and 255
  auto palette_dups = [] {  // 8-bit palette with unused and duplicate entries, 3 colours used
    fixture::Picture s = fixture::make(64, 48, 3, 8, 40, 2);
    for (uint8_t& v : s.raw) v = v % 3 == 0 ? 0 : v % 3 == 1 ? 3 : 6;
    // Copies entry 3 (bytes 12 to 15) over entry 6 (bytes 24 to 27). Indices 0, 3 and 6 then stand
    // for just two colours, so 1 bit is enough once the duplicates are merged.
    std::copy(s.palette_rgba.begin() + 12, s.palette_rgba.begin() + 16, s.palette_rgba.begin() + 24);
    return s;
  };
  // Two levels in three channels allow up to 8 colours; more than 4 do not fit 2 bits, and the
  // next palette depth PNG has is 4.
  auto few_colours = [] { return fixture::make(64, 48, 2, 8, 2, 2); };
  const Case cases[] = {
      {"rgb grey -> grey", grey_rgb(), 0, 8},
      {"opaque rgba -> rgb", opaque_rgba(), 2, 8},
      {"16 equal bytes -> 8", wide16(), 2, 8},
      {"binary alpha -> rgb key", keyed(), 2, 8},
      {"opaque grey alpha -> grey", grey_alpha_opaque(), 0, 8},
      {"two greys -> 1 bit", two_level_grey(), 0, 1},
      {"palette deduplicated -> 1 bit", palette_dups(), 3, 1},
      {"few colours -> palette", few_colours(), 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = fixture::encode(c.pic);
    Result r = run(in, 3);
    ASSERT_EQ(r.code, 0);
    expect_same_pixels(in, r.png);
    EXPECT_EQ(ihdr(r.png).color_type, c.color_type);
    EXPECT_EQ(ihdr(r.png).depth, c.depth);
  }
}

TEST(PngOptReduce, KeyNotUsedWhenAnOpaquePixelHasTheClearColour) {
  fixture::Picture s = fixture::make(16, 16, 6, 8, 300, 2);
  for (size_t i = 0; i < s.raw.size(); i += 4) s.raw[i + 3] = 255;
  // A tRNS key clears each pixel of its colour, so keying (9,9,9) would turn pixel 1 transparent
  // along with pixel 0. The alpha channel has to stay.
  s.raw[0] = s.raw[4] = 9, s.raw[1] = s.raw[5] = 9, s.raw[2] = s.raw[6] = 9;
  s.raw[3] = 0;  // pixel 0 transparent (9,9,9), pixel 1 opaque (9,9,9)
  Bytes in = fixture::encode(s);
  Result r = run(in, 3);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(ihdr(r.png).color_type, 6);
  expect_same_pixels(in, r.png);
}

// An RGB colour space stays colour even when every pixel is grey.
TEST(PngOptReduce, ColourSpaceChunksBlockGrey) {
  fixture::Picture s = fixture::make(64, 48, 0, 8, 256, 2);
  fixture::Picture rgb = s;
  rgb.color_type = 2;
  rgb.raw.clear();
  for (uint8_t v : s.raw) rgb.raw.insert(rgb.raw.end(), {v, v, v});
  Bytes base = fixture::encode(rgb);
  // Just the 128 bytes of an ICC header, zero apart from the colour space signature at offset 16.
  Bytes profile(128, 0);
  std::copy_n("RGB ", 4, profile.begin() + 16);
  Bytes z(compressBound(uLong(profile.size())));
  uLongf zlen = z.size();
  ASSERT_EQ(compress(z.data(), &zlen, profile.data(), uLong(profile.size())), Z_OK);
  // iCCP data is a profile name, its terminating zero, a compression method byte of 0, and then
  // the zlib stream.
  Bytes iccp = {'p', 0, 0};
  iccp.insert(iccp.end(), z.begin(), z.begin() + long(zlen));
  for (const Chunk& c : {Chunk{"iCCP", iccp}, Chunk{"cICP", {1, 13, 0, 1}}}) {
    SCOPED_TRACE(c.type);
    Bytes in = fixture::insert_chunk(base, c, true);
    Result r = run(in, 3);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(ihdr(r.png).color_type, 2);
    EXPECT_TRUE(has(fixture::chunk_types(r.png), c.type));
    expect_same_pixels(in, r.png);
  }
  // The counterpart: without a colour space chunk the same picture does become grey, so it was the
  // chunks that held it back.
  EXPECT_EQ(ihdr(run(base, 3).png).color_type, 0);
}

TEST(PngOptReduce, AnimatedPngComesBackUnchanged) {
  Bytes in = fixture::encode(fixture::make(16, 16, 6, 8, 300, 1));
  in = fixture::insert_chunk(in, {"acTL", {0, 0, 0, 1, 0, 0, 0, 0}}, true);
  Result r = run(in, 6);
  ASSERT_EQ(r.code, 0);
  // Bytes are compared because the pixel check decodes just the still image and would not notice a
  // lost animation.
  EXPECT_EQ(r.png, in);
}

// Chunks before and after IDAT, per strip mode, on a reduced and on an unchanged form.
TEST(PngOptChunks, StripModesKeepAndDrop) {
  const std::vector<std::string> display = {"gAMA", "cHRM", "sRGB", "pHYs", "eXIf"};
  // The case of the fourth letter is PNG's safe-to-copy flag: zzZz may be carried over to changed
  // image data by a program that does not know it, prVT may not.
  const std::vector<std::string> other = {"tEXt", "tIME", "bKGD", "sBIT", "prVT", "zzZz"};
  struct Case {
    int32_t strip;
    bool reduced;
    std::vector<std::string> kept, dropped;
  };
  // bKGD and sBIT are laid out by colour type, so they go when the form is reduced, even with
  // strip 0; prVT goes then because it is unsafe to copy. With the form unchanged, strip 1 keeps
  // sBIT but drops bKGD. Strip 2 drops each chunk listed for it, and the out-of-range 7 is
  // expected to behave like 0.
  const Case cases[] = {
      {1, true, display, other},
      {1, false, {"gAMA", "cHRM", "sRGB", "pHYs", "eXIf", "sBIT"},
       {"tEXt", "tIME", "bKGD", "prVT", "zzZz"}},
      {2, true, {}, {"gAMA", "sRGB", "pHYs", "eXIf", "tEXt", "sBIT", "bKGD", "zzZz"}},
      {0, true, {"gAMA", "sRGB", "pHYs", "eXIf", "tEXt", "tIME", "zzZz"}, {"bKGD", "sBIT", "prVT"}},
      {0, false, {"gAMA", "tEXt", "tIME", "bKGD", "sBIT", "prVT", "zzZz"}, {}},
      {7, false, {"gAMA", "tEXt", "tIME", "bKGD", "sBIT", "prVT", "zzZz"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("strip " + std::to_string(c.strip) + (c.reduced ? " reduced" : " unchanged"));
    // Opaque RGBA reduces to RGB; 300-level RGB is already in its smallest form.
    fixture::Picture s = fixture::make(48, 40, c.reduced ? 6 : 2, 8, 300, 5);
    if (c.reduced)
      for (size_t i = 3; i < s.raw.size(); i += 4) s.raw[i] = 255;
    s.filter_strategy = 0;  // LodePNG's filter 0 everywhere: room to improve
    Bytes in = fixture::encode(s);
    // sBIT holds one byte per channel of the input, 4 for RGBA and 3 for RGB.
    int ch = c.reduced ? 4 : 3;
    in = fixture::insert_chunk(in, {"gAMA", {0, 0, 0xB1, 0x8F}}, true);
    in = fixture::insert_chunk(in, {"cHRM", Bytes(32, 1)}, true);
    in = fixture::insert_chunk(in, {"sRGB", {0}}, true);
    in = fixture::insert_chunk(in, {"sBIT", Bytes(size_t(ch), 8)}, true);
    in = fixture::insert_chunk(in, {"bKGD", {0, 1, 0, 2, 0, 3}}, true);
    in = fixture::insert_chunk(in, {"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}}, true);
    in = fixture::insert_chunk(in, {"prVT", {1, 2, 3}}, true);
    in = fixture::insert_chunk(in, {"tEXt", {'k', 0, 'v'}}, false);
    in = fixture::insert_chunk(in, {"tIME", {7, 0xE0, 1, 1, 0, 0, 0}}, false);
    in = fixture::insert_chunk(in, {"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8}}, false);
    in = fixture::insert_chunk(in, {"zzZz", {9}}, false);
    Result r = run(in, 3, c.strip);
    ASSERT_EQ(r.code, 0);
    // Strictly smaller means a new file was written; an input handed back whole would still carry
    // the chunks that should be gone.
    ASSERT_LT(r.png.size(), in.size());
    expect_same_pixels(in, r.png);
    auto types = fixture::chunk_types(r.png);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (const auto& t : c.kept) EXPECT_TRUE(has(types, t)) << t << " dropped";
    for (const auto& t : c.dropped) EXPECT_FALSE(has(types, t)) << t << " kept";
    // Chunks that came after the image data still come after it.
    auto idat = std::find(types.begin(), types.end(), "IDAT");
    for (const char* t : {"tEXt", "tIME", "eXIf"}) {
      auto at = std::find(types.begin(), types.end(), t);
      // A chunk may be absent because the strip mode drops it; whether that was right is settled
      // by the kept and dropped lists above.
      if (at != types.end()) {
        EXPECT_GT(at, idat) << t;
      }
    }
    auto gama = std::find(types.begin(), types.end(), "gAMA");
    if (gama != types.end()) {
      EXPECT_LT(gama, idat);
    }
  }
}

TEST(PngOptChunks, PaletteChunksPrecedeImageDataInOrder) {
  Bytes in = fixture::encode(fixture::make(30, 30, 6, 8, 2, 5));  // few colours, some clear
  in = fixture::insert_chunk(in, {"gAMA", {0, 0, 0xB1, 0x8F}}, true);
  in = fixture::insert_chunk(in, {"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}}, true);
  Result r = run(in, 4, 1);
  ASSERT_EQ(r.code, 0);
  expect_same_pixels(in, r.png);
  auto types = fixture::chunk_types(r.png);
  // A missing chunk gets the position types.size(), beyond each real one, so it fails the
  // comparison in which it should come first.
  auto pos = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  // With two levels in four channels there are at most 16 colours, few enough for a palette, and
  // the clear ones need a tRNS chunk.
  ASSERT_EQ(ihdr(r.png).color_type, 3);
  EXPECT_LT(pos("gAMA"), pos("PLTE"));
  EXPECT_LT(pos("PLTE"), pos("tRNS"));
  EXPECT_LT(pos("tRNS"), pos("IDAT"));
  EXPECT_LT(pos("pHYs"), pos("IDAT"));
}

// What the optimiser made is optimal for it: a second pass hands back the same bytes.
TEST(PngOptNeverLarger, OptimalInputComesBackByteForByte) {
  for (const Format& f : {Format{6, 8}, Format{3, 4}, Format{0, 16}}) {
    Bytes in = fixture::encode(fixture::make(50, 40, f.color_type, f.depth, 300, 8));
    Result once = run(in, 3);
    ASSERT_EQ(once.code, 0);
    Result twice = run(once.png, 3);
    ASSERT_EQ(twice.code, 0);
    EXPECT_EQ(twice.png, once.png);
  }
}

TEST(PngOptNeverLarger, ResultIsNeverLargerThanInput) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    fixture::Picture s = fixture::make(24, 24, 6, 8, 300, seed);
    // Seeds 1 to 6 select strategies 1, 2, 3, 4, 0 and 1, so some inputs are already filtered well
    // and harder to beat.
    s.filter_strategy = int(seed % 5);
    Bytes in = fixture::encode(s);
    for (int preset : {0, 2, 4}) EXPECT_LE(run(in, preset).png.size(), in.size());
  }
}

TEST(PngOptInterface, ArgumentErrorsLeaveOutPointersUntouched) {
  Bytes png = fixture::encode(fixture::make(4, 4, 6, 8, 3, 1));
  // The marker's address and 1234 are values the function would not produce by itself, so any
  // write to the outputs shows.
  uint8_t marker = 0;
  uint8_t* out = &marker;
  size_t len = 1234;
  EXPECT_EQ(optimize_png_buffer(nullptr, png.size(), 3, 1, 0, &out, &len), -1);
  EXPECT_EQ(optimize_png_buffer(png.data(), 0, 3, 1, 0, &out, &len), -1);
  EXPECT_EQ(out, &marker);
  EXPECT_EQ(len, 1234u);
  EXPECT_EQ(optimize_png_buffer(png.data(), png.size(), 3, 1, 0, nullptr, &len), -1);
  EXPECT_EQ(len, 1234u);
  EXPECT_EQ(optimize_png_buffer(png.data(), png.size(), 3, 1, 0, &out, nullptr), -1);
  EXPECT_EQ(out, &marker);
  // Ties the named constants to the literal codes that the tests compare with.
  EXPECT_EQ(pngopt::PNG_OPT_ERROR_ARGUMENT, -1);
  EXPECT_EQ(pngopt::PNG_OPT_ERROR_OPTIMIZER, -2);
  free_png_buffer(nullptr, 10);
  free_png_buffer(&marker, 0);  // must not free a pointer whose length is 0
}

TEST(PngOptInterface, DamagedInputIsOptimizerError) {
  Bytes good = fixture::encode(fixture::make(20, 20, 2, 8, 300, 3));
  // Changes one bit pattern in place and leaves the stored CRCs alone, so the damage shows up as a
  // CRC mismatch or a wrong signature.
  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x40;
    return b;
  };
  std::vector<Chunk> list = fixture::chunks(good);
  // assemble computes a new CRC for the replaced data, so these cases get past the chunk checks
  // and must be caught while inflating.
  auto with_idat = [&](Bytes data) {
    std::vector<Chunk> l = list;
    for (Chunk& c : l)
      if (c.type == "IDAT") c.data = data;
    return fixture::assemble(l);
  };
  Bytes idat;
  for (const Chunk& c : list)
    if (c.type == "IDAT") idat = c.data;
  // A zlib stream ends with its Adler-32 checksum, so changing the last byte spoils the checksum
  // and leaves the compressed data intact.
  Bytes bad_adler = idat;
  bad_adler.back() ^= 1;
  Bytes huge_length = good;
  // Offset 33 follows the 8-byte signature and the 25-byte IHDR chunk. The length becomes
  // 0xFFFFFFF0; in 32 bits, adding the 12 bytes around the data and the position 33 wraps to 29,
  // which looks like a place inside the file.
  huge_length[33] = huge_length[34] = huge_length[35] = 0xFF;  // first chunk after IHDR
  huge_length[36] = 0xF0;
  // Offset 29 is the start of the IHDR CRC. The last 20 bytes are the Adler-32, the IDAT CRC and
  // the 12-byte IEND, so cutting them off or flipping the first of them hits the end of the image
  // data.
  const struct {
    const char* name;
    Bytes png;
  } cases[] = {
      {"not a png", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"signature only", Bytes(good.begin(), good.begin() + 8)},
      {"truncated", Bytes(good.begin(), good.end() - 20)},
      {"bad signature", flipped(1)},
      {"bad crc", flipped(29)},
      {"bad image data crc", flipped(good.size() - 20)},
      {"bad adler", with_idat(bad_adler)},
      {"short zlib stream", with_idat(Bytes(idat.begin(), idat.end() - 30))},
      {"length wraps", huge_length},
      {"no IEND", Bytes(good.begin(), good.end() - 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.png).code, -2);
  }
}

// Same bytes whatever the number of workers.
TEST(PngOptThreads, OutputDoesNotDependOnWorkerCount) {
  // One picture with many colours and one with 12 levels a channel, so that different reductions
  // are likely to be tried.
  Bytes in = fixture::encode(fixture::make(256, 160, 6, 8, 300, 12));
  Bytes few = fixture::encode(fixture::make(256, 160, 2, 8, 12, 12));
  for (int preset : {2, 3, 6}) {
    SCOPED_TRACE(preset);
    pngopt::set_worker_limit(1);
    Bytes a = run(in, preset).png, fa = run(few, preset).png;
    pngopt::set_worker_limit(8);
    Bytes b = run(in, preset).png, fb = run(few, preset).png;
    // Lifts the limit again before the comparisons, so tests that run later are not held to 8
    // workers.
    pngopt::set_worker_limit(0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fa, fb);
  }
}

}  // namespace
