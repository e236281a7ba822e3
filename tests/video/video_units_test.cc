// video_units_test.cc - the video folder's pure pieces: geometry, plane moves, encoder
// settings, audio helpers, error texts, progress and the descriptor I/O callbacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "bridge/job_control.h"
#include "fake_jni.h"
#include "test_util.h"
#include "video/video.h"

namespace {

// The values are spelled out as literals instead of being compared with the macros they may come
// from, so a changed definition fails here before it reaches code that compares the plain
// integers.
TEST(VideoResult, CodesKeepTheirValues) {
  EXPECT_EQ(VIDEO_OK, 0);
  EXPECT_EQ(VIDEO_CANCELED, -1414092869);
  EXPECT_EQ(VIDEO_ENCODER_NOT_FOUND, -1129203192);
  EXPECT_EQ(VIDEO_DECODER_NOT_FOUND, -1128613112);
  EXPECT_EQ(VIDEO_NO_YUV420P, -38);
  EXPECT_EQ(VIDEO_INVALID, -22);
  EXPECT_EQ(VIDEO_NO_MEMORY, -12);
  EXPECT_EQ(VIDEO_IO, -5);
}

// Angles of any sign and any number of turns fold into 0 to 359 before snapping, and a tie goes
// up: 45 gives 90, while 315 and -45 both give 0. The row 44.5 gives 90 although 0 is nearer,
// which fits rounding to a whole degree first (45) and snapping second.
TEST(NormalizeRotation, SnapsToTheNearestQuarterTurn) {
  const struct {
    double in;
    int out;
  } cases[] = {{0, 0},     {-90, 270},  {360, 0},   {450, 90},   {44, 0},    {45, 90},
               {134, 90},  {135, 180},  {224, 180}, {225, 270},  {314, 270}, {315, 0},
               {-45, 0},   {89.5, 90},  {44.5, 90}, {-44.4, 0},  {720 + 180, 180},
               {-1e12, 0}, {1e12, 0}};
  // The two 1e12 rows are not plain modulo results. 1e12 is 280 past a full turn, which would snap
  // to 270, and -1e12 folds to 80, which would snap to 90. The expected 0 means that such huge
  // values count as no rotation.
  for (const auto& c : cases) EXPECT_EQ(normalize_rotation(c.in), c.out) << c.in;
  // NaN and the infinities have no nearest quarter turn, and converting them to an integer is
  // undefined in C++, so they have to be caught before any conversion.
  EXPECT_EQ(normalize_rotation(std::nan("")), 0);
  EXPECT_EQ(normalize_rotation(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(normalize_rotation(-std::numeric_limits<double>::infinity()), 0);
}

TEST(EvenDimension, ClearsTheLowBitWithAMinimumOfTwo) {
  // Odd sizes go down, not up (1081 to 1080), so the result never exceeds the real picture. Zero,
  // one and negative input end at 2, the smallest size whose halved chroma planes still hold a
  // sample.
  const int cases[][2] = {{0, 2}, {1, 2}, {-4, 2}, {2, 2}, {3, 2}, {1081, 1080}, {720, 720}};
  for (const auto& c : cases) EXPECT_EQ(even_dimension(c[0]), c[1]) << c[0];
}

TEST(ComputeOutputSize, WorkedExamples) {
  // phys is the size of the written picture and conv the size before the turn, so the two are
  // swapped at 90 and 270 degrees. The target applies to the shorter side, 0 keeps the source
  // size, and a target above the source does not enlarge it: 640x360 with target 720 stays 640x360
  // before the turn.
  const struct {
    int srcW, srcH, rotation, target, physW, physH, convW, convH;
  } cases[] = {
      {1920, 1080, 90, 720, 720, 1280, 1280, 720},   {1920, 1080, 0, 720, 1280, 720, 1280, 720},
      {1080, 1920, 270, 720, 1280, 720, 720, 1280},  {1280, 720, 0, 481, 854, 480, 854, 480},
      {1920, 1080, 0, 1080, 1920, 1080, 1920, 1080}, {1921, 1081, 0, 0, 1920, 1080, 1920, 1080},
      {640, 360, 90, 720, 360, 640, 640, 360},       {1, 1, 0, 0, 2, 2, 2, 2},
      {1920, 1080, 180, 720, 1280, 720, 1280, 720},  {96, 64, 90, 5000, 64, 96, 96, 64},
  };
  // In the 481 row the long side is scaled from the target as given: 1280 * 481 / 720 is 855.1,
  // made even as 854. Making 481 even first would give 853.3 and then 852, so the order of scaling
  // and evening matters.
  for (const auto& c : cases) {
    // The outputs start at -1, which no valid result can be, so an output left unwritten fails the
    // comparison.
    int pw = -1, ph = -1, cw = -1, ch = -1;
    compute_output_size(c.srcW, c.srcH, c.rotation, c.target, &pw, &ph, &cw, &ch);
    EXPECT_EQ(pw, c.physW) << c.srcW << "x" << c.srcH << " r" << c.rotation << " t" << c.target;
    EXPECT_EQ(ph, c.physH) << c.srcW << "x" << c.srcH << " r" << c.rotation << " t" << c.target;
    EXPECT_EQ(cw, c.convW) << c.srcW << "x" << c.srcH << " r" << c.rotation << " t" << c.target;
    EXPECT_EQ(ch, c.convH) << c.srcW << "x" << c.srcH << " r" << c.rotation << " t" << c.target;
  }
}

// A 4 x 2 plane "abcd/efgh" in a buffer wider than its rows, sentinels around it.
struct Plane {
  // The stride is wider than the 4 or 2 samples of a test row, which leaves 3 or 5 padding bytes
  // per row where a stray write shows up.
  static constexpr int kStride = 7;
  std::vector<uint8_t> bytes;
  explicit Plane(int rows, uint8_t fill = '.') : bytes(static_cast<size_t>(rows) * kStride, fill) {}
  std::string row(int r, int w) const {
    return std::string(bytes.begin() + r * kStride, bytes.begin() + r * kStride + w);
  }
  // Returns the padding of row r, from the end of its w samples to the start of the next row.
  std::string tail(int r, int w) const {
    return std::string(bytes.begin() + r * kStride + w, bytes.begin() + (r + 1) * kStride);
  }
};

// The source padding is '#' while a destination starts as '.', so the two kinds of mistake look
// different: '#' in a result row means that padding was read as picture, and anything but '.' in a
// tail means a write past the row.
Plane source_plane() {
  Plane p(2, '#');
  const char* rows[] = {"abcd", "efgh"};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) p.bytes[static_cast<size_t>(r * Plane::kStride + c)] = rows[r][c];
  }
  return p;
}

TEST(PlaneOperations, MoveEverySampleAndHonourStrides) {
  using Op = void (*)(const uint8_t*, int, uint8_t*, int, int, int);
  // dstW and dstH are swapped against the source for the quarter turns. The expected rows follow
  // from turning "abcd/efgh" clockwise: at 90 degrees the left column read from the bottom up,
  // "ea", becomes the top row, and at 270 the right column read downwards, "dh", does.
  const struct {
    const char* name;
    Op op;
    int dstW, dstH;
    std::vector<std::string> rows;
  } cases[] = {
      {"rotate_plane_90", rotate_plane_90, 2, 4, {"ea", "fb", "gc", "hd"}},
      {"rotate_plane_270", rotate_plane_270, 2, 4, {"dh", "cg", "bf", "ae"}},
      {"rotate_plane_180", rotate_plane_180, 4, 2, {"hgfe", "dcba"}},
      {"copy_plane", copy_plane, 4, 2, {"abcd", "efgh"}},
  };
  const Plane src = source_plane();
  for (const auto& c : cases) {
    Plane dst(c.dstH);
    // The last two arguments are the width and height of the source for each operation, also where
    // the destination has them swapped.
    c.op(src.bytes.data(), Plane::kStride, dst.bytes.data(), Plane::kStride, 4, 2);
    for (int r = 0; r < c.dstH; ++r) {
      EXPECT_EQ(dst.row(r, c.dstW), c.rows[static_cast<size_t>(r)]) << c.name << " row " << r;
      EXPECT_EQ(dst.tail(r, c.dstW), std::string(static_cast<size_t>(Plane::kStride - c.dstW), '.'))
          << c.name << " wrote past row " << r;
    }
  }
}

// Planes larger than one block of the quarter turns, with odd sizes and wide strides: every
// sample lands where the definition puts it, and nothing outside the plane is written.
TEST(PlaneOperations, LargeOddPlanesMatchTheDefinition) {
  // The two strides differ from each other and from both dimensions, so using the wrong one shifts
  // the rows and shows up in the comparison.
  const int w = 77, h = 45, ss = 83, ds = 91;
  std::vector<uint8_t> src(static_cast<size_t>(h) * ss);
  // The factor 7 is odd, so the byte pattern repeats only after 256 samples. Samples next to each
  // other differ by 7 and samples one row apart by 83 * 7 = 581, which is 69 modulo 256, so a
  // shift by one column or one row is noticed.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  auto at = [&](int y, int x) { return src[static_cast<size_t>(y) * ss + x]; };
  const struct {
    void (*op)(const uint8_t*, int, uint8_t*, int, int, int);
    int dw, dh;
    // ry and rx take the source position and the source size (y, x, w, h) and give the destination
    // row and column. For the 90 degree turn, source (0, 0) maps to row 0, column 45 - 1 - 0 = 44,
    // the top right corner of a plane 45 wide.
    int (*ry)(int, int, int, int), (*rx)(int, int, int, int);  // destination of (y, x)
  } cases[] = {
      {rotate_plane_90, h, w, [](int, int x, int, int) { return x; },
       [](int y, int, int, int hh) { return hh - 1 - y; }},
      {rotate_plane_270, h, w, [](int, int x, int ww, int) { return ww - 1 - x; },
       [](int y, int, int, int) { return y; }},
      {rotate_plane_180, w, h, [](int y, int, int, int hh) { return hh - 1 - y; },
       [](int, int x, int ww, int) { return ww - 1 - x; }},
      {copy_plane, w, h, [](int y, int, int, int) { return y; },
       [](int, int x, int, int) { return x; }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> dst(static_cast<size_t>(c.dh) * ds, 0xEE);
    c.op(src.data(), ss, dst.data(), ds, w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The mapping runs from source to destination and hits a different place for each sample,
        // so walking the whole source also covers the whole destination.
        ASSERT_EQ(dst[static_cast<size_t>(c.ry(y, x, w, h)) * ds + c.rx(y, x, w, h)], at(y, x));
      }
    }
    for (int r = 0; r < c.dh; ++r) {
      // Only the bytes right of the picture are compared with the 0xEE fill, because a picture
      // sample may hold that value by itself.
      for (int x = c.dw; x < ds; ++x) ASSERT_EQ(dst[static_cast<size_t>(r) * ds + x], 0xEE);
    }
  }
}

// The caller owns the frame and releases it with av_frame_free. The samples are not initialised,
// and the row alignment of 32 makes linesize larger than these tiny widths, so rows must be
// addressed through linesize.
AVFrame* yuv_frame(int w, int h) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  // EXPECT is used because the ASSERT macros of GoogleTest return without a value and so do not
  // compile in a function that returns a pointer.
  EXPECT_EQ(av_frame_get_buffer(f, 32), 0);
  return f;
}

