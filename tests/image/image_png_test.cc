// image_png_test.cc - the Zopfli rewrite of PNG image data, its chunk helpers, and the passes
// that read a damaged PNG as libpng does.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "image/image.h"
#include "image_fixtures.h"
#include "test_util.h"

namespace {

using fixture::Bytes;

const Bytes kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A PNG made of the given chunks after the signature.
struct PngParts {
  // Payloads only, without length, type and CRC. idat is the joined data of all IDAT chunks, so it
  // is one complete zlib stream.
  Bytes ihdr, idat;
};

// The stored lengths are not checked against the end of the file, so this is for well-formed PNGs
// only.
PngParts parts_of(const Bytes& png) {
  PngParts parts;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = load_u32_be(&png[pos]);
    const std::string type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    Bytes data(png.begin() + pos + 8, png.begin() + pos + 8 + len);
    if (type == "IHDR") parts.ihdr = data;
    // Appended and not assigned, because one zlib stream may be spread over several IDATs.
    if (type == "IDAT") parts.idat.insert(parts.idat.end(), data.begin(), data.end());
    // Twelve bytes surround the data: length, type and CRC, four each.
    pos += 12 + len;
  }
  return parts;
}

const fixture::Pixels& source() {
  // Built on the first call and then shared, so the tests compare against the same pixels that
  // source_parts() encodes.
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
  // The CRC covers the type and the data. With no data it depends on the letters IEND alone, so
  // these bytes are the same in every PNG.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
  const uint8_t p[4] = {0xFF, 0xFE, 0x01, 0x00};
  // The top byte is above 0x7F, which would show up if the value were built with a sign.
  EXPECT_EQ(load_u32_be(p), 0xFFFE0100u);
}

TEST(Rezopfli, JoinsThreeIdatsAtThePlaceOfTheFirst) {
  const PngParts parts = source_parts();
  // The division rounds down and the last piece takes the remainder: 100 bytes would be split into
  // 33, 33 and 34.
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
  // Pixels are compared and not bytes, since the recompressed IDAT differs from the input.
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
  // Built with its length and CRC, so the search below finds the chunk only if it was carried over
  // whole.
  fixture::put_chunk(&expected_text, "tEXt", text_data());
  EXPECT_NE(std::search(out.begin(), out.end(), expected_text.begin(), expected_text.end()),
            out.end());
}

TEST(Rezopfli, DropsEverythingAfterIendAndMendsCrcs) {
  const PngParts parts = source_parts();
  Bytes png = kSignature;
  fixture::put_chunk(&png, "IHDR", parts.ihdr);
  fixture::put_chunk(&png, "tEXt", text_data());
  // At this point the last byte belongs to the tEXt chunk's CRC, so the flip has to come before
  // the next chunk is added.
  png[png.size() - 1] ^= 0xFF;  // a wrong CRC
  fixture::put_chunk(&png, "IDAT", parts.idat);
  fixture::put_chunk(&png, "IEND", {});
  fixture::put_chunk(&png, "tEXt", text_data());
  png.insert(png.end(), {1, 2, 3, 4, 5});
  Bytes out;
  ASSERT_TRUE(rezopfli_png_idat(png, &out));
  EXPECT_EQ(fixture::png_chunk_types(out),
            (std::vector<std::string>{"IHDR", "tEXt", "IDAT", "IEND"}));
  // The output ends with the IEND chunk; the second tEXt and the five loose bytes are gone.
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
  // Seven bytes are fewer than the twelve that the smallest chunk needs, so they cannot be read as
  // an IEND.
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
  // The low four bits of a zlib stream's first byte must be 8 for deflate. Here they are 1, so
  // inflating fails at the header.
  fixture::put_chunk(&not_zlib, "IDAT", {1, 2, 3, 4, 5, 6, 7, 8});
  Bytes empty_stream = header_only;
  {
    // A valid zlib stream of nothing.
    Bytes z(16);
    // n goes in as the capacity and comes back as the length of the stream.
    uLongf n = z.size();
    compress(z.data(), &n, nullptr, 0);
    z.resize(n);
    fixture::put_chunk(&empty_stream, "IDAT", z);
  }
  Bytes early_end = header_only;
  // The missing ten bytes are the Adler-32 and the last six bytes of compressed data. The chunk
  // itself is complete, so only inflating reveals the cut.
  fixture::put_chunk(&early_end, "IDAT", Bytes(parts.idat.begin(), parts.idat.end() - 10));
  Bytes bad_adler = header_only;
  {
    Bytes idat = parts.idat;
    // The last byte of the stream belongs to the Adler-32, so the data inflates in full and only
    // the checksum disagrees.
    idat.back() ^= 1;
    fixture::put_chunk(&bad_adler, "IDAT", idat);
  }
  Bytes overrun = header_only;
  fixture::put_chunk(&overrun, "IDAT", parts.idat);
  // The IDAT is the last chunk here, so no later bytes can cover the extra one.
  overrun[8 + 25 + 3] += 1;  // IDAT claims one byte more than the file holds
  Bytes near_wrap = header_only;
  // In 32-bit arithmetic 0xFFFFFFF8 + 12 wraps to 4, which would seem to fit in the file.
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
    // A marker value: on failure the output must stay untouched, not merely end up empty.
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
  // Empty input is refused in both directions.
  EXPECT_FALSE(zopfli_zlib_compress({}, &none));
  EXPECT_FALSE(inflate_zlib({}, &none));
}

