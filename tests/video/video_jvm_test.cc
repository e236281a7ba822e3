// video_jvm_test.cc - compressFd and compressFdToPath end to end through a real JVM and the
// built library: inputs across containers and codecs, the MediaCodec requests that this
// FFmpeg cannot serve and their software retry, cancels, bad inputs.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jvm_harness.h"
#include "test_util.h"
#include "video_fixtures.h"

namespace {

using Events = std::vector<ProgressEvent>;
constexpr int kExit = -1414092869;  // AVERROR_EXIT

struct JobRun {
  int ret = 0;
  Events events;
};

struct Request {
  int target = 0;
  int rotation = 0;
  int crf = 30;
  int bitrate = 0;
  const char* encoder = "libx264";
  const char* preset = "ultrafast";
  const char* audio = "copy";
};

JobRun compress_to_fd(const std::string& in, const std::string& out, const Request& r,
                   jvm::Listener& listener) {
  const int before = open_fd_count();
  const int in_fd = open(in.c_str(), O_RDONLY);
  const int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  JobRun run;
  run.ret = jvm::compress_fd(in_fd, out_fd, r.target, r.rotation, r.crf, r.bitrate, r.encoder,
                             r.preset, r.audio, 0, listener.obj());
  close(in_fd);
  close(out_fd);
  EXPECT_EQ(open_fd_count(), before) << "descriptor leaked";
  run.events = listener.events();
  return run;
}

JobRun compress_to_path(const std::string& in, const std::string& out, const Request& r,
                     jvm::Listener& listener) {
  const int in_fd = open(in.c_str(), O_RDONLY);
  JobRun run;
  run.ret = jvm::compress_fd_to_path(in_fd, out.c_str(), r.target, r.rotation, r.crf, r.bitrate,
                                     r.encoder, r.preset, r.audio, 0, listener.obj());
  close(in_fd);
  run.events = listener.events();
  return run;
}

size_t index_of(const Events& e, const ProgressEvent& wanted, size_t from = 0) {
  for (size_t i = from; i < e.size(); ++i) {
    if (e[i] == wanted) return i;
  }
  return e.size();
}

// Frames of the input at a constant rate fps: one for each slot from its first picture to
// its last, as the job places them (a gap repeats the picture before it).
int constant_rate_frames(const std::string& in, double fps) {
  const std::string text =
      command_output("ffprobe -v error -select_streams v:0 -show_entries "
                     "frame=best_effort_timestamp_time -of csv=p=0 " + shell_quote(in));
  std::istringstream lines(text);
  std::string line;
  double first = -1, last = -1;
  while (std::getline(lines, line)) {
    if (line.empty() || line.compare(0, 3, "N/A") == 0) continue;
    const double t = std::atof(line.c_str());
    if (first < 0) first = t;
    last = t;
  }
  return first < 0 ? -1 : static_cast<int>(std::lround((last - first) * fps)) + 1;
}

// A valid MP4 of H.264 (or HEVC) in yuv420p (as the decoder names it: full range reads as
// yuvj420p) with every decoded frame at a constant rate.
void expect_valid_output(const std::string& in, const std::string& out, const char* codec,
                         int w, int h, const char* pix_fmt = "yuv420p") {
  EXPECT_TRUE(vfix::probes_clean(out)) << out;
  EXPECT_NE(command_output("ffprobe -v error -show_entries format=format_name -of csv=p=0 " +
                           shell_quote(out))
                .find("mp4"),
            std::string::npos);
  const auto v = vfix::stream_of(out, "video");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.at("codec_name"), codec);
  EXPECT_EQ(v.at("pix_fmt"), pix_fmt);
  EXPECT_EQ(std::stoi(v.at("width")), w);
  EXPECT_EQ(std::stoi(v.at("height")), h);
  const std::string rate = v.at("avg_frame_rate");
  const double fps = std::stod(rate.substr(0, rate.find('/'))) /
                     std::stod(rate.substr(rate.find('/') + 1));
  const int frames = constant_rate_frames(in, fps);
  EXPECT_EQ(vfix::video_frame_count(out), frames);
  const std::vector<long long> pts = vfix::packet_pts(out, "video");
  ASSERT_EQ(pts.size(), static_cast<size_t>(frames));
  for (size_t i = 2; i < pts.size(); ++i) {
    EXPECT_EQ(pts[i] - pts[i - 1], pts[1] - pts[0]) << "frame " << i << ": not a constant rate";
  }
}