TEST(TransformYuv420p, RotatesAllThreePlanes) {
  AVFrame* src = yuv_frame(4, 2);
  // The destination must already be allocated with width and height swapped for a quarter turn.
  AVFrame* dst = yuv_frame(2, 4);
  // Each plane's top-left sample is marked; after a quarter turn it sits top-right.
  for (int i = 0; i < 3; ++i) {
    // In 4:2:0 each chroma plane has half the width and height of the picture, so a 4x2 frame has
    // a 4x2 luma plane and two 2x1 chroma planes.
    const int w = i == 0 ? 4 : 2, h = i == 0 ? 2 : 1;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) src->data[i][y * src->linesize[i] + x] = 0;
    }
    // A different mark for each plane (100, 101, 102) also reveals planes that were turned
    // correctly but swapped.
    src->data[i][0] = static_cast<uint8_t>(100 + i);
  }
  ASSERT_EQ(transform_yuv420p_for_output(src, dst, 90), 0);
  // Luma sample (0, 0) of the 4x2 plane moves to row 0, column 2 - 1 - 0 = 1. The chroma planes
  // are one row high, so the same formula gives column 0 for them.
  EXPECT_EQ(dst->data[0][1], 100);  // Y: 2 wide, top-right
  EXPECT_EQ(dst->data[1][0], 101);  // U: 1 x 2
  EXPECT_EQ(dst->data[2][0], 102);
  EXPECT_EQ(transform_yuv420p_for_output(nullptr, dst, 0), AVERROR(EINVAL));
  EXPECT_EQ(transform_yuv420p_for_output(src, nullptr, 0), AVERROR(EINVAL));
  av_frame_free(&src);
  av_frame_free(&dst);
}

