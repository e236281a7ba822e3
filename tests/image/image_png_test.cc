// image_png_test.cc - the Zopfli rewrite of PNG image data and its chunk helpers.
#include <gtest/gtest.h>
#include <zlib.h>

#include "image/image.h"
#include "image_fixtures.h"
#include "test_util.h"

namespace {

using fixture::Bytes;

const Bytes kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A PNG made of the given chunks after the signature.
struct PngParts {
  Bytes ihdr, idat;
};

PngParts parts_of(const Bytes& png) {
  PngParts parts;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = load_u32_be(&png[pos]);
    const std::string type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    Bytes data(png.begin() + pos + 8, png.begin() + pos + 8 + len);
    if (type == "IHDR") parts.ihdr = data;
    if (type == "IDAT") parts.idat.insert(parts.idat.end(), data.begin(), data.end());
    pos += 12 + len;
  }
  return parts;
}

const fixture::Pixels& source() {
  static const fixture::Pixels p = fixture::gradient(40, 30, true);
  return p;
}

PngParts source_parts() { return parts_of(fixture::png_of(source())); }

Bytes text_data() { return Bytes{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'}; }

fixture::Pixels decoded(const Bytes& png) {
  fixture::Pixels p;
  EXPECT_TRUE(fixture::decode(png, &p));
  return p;
}

TEST(PngChunks, BigEndianAndIendBytes) {
  Bytes out;
  append_u32_be(&out, 1);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1}));
  out.clear();
  append_png_chunk(&out, "IEND", {});
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
  const uint8_t p[4] = {0xFF, 0xFE, 0x01, 0x00};
  EXPECT_EQ(load_u32_be(p), 0xFFFE0100u);
}

TEST(Rezopfli, JoinsThreeIdatsAtThePlaceOfTheFirst) {
  const PngParts parts = source_parts();
  const size_t third = parts.idat.size() / 3;
  Bytes png = kSignature;
  fixture::put_chunk(&png, "IHDR", parts.ihdr);
  fixture::put_chunk(&png, "tEXt", text_data());
  fixture::put_chunk(&png, "IDAT", Bytes(parts.idat.begin(), parts.idat.begin() + third));
  fixture::put_chunk(&png, "IDAT", Bytes(parts.idat.begin() + third, parts.idat.begin() + 2 * third));
  fixture::put_chunk(&png, "IDAT", Bytes(parts.idat.begin() + 2 * third, parts.idat.end()));
  fixture::put_chunk(&png, "zTXt", {'k', 0, 0, 0x78, 0x9c, 0x03, 0, 0, 0, 0, 1});
  fixture::put_chunk(&png, "IEND", {});
  Bytes out;
  ASSERT_TRUE(rezopfli_png_idat(png, &out));
  EXPECT_EQ(fixture::png_chunk_types(out),
            (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "zTXt", "IEND"}));
  EXPECT_EQ(decoded(out).rgba, source().rgba);
}

TEST(Rezopfli, ChunkBetweenIdatsFollowsTheNewIdat) {
  const PngParts parts = source_parts();
  const size_t half = parts.idat.size() / 2;
  Bytes png = kSignature;
  fixture::put_chunk(&png, "IHDR", parts.ihdr);
  fixture::put_chunk(&png, "IDAT", Bytes(parts.idat.begin(), parts.idat.begin() + half));
  fixture::put_chunk(&png, "tEXt", text_data());
  fixture::put_chunk(&png, "IDAT", Bytes(parts.idat.begin() + half, parts.idat.end()));
  fixture::put_chunk(&png, "IEND", {});
  Bytes out;
  ASSERT_TRUE(rezopfli_png_idat(png, &out));
  EXPECT_EQ(fixture::png_chunk_types(out),
            (std::vector<std::string>{"IHDR", "IDAT", "tEXt", "IEND"}));
  // The tEXt chunk keeps its bytes.
  Bytes expected_text;
  fixture::put_chunk(&expected_text, "tEXt", text_data());
  EXPECT_NE(std::search(out.begin(), out.end(), expected_text.begin(), expected_text.end()),
            out.end());
}