// ---- Containers and codecs ---------------------------------------------------------------

struct InputCase {
  const char* name;       // fixture file name (its extension picks the container)
  const char* args;       // ffmpeg arguments after the lavfi sources
  bool with_audio;
  const char* out_audio;  // codec in the output, "" for none
  bool switched;          // "copy" turned into "aac"
  int w, h;               // source size (target 0 keeps it)
  const char* video_src;  // lavfi video source
};

const char kSmall[] = "testsrc2=s=96x64:r=12:d=1";
const char kQcif[] = "testsrc2=s=128x96:r=12:d=1";
const char kPal[] = "testsrc2=s=720x576:r=25:d=0.16";

const InputCase kInputs[] = {
    {"h264_aac.mp4", "-c:v libx264 -preset ultrafast -c:a aac", true, "aac", false, 96, 64, kSmall},
    {"prores_pcm.mov", "-c:v prores -c:a pcm_s16le", true, "aac", true, 96, 64, kSmall},
    {"qtrle_alac.mov", "-c:v qtrle -c:a alac", true, "alac", false, 96, 64, kSmall},
    {"png.mov", "-c:v png", false, "", false, 96, 64, kSmall},
    {"svq1_mp3.mov", "-c:v svq1 -c:a libmp3lame", true, "mp3", false, 96, 64, kSmall},
    {"hevc_flac.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=error -c:a flac",
     true, "aac", true, 96, 64, kSmall},
    {"vp9_opus.mkv", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus", true, "aac",
     true, 96, 64, kSmall},
    {"vp8_vorbis.webm", "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis", true, "aac",
     true, 96, 64, kSmall},
    {"mjpeg_mp3.avi", "-c:v mjpeg -pix_fmt yuvj420p -c:a libmp3lame", true, "mp3", false, 96, 64,
     kSmall},
    {"cinepak_pcm.mov", "-c:v cinepak -c:a pcm_s16le", true, "aac", true, 96, 64, kSmall},
    // PCM in AVI carries no channel mask: its layout's order is unspecified.
    {"mjpeg_pcm.avi", "-c:v mjpeg -pix_fmt yuvj420p -c:a pcm_s16le -ac 2", true, "aac", true, 96,
     64, kSmall},
    {"h264_mp3.flv", "-c:v libx264 -preset ultrafast -c:a libmp3lame -ar 44100", true, "mp3",
     false, 96, 64, kSmall},
    {"h263_aac.3gp", "-c:v h263 -c:a aac -ar 8000 -ac 1", true, "aac", false, 128, 96, kQcif},
    {"mpeg4_mp3.ts", "-c:v mpeg4 -c:a libmp3lame", true, "mp3", false, 96, 64, kSmall},
    {"dv.mov", "-c:v dvvideo -pix_fmt yuv420p", false, "", false, 720, 576, kPal},
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class VideoInputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(VideoInputs, BecomeValidMp4) {
  const InputCase& c = GetParam();
  std::string sources = std::string("-f lavfi -i ") + c.video_src;
  if (c.with_audio) sources += " -f lavfi -i sine=f=440:r=44100:d=1";
  const std::string in = vfix::clip(c.name, sources + " " + c.args + " -shortest");
  jvm::Listener listener;
  const std::string out = vfix::out_path("out.mp4");
  Request r;
  if (c.w > 200) r.target = 64;  // the DV picture: also checks the downscale
  const JobRun run = compress_to_fd(in, out, r, listener);
  ASSERT_EQ(run.ret, 0);
  EXPECT_EQ(run.events.back(), (ProgressEvent{100, "Done"}));
  const bool has_switch_text =
      index_of(run.events, {0, "Audio original tidak kompatibel MP4, otomatis AAC..."}) <
      run.events.size();
  EXPECT_EQ(has_switch_text, c.switched);
  const int w = c.w > 200 ? 80 : c.w, h = c.w > 200 ? 64 : c.h;
  expect_valid_output(in, out, "h264", w, h);
  const auto a = vfix::stream_of(out, "audio");
  if (*c.out_audio == '\0') {
    EXPECT_TRUE(a.empty());
  } else {
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.at("codec_name"), c.out_audio);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, VideoInputs, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<InputCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// ---- Outputs --------------------------------------------------------------------------

TEST(VideoJvm, PathOutputHasFastStartAndDescriptorOutputHasNot) {
  jvm::Listener a, b;
  const std::string path_out = vfix::out_path("fast.mp4");
  const std::string fd_out = vfix::out_path("plain.mp4");
  Request r;
  r.rotation = 90;
  r.target = 32;
  ASSERT_EQ(compress_to_path(vfix::basic_mp4(), path_out, r, a).ret, 0);
  ASSERT_EQ(compress_to_fd(vfix::basic_mp4(), fd_out, r, b).ret, 0);
  for (const std::string& out : {path_out, fd_out}) expect_valid_output(vfix::basic_mp4(), out, "h264", 32, 48);
  EXPECT_LT(vfix::box_offset(path_out, "moov"), vfix::box_offset(path_out, "mdat"));
  EXPECT_GT(vfix::box_offset(fd_out, "moov"), vfix::box_offset(fd_out, "mdat"));
  const Events e = a.events();
  ASSERT_GE(e.size(), 5u);
  EXPECT_EQ(Events(e.begin(), e.begin() + 3),
            (Events{{0, "Open input"}, {2, "Prepare output"}, {3, "Start transcode"}}));
  EXPECT_EQ(e.back(), (ProgressEvent{100, "Done"}));
}

TEST(VideoJvm, RotationAndDownscaleReachThePixels) {
  // Blue 96x64 with a red square in the top-left corner; turned 270 degrees it sits bottom-left.
  const std::string in = vfix::clip("corner.mp4",
                                    "-f lavfi -i color=c=blue:s=96x64:r=12:d=0.5 -f lavfi -i "
                                    "color=c=red:s=32x32 -filter_complex [0][1]overlay=0:0:shortest=1 "
                                    "-c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p");
  jvm::Listener listener;
  const std::string out = vfix::out_path("turned.mp4");
  Request r;
  r.rotation = 270;
  r.target = 32;
  r.crf = 0;
  ASSERT_EQ(compress_to_fd(in, out, r, listener).ret, 0);
  expect_valid_output(in, out, "h264", 32, 48);
  const auto rgb = vfix::first_frame_rgb(out, 32, 48);
  ASSERT_FALSE(rgb.empty());
  auto red = [&](int x, int y) {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * 32 + x) * 3];
    return p[0] > 180 && p[1] < 80 && p[2] < 80;
  };
  EXPECT_TRUE(red(2, 45));
  EXPECT_FALSE(red(29, 2));
  EXPECT_FALSE(red(2, 2));
}