// The rows fit pixels per second times bits per pixel. 1280 * 720 * 30 is 27648000, and 2073600 is
// 0.075 of that for H.264 at crf 26; the HEVC row at crf 23 works out at 0.055. Results end
// between 400000 and 60000000: 640x360 at crf 35 comes to about 240000 and is raised to the floor.
TEST(EstimateMediacodecBitrate, WorkedExamples) {
  const struct {
    int w, h;
    AVRational rate;
    int crf;
    const char* encoder;
    int64_t bits;
  } cases[] = {
      {1280, 720, {30, 1}, 26, "h264_mediacodec", 2073600},
      {1920, 1080, {30000, 1001}, 23, "hevc_mediacodec", 3418021},
      {1920, 1080, {60, 1}, 20, "h264_mediacodec", 12597120},
      {1080, 1920, {30, 1}, 28, "hevc_mediacodec", 2668723},
      {640, 360, {24, 1}, 35, "h264_mediacodec", 400000},
      // 120 fps counts as 60, 10 fps as 15, an unusable rate as 30.
      {1280, 720, {120, 1}, 26, "h264_mediacodec", 4147200},
      {1280, 720, {10, 1}, 26, "h264_mediacodec", 1036800},
      {1280, 720, {0, 0}, 26, "h264_mediacodec", 2073600},
      // The crf borders of the quality factor.
      {1280, 720, {30, 1}, 22, "h264_mediacodec", 2799360},
      {1280, 720, {30, 1}, 27, "h264_mediacodec", 1617408},
      {1280, 720, {30, 1}, 30, "h264_mediacodec", 1617408},
      {1280, 720, {30, 1}, 31, "h264_mediacodec", 1202688},
      {7680, 4320, {60, 1}, 0, "h264_mediacodec", 60000000},
  };
  // The quality factor relative to crf 26 changes in steps: 1.35 at crf 22, 0.78 at 27 and 30, and
  // 0.58 at 31. Moving a border by one crf therefore changes one of these rows, such as 2799360 =
  // 2073600 * 1.35.
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_mediacodec_bitrate(c.w, c.h, c.rate, c.crf, c.encoder), c.bits)
        << c.w << "x" << c.h << " crf " << c.crf;
  }
}

TEST(MediacodecBitrate, ManualValuesAreClampedAndAutoUsesTheEstimate) {
  bool manual = false;
  // A request below the floor is raised to 400000 but still counts as manual, since the flag tells
  // where the value came from and not whether it was kept.
  EXPECT_EQ(mediacodec_bitrate(300000, 1280, 720, {30, 1}, 26, "h264_mediacodec", &manual),
            400000);
  EXPECT_TRUE(manual);
  // The ceiling for a manual value is 100000000, higher than the 60000000 at which the estimate
  // stops.
  EXPECT_EQ(mediacodec_bitrate(150000000, 1280, 720, {30, 1}, 26, "h264_mediacodec", &manual),
            100000000);
  EXPECT_TRUE(manual);
  // A request of 0 means automatic. The flag is still true from the call before, so this also
  // checks that it is written back to false.
  EXPECT_EQ(mediacodec_bitrate(0, 640, 360, {24, 1}, 35, "h264_mediacodec", &manual), 400000);
  EXPECT_FALSE(manual);
  // The flag is optional, and a null pointer must not be written through.
  EXPECT_EQ(mediacodec_bitrate(0, 1280, 720, {30, 1}, 26, "h264_mediacodec", nullptr), 2073600);
}

// The candidates are tried in a fixed order: the stream's average rate, its base rate, the
// decoder's rate, then 30/1. Each step below spoils the candidate that won before, so the next one
// has to show.
TEST(PickFrameRate, FirstUsableCandidateWins) {
  AVFormatContext* fmt = avformat_alloc_context();
  AVStream* st = avformat_new_stream(fmt, nullptr);
  AVCodecContext* dec = avcodec_alloc_context3(nullptr);
  auto eq = [](AVRational a, int num, int den) { return a.num == num && a.den == den; };

  st->avg_frame_rate = {25, 1};
  st->r_frame_rate = {50, 1};
  dec->framerate = {24, 1};
  EXPECT_TRUE(eq(pick_frame_rate(st, dec), 25, 1));
  st->avg_frame_rate = {0, 1};
  EXPECT_TRUE(eq(pick_frame_rate(st, dec), 50, 1));
  // A zero denominator makes a rate unusable although its numerator looks fine; dividing by it
  // must not happen. The negative rate further down is skipped in the same way.
  st->r_frame_rate = {30, 0};
  EXPECT_TRUE(eq(pick_frame_rate(st, dec), 24, 1));
  dec->framerate = {-1, 1};
  EXPECT_TRUE(eq(pick_frame_rate(st, dec), 30, 1));
  EXPECT_TRUE(eq(pick_frame_rate(nullptr, nullptr), 30, 1));
  dec->framerate = {24000, 1001};
  EXPECT_TRUE(eq(pick_frame_rate(nullptr, dec), 24000, 1001));

  avcodec_free_context(&dec);
  // Freeing the format context also frees the stream it created, so st must not be used or freed
  // afterwards.
  avformat_free_context(fmt);
}

// The product is rounded, not cut: 24000/1001 * 2 is 47.95 and gives 48. Below 15 fps two seconds
// hold fewer than 30 frames, so 12 fps gives 30 and not 24.
TEST(GopSize, TwoSecondsButAtLeastThirty) {
  EXPECT_EQ(gop_size({30, 1}), 60);
  EXPECT_EQ(gop_size({10, 1}), 30);
  EXPECT_EQ(gop_size({24000, 1001}), 48);
  EXPECT_EQ(gop_size({120, 1}), 240);
  EXPECT_EQ(gop_size({15, 1}), 30);
  EXPECT_EQ(gop_size({12, 1}), 30);
}

TEST(VideoEncoderOptions, HardwareAndSoftwareSets) {
  // Flattens the options in list order, so the comparisons fix names, values and order together.
  // isInt decides which of number and text is meaningful for an entry.
  auto names = [](const std::vector<VideoEncoderOption>& o) {
    std::string s;
    for (const auto& x : o) s += x.name + "=" + (x.isInt ? std::to_string(x.number) : x.text) + ";";
    return s;
  };
  // The hardware encoders get neither the preset nor the crf that was passed in, and their quality
  // has to be steered through the bitrate instead.
  EXPECT_EQ(names(video_encoder_options("h264_mediacodec", "fast", 26)),
            "bitrate_mode=vbr;ndk_codec=1;");
  EXPECT_EQ(names(video_encoder_options("hevc_mediacodec", "fast", 26)),
            "bitrate_mode=vbr;ndk_codec=1;");
  EXPECT_EQ(names(video_encoder_options("libx264", "veryfast", 26)), "preset=veryfast;crf=26;");
  // An empty preset and a crf of 0 are passed on as given and not replaced by defaults.
  EXPECT_EQ(names(video_encoder_options("libx265", "", 0)),
            "preset=;crf=0;x265-params=log-level=error;");
  // Entry 1 is ndk_codec, as the string above shows. It must be flagged as an integer so that it
  // is set from number and not from text.
  EXPECT_TRUE(video_encoder_options("h264_mediacodec", "", 0)[1].isInt);
}