TEST(Rezopfli, DropsEverythingAfterIendAndMendsCrcs) {
  const PngParts parts = source_parts();
  Bytes png = kSignature;
  fixture::put_chunk(&png, "IHDR", parts.ihdr);
  fixture::put_chunk(&png, "tEXt", text_data());
  png[png.size() - 1] ^= 0xFF;  // a wrong CRC
  fixture::put_chunk(&png, "IDAT", parts.idat);
  fixture::put_chunk(&png, "IEND", {});
  fixture::put_chunk(&png, "tEXt", text_data());
  png.insert(png.end(), {1, 2, 3, 4, 5});
  Bytes out;
  ASSERT_TRUE(rezopfli_png_idat(png, &out));
  EXPECT_EQ(fixture::png_chunk_types(out),
            (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "IEND"}));
  EXPECT_EQ(Bytes(out.end() - 12, out.end()),
            (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
  // LodePNG checks every CRC.
  EXPECT_EQ(decoded(out).rgba, source().rgba);
}

TEST(Rezopfli, WithoutIendTrailingBytesAreDropped) {
  const PngParts parts = source_parts();
  Bytes png = kSignature;
  fixture::put_chunk(&png, "IHDR", parts.ihdr);
  fixture::put_chunk(&png, "IDAT", parts.idat);
  Bytes expect_prefix_types = png;
  png.insert(png.end(), {0, 0, 0, 0, 'I', 'E', 'N'});
  Bytes out;
  ASSERT_TRUE(rezopfli_png_idat(png, &out));
  EXPECT_EQ(fixture::png_chunk_types(out), (std::vector<std::string>{"IHDR", "IDAT"}));
  // Ends right after the IDAT chunk's CRC.
  const uint32_t idat_len = load_u32_be(&out[8 + 25]);
  EXPECT_EQ(out.size(), 8u + 25u + 12u + idat_len);
}

TEST(Rezopfli, RejectsWhatItCannotRebuild) {
  const PngParts parts = source_parts();
  Bytes header_only = kSignature;
  fixture::put_chunk(&header_only, "IHDR", parts.ihdr);
  Bytes iend_only = kSignature;
  fixture::put_chunk(&iend_only, "IEND", {});
  Bytes not_zlib = header_only;
  fixture::put_chunk(&not_zlib, "IDAT", {1, 2, 3, 4, 5, 6, 7, 8});
  Bytes empty_stream = header_only;
  {
    // A valid zlib stream of nothing.
    Bytes z(16);
    uLongf n = z.size();
    compress(z.data(), &n, nullptr, 0);
    z.resize(n);
    fixture::put_chunk(&empty_stream, "IDAT", z);
  }
  Bytes early_end = header_only;
  fixture::put_chunk(&early_end, "IDAT", Bytes(parts.idat.begin(), parts.idat.end() - 10));
  Bytes bad_adler = header_only;
  {
    Bytes idat = parts.idat;
    idat.back() ^= 1;
    fixture::put_chunk(&bad_adler, "IDAT", idat);
  }
  Bytes overrun = header_only;
  fixture::put_chunk(&overrun, "IDAT", parts.idat);
  overrun[8 + 25 + 3] += 1;  // IDAT claims one byte more than the file holds
  Bytes near_wrap = header_only;
  near_wrap.insert(near_wrap.end(), {0xFF, 0xFF, 0xFF, 0xF8, 'I', 'D', 'A', 'T', 0, 0, 0, 0, 0, 0});
  Bytes bad_signature = header_only;
  bad_signature[1] = 'Q';
  const std::pair<const char*, Bytes> cases[] = {
      {"short", Bytes(kSignature.begin(), kSignature.begin() + 7)},
      {"signature only", kSignature},
      {"bad signature", bad_signature},
      {"no image data", header_only},
      {"only IEND", iend_only},
      {"not zlib", not_zlib},
      {"inflates to nothing", empty_stream},
      {"stream ends early", early_end},
      {"bad adler", bad_adler},
      {"overrun", overrun},
      {"length near 2^32", near_wrap},
  };
  for (const auto& [name, png] : cases) {
    Bytes out = {7};
    EXPECT_FALSE(rezopfli_png_idat(png, &out)) << name;
    EXPECT_EQ(out, (Bytes{7})) << name;
  }
}

TEST(Rezopfli, InflateAndZopfliRoundTrip) {
  Bytes raw(5000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i * i) >> 3);
  Bytes packed, back;
  ASSERT_TRUE(zopfli_zlib_compress(raw, &packed));
  packed.insert(packed.end(), {9, 9, 9});  // ignored after the stream's end
  ASSERT_TRUE(inflate_zlib(packed, &back));
  EXPECT_EQ(back, raw);
  Bytes none;
  EXPECT_FALSE(zopfli_zlib_compress({}, &none));
  EXPECT_FALSE(inflate_zlib({}, &none));
}

}  // namespace
