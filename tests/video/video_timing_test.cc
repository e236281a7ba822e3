// video_timing_test.cc - the output frame rate and where each picture goes in the output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "video/video.h"
#include "video_fixtures.h"

namespace {

bool eq(AVRational r, int num, int den) { return r.num == num && r.den == den; }

// Frame times in milliseconds, each stretch at its own rate.
std::vector<int64_t> stretches(const std::vector<std::pair<double, int>>& fps_and_frames) {
  std::vector<int64_t> t;
  double now = 0;
  for (const auto& s : fps_and_frames) {
    for (int i = 0; i < s.second; ++i) {
      t.push_back(static_cast<int64_t>(now * 1000 + 0.5));
      now += 1.0 / s.first;
    }
  }
  return t;
}

TEST(FastFrameRate, TheFastStretchesWinWhateverTheirShare) {
  const AVRational ms{1, 1000};
  const struct {
    std::vector<std::pair<double, int>> input;
    double fps;
  } cases[] = {
      {{{30, 300}}, 30},                        // steady, rounded to milliseconds
      {{{30, 100}, {10, 34}, {30, 100}}, 30},   // low light in the middle
      {{{30, 90}, {24, 144}}, 30},              // the slower part is the longer one
      {{{60, 120}, {1.0 / 6, 2}, {60, 120}}, 60},  // screen recording: bursts and a still
      {{{30000.0 / 1001, 200}}, 29.97},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(fast_frame_rate(stretches(c.input), ms), c.fps, c.fps * 0.01) << c.fps;
  }
  EXPECT_EQ(fast_frame_rate({0, 33, 67, 100}, ms), 0);  // too few
  EXPECT_EQ(fast_frame_rate({5, 5, 5, 5, 5, 5, 5}, ms), 0);  // no time passes
  EXPECT_EQ(fast_frame_rate(stretches({{30, 30}}), AVRational{0, 1}), 0);
}

TEST(ChooseFrameRate, AverageForSteadyInputsFastRateOtherwiseBounded) {
  const AVRational none{0, 0};
  const struct {
    AVRational average, real;
    double fast;
    AVRational want;
  } cases[] = {
      // Steady: the average, exactly (also when FFmpeg's base rate differs).
      {{30, 1}, {30, 1}, 30.02, {30, 1}},
      {{12, 1}, {48, 1}, 12.0, {12, 1}},
      {{30000, 1001}, {30000, 1001}, 29.99, {30000, 1001}},
      {{2997, 100}, none, 30.2, {2997, 100}},  // within 1 %
      {{25, 1}, {25, 1}, 0, {25, 1}},          // unknown fast rate
      {{30, 1}, {30, 1}, 20, {30, 1}},         // slower than the average
      // Variable: FFmpeg's base rate or a common rate when close, else the estimate.
      {{70, 3}, {30, 1}, 30.1, {30, 1}},
      {{124, 5}, {60, 1}, 59.9, {60, 1}},
      {{26, 1}, {120, 1}, 29.95, {30000, 1001}},
      {{26, 1}, {120, 1}, 30.05, {30, 1}},  // the nearest common rate
      {{10, 1}, none, 15.0, {15, 1}},
      // At most 120, unless the average is higher.
      {{100, 1}, none, 240, {120, 1}},
      {{150, 1}, none, 240, {150, 1}},
  };
  for (const auto& c : cases) {
    const AVRational r = choose_frame_rate(c.average, c.real, c.fast);
    EXPECT_TRUE(eq(r, c.want.num, c.want.den))
        << c.average.num << "/" << c.average.den << " fast " << c.fast << ": " << r.num << "/"
        << r.den;
  }
}

TEST(PictureSlot, NearestSlotGapsDropsAndClockResets) {
  const AVRational ms{1, 1000}, fps30{1, 30};
  int64_t next = 0, shift = 0;
  const auto slot = [&](int64_t t, bool jump = false) {
    return picture_slot(t, ms, fps30, jump, &next, &shift);
  };
  EXPECT_EQ(slot(0), 0);
  EXPECT_EQ(slot(33), 1);
  EXPECT_EQ(slot(67), 2);  // rounded up to the millisecond: still its own slot
  EXPECT_EQ(slot(200), 6);  // a gap: slots 3 to 5 are the caller's to fill
  EXPECT_EQ(next, 7);
  EXPECT_EQ(slot(210), -1);  // slot 6 is taken
  EXPECT_EQ(next, 7);
  EXPECT_EQ(slot(AV_NOPTS_VALUE), 7);  // no time: the next slot
  EXPECT_EQ(slot(5, true), 8);  // a reset lands on the next slot, and later pictures follow
  EXPECT_EQ(slot(38), 9);
  EXPECT_EQ(shift, 8);
}

TEST(PictureTiming, BeforeStartAndClockJumps) {
  EXPECT_TRUE(picture_before_start(-1, 0));
  EXPECT_TRUE(picture_before_start(-3000, -3000));  // a negative start: 0 is the beginning
  EXPECT_TRUE(picture_before_start(89, 90));
  EXPECT_FALSE(picture_before_start(0, AV_NOPTS_VALUE));
  EXPECT_TRUE(picture_before_start(-1, AV_NOPTS_VALUE));
  EXPECT_FALSE(picture_before_start(AV_NOPTS_VALUE, 0));
  EXPECT_FALSE(picture_before_start(126000, 126000));

  const int64_t limit = PICTURE_TIME_JUMP_US, reset = PICTURE_CLOCK_RESET_US;
  const struct {
    int64_t step;
    bool may_reset, within;
    bool jumps;
  } cases[] = {
      {-limit, false, true, false},     // broken times: the picture is dropped as taken
      {-limit - 1, false, true, true},
      {limit + 1, false, true, false},  // a long still of a screen recording
      {limit + 1, false, false, true},  // past the input's length
      {limit, false, false, false},
      {PICTURE_MAX_STILL_US, false, true, false},  // ten minutes of one slide
      {PICTURE_MAX_STILL_US + 1, false, true, true},
      {-reset, true, true, false},
      {-reset - 1, true, true, true},   // MPEG-TS segments joined: the clock starts again
      {limit + 1, true, true, true},
      {limit, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture_time_jumps(c.step, c.may_reset, c.within), c.jumps)
        << c.step << " " << c.may_reset << " " << c.within;
  }
}

// The whole job on a 30 fps MP4 with a half-second gap and one extra picture 8 ms after
// another: the gap's frames repeat, the extra picture is dropped, 2 s give 60 frames.
TEST(PicturePlacement, GapsRepeatAndTakenSlotsDrop) {
  const std::string in = vfix::clip(
      "gap.mp4",
      "-f lavfi -i \"testsrc2=s=96x64:r=120:d=2,select='not(mod(n\\,4))*not(between(t\\,1\\,"
      "1.49))+eq(n\\,41)'\" -c:v libx264 -preset ultrafast -fps_mode passthrough");
  ASSERT_EQ(vfix::video_frame_count(in), 60 - 15 + 1) << "fixture";
  const std::string out = vfix::out_path("gap_out.mp4");
  const int in_fd = open(in.c_str(), O_RDONLY);
  const int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const int ret = transcode_fd_to_fd(nullptr, in_fd, out_fd, 0, 0, 30, 0, "libx264", "ultrafast",
                                     "copy", 0, nullptr);
  close(in_fd);
  close(out_fd);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(vfix::stream_of(out, "video").at("avg_frame_rate"), "30/1");
  EXPECT_EQ(vfix::video_frame_count(out), 60);
  const std::vector<long long> pts = vfix::packet_pts(out, "video");
  ASSERT_EQ(pts.size(), 60u);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], pts[1] - pts[0]) << i;
}

}  // namespace