TEST(EncoderSupportsPixFmt, NullOrUnlistedOrListed) {
  // With no codec to ask there is nothing to rule the format out, so the answer is yes.
  EXPECT_TRUE(encoder_supports_pix_fmt(nullptr, AV_PIX_FMT_YUV420P));
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(x264, nullptr);
  EXPECT_TRUE(encoder_supports_pix_fmt(x264, AV_PIX_FMT_YUV420P));
  EXPECT_FALSE(encoder_supports_pix_fmt(x264, AV_PIX_FMT_RGB24));
  const AVCodec* png = avcodec_find_encoder_by_name("png");
  ASSERT_NE(png, nullptr);
  EXPECT_FALSE(encoder_supports_pix_fmt(png, AV_PIX_FMT_YUV420P));
}

// The pure rule must match what the scaler really does with every format it takes.
TEST(ScalerReadsFullRange, AgreesWithTheScalerForEveryInputFormat) {
  // The log level is global to the process, so it is remembered here and put back after the loop
  // for the tests that follow.
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);  // the J formats make the scaler warn
  int checked = 0;
  for (int f = 0; f < AV_PIX_FMT_NB; ++f) {
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(f);
    // Numbers without a descriptor and formats the scaler cannot read are skipped, since
    // sws_getContext could not give an answer to compare with.
    if (av_pix_fmt_desc_get(fmt) == nullptr || !sws_isSupportedInput(fmt)) continue;
    // FFmpeg 8.1's x86 scaler aborts on an assertion setting up for these two.
    if (fmt == AV_PIX_FMT_YAF32BE || fmt == AV_PIX_FMT_YAF32LE) continue;
    SwsContext* sws = sws_getContext(64, 48, fmt, 32, 24, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                     nullptr, nullptr, nullptr);
    if (sws == nullptr) continue;
    int *inv_table = nullptr, *table = nullptr;
    int src_range = -1, dst_range = -1, brightness = 0, contrast = 0, saturation = 0;
    ASSERT_GE(sws_getColorspaceDetails(sws, &inv_table, &src_range, &table, &dst_range,
                                       &brightness, &contrast, &saturation),
              0);
    // Only the plain integers are used after this point. The table pointers may point into the
    // freed context and must not be read.
    sws_freeContext(sws);
    EXPECT_EQ(dst_range, 0) << av_get_pix_fmt_name(fmt);
    EXPECT_EQ(scaler_reads_full_range(fmt), src_range == 1) << av_get_pix_fmt_name(fmt);
    ++checked;
  }
  av_log_set_level(level);
  // Without this the test would pass when every format was skipped and nothing had been compared.
  EXPECT_GT(checked, 0);
  EXPECT_FALSE(scaler_reads_full_range(AV_PIX_FMT_NONE));
}

TEST(OutputColor, SaysWhatThePixelsAreAfterTheScaler) {
  constexpr AVColorPrimaries P2020 = AVCOL_PRI_BT2020, P709 = AVCOL_PRI_BT709,
                             PNone = AVCOL_PRI_UNSPECIFIED;
  constexpr AVColorTransferCharacteristic HLG = AVCOL_TRC_ARIB_STD_B67,
                                          PQ = AVCOL_TRC_SMPTE2084, TNone = AVCOL_TRC_UNSPECIFIED;
  constexpr AVColorSpace M2020 = AVCOL_SPC_BT2020_NCL, M601 = AVCOL_SPC_SMPTE170M,
                         M470 = AVCOL_SPC_BT470BG, MNone = AVCOL_SPC_UNSPECIFIED;
  constexpr AVColorRange Tv = AVCOL_RANGE_MPEG, Pc = AVCOL_RANGE_JPEG,
                         RNone = AVCOL_RANGE_UNSPECIFIED;
  // Tags describe the written pixels, not the source. Full range becomes limited where the scaler
  // reads full range and converts (J formats, grey, RGB), but plain yuv420p or 10-bit tagged full
  // keeps its tag. An RGB matrix cannot describe YUV output, so it turns into SMPTE170M. Untagged
  // input stays untagged, except that a J format gains the limited range. Reserved and unnamed
  // values become unspecified.
  const struct {
    const char* name;
    VideoColor in;
    AVPixelFormat fmt;
    VideoColor out;
  } cases[] = {
      {"hlg 10-bit", {P2020, HLG, M2020, Tv}, AV_PIX_FMT_YUV420P10LE, {P2020, HLG, M2020, Tv}},
      {"pq 10-bit", {P2020, PQ, M2020, Tv}, AV_PIX_FMT_YUV420P10LE, {P2020, PQ, M2020, Tv}},
      {"bt601 sd", {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, M601, RNone}, AV_PIX_FMT_YUV420P,
       {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, M601, RNone}},
      {"untagged", {}, AV_PIX_FMT_YUV420P, {}},
      {"untagged 4:2:2", {}, AV_PIX_FMT_YUV422P, {}},
      {"untagged rgb", {}, AV_PIX_FMT_RGB24, {}},
      {"untagged grey", {}, AV_PIX_FMT_GRAY8, {}},
      {"j format untagged", {}, AV_PIX_FMT_YUVJ420P, {PNone, TNone, MNone, Tv}},
      {"j format full", {PNone, TNone, M470, Pc}, AV_PIX_FMT_YUVJ420P, {PNone, TNone, M470, Tv}},
      {"j 4:2:2 full", {P709, TNone, MNone, Pc}, AV_PIX_FMT_YUVJ422P, {P709, TNone, MNone, Tv}},
      {"plain format full", {PNone, TNone, MNone, Pc}, AV_PIX_FMT_YUV420P, {PNone, TNone, MNone, Pc}},
      {"10-bit full", {P709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, Pc}, AV_PIX_FMT_YUV420P10LE,
       {P709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, Pc}},
      {"grey full", {PNone, TNone, MNone, Pc}, AV_PIX_FMT_GRAY8, {PNone, TNone, MNone, Tv}},
      {"rgb with matrix", {P709, AVCOL_TRC_IEC61966_2_1, AVCOL_SPC_RGB, Pc}, AV_PIX_FMT_GBRP,
       {P709, AVCOL_TRC_IEC61966_2_1, M601, Tv}},
      {"rgb primaries only", {P709, TNone, MNone, RNone}, AV_PIX_FMT_RGB24,
       {P709, TNone, MNone, RNone}},
      {"reserved values", {AVCOL_PRI_RESERVED, AVCOL_TRC_RESERVED, AVCOL_SPC_RESERVED, RNone},
       AV_PIX_FMT_YUV420P, {}},
      // Values inside each enumeration's range that name nothing.
      {"unnamed values", {static_cast<AVColorPrimaries>(15),
                          static_cast<AVColorTransferCharacteristic>(25), AVCOL_SPC_NB,
                          AVCOL_RANGE_NB},
       AV_PIX_FMT_YUV420P, {}},
  };
  for (const auto& c : cases) {
    const VideoColor o = output_color(c.in, c.fmt);
    EXPECT_EQ(o.primaries, c.out.primaries) << c.name;
    EXPECT_EQ(o.transfer, c.out.transfer) << c.name;
    EXPECT_EQ(o.matrix, c.out.matrix) << c.name;
    EXPECT_EQ(o.range, c.out.range) << c.name;
  }
}