// ---- Colour description ------------------------------------------------------------------

struct ColorCase {
  const char* name;  // fixture file name
  const char* args;  // encoder and tags after the lavfi source
  const char* primaries, *transfer, *space, *range;  // ffprobe's reading of the output
  const char* pix_fmt;
  const char* encoder = "libx264";
};

const ColorCase kColors[] = {
    {"hlg.mp4",
     "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p10le "
     "-color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc",
     "bt2020", "arib-std-b67", "bt2020nc", "tv", "yuv420p", "libx265"},
    {"pq.mp4",
     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le -color_primaries bt2020 "
     "-color_trc smpte2084 -colorspace bt2020nc",
     "bt2020", "smpte2084", "bt2020nc", "tv", "yuv420p"},
    {"sd601.mpg",
     "-c:v mpeg2video -color_primaries smpte170m -color_trc smpte170m -colorspace smpte170m",
     "smpte170m", "smpte170m", "smpte170m", "tv", "yuv420p"},
    // The scaler turns full-range J pictures into limited range.
    {"jfull.avi", "-c:v mjpeg -pix_fmt yuvj420p", "unknown", "unknown", "bt470bg", "tv", "yuv420p"},
    // A plain format flagged full range is copied as it is, so the flag stays.
    {"full.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -color_range pc", "unknown",
     "unknown", "unknown", "pc", "yuvj420p"},
    // RGB pictures get the scaler's own matrix, BT.601; PNG states full range.
    {"srgb.mov", "-c:v png -color_primaries bt709 -color_trc iec61966-2-1 -colorspace rgb",
     "bt709", "iec61966-2-1", "smpte170m", "tv", "yuv420p"},
    // FFmpeg's PNG decoder states RGB and full range even for an untagged file.
    {"rgb.mov", "-c:v png", "unknown", "unknown", "smpte170m", "tv", "yuv420p"},
    {"untagged.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "unknown", "unknown",
     "unknown", "unknown", "yuv420p"},
};

