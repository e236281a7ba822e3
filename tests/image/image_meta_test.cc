// image_meta_test.cc - the Exif, ICC marker and PNG/WebP chunk readers over sound and broken
// blocks (each read from a buffer that ends at a guard page), and the writers' round trips.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "image/image.h"
#include "image_fixtures.h"
#include "test_util.h"

namespace {

using fixture::Bytes;

// A copy of bytes whose last byte is followed by an inaccessible page: a read past the end
// faults on every build, the 32-bit one without sanitizers included.
class Guarded {
 public:
  // The mapping is the content rounded up to whole pages plus one guard page, and the copy is
  // pushed right until its end touches the guard. With 4096-byte pages, 5000 bytes give a span of
  // 12288 and start 3192 bytes into it. Only reads past the end are caught this way; the slack
  // before data_ is readable.
  explicit Guarded(const Bytes& bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    span_ = (bytes.size() + page - 1) / page * page + page;
    base_ = static_cast<uint8_t*>(
        ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(::mprotect(base_ + span_ - page, page, PROT_NONE), 0);
    // For empty input the span is the guard page alone, so data_ is not null but a read of even
    // one byte through it faults.
    data_ = base_ + span_ - page - bytes.size();
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~Guarded() { ::munmap(base_, span_); }
  // The destructor unmaps the pages, so a copied object would unmap them a second time.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  // Length of the whole mapping with the guard page, as munmap needs it; size_ counts the content
  // alone.
  size_t span_ = 0;
  size_t size_ = 0;
};

void put16(Bytes* b, uint32_t v, bool big) {
  if (big) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
  } else {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
  }
}

void put32(Bytes* b, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) {
    // With big set the most significant byte goes first: 0x01020304 becomes 01 02 03 04, otherwise
    // 04 03 02 01.
    b->push_back(static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
  }
}

struct Entry {
  uint16_t tag, type;
  uint32_t count, value;  // a SHORT value sits in the first two bytes of the field
};

// A TIFF block: header, IFD0 at ifd_offset (8 when it follows the header), the entries, the
// next-IFD offset, then tail. entry_count overrides the stored number of entries.
Bytes tiff(bool big, const std::vector<Entry>& entries, const Bytes& tail = {},
           uint32_t ifd_offset = 8, int entry_count = -1, uint32_t next_ifd = 0) {
  Bytes b = big ? Bytes{'M', 'M', 0, '*'} : Bytes{'I', 'I', '*', 0};
  // ifd_offset changes only the stored number. The entries still follow the 8-byte header, so a
  // value such as 4000 gives a header that points outside the block.
  put32(&b, ifd_offset, big);
  put16(&b, entry_count >= 0 ? static_cast<uint32_t>(entry_count)
                             : static_cast<uint32_t>(entries.size()),
        big);
  for (const Entry& e : entries) {
    put16(&b, e.tag, big);
    put16(&b, e.type, big);
    put32(&b, e.count, big);
    // Up to two SHORTs fit in the 4-byte field and are left-aligned there. Written as one 32-bit
    // number, a big-endian 6 would be 00 00 00 06 and its first SHORT would read as 0. With a
    // count of 2 the second value is zero.
    if (e.type == 3 && e.count <= 2) {
      put16(&b, e.value, big);
      put16(&b, 0, big);
    } else {
      // For values too long for the field this number is their offset from the start of the block.
      put32(&b, e.value, big);
    }
  }
  put32(&b, next_ifd, big);
  // The tail starts at 8 + 2 + 12 * entries + 4, which is offset 26 for a block with one entry.
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

uint8_t orientation_of(const Bytes& block) {
  const Guarded g(block);
  return exif_orientation(g.data(), g.size());
}

TEST(ExifOrientation, EveryValueInBothByteOrders) {
  for (bool big : {false, true}) {
    for (uint32_t v = 1; v <= 8; ++v) {
      // The orientation is the second entry, so the reader has to step over an unrelated one to
      // reach it.
      const Bytes block = tiff(big, {{0x010F, 2, 4, 0}, {0x0112, 3, 1, v}});
      EXPECT_EQ(orientation_of(block), v) << big;
      // The same block behind the six-byte prefix that JPEG uses. Offsets inside the block count
      // from the byte order mark, so the IFD at 8 is then at byte 14 of the buffer.
      Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
      prefixed.insert(prefixed.end(), block.begin(), block.end());
      EXPECT_EQ(orientation_of(prefixed), v) << big;
    }
  }
}

TEST(ExifOrientation, MalformedBlocksAreIgnored) {
  const Bytes good = tiff(false, {{0x0112, 3, 1, 6}});
  // Sixteen bytes are the header, the entry count and six of the entry's twelve bytes, so the cut
  // falls inside the count field.
  Bytes truncated_entry(good.begin(), good.begin() + 16);
  Bytes bad_order = good;
  bad_order[1] = 'M';
  // Three values behind an offset: the first one counts when it is inside.
  Bytes values_inside = tiff(true, {{0x0112, 3, 3, 26}}, {0, 6, 0, 6, 0, 6});
  // The wrapping cases use numbers that look harmless in 32-bit arithmetic. 0xFFFFFFFE + 6 wraps
  // to 4, and 0x80000001 SHORTs wrap to 2 bytes, which would pass as an inline value of 8. The
  // offset 26 in values_inside is the first tail byte, and its three SHORTs end exactly at the end
  // of the block. An IFD whose next offset is 8 points back to itself, so following it without a
  // limit would not finish.
  struct Case {
    const char* name;
    Bytes block;
    uint8_t expected;
  } cases[] = {
      {"empty", {}, 0},
      {"header_only", Bytes(good.begin(), good.begin() + 7), 0},
      {"entry_cut", truncated_entry, 0},
      {"bad_byte_order", bad_order, 0},
      {"no_tag", tiff(false, {{0x0110, 2, 4, 0}}), 0},
      {"value_0", tiff(false, {{0x0112, 3, 1, 0}}), 0},
      {"value_9", tiff(true, {{0x0112, 3, 1, 9}}), 0},
      {"value_65535", tiff(true, {{0x0112, 3, 1, 0xFFFF}}), 0},
      {"wrong_type", tiff(false, {{0x0112, 4, 1, 6}}), 0},
      {"count_0", tiff(false, {{0x0112, 3, 0, 6}}), 0},
      {"values_inside", values_inside, 6},
      {"values_offset_past_end", tiff(true, {{0x0112, 3, 3, 4000}}), 0},
      {"values_offset_wraps", tiff(true, {{0x0112, 3, 3, 0xFFFFFFFE}}), 0},
      {"count_overflows", tiff(false, {{0x0112, 3, 0x80000001u, 8}}), 0},
      {"ifd_past_end", tiff(false, {{0x0112, 3, 1, 6}}, {}, 4000), 0},
      {"ifd_offset_wraps", tiff(false, {{0x0112, 3, 1, 6}}, {}, 0xFFFFFFFF), 0},
      {"entry_count_past_end", tiff(false, {{0x0112, 3, 1, 6}}, {}, 8, 0xFFFF), 0},
      {"ifd_loops_to_itself", tiff(false, {{0x0110, 2, 4, 0}}, {}, 8, -1, 8), 0},
      {"loop_after_the_tag", tiff(false, {{0x0112, 3, 1, 3}}, {}, 8, -1, 8), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(orientation_of(c.block), c.expected) << c.name;
  // A null pointer gives 0 even with a length that is not zero.
  EXPECT_EQ(exif_orientation(nullptr, 10), 0);
}

TEST(AvifTransform, RotationThenMirrorAsExifOrientation) {
  // libavif's note: Exif 4 is mirror mode 0, Exif 2 is mode 1; angles turn anti-clockwise.
  struct Case {
    // The two flags say whether angle and mode count at all: the second case has angle 3 and mode
    // 1 with both flags off and must still give 1. Angles are quarter turns, so angle 1 is Exif 8
    // and angle 3 is Exif 6. The order matters too: a half turn followed by mirror mode 0 equals a
    // left-right mirror, Exif 2.
    bool rotated;
    unsigned angle;
    bool mirrored;
    unsigned mode;
    uint8_t expected;
  } cases[] = {{false, 0, false, 0, 1}, {false, 3, false, 1, 1}, {false, 0, true, 0, 4},
               {false, 0, true, 1, 2},  {true, 1, false, 0, 8},  {true, 2, false, 0, 3},
               {true, 3, false, 0, 6},  {true, 1, true, 0, 5},   {true, 1, true, 1, 7},
               {true, 3, true, 0, 7},   {true, 3, true, 1, 5},   {true, 2, true, 0, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(avif_transform_orientation(c.rotated, c.angle, c.mirrored, c.mode), c.expected)
        << c.angle << " " << c.mode;
  }
}

// ---- ICC profiles in JPEG markers ---------------------------------------------------------
Bytes icc_marker(const Bytes& profile, size_t begin, size_t end, unsigned seq, unsigned count) {
  // Fourteen bytes precede the profile data: the zero-terminated identifier, the sequence number,
  // which starts at 1, and the number of markers. The last two are single bytes.
  Bytes p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  p.push_back(static_cast<uint8_t>(seq));
  p.push_back(static_cast<uint8_t>(count));
  p.insert(p.end(), profile.begin() + begin, profile.begin() + end);
  return p;
}

// A JPEG with the markers, each (sequence, count, begin, end of the profile) in file order.
struct Part {
  unsigned seq, count;
  size_t begin, end;
};
Bytes jpeg_with_markers(const Bytes& profile, const std::vector<Part>& parts) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  // Each segment is put in ahead of those already there, so walking the parts backwards leaves
  // them in the listed order.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    jpeg = fixture::jpeg_with_segment(jpeg, 0xE2,
                                      icc_marker(profile, it->begin, it->end, it->seq, it->count));
  }
  return jpeg;
}

Bytes jpeg_icc(const Bytes& jpeg) {
  uint8_t orientation = 0;
  // A leftover byte, so that a reader which drops the profile without clearing its output fails
  // the comparison with an empty result.
  Bytes icc = {1};
  read_jpeg_metadata(jpeg, &orientation, &icc);
  // These files carry no Exif, so the reader has to replace the starting 0 with the default
  // orientation 1.
  EXPECT_EQ(orientation, 1);
  return icc;
}

TEST(JpegIccMarkers, JoinedInSequenceOrderOrDropped) {
  const Bytes p = fixture::icc_profile(3000, "RGB ");
  Bytes wrong_size = p;
  // The first four bytes of a profile are its big-endian size. Flipping the lowest bit turns 3000
  // (0x0BB8) into 3001.
  wrong_size[3] ^= 1;
  // A profile is kept whole or not at all. In one_repeated there are three markers and each says
  // three, yet number 3 is absent, so comparing the number of markers with the count is not
  // enough. In sequence_past_count and counts_disagree the pieces together cover the whole
  // profile, so only the numbering can reject them.
  struct Case {
    const char* name;
    Bytes profile;
    std::vector<Part> parts;
    bool kept;
  } cases[] = {
      {"one", p, {{1, 1, 0, 3000}}, true},
      {"three_in_order", p, {{1, 3, 0, 1000}, {2, 3, 1000, 2000}, {3, 3, 2000, 3000}}, true},
      {"three_shuffled", p, {{2, 3, 1000, 2000}, {3, 3, 2000, 3000}, {1, 3, 0, 1000}}, true},
      {"one_missing", p, {{1, 3, 0, 1000}, {3, 3, 2000, 3000}}, false},
      {"one_repeated", p, {{1, 3, 0, 1000}, {1, 3, 0, 1000}, {2, 3, 1000, 3000}}, false},
      {"count_0", p, {{1, 0, 0, 3000}}, false},
      {"sequence_0", p, {{0, 1, 0, 3000}}, false},
      {"sequence_past_count", p, {{1, 2, 0, 1000}, {3, 2, 1000, 3000}}, false},
      {"counts_disagree", p, {{1, 2, 0, 1000}, {2, 3, 1000, 3000}}, false},
      {"declared_size_differs", wrong_size, {{1, 1, 0, 3000}}, false},
      {"not_a_profile", Bytes(3000, 7), {{1, 1, 0, 3000}}, false},
      {"cmyk", fixture::icc_profile(3000, "CMYK"), {{1, 1, 0, 3000}}, false},
      {"grey", fixture::icc_profile(3000, "GRAY"), {{1, 1, 0, 3000}}, true},
  };
  for (const Case& c : cases) {
    const Bytes got = jpeg_icc(jpeg_with_markers(c.profile, c.parts));
    EXPECT_EQ(got, c.kept ? c.profile : Bytes()) << c.name;
  }
}

TEST(JpegIccMarkers, WrittenInMarkersOfAtMost65519BytesAndReadBack) {
  // One small profile, one that exactly fills a marker, one that is a single byte longer, and one
  // that needs four markers. A segment length is 16 bits and counts itself, so 65535 - 2 - 14
  // leaves 65519 bytes for the profile.
  for (size_t size : {size_t{160}, size_t{65519}, size_t{65520}, size_t{200000}}) {
    const Bytes profile = fixture::icc_profile(size, "RGB ");
    // SOI, an APP0 whose length 4 covers the length field and two letters, then EOI. The new
    // markers therefore have to start at offset 8.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xD9};
    ASSERT_TRUE(jpeg_insert_icc(profile, &jpeg));
    EXPECT_EQ(jpeg_icc(jpeg), profile) << size;
    // SOI and APP0 stay first; each APP2 holds at most 65,519 profile bytes.
    EXPECT_EQ(Bytes(jpeg.begin(), jpeg.begin() + 8),
              (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F'}));
    size_t markers = 0;
    // Walks from segment to segment and stops at the EOI, whose second byte is 0xD9.
    for (size_t pos = 8; jpeg[pos + 1] == 0xE2; ++markers) {
      const size_t length = (jpeg[pos + 2] << 8) | jpeg[pos + 3];
      // The 16 bytes taken off are the length field and the 14-byte ICC header.
      EXPECT_LE(length - 16, 65519u);
      // The stored length leaves out the two marker bytes, so they are added here.
      pos += 2 + length;
    }
    // Division rounded up: 65519 bytes give 1 marker, 65520 give 2 and 200000 give 4.
    EXPECT_EQ(markers, (size + 65518) / 65519);
  }
  // A profile past the cap is not read back.
  const Bytes huge = fixture::icc_profile(kMaxIccBytes + 1, "RGB ");
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  // The writer accepts a profile of this size; the limit is applied by the reader.
  ASSERT_TRUE(jpeg_insert_icc(huge, &jpeg));
  EXPECT_TRUE(jpeg_icc(jpeg).empty());
  // Only RGB profiles go into a JPEG: the encoder writes YCbCr.
  Bytes unchanged = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_FALSE(jpeg_insert_icc(fixture::icc_profile(300, "GRAY"), &unchanged));
  // A refused profile leaves the JPEG as it was.
  EXPECT_EQ(unchanged, (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
}

TEST(JpegMetadata, ExifSegmentsAndBrokenSegmentLengths) {
  const Bytes base = {0xFF, 0xD8, 0xFF, 0xD9};
  Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes block = tiff(true, {{0x0112, 3, 1, 8}});
  exif.insert(exif.end(), block.begin(), block.end());
  Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/'};
  const Bytes tagged = fixture::jpeg_with_segment(base, 0xE1, exif);
  Bytes overrun = tagged;
  // Byte 5 is the low byte of the length. The payload is 6 + 26 bytes, so the stored length goes
  // from 34 to 255.
  overrun[5] = 0xFF;  // the APP1 length runs past the end
  // In after_other_app1 a different APP1 comes first, so the reader must not stop at the first
  // one. The cut at 12 bytes falls right after the Exif prefix, where the TIFF block would begin.
  struct Case {
    const char* name;
    Bytes jpeg;
    uint8_t expected;
  } cases[] = {
      {"exif", tagged, 8},
      {"after_other_app1", fixture::jpeg_with_segment(tagged, 0xE1, xmp), 8},
      {"length_past_end", overrun, 1},
      {"cut_in_segment", Bytes(tagged.begin(), tagged.begin() + 12), 1},
      {"only_soi", Bytes{0xFF, 0xD8}, 1},
  };
  for (const Case& c : cases) {
    const Guarded g(c.jpeg);
    const Bytes copy(g.data(), g.data() + g.size());
    // Starts at a value that no case expects, so the default 1 has to be written by the reader.
    uint8_t orientation = 0;
    Bytes icc;
    read_jpeg_metadata(copy, &orientation, &icc);
    EXPECT_EQ(orientation, c.expected) << c.name;
  }
}

// ---- PNG and WebP chunks --------------------------------------------------------------------
Bytes zlib(const Bytes& raw) {
  // compress2 takes the capacity in n and returns the real length in it, hence the resize
  // afterwards.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(n);
  return out;
}

Bytes iccp(const Bytes& profile) {
  // A one-letter profile name, its terminating zero and compression method 0; the zlib stream
  // follows.
  Bytes data = {'x', 0, 0};
  const Bytes packed = zlib(profile);
  data.insert(data.end(), packed.begin(), packed.end());
  return data;
}

TEST(PngMetadata, ColourChunksAndProfileBeforeTheImageData) {
  const Bytes profile = fixture::icc_profile(5000, "RGB ");
  const Bytes gama = {0, 0, 0xB1, 0x8F};
  const Bytes srgb = {0};
  const Bytes cicp = {9, 16, 0, 1};
  const Bytes chrm(32, 3);
  Bytes exif = tiff(false, {{0x0112, 3, 1, 5}});
  const Bytes base = fixture::png(8, 6, {});
  // The chunks after the image data are not colour chunks any more and are skipped.
  Bytes png = fixture::png_with_chunks(
      base, {{"gAMA", gama}, {"cHRM", chrm}, {"sRGB", srgb}, {"cICP", cicp},
             {"iCCP", iccp(profile)}, {"gAMA", {0, 0, 0, 1}}, {"eXIf", exif}, {"zzZz", {1, 2}}});
  ImageColour colour;
  uint8_t orientation = 0;
  read_png_metadata(png, &orientation, &colour);
  EXPECT_EQ(orientation, 5);
  EXPECT_EQ(colour.icc, profile);
  // The iCCP chunk went to colour.icc and the eXIf chunk to the orientation, while the second gAMA
  // and zzZz are left out. The remaining four keep their file order.
  ASSERT_EQ(colour.png_chunks.size(), 4u);
  EXPECT_STREQ(colour.png_chunks[0].type, "gAMA");
  EXPECT_EQ(colour.png_chunks[0].data, gama);
  EXPECT_STREQ(colour.png_chunks[3].type, "cICP");
  EXPECT_EQ(colour.png_chunks[3].data, cicp);

  // Written back after IHDR, an RGB profile only into a colour type that is not grey.
  Bytes out = base;
  ASSERT_TRUE(png_insert_colour(colour, &out));
  ImageColour again;
  read_png_metadata(out, &orientation, &again);
  // Only colour data is written back, so the orientation of 5 read earlier must return to 1.
  EXPECT_EQ(orientation, 1);
  EXPECT_EQ(again.icc, profile);
  EXPECT_EQ(again.png_chunks.size(), 4u);
  EXPECT_EQ(fixture::png_chunk_types(out)[1], "gAMA");
  // Colour type 0 is grey. The insertion still succeeds with the four colour chunks and leaves out
  // the profile.
  Bytes grey = fixture::png(8, 6, {0, 8});
  ASSERT_TRUE(png_insert_colour(colour, &grey));
  // again still holds the RGB profile and four chunks from the previous read, so this also shows
  // that the reader replaces old content instead of adding to it.
  read_png_metadata(grey, &orientation, &again);
  EXPECT_TRUE(again.icc.empty());
  EXPECT_EQ(again.png_chunks.size(), 4u);
}

TEST(PngMetadata, BrokenChunksAreDropped) {
  const Bytes base = fixture::png(8, 6, {});
  Bytes bomb = {'x', 0, 0};
  const Bytes packed = zlib(Bytes(kMaxIccBytes + 1, 0));  // inflates past the cap
  bomb.insert(bomb.end(), packed.begin(), packed.end());
  Bytes broken_zlib = iccp(fixture::icc_profile(400, "RGB "));
  // Index 6 is the fourth byte of the zlib stream, past its two-byte header and inside the
  // compressed data.
  broken_zlib[6] ^= 0xFF;
  Bytes cut_zlib = iccp(fixture::icc_profile(400, "RGB "));
  // Removes the four-byte Adler-32 and the last four bytes of compressed data.
  cut_zlib.resize(cut_zlib.size() - 8);
  // PNG allows a profile name of at most 79 bytes. The profile behind this one is sound, so only
  // the name can be the reason to drop it.
  Bytes long_name(90, 'n');
  long_name.push_back(0);
  long_name.push_back(0);
  const Bytes packed_icc = zlib(fixture::icc_profile(400, "RGB "));
  long_name.insert(long_name.end(), packed_icc.begin(), packed_icc.end());
  Bytes method_1 = iccp(fixture::icc_profile(400, "RGB "));
  // Byte 2 is the compression method, and PNG defines only method 0.
  method_1[2] = 1;
  Bytes overrun = fixture::png_with_chunks(base, {{"gAMA", {0, 0, 0xB1, 0x8F}}});
  // The gAMA chunk starts at 8 + 25 = 33 and takes 16 bytes, so this is the top byte of the
  // following length. The gAMA before it is still reported.
  overrun[33 + 16] = 0x7F;  // the next chunk's length runs past the end
  struct Case {
    const char* name;
    Bytes png;
    size_t colour_chunks;
  } cases[] = {
      {"iccp_bomb", fixture::png_with_chunks(base, {{"iCCP", bomb}}), 0},
      {"iccp_broken_zlib", fixture::png_with_chunks(base, {{"iCCP", broken_zlib}}), 0},
      {"iccp_cut_zlib", fixture::png_with_chunks(base, {{"iCCP", cut_zlib}}), 0},
      {"iccp_long_name", fixture::png_with_chunks(base, {{"iCCP", long_name}}), 0},
      {"iccp_method_1", fixture::png_with_chunks(base, {{"iCCP", method_1}}), 0},
      {"gama_wrong_length", fixture::png_with_chunks(base, {{"gAMA", {0, 0, 1}}}), 0},
      {"srgb_twice", fixture::png_with_chunks(base, {{"sRGB", {0}}, {"sRGB", {1}}}), 1},
      {"chunk_past_end", overrun, 1},
      {"cut_in_ihdr", Bytes(base.begin(), base.begin() + 20), 0},
  };
  for (const Case& c : cases) {
    const Guarded g(c.png);
    const Bytes copy(g.data(), g.data() + g.size());
    ImageColour colour;
    uint8_t orientation = 0;
    read_png_metadata(copy, &orientation, &colour);
    EXPECT_TRUE(colour.icc.empty()) << c.name;
    EXPECT_EQ(colour.png_chunks.size(), c.colour_chunks) << c.name;
    EXPECT_EQ(orientation, 1) << c.name;
  }
}

// A RIFF WebP container around the chunks (fourcc, payload); sizes are padded to even.
Bytes riff(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes body = {'W', 'E', 'B', 'P'};
  for (const auto& [fourcc, data] : chunks) {
    body.insert(body.end(), fourcc.begin(), fourcc.end());
    // The stored size leaves out the padding byte, so a reader has to round up to find the next
    // chunk.
    put32(&body, static_cast<uint32_t>(data.size()), false);
    body.insert(body.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) body.push_back(0);
  }
  Bytes out = {'R', 'I', 'F', 'F'};
  // The RIFF size counts the WEBP letters and the chunks, but not the eight bytes of RIFF and the
  // size itself.
  put32(&out, static_cast<uint32_t>(body.size()), false);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(WebpMetadata, ChunksReadInsideTheirContainer) {
  // The odd size puts a padding byte between ICCP and EXIF. A reader that does not skip it would
  // miss the orientation in the first case.
  const Bytes profile = fixture::icc_profile(1001, "RGB ");
  const Bytes exif = tiff(true, {{0x0112, 3, 1, 7}});
  Bytes oversized = riff({{"VP8X", Bytes(10, 0)}, {"ICCP", profile}});
  // Twelve container bytes, 18 for the VP8X chunk, then the last byte of the little-endian ICCP
  // size.
  oversized[12 + 18 + 7] = 0x7F;  // the ICCP size past the end
  Bytes riff_short = riff({{"VP8X", Bytes(10, 0)}, {"EXIF", exif}});
  // The real size is 56. With 20 the container ends at byte 28, before the EXIF chunk at byte 30,
  // although the bytes are still in the buffer.
  riff_short[4] = 20;  // the RIFF size ends before the EXIF chunk
  struct Case {
    const char* name;
    Bytes webp;
    uint8_t orientation;
    bool icc;
  } cases[] = {
      {"both", riff({{"VP8X", Bytes(10, 0)}, {"ICCP", profile}, {"EXIF", exif}}), 7, true},
      {"exif_prefix_only", riff({{"EXIF", Bytes{'E', 'x', 'i', 'f', 0, 0}}}), 1, false},
      {"iccp_past_end", oversized, 1, false},
      {"riff_size_short", riff_short, 1, false},
      {"not_riff", Bytes(40, 'R'), 1, false},
  };
  for (const Case& c : cases) {
    const Guarded g(c.webp);
    const Bytes copy(g.data(), g.data() + g.size());
    uint8_t orientation = 0;
    Bytes icc;
    read_webp_metadata(copy, &orientation, &icc);
    EXPECT_EQ(orientation, c.orientation) << c.name;
    EXPECT_EQ(icc, c.icc ? profile : Bytes()) << c.name;
  }
}

// ---- Untagged images ----------------------------------------------------------------------
TEST(ColourMetadata, UntaggedImagesEncodeAsTheEncoderAlone) {
  const fixture::Pixels px = fixture::gradient(40, 30, true);
  // Only the dimensions and pixels are given, with no profile or colour chunk.
  DecodedImage image{px.width, px.height, px.rgba};
  struct Case {
    const char* format;
    // Lambdas without captures convert to this plain function pointer. Quality 85 and the false
    // flag have to match the encode_image call below, or the outputs would differ for that reason
    // alone.
    bool (*encode)(const DecodedImage&, std::vector<uint8_t>*);
  } cases[] = {
      {"jpeg",
       [](const DecodedImage& i, std::vector<uint8_t>* o) {
         return encode_jpeg_jpegli(i.rgba.data(), i.width, i.height, 85, o);
       }},
      {"png", [](const DecodedImage& i, std::vector<uint8_t>* o) {
         return encode_png_lossless(i, o, false);
       }},
      {"webp", [](const DecodedImage& i, std::vector<uint8_t>* o) {
         return encode_webp(i, 85, false, o);
       }},
      {"avif", [](const DecodedImage& i, std::vector<uint8_t>* o) {
         return encode_avif(i, 85, o);
       }},
  };
  for (const Case& c : cases) {
    Bytes via_dispatch, alone;
    // Both encoders must succeed before the comparison, since two empty buffers would compare
    // equal.
    ASSERT_TRUE(encode_image(image, c.format, 85, false, &via_dispatch)) << c.format;
    ASSERT_TRUE(c.encode(image, &alone)) << c.format;
    EXPECT_EQ(via_dispatch, alone) << c.format;
  }
}

}  // namespace