TEST(AudioHelpers, SafeCodecsSampleFormatsAndLayouts) {
  EXPECT_TRUE(is_mp4_safe_audio_codec(AV_CODEC_ID_AAC));
  EXPECT_TRUE(is_mp4_safe_audio_codec(AV_CODEC_ID_MP3));
  EXPECT_TRUE(is_mp4_safe_audio_codec(AV_CODEC_ID_ALAC));
  for (AVCodecID id : {AV_CODEC_ID_OPUS, AV_CODEC_ID_VORBIS, AV_CODEC_ID_FLAC,
                       AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_NONE}) {
    EXPECT_FALSE(is_mp4_safe_audio_codec(id)) << id;
  }

  // Without a codec, planar float is the default, which is also what the AAC encoder takes.
  EXPECT_EQ(pick_encoder_sample_format(nullptr), AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(pick_encoder_sample_format(avcodec_find_encoder(AV_CODEC_ID_AAC)), AV_SAMPLE_FMT_FLTP);
  // The ALAC encoder lists only integer formats: its first one is taken.
  const AVCodec* alac = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  ASSERT_NE(alac, nullptr);
  const void* listed = nullptr;
  ASSERT_GE(avcodec_get_supported_config(nullptr, alac, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &listed,
                                         nullptr),
            0);
  // FFmpeg reports a null list when an encoder accepts every format, so the pointer is checked
  // before its first entry is read below.
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(pick_encoder_sample_format(alac), static_cast<const AVSampleFormat*>(listed)[0]);

  AVChannelLayout layout;
  // layout is still uninitialised here, so the function has to overwrite it without reading or
  // freeing its old content. The caller owns the result and uninitialises it after each use.
  copy_or_default_channel_layout(&layout, nullptr);
  EXPECT_EQ(layout.nb_channels, 2);
  av_channel_layout_uninit(&layout);
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  copy_or_default_channel_layout(&layout, ctx);  // no channels: stereo
  EXPECT_EQ(layout.nb_channels, 2);
  av_channel_layout_uninit(&layout);
  av_channel_layout_default(&ctx->ch_layout, 6);
  copy_or_default_channel_layout(&layout, ctx);
  EXPECT_EQ(layout.nb_channels, 6);
  av_channel_layout_uninit(&layout);
  // Releases the 5.1 layout before the fields are set by hand.
  av_channel_layout_uninit(&ctx->ch_layout);
  ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;  // as PCM in AVI arrives
  ctx->ch_layout.nb_channels = 2;
  // An unspecified order gives a channel count but no positions. The count is kept and the order
  // replaced by the default layout for it, here native stereo.
  copy_or_default_channel_layout(&layout, ctx);
  EXPECT_EQ(layout.order, AV_CHANNEL_ORDER_NATIVE);
  EXPECT_EQ(layout.nb_channels, 2);
  av_channel_layout_uninit(&layout);
  // A null destination must be tolerated; passing this call means only that it returns.
  copy_or_default_channel_layout(nullptr, ctx);
  avcodec_free_context(&ctx);
}

// An equal DTS counts as a step back, since muxers need strictly rising values. A packet without a
// DTS is kept and leaves the last value alone, so the next real DTS is still compared with the one
// before the gap. AV_NOPTS_VALUE is INT64_MIN, which makes INT64_MIN + 1 the lowest real time.
TEST(DtsStepsBack, OnlyPacketsNotAboveTheLastKeptOne) {
  constexpr int64_t kNone = AV_NOPTS_VALUE;
  // Each row: the last kept DTS, the packet's DTS, whether it steps back, the last kept after.
  const int64_t cases[][4] = {{kNone, 5, 0, 5},
                              {kNone, kNone, 0, kNone},
                              {5, 6, 0, 6},
                              {5, 5, 1, 5},
                              {5, 4, 1, 5},
                              {5, kNone, 0, 5},
                              {-3, -2, 0, -2},
                              {0, -1024, 1, 0},
                              {INT64_MAX, 0, 1, INT64_MAX},
                              {INT64_MIN + 1, INT64_MIN + 1, 1, INT64_MIN + 1}};
  AVPacket* pkt = av_packet_alloc();
  ASSERT_NE(pkt, nullptr);
  for (const auto& c : cases) {
    // The function updates the value through the pointer, so each row starts from its own copy.
    int64_t last = c[0];
    pkt->dts = c[1];
    pkt->pts = c[1];
    EXPECT_EQ(dts_steps_back(pkt, &last), c[2] == 1) << c[0] << " " << c[1];
    EXPECT_EQ(last, c[3]) << c[0] << " " << c[1];
    EXPECT_EQ(pkt->dts, c[1]);  // never retimed
  }
  int64_t last = 7;
  EXPECT_FALSE(dts_steps_back(nullptr, &last));
  EXPECT_FALSE(dts_steps_back(pkt, nullptr));
  av_packet_free(&pkt);
}

// Only a missing time moves on to the next candidate. A first picture at 0 or -7 is a real time
// and wins, so a test for zero or negative values would be wrong here.
TEST(TimeOrigin, FirstPictureThenVideoStartThenFirstAudio) {
  constexpr int64_t kNone = AV_NOPTS_VALUE;
  // Each row: first picture, video start, first audio, the origin.
  const int64_t cases[][4] = {{127920, 126000, 126000, 127920}, {kNone, 131520, 126000, 131520},
                              {kNone, kNone, 126000, 126000},   {kNone, kNone, kNone, 0},
                              {0, kNone, 5, 0},                 {-7, 0, 0, -7}};
  for (const auto& c : cases) {
    EXPECT_EQ(pick_time_origin(c[0], c[1], c[2]), c[3]) << c[0] << " " << c[1] << " " << c[2];
  }
}

// A packet is dropped when the stream starts before 0 or at an unknown time and the packet ends at
// or before 0: -1920 + 1920 = 0 is dropped, while -1000 + 1920 = 920 is kept. With no duration the
// start itself must be below 0, so the row {0, 0, -5} is kept although its sum is 0.
TEST(CopiedAudioBeforePicture, WhollyEarlierPacketsOfAnEarlyStream) {
  constexpr int64_t kNone = AV_NOPTS_VALUE;
  // Each row: pts, duration, stream start (origin at 0), dropped.
  const int64_t cases[][4] = {
      {-1920, 1920, -1920, 1},   // MPEG-TS: ends at the first picture
      {-1000, 1920, -1920, 0},   // straddles it: the edit list cuts it
      {0, 1920, -1920, 0},       {500, 1920, -1920, 0},
      {-1024, 1024, 0, 0},       // priming hidden by the input's own edit list
      {-2112, 1024, 0, 0},       // longer priming, likewise
      {-1024, 1024, 22944, 0},   // a stream that starts late
      {-145024, 1024, -144000, 1},  // sound 3 s before the picture
      {-5, 0, -5, 1},            // no duration: a start before 0 counts
      {0, 0, -5, 0},
      {-1920, 1920, kNone, 1},
      {kNone, 1920, -1920, 0},   // no timestamp: kept
      {INT64_MIN + 1, 1920, -1920, 1},
      {INT64_MIN + 1, INT64_MAX, -1920, 1},  // ends exactly at 0
      {INT64_MIN + 2, INT64_MAX, -1920, 0}};
  // The last rows sit at the edge of the type: INT64_MIN + 1 + INT64_MAX is exactly 0 and dropped,
  // and one more gives 1 and is kept. The end has to be computed without overflow for such times.
  for (const auto& c : cases) {
    EXPECT_EQ(copied_audio_before_picture(c[0], c[1], c[2]), c[3] == 1)
        << c[0] << " " << c[1] << " " << c[2];
  }
}

// The cut is the negated start limited to the range from 0 to the frame's samples: -100 cuts 100,
// and -3000 cuts all 1024. INT64_MIN has no positive counterpart in 64 bits, so the limit must
// apply before the sign is turned.
TEST(AudioSamplesBeforePicture, CutsOnlyWhatLiesBeforeIt) {
  // Each row: the frame's start in samples after the picture, its samples, the cut.
  const int64_t cases[][3] = {{0, 1024, 0},          {700, 1024, 0},       {-1024, 1024, 1024},
                              {-3000, 1024, 1024},   {-100, 1024, 100},    {-1023, 1024, 1023},
                              {-5, 0, 0},            {INT64_MIN, 1024, 1024}};
  for (const auto& c : cases) {
    EXPECT_EQ(audio_samples_before_picture(c[0], static_cast<int>(c[1])), c[2]) << c[0];
  }
}

TEST(FindAudioStream, FirstAudioOtherThanTheSkippedOne) {
  AVFormatContext* fmt = avformat_alloc_context();
  const AVMediaType types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_SUBTITLE, AVMEDIA_TYPE_AUDIO,
                               AVMEDIA_TYPE_AUDIO};
  for (AVMediaType t : types) avformat_new_stream(fmt, nullptr)->codecpar->codec_type = t;
  // 99 is neither a valid index nor the -1 for "not found", so a result that was never stored is
  // noticed.
  int index = 99;
  EXPECT_EQ(find_audio_stream(fmt, 0, &index), fmt->streams[2]);
  EXPECT_EQ(index, 2);
  // Skipping stream 2, which is itself audio, has to move on to stream 3 instead of giving up.
  EXPECT_EQ(find_audio_stream(fmt, 2, &index), fmt->streams[3]);
  EXPECT_EQ(index, 3);
  fmt->streams[3]->codecpar->codec_type = AVMEDIA_TYPE_DATA;
  EXPECT_EQ(find_audio_stream(fmt, 2, &index), nullptr);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(find_audio_stream(nullptr, -1, &index), nullptr);
  // The index output is optional; the stream is still returned without it.
  EXPECT_EQ(find_audio_stream(fmt, 0, nullptr), fmt->streams[2]);
  avformat_free_context(fmt);
}