void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class VideoColors : public ::testing::TestWithParam<ColorCase> {};

// Tags checked as ffprobe reads them; the pixels, each converted to RGB as its own tags say,
// must match the input's.
TEST_P(VideoColors, OutputStatesWhatItsPixelsAre) {
  const ColorCase& c = GetParam();
  const std::string in =
      vfix::clip(c.name, std::string("-f lavfi -i testsrc2=s=96x64:r=12:d=0.5 ") + c.args);
  jvm::Listener listener;
  const std::string out = vfix::out_path("colour.mp4");
  Request r;
  r.crf = 0;
  r.encoder = c.encoder;
  ASSERT_EQ(compress_to_fd(in, out, r, listener).ret, 0);
  const bool hevc = std::string(c.encoder) == "libx265";
  expect_valid_output(in, out, hevc ? "hevc" : "h264", 96, 64, c.pix_fmt);
  const auto v = vfix::stream_of(out, "video");
  EXPECT_EQ(v.at("color_primaries"), c.primaries);
  EXPECT_EQ(v.at("color_transfer"), c.transfer);
  EXPECT_EQ(v.at("color_space"), c.space);
  EXPECT_EQ(v.at("color_range"), c.range);
  const auto a = vfix::first_frame_rgb(in, 96, 64);
  const auto b = vfix::first_frame_rgb(out, 96, 64);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  // Lossless 8-bit pictures match to 0; from 10 bits the RGB conversions differ by about 3 at
  // the pattern's sharp colour edges. A range read wrongly gives 12, a wrong matrix 6.
  EXPECT_LT(sum / static_cast<double>(a.size()), 4.5) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Tags, VideoColors, ::testing::ValuesIn(kColors),
                         [](const ::testing::TestParamInfo<ColorCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(VideoJvm, AacModeRegroupsMp3FramesInto1024Samples) {
  const std::string in = vfix::clip("mp3.avi", vfix::video_src() + " " + vfix::audio_src(1.5) +
                                                   " -c:v mpeg4 -c:a libmp3lame");
  jvm::Listener listener;
  const std::string out = vfix::out_path("aac.mp4");
  Request r;
  r.audio = "aac";
  ASSERT_EQ(compress_to_path(in, out, r, listener).ret, 0);
  EXPECT_EQ(vfix::stream_of(out, "audio").at("codec_name"), "aac");
  const std::vector<long long> d = vfix::packet_durations(out, "audio");
  ASSERT_GE(d.size(), 3u);
  for (size_t i = 0; i + 1 < d.size(); ++i) EXPECT_EQ(d[i], 1024) << "packet " << i;
  EXPECT_GT(d.back(), 0);
  EXPECT_LT(d.back(), 1024);
}

// Joined recordings: the audio packets that step back at the joint must not fail the job, and
// the audio must stay as long as the video.
TEST(VideoJvm, JoinedMpegTsRecordingsKeepAudioAndVideoInStep) {
  const std::string in = vfix::joined_ts();
  for (const char* mode : {"copy", "aac"}) {
    jvm::Listener listener;
    const std::string out = vfix::out_path("joined.mp4");
    Request r;
    r.audio = mode;
    ASSERT_EQ(compress_to_fd(in, out, r, listener).ret, 0) << mode;
    EXPECT_TRUE(vfix::probes_clean(out)) << mode;
    EXPECT_EQ(vfix::video_frame_count(out), 24) << mode;
    const auto v = vfix::stream_of(out, "video");
    const auto a = vfix::stream_of(out, "audio");
    ASSERT_FALSE(a.empty()) << mode;
    EXPECT_EQ(a.at("codec_name"), "aac");
    EXPECT_NEAR(std::stod(v.at("duration")), 2.0, 0.01) << mode;
    EXPECT_NEAR(std::stod(a.at("duration")), std::stod(v.at("duration")), 0.05) << mode;
  }
}

// ---- Picture and sound in step ------------------------------------------------------------

struct ClapCase {
  const char* name;    // fixture file name
  const char* codecs;  // ffmpeg arguments after the sources
  double delay;        // audio starts this long after the picture
  double flash;        // the clap's time in the picture
  double length;       // picture length
  bool via_path;       // also through compressFdToPath
  enum { kWhole, kFirstPtsRemoved, kCutMidGop } damage = kWhole;
};

const ClapCase kClaps[] = {
    // MPEG-TS muxers start both streams near 1.4 s; the AAC encoder's priming puts the audio
    // 21 ms before the first picture.
    {"clap.ts", "-c:v libx264 -preset ultrafast -c:a aac", 0, 0.8, 2, false},
    {"clap.m2ts", "-c:v libx264 -preset ultrafast -c:a ac3", 0, 0.8, 2, false},
    {"clap_mp3.ts", "-c:v libx264 -preset ultrafast -c:a libmp3lame", 0, 0.8, 2, false},
    {"clap.mp4", "-c:v libx264 -preset ultrafast -c:a aac", 0, 0.8, 2, true},
    {"late_alac.mov", "-c:v libx264 -preset ultrafast -c:a alac", 0.5, 0.8, 2, false},
    {"late.mp4", "-c:v libx264 -preset ultrafast -c:a aac", 0.5, 0.8, 2, true},
    {"late10.mp4", "-c:v libx264 -preset ultrafast -c:a aac", 10, 10.8, 11, true},
    // Sound for 3 s before the picture (not filled with repeated pictures): that stretch is
    // dropped.
    {"early.mp4", "-c:v libx264 -preset ultrafast -c:a aac -fps_mode passthrough", -3, 0.8, 2,
     false},
    // The first picture has no timestamp: it is counted back from the second one.
    {"nopts.ts", "-c:v libx264 -preset ultrafast -c:a aac", 0, 0.8, 2, false,
     ClapCase::kFirstPtsRemoved},
    // A capture that starts inside a group of pictures: the first pictures cannot be decoded,
    // and the first one that can is the one the sound is placed against.
    {"gop.ts", "-c:v libx264 -preset ultrafast -g 10 -c:a aac", 0, 0.8, 2, false,
     ClapCase::kCutMidGop},
};

void PrintTo(const ClapCase& c, std::ostream* os) { *os << c.name; }

class VideoClaps : public ::testing::TestWithParam<ClapCase> {};

// The beep heard where the flash is seen, the streams' start offset and the length kept, but
// for sound before the first picture, which is dropped. The input's picture starts with its
// first decodable picture (ffprobe's start time of a damaged stream counts pictures that
// cannot be decoded or have no time); the output's start times are ffprobe's.
TEST_P(VideoClaps, SoundStaysWithThePicture) {
  const ClapCase& c = GetParam();
  std::string in = vfix::clap_clip(c.name, c.codecs, c.delay, c.flash, c.length);
  if (c.damage == ClapCase::kFirstPtsRemoved) {
    in = vfix::without_video_pts("nopts_first.ts", in, false);
  } else if (c.damage == ClapCase::kCutMidGop) {
    in = vfix::without_ts_packets_after_tables("gop_cut.ts", in, 10);
  }
  const double picture = vfix::first_picture_time(in);
  const double flash = vfix::flash_time(in) - picture;
  double in_offset = vfix::start_time(in, "audio") - picture;
  double in_duration = vfix::format_duration(in);
  if (in_offset < 0) {
    in_duration += in_offset;
    in_offset = 0;
  }
  for (const char* mode : {"copy", "aac"}) {
    for (bool path : {false, true}) {
      if (path && !c.via_path) continue;
      const std::string what = std::string(mode) + (path ? " to a path" : " to a descriptor");
      jvm::Listener listener;
      const std::string out = vfix::out_path("clap_out.mp4");
      Request r;
      r.audio = mode;
      const JobRun run = path ? compress_to_path(in, out, r, listener)
                              : compress_to_fd(in, out, r, listener);
      ASSERT_EQ(run.ret, 0) << what;
      EXPECT_NEAR(vfix::flash_time(out), flash, 0.001) << what;
      EXPECT_NEAR(vfix::beep_time(out), vfix::flash_time(out), 0.040) << what;
      EXPECT_NEAR(vfix::start_time(out, "video"), 0, 0.001) << what;
      const double out_offset = vfix::start_time(out, "audio") - vfix::start_time(out, "video");
      EXPECT_NEAR(out_offset, in_offset, 0.030) << what;
      EXPECT_NEAR(vfix::format_duration(out), in_duration, 0.1) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, VideoClaps, ::testing::ValuesIn(kClaps),
                         [](const ::testing::TestParamInfo<ClapCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Streams that start at 0 come out as before: copied audio packets keep their times, sizes
// and order exactly (the priming packet included), and the AAC path counts samples from 0.
TEST(VideoJvm, StreamsStartingAtZeroKeepTheirAudioTimes) {
  const std::string in = vfix::clap_clip("clap.mp4", "-c:v libx264 -preset ultrafast -c:a aac");
  const auto packets = [](const std::string& path) {
    return command_output("ffprobe -v error -select_streams a:0 -show_entries "
                          "packet=pts,dts,duration,size -of csv=p=0 " + shell_quote(path));
  };
  jvm::Listener a, b;
  const std::string copied = vfix::out_path("zero_copy.mp4");
  const std::string encoded = vfix::out_path("zero_aac.mp4");
  Request r;
  ASSERT_EQ(compress_to_fd(in, copied, r, a).ret, 0);
  EXPECT_EQ(packets(copied), packets(in));
  r.audio = "aac";
  ASSERT_EQ(compress_to_fd(in, encoded, r, b).ret, 0);
  const std::vector<long long> pts = vfix::packet_pts(encoded, "audio");
  ASSERT_GE(pts.size(), 2u);
  EXPECT_EQ(pts[0], -1024);
  EXPECT_EQ(pts[1], 0);
}

// ---- MediaCodec requests on a build without MediaCodec -----------------------------------

TEST(VideoJvm, H264MediacodecFailsAndIsRetriedWithLibx264) {
  jvm::Listener listener;
  jvm::clear_log();
  const std::string out = vfix::out_path("hw264.mp4");
  Request r;
  r.encoder = "h264_mediacodec";
  r.bitrate = 2000000;
  const JobRun run = compress_to_fd(vfix::basic_mp4(), out, r, listener);
  ASSERT_EQ(run.ret, 0);
  const std::string not_found = "Native error: Encoder not found";
  const Events head = {{0, "Open input"},
                       {2, "Prepare output"},
                       {0, "GPU encoder tidak tersedia. Build FFmpeg harus enable MediaCodec."},
                       {0, not_found},
                       {0, "Hardware GPU gagal. Fallback otomatis ke libx264."},
                       {0, "Open input"},
                       {2, "Prepare output"},
                       {3, "Start transcode"}};
  ASSERT_GT(run.events.size(), head.size());
  EXPECT_EQ(Events(run.events.begin(), run.events.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(run.events.back(), (ProgressEvent{100, "Done"}));
  expect_valid_output(vfix::basic_mp4(), out, "h264", 96, 64);
  const auto log = jvm::log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "E/MarlowQuintNative: Encoder not found: h264_mediacodec"),
            log.end());
}

TEST(VideoJvm, HevcMediacodecToAPathEndsInLibx265) {
  jvm::Listener listener;
  const std::string out = vfix::out_path("hw265.mp4");
  Request r;
  r.encoder = "hevc_mediacodec";
  const JobRun run = compress_to_path(vfix::basic_mp4(), out, r, listener);
  ASSERT_EQ(run.ret, 0);
  const size_t retry = index_of(run.events, {0, "Hardware GPU gagal. Fallback otomatis ke libx265."});
  ASSERT_LT(retry, run.events.size());
  EXPECT_EQ(run.events[retry - 2],
            (ProgressEvent{0, "GPU encoder tidak tersedia. Build FFmpeg harus enable MediaCodec."}));
  EXPECT_EQ(run.events.back(), (ProgressEvent{100, "Done"}));
  expect_valid_output(vfix::basic_mp4(), out, "hevc", 96, 64);
  EXPECT_LT(vfix::box_offset(out, "moov"), vfix::box_offset(out, "mdat"));
}

// ---- Cancels: AVERROR_EXIT, "Canceled", no retry, output left as written ------------------

TEST(VideoJvm, CancelAtTheStartIsNotRetried) {
  jvm::Listener listener;
  listener.cancel_when("Open input", 1);
  const std::string out = vfix::out_path("cancel_start.mp4");
  Request r;
  r.encoder = "h264_mediacodec";
  const JobRun run = compress_to_fd(vfix::basic_mp4(), out, r, listener);
  EXPECT_EQ(run.ret, kExit);
  EXPECT_EQ(run.events, (Events{{0, "Open input"}, {0, "Canceled"}}));
  EXPECT_EQ(file_size(out), 0);
}

TEST(VideoJvm, CancelFromAnotherThreadInTheLoop) {
  jvm::Listener listener;
  listener.cancel_when("Memproses video...", 3, true);
  const std::string out = vfix::out_path("cancel_loop.mp4");
  const JobRun run = compress_to_path(vfix::basic_mp4(), out, Request{}, listener);
  EXPECT_EQ(run.ret, kExit);
  EXPECT_EQ(run.events.back(), (ProgressEvent{0, "Canceled"}));
  EXPECT_EQ(index_of(run.events, {100, "Done"}), run.events.size());
  EXPECT_GT(file_size(out), 0);  // what was written stays
}

TEST(VideoJvm, CancelDuringTheDrain) {
  // B-frames hold pictures back in the decoder: the last reports come from the drain.
  const std::string in = vfix::clip("bframes.mp4", vfix::video_src() +
                                                       " -c:v libx264 -preset medium -bf 3");
  Request r;
  r.audio = "mute";
  int reports = 0;
  {
    jvm::Listener full;
    ASSERT_EQ(compress_to_fd(in, vfix::out_path("full.mp4"), r, full).ret, 0);
    for (const ProgressEvent& e : full.events()) reports += e.message == "Memproses video...";
  }
  jvm::Listener listener;
  listener.cancel_when("Memproses video...", reports);
  const std::string out = vfix::out_path("cancel_drain.mp4");
  const JobRun run = compress_to_fd(in, out, r, listener);
  EXPECT_EQ(run.ret, kExit);
  EXPECT_EQ(run.events.back(), (ProgressEvent{0, "Canceled"}));
  EXPECT_EQ(vfix::box_offset(out, "moov"), -1);  // no trailer
}

// ---- Bad inputs ----------------------------------------------------------------------

TEST(VideoJvm, BadInputsFailWithTheirCodesAndTheProcessGoesOn) {
  const std::string garbage = vfix::out_path("garbage.bin");
  write_file(garbage, std::string(3000, '\x11'));
  const std::string empty = vfix::out_path("empty.bin");
  write_file(empty, std::string());
  const std::string audio_only = vfix::clip("audio.m4a", vfix::audio_src() + " -c:a aac");
  const struct {
    std::string in;
    int code;
    std::string text;
  } cases[] = {{garbage, -1094995529, "Native error: Invalid data found when processing input"},
               {empty, -1094995529, "Native error: Invalid data found when processing input"},
               {audio_only, -1381258232, "Native error: Stream not found"}};
  for (const auto& c : cases) {
    jvm::Listener listener;
    const std::string out = vfix::out_path("bad.mp4");
    write_file(out, std::string("old"));
    const int before = open_fd_count();
    const int in_fd = open(c.in.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_RDWR);
    const int ret = jvm::compress_fd(in_fd, out_fd, 0, 0, 26, 0, "libx264", "ultrafast", "copy",
                                     0, listener.obj());
    close(in_fd);
    close(out_fd);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(ret, c.code) << c.in;
    EXPECT_EQ(listener.events(), (Events{{0, "Open input"}, {0, c.text}})) << c.in;
    EXPECT_EQ(file_size(out), 3) << "output untouched";
  }
  // Half of an MP4 whose index is at the end.
  {
    const std::string truncated = vfix::out_path("truncated.mp4");
    std::vector<uint8_t> b = read_file(vfix::basic_mp4());
    b.resize(b.size() / 2);
    write_file(truncated, b);
    jvm::Listener listener;
    EXPECT_EQ(compress_to_fd(truncated, vfix::out_path("t.mp4"), Request{}, listener).ret,
              -1094995529);
  }
  // A negative descriptor and a path that cannot be created.
  jvm::Listener l1, l2;
  EXPECT_EQ(jvm::compress_fd(-1, -1, 0, 0, 26, 0, nullptr, nullptr, nullptr, 0, l1.obj()), -9);
  const int in_fd = open(vfix::basic_mp4().c_str(), O_RDONLY);
  EXPECT_EQ(jvm::compress_fd_to_path(in_fd, "/nonexistent/dir/out.mp4", 0, 0, 26, 0, nullptr,
                                     "ultrafast", nullptr, 0, l2.obj()),
            -2);
  close(in_fd);
  EXPECT_EQ(l2.events().back(), (ProgressEvent{0, "Native error: No such file or directory"}));
}

TEST(VideoJvm, UnusualDescriptors) {
  // Output descriptors: write-only works; one whose writes fail ends the job with ENOSPC.
  {
    const std::string out = vfix::out_path("wronly.mp4");
    write_file(out, std::string());
    jvm::Listener listener;
    const int in_fd = open(vfix::basic_mp4().c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY);
    EXPECT_EQ(jvm::compress_fd(in_fd, out_fd, 0, 0, 30, 0, nullptr, "ultrafast", nullptr, 0,
                               listener.obj()),
              0);
    close(in_fd);
    close(out_fd);
    EXPECT_TRUE(vfix::probes_clean(out));
  }
  {
    jvm::Listener listener;
    const int before = open_fd_count();
    const int in_fd = open(vfix::basic_mp4().c_str(), O_RDONLY);
    const int out_fd = open("/dev/full", O_WRONLY);
    EXPECT_EQ(jvm::compress_fd(in_fd, out_fd, 0, 0, 30, 0, nullptr, "ultrafast", nullptr, 0,
                               listener.obj()),
              -28);
    close(in_fd);
    close(out_fd);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(listener.events().back(), (ProgressEvent{0, "Native error: No space left on device"}));
  }
  // An MPEG-TS input through a pipe: it cannot seek, and needs not.
  {
    const std::string ts = vfix::clip("pipe.ts", vfix::video_src() + " " + vfix::audio_src() +
                                                     " -c:v libx264 -preset ultrafast -c:a aac");
    PipeFeeder pipe_in(read_file(ts));
    jvm::Listener listener;
    const std::string out = vfix::out_path("from_pipe.mp4");
    EXPECT_EQ(jvm::compress_fd_to_path(pipe_in.read_fd(), out.c_str(), 0, 0, 30, 0, nullptr,
                                       "ultrafast", nullptr, 0, listener.obj()),
              0);
    EXPECT_EQ(vfix::video_frame_count(out), 12);
  }
}

}  // namespace
