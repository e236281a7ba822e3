// video_damage_jvm_test.cc - damaged and incomplete inputs through a real JVM: packets that
// do not decode, initialisation segments without a picture, an audio clock that cannot be
// right.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jvm_harness.h"
#include "test_util.h"
#include "video_damage_fixtures.h"
#include "video_fixtures.h"

namespace {

using Events = std::vector<ProgressEvent>;
constexpr int kInvalidData = -1094995529;  // AVERROR_INVALIDDATA
const char kInvalidText[] = "Native error: Invalid data found when processing input";

struct JobRun {
  int ret = 0;
  Events events;
  std::vector<std::string> log;
};

// Into a file that held "old", through descriptors, with the log lines of the job.
JobRun run_job(const std::string& in, const std::string& out, const char* audio) {
  write_file(out, std::string("old"));
  jvm::Listener listener;
  jvm::clear_log();
  const int before = open_fd_count();
  const int in_fd = open(in.c_str(), O_RDONLY);
  const int out_fd = open(out.c_str(), O_RDWR);
  JobRun run;
  run.ret = jvm::compress_fd(in_fd, out_fd, 0, 0, 30, 0, "libx264", "ultrafast", audio, 0,
                             listener.obj());
  close(in_fd);
  close(out_fd);
  EXPECT_EQ(open_fd_count(), before) << "descriptor leaked";
  run.events = listener.events();
  run.log = jvm::log_lines();
  return run;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& log,
                                        const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : log) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

double stream_duration(const std::string& path, const std::string& type) {
  const auto s = vfix::stream_of(path, type);
  if (s.empty() || s.count("duration") == 0 || s.at("duration") == "N/A") return -1;
  return std::stod(s.at("duration"));
}

// 2 s at 12 fps (one key frame), 96x64 H.264, with a tone.
std::string clip_24(const std::string& name, const std::string& audio_codec) {
  return vfix::clip(name, vfix::video_src(96, 64, 24, 12) + " " + vfix::audio_src(2) +
                              " -c:v libx264 -preset ultrafast -g 100 -c:a " + audio_codec);
}

// ---- One damaged packet ------------------------------------------------------------------

struct OneDamage {
  const char* name;
  const char* type;       // the stream whose packet is damaged
  const char* audio;      // audio mode
  const char* warning;    // the one warning line, from its start
};

// The job goes on past the packet as players do: a whole output of the input's length, the
// picture and sound both there, and one warning naming what was skipped.
TEST(VideoDamageJvm, OneDamagedPacketIsSkippedWithOneWarning) {
  const OneDamage cases[] = {
      {"video, copy", "video", "copy",
       "W/MarlowQuintNative: Video packet skipped: avcodec_send_packet failed: Invalid data"},
      {"video, aac", "video", "aac",
       "W/MarlowQuintNative: Video packet skipped: avcodec_send_packet failed: Invalid data"},
      {"audio, aac", "audio", "aac",
       "W/MarlowQuintNative: Audio packet skipped: audio avcodec_send_packet failed: Invalid data"},
  };
  const std::string base = clip_24("damage_base.mp4", "aac");
  for (const OneDamage& c : cases) {
    const std::string in = vfix::with_damaged_packets(std::string("damaged_") + c.type + ".mp4",
                                                      base, c.type, {7});
    const std::string out = vfix::out_path("damaged_out.mp4");
    const JobRun run = run_job(in, out, c.audio);
    ASSERT_EQ(run.ret, 0) << c.name;
    EXPECT_EQ(run.events.back(), (ProgressEvent{100, "Done"})) << c.name;
    const auto warnings = lines_starting(run.log, "W/");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << c.name << ": " << warnings[0];
    EXPECT_TRUE(lines_starting(run.log, "E/").empty()) << c.name;
    EXPECT_TRUE(vfix::probes_clean(out)) << c.name;
    // One picture or none lost of 24, one audio packet's length at most.
    const int frames = vfix::video_frame_count(out);
    EXPECT_GE(frames, 23) << c.name;
    EXPECT_LE(frames, 24) << c.name;
    EXPECT_NEAR(stream_duration(out, "video"), 2.0, 0.1) << c.name;
    EXPECT_NEAR(stream_duration(out, "audio"), 2.0, 0.1) << c.name;
  }
}

// ---- Damage past the bound, and no picture at all ----------------------------------------

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// More than 50 damaged packets among 100 end the job; 50 do not. A stream of which no packet
// decodes fails with the same code as an input without any picture.
TEST(VideoDamageJvm, DamagePastTheBoundFailsTheJob) {
  const std::string base = vfix::clip(
      "damage_100.mp4", vfix::video_src(96, 64, 120, 12) +
                            " -c:v libx264 -preset ultrafast -g 1000 -an");
  const std::string twelve = vfix::clip(
      "damage_12.mp4", vfix::video_src(96, 64, 12, 12) + " -c:v libx264 -preset ultrafast");
  const struct {
    const char* name;
    std::string in;
    int ret;
    size_t warnings;
    const char* error;  // the error line before "Native error", "" for none
  } cases[] = {
      {"50 of 100", vfix::with_damaged_packets("d50.mp4", base, "video", range(40, 90)), 0, 50,
       ""},
      {"51 of 100", vfix::with_damaged_packets("d51.mp4", base, "video", range(40, 91)),
       kInvalidData, 50, "E/MarlowQuintNative: Too many video decoding errors: 51 of the last 91"},
      // Probing finds no picture format either: the job ends before it opens the output.
      {"every packet", vfix::with_damaged_packets("dall.mp4", twelve, "video", range(0, 12)),
       kInvalidData, 0, "E/MarlowQuintNative: No picture in the video stream: no format"},
  };
  for (const auto& c : cases) {
    const std::string out = vfix::out_path("bound_out.mp4");
    const JobRun run = run_job(c.in, out, "copy");
    EXPECT_EQ(run.ret, c.ret) << c.name;
    EXPECT_EQ(lines_starting(run.log, "W/").size(), c.warnings) << c.name;
    if (c.ret == 0) {
      EXPECT_TRUE(vfix::probes_clean(out)) << c.name;
      continue;
    }
    EXPECT_EQ(run.events.back(), (ProgressEvent{0, kInvalidText})) << c.name;
    bool found = false;
    for (const std::string& l : run.log) found = found || l.rfind(c.error, 0) == 0;
    EXPECT_TRUE(found) << c.name;
  }
}

// ---- Inputs without a picture ------------------------------------------------------------

// Initialisation segments (tracks, no samples) fail with one code whatever the codec. H.264
// shows no picture format while the input is opened, so the output is left as it was; HEVC
// states its format in the track, so the job starts and leaves the MP4 header alone, which
// holds no stream.
TEST(VideoDamageJvm, InitSegmentsFailWithInvalidData) {
  const std::string src = vfix::video_src() + " " + vfix::audio_src() + " -c:a aac ";
  const struct {
    const char* name;
    std::string in;
    bool untouched;
  } cases[] = {
      {"h264", vfix::init_segment("init264.mp4", src + "-c:v libx264 -preset ultrafast"), true},
      {"hevc", vfix::init_segment("init265.mp4", src + "-c:v libx265 -preset ultrafast"), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vfix::packet_pts(c.in, "video").empty()) << c.name << ": a picture in the fixture";
    for (const char* mode : {"copy", "aac"}) {
      const std::string out = vfix::out_path("init_out.mp4");
      const JobRun run = run_job(c.in, out, mode);
      EXPECT_EQ(run.ret, kInvalidData) << c.name << " " << mode;
      EXPECT_EQ(run.events.back(), (ProgressEvent{0, kInvalidText})) << c.name;
      EXPECT_EQ(lines_starting(run.log, "E/MarlowQuintNative: No picture in the video stream")
                    .size(),
                1u)
          << c.name;
      if (c.untouched) {
        EXPECT_EQ(run.events.size(), 2u) << c.name;
        EXPECT_EQ(file_size(out), 3) << c.name << ": output touched";
      } else {
        EXPECT_LT(file_size(out), 100) << c.name;
        EXPECT_TRUE(vfix::streams(out).empty()) << c.name;
      }
    }
  }
}

// An MPEG-TS whose program map turns a stream into H.264 while the probe is under way: the
// demuxer's probe used to abort the process on an assertion; now the job returns a code.
TEST(VideoDamageJvm, StreamTurningIntoH264WhileProbedReturnsACode) {
  const std::string in = std::string(MQ_VIDEO_DATA) + "/pmt-changes-to-h264.ts";
  for (const char* mode : {"copy", "aac"}) {
    const JobRun run = run_job(in, vfix::out_path("pmt_out.mp4"), mode);
    EXPECT_LE(run.ret, 0) << mode;
  }
}

// ---- An audio clock that cannot be right -------------------------------------------------

// MP3 in AVI whose packets are stamped 1/100 of their length apart: the sound would end up
// squeezed into its first 2 % before the first picture and dropped. It is counted from its
// samples instead, kept at its length and in step with the picture, with one warning.
TEST(VideoDamageJvm, BrokenMp3ClockInAviIsCountedFromTheSamples) {
  const std::string avi = vfix::clap_clip(
      "clap_mp3.avi", "-c:v libx264 -preset veryfast -bf 2 -c:a libmp3lame", 0, 0.8, 2);
  const std::string in = vfix::with_broken_audio_clock("clap_mp3_broken.avi", avi);
  const std::vector<long long> pts = vfix::packet_pts(in, "audio");
  const std::vector<long long> len = vfix::packet_durations(in, "audio");
  ASSERT_GE(pts.size(), 3u);
  ASSERT_EQ(pts[1] - pts[0], 1) << "the fixture's clock is not broken";
  ASSERT_EQ(len[0], 100);
  const double flash = vfix::flash_time(avi) - vfix::first_picture_time(avi);
  for (const char* mode : {"copy", "aac"}) {
    const std::string out = vfix::out_path("clock_out.mp4");
    const JobRun run = run_job(in, out, mode);
    ASSERT_EQ(run.ret, 0) << mode;
    const auto warnings = lines_starting(run.log, "W/");
    ASSERT_EQ(warnings.size(), 1u) << mode;
    EXPECT_EQ(warnings[0].rfind("W/MarlowQuintNative: Audio timestamps of stream 1 step by 1 "
                                "where a packet lasts 100: counted from the samples instead",
                                0),
              0u)
        << warnings[0];
    ASSERT_FALSE(vfix::stream_of(out, "audio").empty()) << mode << ": sound dropped";
    EXPECT_NEAR(stream_duration(out, "audio"), stream_duration(out, "video"), 0.1) << mode;
    EXPECT_NEAR(vfix::flash_time(out), flash, 0.001) << mode;
    // One frame interval (25 fps) and 20 ms.
    EXPECT_NEAR(vfix::beep_time(out), vfix::flash_time(out), 0.060) << mode;
  }
}

// Sound that ends before the first picture is dropped by the lip-sync rule; the output then
// has no audio stream, and a warning says so.
TEST(VideoDamageJvm, SoundLostWholeIsReported) {
  const std::string in = vfix::clip(
      "audio_first.mkv", "-itsoffset 2 " + vfix::video_src() + " " + vfix::audio_src() +
                             " -c:v libx264 -preset ultrafast -c:a aac");
  for (const char* mode : {"copy", "aac"}) {
    const std::string out = vfix::out_path("lost_out.mp4");
    const JobRun run = run_job(in, out, mode);
    ASSERT_EQ(run.ret, 0) << mode;
    EXPECT_TRUE(vfix::stream_of(out, "audio").empty()) << mode;
    const auto warnings = lines_starting(run.log, "W/");
    ASSERT_EQ(warnings.size(), 1u) << mode;
    EXPECT_EQ(warnings[0].rfind("W/MarlowQuintNative: Audio stream 1 of the output got no packet",
                                0),
              0u)
        << warnings[0];
  }
}

}  // namespace