TEST(AvErrorText, SystemAndFfmpegTexts) {
  EXPECT_EQ(av_error_text(AVERROR(EINVAL)), std::string(strerror(EINVAL)));
  EXPECT_EQ(av_error_text(AVERROR_EOF), "End of file");
  EXPECT_EQ(av_error_text(AVERROR_EXIT), "Immediate exit requested");
  // 63 characters plus the terminating zero fill FFmpeg's error buffer of 64 bytes, so even an
  // unknown code must give a text that fits.
  EXPECT_LE(av_error_text(-123456).size(), 63u);
}

TEST(ReportTranscodeProgress, RisesFromThreeToNinetyNine) {
  FakeJni jni;
  AVFormatContext* in = avformat_alloc_context();
  AVStream* st = avformat_new_stream(in, nullptr);
  st->time_base = {1, 1000};
  // The container's duration is in microseconds while the frame times are in the stream's time
  // base, here milliseconds. Both must be brought to one unit: 6000 ms of 60 s is 10 %.
  in->duration = 60 * 1000000LL;
  AVFrame* f = av_frame_alloc();
  // Starting at 2 lets the lowest value, 3, pass the test for being above the last one reported.
  int last = 2;
  // best_effort_timestamp is preferred and pts is the fallback: (6500, 0) counts as 6.5 s, not as
  // 0. An event is sent only when the whole percentage rises, and last carries that state from
  // call to call.
  auto at = [&](int64_t best, int64_t pts) {
    f->best_effort_timestamp = best;
    f->pts = pts;
    report_transcode_progress(jni.env(), jni.listener(), in, st, f, &last);
  };
  at(0, 0);                          // 3 even at time 0
  at(AV_NOPTS_VALUE, 1000);          // 1.6 %: below the last, nothing
  at(AV_NOPTS_VALUE, 6000);          // 10 % from pts
  at(6500, 0);                       // still 10: nothing
  at(3000, 0);                       // goes back: nothing
  at(AV_NOPTS_VALUE, AV_NOPTS_VALUE);  // no time: nothing
  at(59900, 0);                      // 99, never 100
  at(120000, 0);                     // past the end: 99 again, nothing
  EXPECT_EQ(jni.events(), (std::vector<ProgressEvent>{
                              {3, "Memproses video..."}, {10, "Memproses video..."},
                              {99, "Memproses video..."}}));
  EXPECT_EQ(last, 99);

  // An input stream that starts at 10 s: its own clock counts (no start time subtracted).
  FakeJni jni2;
  // last is set back by hand, because the 99 left by the first part would suppress every later
  // report.
  last = 2;
  in->duration = 100 * 1000000LL;
  f->best_effort_timestamp = 10000;
  report_transcode_progress(jni2.env(), jni2.listener(), in, st, f, &last);
  // Without a duration no percentage can be formed, so the call at 90 s sends nothing. The call
  // after it has no listener either, and only the 10 from before remains.
  in->duration = 0;
  f->best_effort_timestamp = 90000;
  report_transcode_progress(jni2.env(), jni2.listener(), in, st, f, &last);
  report_transcode_progress(jni2.env(), nullptr, in, st, f, &last);
  EXPECT_EQ(jni2.events(), (std::vector<ProgressEvent>{{10, "Memproses video..."}}));

  av_frame_free(&f);
  avformat_free_context(in);
}

TEST(AudioResample, NullArgumentsAndEmptyQueue) {
  AudioSampleQueue q;
  int64_t count = 0;
  // Resampling without its objects is an error, while flushing below returns 0 for the same nulls,
  // because a job without an audio encoder has nothing left to flush.
  EXPECT_EQ(resample_and_encode_audio(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &count, q),
            AVERROR(EINVAL));
  EXPECT_EQ(encode_remaining_audio(nullptr, nullptr, nullptr, &count, q), 0);
  EXPECT_EQ(audio_queue_size(q), 0);
}

