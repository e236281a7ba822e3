// video_damage_test.cc - damaged input without the JVM (so also under the sanitizers): the
// bound on decoding errors, the audio clock check, and the job over damaged fixtures.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_jni.h"
#include "test_util.h"
#include "video/video.h"
#include "video_damage_fixtures.h"
#include "video_fixtures.h"

namespace {

// The bound holds over the last 100 results, wherever the errors fall in them.
TEST(DecodeErrorWindow, FailsPastHalfOfTheLastHundred) {
  DecodeErrorWindow w;
  for (int i = 0; i < DECODE_ERRORS_ALLOWED; ++i) EXPECT_FALSE(record_decode_result(w, true));
  EXPECT_TRUE(record_decode_result(w, true)) << "51 errors in a row";

  // 50 errors, then good results push them out one by one: 50 more errors stay within the
  // bound once 50 good results lie between.
  DecodeErrorWindow s;
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(record_decode_result(s, true));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(record_decode_result(s, false));
  EXPECT_EQ(s.held, DECODE_WINDOW);
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(record_decode_result(s, true)) << "error " << i << " replaces an old one";
  }
  EXPECT_EQ(s.errors, 50);
  // The next one replaces a good result.
  EXPECT_TRUE(record_decode_result(s, true));

  // One error in every two for ever: never past the bound.
  DecodeErrorWindow a;
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(record_decode_result(a, i % 2 == 0)) << i;
}

TEST(AudioClock, BrokenOnlyWhenItStepsForwardByFarLessThanAPacket) {
  const struct {
    int64_t step, length;
    bool broken;
  } cases[] = {
      {1, 100, true},      // the AVI whose header counts 100 times too fast
      {0, 1152, true},     // every packet at the same time
      {24, 100, true},     // still under a quarter
      {25, 100, false},
      {100, 100, false},   // a steady clock
      {21, 21, false},     // millisecond stamps around 21.3 ms packets
      {22, 21, false},
      {-50, 100, false},   // steps back: a joint, handled by dropping, not by counting
      {1, 0, false},       // length unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_clock_is_broken(c.step, c.length), c.broken) << c.step << "/" << c.length;
  }
}

// The damaged fixtures of the JVM tests, for the memory checks: results and the output.
TEST(VideoDamageJob, DamagedInputsEndAsTheyShould) {
  const std::string src = vfix::video_src(96, 64, 24, 12) + " " + vfix::audio_src(2);
  const std::string mp3 =
      vfix::clip("n_mp3.mp4", src + " -c:v libx264 -preset ultrafast -c:a libmp3lame");
  const std::string avi =
      vfix::clip("n_mp3.avi", src + " -c:v libx264 -preset veryfast -bf 2 -c:a libmp3lame");
  const struct {
    const char* name;
    std::string in;
    const char* audio;
    int ret;
  } cases[] = {
      {"video packet", vfix::with_damaged_packets("n_v.mp4", mp3, "video", {5}), "aac", 0},
      {"audio packet", vfix::with_damaged_packets("n_a.mp4", mp3, "audio", {5}), "aac", 0},
      {"h264 init", vfix::init_segment("n_init.mp4", src + " -c:v libx264 -c:a aac"), "aac",
       AVERROR_INVALIDDATA},
      {"hevc init", vfix::init_segment("n_init5.mp4", src + " -c:v libx265 -c:a aac"), "aac",
       AVERROR_INVALIDDATA},
      {"broken clock, copy", vfix::with_broken_audio_clock("n_b.avi", avi), "copy", 0},
      {"broken clock, aac", vfix::with_broken_audio_clock("n_b.avi", avi), "aac", 0},
  };
  for (const auto& c : cases) {
    FakeJni jni;
    const std::string out = vfix::out_path("n_out.mp4");
    const int in_fd = open(c.in.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const int ret = transcode_fd_to_fd(jni.env(), in_fd, out_fd, 0, 0, 30, 0, "libx264",
                                       "ultrafast", c.audio, 0, jni.listener());
    close(in_fd);
    close(out_fd);
    EXPECT_EQ(ret, c.ret) << c.name;
    EXPECT_EQ(jni.rule_violations(), 0) << c.name;
    if (c.ret == 0) {
      EXPECT_TRUE(vfix::probes_clean(out)) << c.name;
      EXPECT_FALSE(vfix::stream_of(out, "audio").empty()) << c.name;
    }
  }
}

}  // namespace