// ---- Damaged PNGs ---------------------------------------------------------------------------
std::vector<std::string> types_without(const Bytes& png, const std::string& type) {
  std::vector<std::string> types = fixture::png_chunk_types(png);
  // Removes the first match only. The type has to be present, because erasing end() is undefined.
  types.erase(std::find(types.begin(), types.end(), type));
  return types;
}

TEST(PngRepair, SoundChunksOfEveryKindAreKept) {
  const Bytes chrm = {0, 0, 0x7A, 0x26, 0, 0, 0x80, 0x84, 0, 0, 0xFA, 0,    0, 0, 0x80, 0xE8,
                      0, 0, 0x75, 0x30, 0, 0, 0xEA, 0x60, 0, 0, 0x3A, 0x98, 0, 0, 0x17, 0x70};
  Bytes iccp = {'p', 0, 0};
  {
    const Bytes profile = fixture::icc_profile(800, "RGB ");
    uLongf n = compressBound(static_cast<uLong>(profile.size()));
    Bytes z(n);
    compress(z.data(), &n, profile.data(), static_cast<uLong>(profile.size()));
    // z was sized for the worst case, so only the first n bytes belong to the stream.
    iccp.insert(iccp.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The chunk lengths suit colour type 2 at 8 bits: three bytes of sBIT, and three 16-bit samples
  // each in tRNS and bKGD.
  const Bytes rgb =
      fixture::png_with_chunks(fixture::png(40, 30, {2, 8}), {{"iCCP", iccp},
                                                              {"gAMA", {0, 0, 0xB1, 0x8F}},
                                                              {"cHRM", chrm},
                                                              {"sRGB", {3}},
                                                              {"cICP", {1, 13, 0, 1}},
                                                              {"sBIT", {8, 8, 8}},
                                                              {"tRNS", {0, 1, 0, 2, 0, 3}},
                                                              {"bKGD", {0, 1, 0, 2, 0, 3}},
                                                              {"pHYs", Bytes(9, 1)},
                                                              {"tIME", Bytes(7, 1)},
                                                              {"tEXt", text_data()},
                                                              {"prIv", {1, 2, 3}}});
  // A palette image with tRNS and bKGD after its PLTE, and text after the image data.
  std::vector<fixture::RawChunk> pal =
      fixture::png_chunks(fixture::png(40, 30, {3, 4, false, true}));
  // Placed just before IEND, which is the last chunk. Adding it first leaves the index used on the
  // next line valid.
  pal.insert(pal.end() - 1, {"tEXt", text_data()});
  // Index 3 comes after IHDR, PLTE and tRNS. 15 is the highest palette index that four bits can
  // hold.
  pal.insert(pal.begin() + 3, {"bKGD", {15}});
  const Bytes grey =
      fixture::png_with_chunks(fixture::png(40, 30, {0, 4}), {{"sBIT", {4}}, {"tRNS", {0, 3}}});
  for (const Bytes& png : {rgb, fixture::png_from_chunks(pal), grey}) {
    Bytes out = {7};
    // False means that there was nothing to skip, and the output is then left alone.
    EXPECT_FALSE(png_skip_damaged_chunks(png, &out)) << fixture::png_chunk_types(png).size();
    EXPECT_FALSE(png_trim_image_data(png, &out));
    EXPECT_EQ(out, (Bytes{7}));
  }
}

TEST(PngRepair, EachDamagedChunkIsSkippedWithALogLine) {
  for (const fixture::DamagedPng& d : fixture::damaged_ancillary_pngs()) {
    // rfind from position 0 can match only at the start, so this tests for the prefix. Those files
    // are left out here.
    if (d.name.rfind("idat_", 0) == 0) continue;
    // A new capture for each file, so the single line expected below comes from that file alone.
    LogCapture log;
    Bytes out;
    ASSERT_TRUE(png_skip_damaged_chunks(d.file, &out)) << d.name;
    const std::vector<std::string> lines = log.matching("W/MarlowQuintImage: PNG chunk ");
    ASSERT_EQ(lines.size(), 1u) << d.name;
    const std::string type =
        lines[0].substr(std::string("W/MarlowQuintImage: PNG chunk ").size(), 4);
    // The log line names the skipped chunk, and the output must lack exactly that one and keep the
    // others in order.
    EXPECT_EQ(fixture::png_chunk_types(out), types_without(d.file, type)) << d.name;
    if (!d.absent.empty()) {
      EXPECT_EQ(type, d.absent) << d.name;
    }
    fixture::Pixels px;
    EXPECT_TRUE(fixture::decode(out, &px)) << d.name;
  }
  LogCapture log;
  Bytes out;
  const Bytes crc =
      fixture::png_with_chunks(fixture::png(8, 8, {}), {{"gAMA", {0, 0, 0xB1, 0x8F}}});
  Bytes broken = crc;
  // The gAMA chunk starts at 33 and is 16 bytes long, so this flips the last byte of its CRC.
  broken[8 + 25 + 15] ^= 1;
  ASSERT_TRUE(png_skip_damaged_chunks(broken, &out));
  // Without the gAMA chunk the file is byte for byte the one it was built from.
  EXPECT_EQ(out, fixture::png(8, 8, {}));
  EXPECT_TRUE(log.contains("W/MarlowQuintImage: PNG chunk gAMA at offset 33 skipped: CRC error"));
}

TEST(PngRepair, BytesAfterTheImageStreamAreCut) {
  const Bytes sound = fixture::png(40, 30, {6, 8, false, false, 3});
  fixture::Pixels expected;
  ASSERT_TRUE(fixture::decode(sound, &expected));
  std::vector<fixture::RawChunk> chunks = fixture::png_chunks(sound);
  // The stream ends inside the second of three IDATs; junk follows in it and in the third.
  const size_t first = 1;
  // The second IDAT takes over the third one's data, so the stream now ends in it. The 3 junk
  // bytes added to it and the 4 that replace the third make the 7 in the log line.
  chunks[first + 1].data.insert(chunks[first + 1].data.end(), chunks[first + 2].data.begin(),
                                chunks[first + 2].data.end());
  chunks[first + 1].data.insert(chunks[first + 1].data.end(), {1, 2, 3});
  chunks[first + 2].data = {4, 5, 6, 7};
  chunks.insert(chunks.begin() + first + 2, {"tEXt", text_data()});
  const Bytes padded = fixture::png_from_chunks(chunks);
  LogCapture log;
  Bytes out;
  ASSERT_TRUE(png_trim_image_data(padded, &out));
  EXPECT_TRUE(
      log.contains("W/MarlowQuintImage: PNG image data: 7 bytes after the end of the "
                   "zlib stream ignored"));
  // The last IDAT held only junk and is removed altogether, while the tEXt before it stays.
  EXPECT_EQ(fixture::png_chunk_types(out),
            (std::vector<std::string>{"IHDR", "IDAT", "IDAT", "tEXt", "IEND"}));
  EXPECT_EQ(decoded(out).rgba, expected.rgba);
  // A wrong IDAT CRC, a stream that does not end, a broken one: left for the decoder.
  std::vector<fixture::RawChunk> bad_crc = chunks, unfinished = fixture::png_chunks(sound),
                                 broken = fixture::png_chunks(sound);
  // After the insertion, index 4 is the IDAT of junk alone. Its bad CRC stops the trimming even
  // though the image stream ends before it.
  bad_crc[first + 3].bad_crc = true;
  // Removes the third IDAT of the sound file, which holds the end of the stream.
  unfinished.erase(unfinished.begin() + first + 2);
  // Byte 2 is the first one after the zlib header, so the compressed data is damaged at its start.
  broken[first].data[2] ^= 0xFF;
  for (const auto& c : {bad_crc, unfinished, broken}) {
    Bytes kept = {7};
    EXPECT_FALSE(png_trim_image_data(fixture::png_from_chunks(c), &kept));
    EXPECT_EQ(kept, (Bytes{7}));
  }
}

TEST(PngRepair, BrokenLayoutIsLeftForTheDecoder) {
  const Bytes sound = fixture::png_with_chunks(fixture::png(8, 8, {}), {{"gAMA", {0, 0, 0, 0}}});
  // An IEND chunk is twelve bytes, so this removes exactly that chunk.
  Bytes no_iend(sound.begin(), sound.end() - 12);
  Bytes overrun = sound;
  // The low byte of the length changes from 4 to 127.
  overrun[8 + 25 + 3] = 0x7F;  // gAMA claims more bytes than the file holds
  Bytes first_not_ihdr = fixture::png_from_chunks({{"gAMA", {0, 0, 0, 0}}, {"IEND", {}}});
  for (const Bytes& png : {no_iend, overrun, first_not_ihdr, Bytes(kSignature)}) {
    Bytes out = {7};
    // Both passes need a layout they can walk from IHDR to IEND. Otherwise they return false and
    // leave the output as it was.
    EXPECT_FALSE(png_skip_damaged_chunks(png, &out));
    EXPECT_FALSE(png_trim_image_data(png, &out));
    EXPECT_EQ(out, (Bytes{7}));
  }
}

}  // namespace