TEST(EncodeAndWrite, CancelStopsBeforeTheFrameIsSent) {
  // All pointers passed below are null, so the calls can return AVERROR_EXIT only if the cancel
  // flag is looked at before any of them is used.
  set_cancel_requested(true);
  EXPECT_EQ(encode_and_write_video(nullptr, nullptr, nullptr, nullptr), AVERROR_EXIT);
  EXPECT_EQ(encode_and_write_audio(nullptr, nullptr, nullptr, nullptr), AVERROR_EXIT);
  // The flag outlives this test and would cancel later jobs in the same process if it stayed set.
  reset_cancel();
}

// Regression (found by the fuzzer): a decoder that could not tell its pixel format made the
// scaler library abort the process; now the scaler is refused like any failed creation.
TEST(EnsureScaler, RefusesUnknownFormatsAndRemakesOnChange) {
  LogCapture log;
  VideoJob job;
  job.convW = 32;
  job.convH = 24;
  EXPECT_EQ(ensure_scaler(job, 32, 24, AV_PIX_FMT_NONE), AVERROR(EINVAL));
  EXPECT_EQ(ensure_scaler(job, 32, 24, 100000), AVERROR(EINVAL));
  EXPECT_EQ(ensure_scaler(job, 0, 24, AV_PIX_FMT_YUV420P), AVERROR(EINVAL));
  // Grey-with-alpha float, which the EXR decoder gives: the scaler's set-up would abort.
  EXPECT_EQ(ensure_scaler(job, 32, 24, AV_PIX_FMT_YAF32LE), AVERROR(EINVAL));
  EXPECT_EQ(ensure_scaler(job, 32, 24, AV_PIX_FMT_YAF32BE), AVERROR(EINVAL));
  // No refused call may leave a context behind, and each of the five logs one line, which is what
  // the count below checks.
  EXPECT_EQ(job.sws, nullptr);
  EXPECT_EQ(log.matching("E/MarlowQuintNative: sws_getContext failed").size(), 5u);
  ASSERT_EQ(ensure_scaler(job, 64, 48, AV_PIX_FMT_YUV420P), 0);
  SwsContext* first = job.sws;
  ASSERT_EQ(ensure_scaler(job, 64, 48, AV_PIX_FMT_YUV420P), 0);
  // An unchanged size and format must reuse the context. Making a new one for each frame would
  // give the same picture at a much higher cost.
  EXPECT_EQ(job.sws, first);
  ASSERT_EQ(ensure_scaler(job, 96, 64, AV_PIX_FMT_YUV444P), 0);
  // The remembered source values are compared and not the pointer, because a new context may be
  // allocated at the address of the old one.
  EXPECT_EQ(job.swsSrcW, 96);
  EXPECT_EQ(job.swsSrcFmt, AV_PIX_FMT_YUV444P);
  release_video_job(job);
  EXPECT_EQ(job.sws, nullptr);
}

// ---- Descriptor I/O --------------------------------------------------------------------

struct FdFile {
  // dir must stay declared before path: members are initialised in declaration order, and path is
  // built from dir.
  TempDir dir;
  std::string path;
  explicit FdFile(size_t bytes) : path(dir.file("data.bin")) {
    std::vector<uint8_t> content(bytes);
    // Each byte holds its own offset modulo 256, so a byte that was read tells where the read
    // happened.
    for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<uint8_t>(i);
    write_file(path, content);
  }
};

TEST(CreateFdAvio, NegativeDescriptorIsBadfAndLogsNothing) {
  LogCapture log;
  // errno is cleared first so that EBADF can be credited to the call and not to something earlier.
  errno = 0;
  EXPECT_EQ(create_fd_avio(-1, false), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(create_fd_avio(-7, true), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(log.lines().empty());
  free_fd_avio(nullptr);
}

TEST(CreateFdAvio, OutputIsTruncatedRewoundAndCallerKeepsItsDescriptor) {
  FdFile f(1000);
  // Taken before the open, so that the comparison at the end shows both the test's descriptor and
  // the record's own one closed again.
  const int before = open_fd_count();
  const int fd = open(f.path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Moves away from the start, so that the later check for offset 0 proves a rewind.
  ASSERT_EQ(lseek(fd, 300, SEEK_SET), 300);
  FdAvio* rec = create_fd_avio(fd, true);
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->readable);
  // The record works on a descriptor of its own. That is why it can be closed with the record
  // while the caller's stays open.
  EXPECT_NE(rec->fd, fd);
  // The I/O callbacks get the opaque pointer as their first argument, so it has to be the record
  // itself.
  EXPECT_EQ(rec->avio->opaque, rec);
  EXPECT_EQ(rec->avio->seekable, AVIO_SEEKABLE_NORMAL);
  EXPECT_EQ(file_size(f.path), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(fd_avio_write(rec, data, 5), 5);
  free_fd_avio(rec);
  EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "caller's descriptor must stay open";
  EXPECT_EQ(file_size(f.path), 5);
  close(fd);
  EXPECT_EQ(open_fd_count(), before);
}

TEST(CreateFdAvio, WriteOnlyOutputHasNoReadCallback) {
  FdFile f(10);
  const int fd = open(f.path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(fd_is_readable(fd));
  FdAvio* rec = create_fd_avio(fd, true);
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->readable);
  // With no read callback FFmpeg cannot try to read from a descriptor that does not allow it.
  EXPECT_EQ(rec->avio->read_packet, nullptr);
  free_fd_avio(rec);
  close(fd);
}

TEST(CreateFdAvio, PipeInputLogsButStaysSeekableAndSeeksFailWithEspipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  LogCapture log;
  FdAvio* rec = create_fd_avio(p[0], false);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(log.matching("input fd is not seekable at start: ").size(), 1u);
  EXPECT_TRUE(log.contains(std::string("D/MarlowQuintNative: input fd is not seekable at start: ") +
                           strerror(ESPIPE)));
  // The context still claims to be seekable, so a failure appears only when a seek is tried, as
  // -ESPIPE from the callback.
  EXPECT_EQ(rec->avio->seekable, AVIO_SEEKABLE_NORMAL);
  EXPECT_EQ(fd_avio_seek(rec, 0, SEEK_SET), -ESPIPE);
  EXPECT_EQ(fd_avio_seek(rec, 0, AVSEEK_SIZE), -ESPIPE);
  ASSERT_EQ(write(p[1], "xyz", 3), 3);
  // With the only write end closed, the pipe gives its three bytes and then reports the end. The
  // callback must turn that zero-byte read into AVERROR_EOF, which is how FFmpeg expects the end
  // to be told.
  close(p[1]);
  uint8_t buf[8];
  EXPECT_EQ(fd_avio_read(rec, buf, 8), 3);
  EXPECT_EQ(fd_avio_read(rec, buf, 8), AVERROR_EOF);
  free_fd_avio(rec);
  close(p[0]);
}

TEST(FdIsReadable, KeepsTheOffsetAndConsumesNothingFromAPipe) {
  FdFile f(20);
  const int fd = open(f.path.c_str(), O_RDONLY);
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  EXPECT_TRUE(fd_is_readable(fd));
  // The check must not move the offset, since the descriptor is used for real I/O afterwards.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
  ASSERT_EQ(lseek(fd, 0, SEEK_END), 20);
  EXPECT_TRUE(fd_is_readable(fd));  // at the end still counts
  close(fd);
  EXPECT_FALSE(fd_is_readable(-1));

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "q", 1), 1);
  // A pipe counts as not readable even with a byte waiting. The read below proves that the check
  // did not swallow that byte.
  EXPECT_FALSE(fd_is_readable(p[0]));
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'q');
  close(p[0]);
  close(p[1]);
}

