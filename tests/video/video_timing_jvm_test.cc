// video_timing_jvm_test.cc - picture and sound in step through compressFd for recordings with
// irregular frame times, edit lists and clock resets, each checked with claps (a white
// picture and a 1 kHz beep at the same instant).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jvm_harness.h"
#include "test_util.h"
#include "video_fixtures.h"

namespace {

int compress(const std::string& in, const std::string& out, const char* audio) {
  const int in_fd = open(in.c_str(), O_RDONLY);
  const int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  jvm::Listener listener;
  const int ret = jvm::compress_fd(in_fd, out_fd, 0, 0, 30, 0, "libx264", "ultrafast", audio, 0,
                                   listener.obj());
  close(in_fd);
  close(out_fd);
  return ret;
}

// "30/1", "30000/1001" or "60" as frames per second.
double rate_of(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::stod(text);
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// Black 96x64 pictures at `fps` for `length` s, white on the frames at the clap times, kept
// where `select` says (variable-rate timestamps kept as they are); a 50 ms beep at each clap.
std::string clap_args(const std::string& fps, double length, const std::vector<double>& claps,
                      const std::string& select, const std::string& codecs) {
  std::ostringstream white, beep;
  for (size_t i = 0; i < claps.size(); ++i) {
    const double frame = std::round(claps[i] * rate_of(fps));
    white << (i ? "+" : "") << "eq(n\\," << static_cast<long>(frame) << ")";
    beep << (i ? "+" : "") << "between(t\\," << claps[i] << "\\," << claps[i] + 0.05 << ")";
  }
  std::ostringstream s;
  s << "-f lavfi -i \"color=c=black:s=96x64:r=" << fps << ":d=" << length
    << ",drawbox=c=white:t=fill:enable='" << white.str() << "'";
  if (!select.empty()) s << ",select='" << select << "'";
  s << "\" -f lavfi -i \"aevalsrc=if(" << beep.str() << "\\,sin(2*PI*1000*t)\\,0):s=48000:d="
    << length << "\" " << codecs;
  if (!select.empty()) s << " -fps_mode passthrough";
  return s.str();
}

struct RateCase {
  const char* name;
  const char* fps;  // the source's rate before frames are left out
  double length;
  std::vector<double> claps;
  const char* select;
  const char* codecs;
  const char* out_rate;
};

const char kX264Aac[] = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac";

const RateCase kRates[] = {
    // A phone in low light: 30 fps, 10 fps in the middle third.
    {"lowlight.mp4", "30", 9, {1.5, 4.5, 7.5}, "not(between(t\\,3\\,6))+not(mod(n\\,3))",
     kX264Aac, "30/1"},
    // A screen recording: 60 fps bursts, one picture in the six seconds between them.
    {"screen.mp4", "60", 10, {1, 5, 9}, "between(t\\,0\\,1.99)+eq(n\\,300)+between(t\\,8\\,10)",
     kX264Aac, "60/1"},
    // 30 fps, then 24 fps for longer: the fast part keeps all its pictures.
    {"30to24.mp4", "120", 9, {1.5, 4.5, 7.5}, "if(lt(t\\,3)\\,not(mod(n\\,4))\\,not(mod(n\\,5)))",
     kX264Aac, "30/1"},
    // Matroska's millisecond timestamps at 29.97 fps: a steady rate, kept.
    {"ntsc.mkv", "30000/1001", 6, {1.001, 3.003, 5.005}, "", kX264Aac, "30000/1001"},
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class VideoRates : public ::testing::TestWithParam<RateCase> {};

// Every clap's picture within one output frame plus 20 ms of its sound, at the rate the
// input was recorded at, constant.
TEST_P(VideoRates, ClapsStayInStepAtTheRecordedRate) {
  const RateCase& c = GetParam();
  const std::string in =
      vfix::clip(c.name, clap_args(c.fps, c.length, c.claps, c.select, c.codecs));
  const std::vector<double> in_flashes = vfix::flash_times(in);
  ASSERT_EQ(in_flashes.size(), c.claps.size()) << "fixture";
  const double in_start = vfix::start_time(in, "video");
  const double frame = 1 / rate_of(c.out_rate);
  for (const char* mode : {"copy", "aac"}) {
    const std::string out = vfix::out_path(std::string("rate_") + mode + ".mp4");
    ASSERT_EQ(compress(in, out, mode), 0) << mode;
    const auto v = vfix::stream_of(out, "video");
    EXPECT_EQ(v.at("avg_frame_rate"), c.out_rate) << mode;
    const std::vector<long long> pts = vfix::packet_pts(out, "video");
    ASSERT_GE(pts.size(), 2u);
    for (size_t i = 2; i < pts.size(); ++i) {
      ASSERT_EQ(pts[i] - pts[i - 1], pts[1] - pts[0]) << mode << " frame " << i;
    }
    const std::vector<double> flashes = vfix::flash_times(out);
    const std::vector<double> beeps = vfix::beep_times(out);
    ASSERT_EQ(flashes.size(), c.claps.size()) << mode;
    ASSERT_EQ(beeps.size(), c.claps.size()) << mode;
    for (size_t i = 0; i < flashes.size(); ++i) {
      EXPECT_NEAR(flashes[i], beeps[i], frame + 0.020) << mode << " clap " << i;
      EXPECT_NEAR(flashes[i], in_flashes[i] - in_start, frame) << mode << " clap " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, VideoRates, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return "r" + n;
                         });

// Pictures of the input at or after its start, as players show them.
int shown_pictures(const std::string& path) {
  const std::string times =
      command_output("ffprobe -v error -select_streams v:0 -show_entries "
                     "frame=best_effort_timestamp_time -of csv=p=0 " +
                     shell_quote(path));
  std::istringstream lines(times);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.compare(0, 3, "N/A") != 0 && std::atof(line.c_str()) >= 0) ++n;
  }
  return n;
}

// A clip cut with -ss on a stream copy: its edit list starts between key frames, and the
// pictures from the key frame before it are decoded but not shown.
TEST(VideoEditList, PicturesBeforeTheStartAreNotShown) {
  for (const char* codec : {"libx264 -bf 2", "libx265 -x265-params log-level=error:keyint=25"}) {
    const std::string tag = std::string(codec).substr(0, 7);
    const std::string whole = vfix::clip(
        "gop_" + tag + ".mp4",
        clap_args("25", 4, {2.0}, "", std::string("-c:v ") + codec +
                                          " -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac"));
    const std::string cut = vfix::clip("cut_" + tag + ".mp4", "-ss 0.5 -i " +
                                                                  shell_quote(whole) + " -c copy");
    const int shown = shown_pictures(cut);
    ASSERT_GT(shown, 80) << tag;
    const std::vector<double> in_flashes = vfix::flash_times(cut);
    ASSERT_EQ(in_flashes.size(), 1u) << tag;
    for (const char* mode : {"copy", "aac"}) {
      const std::string what = tag + " " + mode;
      const std::string out = vfix::out_path("cut_out.mp4");
      ASSERT_EQ(compress(cut, out, mode), 0) << what;
      EXPECT_EQ(vfix::video_frame_count(out), shown) << what;
      const std::vector<double> flashes = vfix::flash_times(out);
      const std::vector<double> beeps = vfix::beep_times(out);
      ASSERT_EQ(flashes.size(), 1u) << what;
      ASSERT_EQ(beeps.size(), 1u) << what;
      EXPECT_NEAR(flashes[0], in_flashes[0], 0.001) << what;
      EXPECT_NEAR(beeps[0], flashes[0], 0.040 + 0.020) << what;
      EXPECT_NEAR(vfix::start_time(out, "audio"), 0, 0.030) << what;
    }
  }
}

// A phone recording whose edit list starts after its key frame, with no sync sample before
// the edit: the decoder gives ten pictures timed before the start, which players do not show.
// 58 pictures are shown; the output holds them at 29.97 fps, two gaps of one frame filled by
// repeats (60 frames, as the ffmpeg tool writes too), and the sound starts with the picture.
TEST(VideoEditList, RecordingWithoutSyncSampleBeforeTheEdit) {
  const std::string in =
      std::string(MQ_VIDEO_DATA) + "/sample_edit_list_no_sync_frame_before_edit.mp4";
  for (const char* mode : {"copy", "aac"}) {
    const std::string out = vfix::out_path("edit_list_out.mp4");
    ASSERT_EQ(compress(in, out, mode), 0) << mode;
    EXPECT_EQ(vfix::video_frame_count(out), 60) << mode;
    EXPECT_NEAR(vfix::start_time(out, "video"), 0, 0.001) << mode;
    EXPECT_NEAR(vfix::start_time(out, "audio"), 0, 0.030) << mode;
  }
}

// Two MPEG-TS recordings joined end to end whose clock jumps between them, back (the second
// starts from zero again) or far ahead: the second's pictures follow the first's, neither
// dropped as taken nor after a long stretch of repeats.
TEST(VideoClockJump, PicturesAfterAJumpFollowOn) {
  const std::string codecs = " -c:v libx264 -preset ultrafast -c:a aac";
  for (const auto& offsets : {std::make_pair(20, 0), std::make_pair(0, 30)}) {
    const std::string what =
        std::to_string(offsets.first) + " then " + std::to_string(offsets.second);
    const auto part = [&](int offset) {
      return read_file(vfix::clip("jump" + std::to_string(offset) + ".ts",
                                  vfix::video_src() + " " + vfix::audio_src() + codecs +
                                      " -output_ts_offset " + std::to_string(offset)));
    };
    std::vector<uint8_t> bytes = part(offsets.first);
    const std::vector<uint8_t> tail = part(offsets.second);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const std::string in = vfix::out_path("jump.ts");
    write_file(in, bytes);
    const std::string out = vfix::out_path("jump.mp4");
    ASSERT_EQ(compress(in, out, "copy"), 0) << what;
    EXPECT_EQ(vfix::video_frame_count(out), 24) << what;
  }
}

}  // namespace