TEST(FdAvioCallbacks, RejectBadArgumentsBeforeAnySystemCall) {
  FdAvio closed;  // fd -1
  uint8_t buf[4] = {};
  EXPECT_EQ(fd_avio_read(nullptr, buf, 4), AVERROR(EINVAL));
  EXPECT_EQ(fd_avio_read(&closed, buf, 4), AVERROR(EINVAL));
  EXPECT_EQ(fd_avio_write(nullptr, buf, 4), AVERROR(EINVAL));
  EXPECT_EQ(fd_avio_write(&closed, buf, 4), AVERROR(EINVAL));
  EXPECT_EQ(fd_avio_seek(nullptr, 0, 0), AVERROR(EINVAL));
  EXPECT_EQ(fd_avio_seek(&closed, 0, 0), AVERROR(EINVAL));
  // A plausible descriptor is set here so that the errors below can come only from the null buffer
  // or the zero length.
  FdAvio open_rec;
  open_rec.fd = 0;
  EXPECT_EQ(fd_avio_read(&open_rec, nullptr, 4), AVERROR(EINVAL));
  EXPECT_EQ(fd_avio_read(&open_rec, buf, 0), AVERROR(EINVAL));
  EXPECT_EQ(fd_avio_write(&open_rec, nullptr, 4), AVERROR(EINVAL));
  EXPECT_EQ(fd_avio_write(&open_rec, buf, 0), AVERROR(EINVAL));
}

TEST(FdAvioCallbacks, SeekSizeAndForceMaskingOnAFile) {
  FdFile f(1000);
  const int fd = open(f.path.c_str(), O_RDONLY);
  FdAvio* rec = create_fd_avio(fd, false);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(fd_avio_seek(rec, 10, SEEK_SET), 10);
  // A size query ignores its offset argument and must put the position back. The next line sees
  // this through the caller's descriptor, which shares its file offset with the record's.
  EXPECT_EQ(fd_avio_seek(rec, 12345, AVSEEK_SIZE), 1000);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
  // 0x20000 is FFmpeg's AVSEEK_FORCE, which must be masked off before the rest is used as whence:
  // 0x20001 leaves SEEK_CUR and moves from 10 to 15, and 0x20002 leaves SEEK_END and gives 1000 -
  // 100 = 900.
  EXPECT_EQ(fd_avio_seek(rec, 5, 0x20001), 15);    // from the current offset
  EXPECT_EQ(fd_avio_seek(rec, -100, 0x20002), 900);  // from the end
  EXPECT_EQ(fd_avio_seek(rec, 7, 0x20000), 7);     // from the start
  EXPECT_EQ(fd_avio_seek(rec, 3, 0), 3);
  EXPECT_EQ(fd_avio_seek(rec, -5, SEEK_SET), -EINVAL);
  // A size query with the force bit is not a size query: it seeks from the start.
  EXPECT_EQ(fd_avio_seek(rec, 8, AVSEEK_SIZE | AVSEEK_FORCE), 8);
  uint8_t buf[4];
  EXPECT_EQ(fd_avio_read(rec, buf, 4), 4);
  // The byte at offset 8 has the value 8, so the seek really moved the file and did not merely
  // return the number.
  EXPECT_EQ(buf[0], 8);
  ASSERT_EQ(fd_avio_seek(rec, 0, SEEK_END), 1000);
  EXPECT_EQ(fd_avio_read(rec, buf, 4), AVERROR_EOF);
  free_fd_avio(rec);
  close(fd);
}

// An empty handler is needed. With SIG_IGN the signal would not interrupt the read, and the
// default action of SIGUSR1 would end the process.
void ignore_signal(int) {}

TEST(FdAvioCallbacks, ReadInterruptedBySignalIsRepeated) {
  struct sigaction sa = {};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: read returns EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FdAvio rec;
  rec.fd = p[0];
  // Taken in the test's thread, because pthread_self inside the lambda would name the writer and
  // the signal would miss the blocked read.
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    // The first pause gives the reader time to block in read, and the second lets the signal
    // arrive while the pipe is still empty. Without a repeat after EINTR the call would return an
    // error instead of the two bytes.
    usleep(100000);
    pthread_kill(reader, SIGUSR1);
    usleep(100000);
    (void)!write(p[1], "ok", 2);
  });
  uint8_t buf[4];
  EXPECT_EQ(fd_avio_read(&rec, buf, 4), 2);
  writer.join();
  // Puts the old handler back, since signal actions belong to the whole process.
  sigaction(SIGUSR1, &old, nullptr);
  close(p[0]);
  close(p[1]);
}

TEST(FdAvioCallbacks, WriteErrorsAndPartialWrites) {
  // /dev/full fails every write with ENOSPC.
  FdAvio full;
  full.fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(full.fd, 0);
  const uint8_t data[3] = {1, 2, 3};
  // The system error comes back negated, so the caller can tell a full device from other failures.
  EXPECT_EQ(fd_avio_write(&full, data, 3), -ENOSPC);
  close(full.fd);

  // A pipe smaller than the piece takes it in several partial writes.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<uint8_t> big(200000, 7);
  std::vector<uint8_t> got;
  // The pipe holds far less than 200000 bytes, so the write would block forever without a second
  // thread emptying it.
  std::thread drain([&] {
    uint8_t b[8192];
    ssize_t n;
    while ((n = read(p[0], b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
  });
  FdAvio rec;
  rec.fd = p[1];
  EXPECT_EQ(fd_avio_write(&rec, big.data(), static_cast<int>(big.size())),
            static_cast<int>(big.size()));
  // The drain loop ends only when read returns 0, which needs the write end closed. Joining first
  // would hang.
  close(p[1]);
  drain.join();
  close(p[0]);
  EXPECT_EQ(got.size(), big.size());
}

}  // namespace
