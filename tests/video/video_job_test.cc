// video_job_test.cc - the whole video job through a fake JNI: progress sequences, outputs
// checked with ffprobe, audio paths, cancels, bad inputs and outputs, descriptor hygiene.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/job_control.h"
#include "fake_jni.h"
#include "test_util.h"
#include "video/video.h"
#include "video_fixtures.h"

namespace {

using Events = std::vector<ProgressEvent>;

// Arguments of one job, with defaults for a quick software encode that keeps size, direction and
// sound. A test changes the fields it is about and leaves the rest. The order of the fields
// matters: EncoderProblemsAfterTheOutputWasTruncated fills them by position, so a field added in
// the middle would shift its values.
struct JobArgs {
  // Short side of the output in pixels. 0, or a value not below the source's short side, keeps the
  // size; 32 turns 96x64 into 48x32.
  int target = 0;
  // Degrees clockwise, in steps of 90. Negative values count the other way round, so -90 gives the
  // same picture as 270.
  int rotation = 0;
  int crf = 28;
  int bitrate = 0;
  std::string encoder = "libx264";
  std::string preset = "ultrafast";
  // "copy", "aac" or "mute". Another word drops the sound as "mute" does, but without the log
  // line.
  std::string audio = "copy";
  int audioBitrate = 128000;
};

// Both descriptors stay the caller's to close, whatever the job returns. With listener false the
// job still gets a working JNI environment and just a null listener.
int run_fd(FakeJni& jni, int in_fd, int out_fd, const JobArgs& a = {}, bool listener = true) {
  return transcode_fd_to_fd(jni.env(), in_fd, out_fd, a.target, a.rotation, a.crf, a.bitrate,
                            a.encoder, a.preset, a.audio, a.audioBitrate,
                            listener ? jni.listener() : nullptr);
}

// Runs the job from file to file through descriptors and checks that none leaked.
int run_files(FakeJni& jni, const std::string& in, const std::string& out, const JobArgs& a = {}) {
  // Counted before the two opens and compared after the two closes, so a difference can come only
  // from a descriptor that the job opened or duplicated and did not give back.
  const int before = open_fd_count();
  const int in_fd = open(in.c_str(), O_RDONLY);
  // There is no O_TRUNC here on purpose: old content survives the open, so what is in the file
  // afterwards shows whether the job itself truncated it. The cancel and bad input tests depend on
  // this.
  const int out_fd = open(out.c_str(), O_RDWR | O_CREAT, 0644);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns int.
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(out_fd, 0);
  const int ret = run_fd(jni, in_fd, out_fd, a);
  close(in_fd);
  close(out_fd);
  EXPECT_EQ(open_fd_count(), before) << "descriptor leaked";
  return ret;
}

// The counterpart of run_files for an output given by name. The job opens and closes the output
// itself, so the leak check here also covers the job's own handle on it.
int run_path(FakeJni& jni, const std::string& in, const std::string& out, const JobArgs& a = {}) {
  const int before = open_fd_count();
  const int in_fd = open(in.c_str(), O_RDONLY);
  const int ret = transcode_fd_to_path(jni.env(), in_fd, out, a.target, a.rotation, a.crf,
                                       a.bitrate, a.encoder, a.preset, a.audio, a.audioBitrate,
                                       jni.listener());
  close(in_fd);
  EXPECT_EQ(open_fd_count(), before) << "descriptor leaked";
  return ret;
}

// The reports of a successful job: the fixed opening, rising "Memproses video...", "Done".
void expect_success_sequence(const Events& e, const Events& opening = {{0, "Open input"},
                                                                        {2, "Prepare output"},
                                                                        {3, "Start transcode"}}) {
  // The opening, one progress report at least, and "Done": five events with the default opening.
  // ASSERT stops the indexing below from running past the end. It leaves this helper alone, and
  // the calling test goes on.
  ASSERT_GE(e.size(), opening.size() + 2);
  for (size_t i = 0; i < opening.size(); ++i) EXPECT_EQ(e[i], opening[i]) << "report " << i;
  // Starting from 2 lets the first progress report be 3, the same figure as "Start transcode".
  // From there each report has to be higher than the one before and stay at 99 or lower, which
  // leaves 100 to "Done".
  int last = 2;
  for (size_t i = opening.size(); i + 1 < e.size(); ++i) {
    EXPECT_EQ(e[i].message, "Memproses video...");
    EXPECT_GT(e[i].percent, last);
    EXPECT_LE(e[i].percent, 99);
    last = e[i].percent;
  }
  EXPECT_EQ(e.back(), (ProgressEvent{100, "Done"}));
}

// Checks that the output holds exactly this many pictures at an even spacing. Times are taken
// relative to the first packet, so a stream that starts later than zero passes as well.
void expect_cfr_frames(const std::string& out, int frames, int rate) {
  EXPECT_EQ(vfix::video_frame_count(out), frames);
  const auto v = vfix::stream_of(out, "video");
  // at() throws on a missing key, so an output without video has to stop here as a plain failure.
  ASSERT_FALSE(v.empty());
  const std::string tb = v.at("time_base");  // "1/N"
  const long long den = std::stoll(tb.substr(tb.find('/') + 1));
  const std::vector<long long> pts = vfix::packet_pts(out, "video");
  ASSERT_EQ(pts.size(), static_cast<size_t>(frames));
  for (size_t i = 0; i < pts.size(); ++i) {
    // Multiplying before dividing keeps rounding from adding up. With a time base of 1/12288 at 12
    // fps the steps are 1024, 2048, 3072. With 1/1000 the third step is 3 * 1000 / 12 = 250, where
    // three rounded steps of 83 would give 249.
    EXPECT_EQ(pts[i] - pts[0], static_cast<long long>(i) * den / rate) << "frame " << i;
  }
}

TEST(VideoJob, DescriptorOutputSucceedsWithExactReports) {
  FakeJni jni;
  LogCapture log;
  const std::string out = vfix::out_path("out.mp4");
  write_file(out, std::string(5000, 'x'));  // old content goes: the job truncates first
  ASSERT_EQ(run_files(jni, vfix::basic_mp4(), out), 0);
  expect_success_sequence(jni.events());
  // The two counters show that the reports kept to the JNI rules and that the job released the
  // local references it made on the way.
  EXPECT_EQ(jni.rule_violations(), 0);
  EXPECT_EQ(jni.live_local_refs(), 0);

  EXPECT_TRUE(vfix::probes_clean(out));
  const auto v = vfix::stream_of(out, "video");
  EXPECT_EQ(v.at("codec_name"), "h264");
  EXPECT_EQ(v.at("pix_fmt"), "yuv420p");
  EXPECT_EQ(v.at("width"), "96");
  EXPECT_EQ(v.at("height"), "64");
  EXPECT_EQ(vfix::stream_of(out, "audio").at("codec_name"), "aac");
  expect_cfr_frames(out, 12, 12);
  // No fast start through a descriptor: the index follows the media data.
  EXPECT_GT(vfix::box_offset(out, "moov"), vfix::box_offset(out, "mdat"));
  // These lines are pinned whole, with level and tag, so rewording them in the job means changing
  // them here too.
  EXPECT_TRUE(log.contains("D/MarlowQuintNative: Output uses custom FD AVIO, faststart will be disabled"));
  EXPECT_TRUE(log.contains("D/MarlowQuintNative: movflags +faststart skipped: output is custom FD AVIO"));
  EXPECT_TRUE(log.contains("D/MarlowQuintNative: Input coded=96x64 rotation=0 target_short=0 "
                           "convert=96x64 output physical=96x64"));
}

TEST(VideoJob, PathOutputHasFastStartAndANullListenerChangesNothing) {
  FakeJni jni;
  LogCapture log;
  // The space in the name checks that the job takes the path as one piece, both for the file and
  // in the log line compared below.
  const std::string out = vfix::out_path("path out.mp4");
  ASSERT_EQ(run_path(jni, vfix::basic_mp4(), out), 0);
  expect_success_sequence(jni.events());
  EXPECT_TRUE(vfix::probes_clean(out));
  // This check has to stand beside the next one: box_offset gives -1 for a missing box, and -1
  // would pass as "before mdat".
  EXPECT_GE(vfix::box_offset(out, "moov"), 0);
  EXPECT_LT(vfix::box_offset(out, "moov"), vfix::box_offset(out, "mdat"));
  EXPECT_TRUE(log.contains("D/MarlowQuintNative: Output uses normal file path, faststart is safe: " + out));
  EXPECT_TRUE(log.contains("D/MarlowQuintNative: movflags +faststart enabled"));

  FakeJni quiet;
  const std::string out2 = vfix::out_path("quiet.mp4");
  // Opened by hand because run_files passes a listener. The job should give the same result with
  // nobody to report to, so the picture count is checked as well as the return code.
  const int in_fd = open(vfix::basic_mp4().c_str(), O_RDONLY);
  const int out_fd = open(out2.c_str(), O_RDWR | O_CREAT, 0644);
  EXPECT_EQ(run_fd(quiet, in_fd, out_fd, {}, false), 0);
  close(in_fd);
  close(out_fd);
  EXPECT_TRUE(quiet.events().empty());
  EXPECT_EQ(vfix::video_frame_count(out2), 12);
}

TEST(VideoJob, AThrowingListenerDoesNotStopTheJobOrBreakTheJniRules) {
  FakeJni jni;
  // A pending Java exception forbids most further JNI calls, so the job has to clear it before it
  // reports again. "Done" arriving as the last event and a violation count of zero together show
  // that it does.
  jni.throw_when("Memproses video...");
  const std::string out = vfix::out_path("throwing.mp4");
  ASSERT_EQ(run_files(jni, vfix::basic_mp4(), out), 0);
  EXPECT_EQ(jni.events().back(), (ProgressEvent{100, "Done"}));
  EXPECT_EQ(jni.rule_violations(), 0);
  EXPECT_EQ(jni.live_local_refs(), 0);
  EXPECT_EQ(vfix::video_frame_count(out), 12);
}

// A 96x64 clip: blue, with a red 16x16 square in the top-left corner.
std::string corner_clip() {
  // The red source has no length of its own, so shortest=1 ends the overlay with the blue one: 0.5
  // s at 12 fps, 6 frames. -qp 0 encodes without loss, which keeps the square's colour clear for
  // is_red.
  return vfix::clip("corner.mp4",
                    "-f lavfi -i color=c=blue:s=96x64:r=12:d=0.5 -f lavfi -i color=c=red:s=16x16 "
                    "-filter_complex [0][1]overlay=0:0:shortest=1 -c:v libx264 -preset ultrafast "
                    "-qp 0 -pix_fmt yuv420p");
}

// Rows are packed without padding, three bytes a pixel: at w = 96 the point (3,3) starts at byte
// (3 * 96 + 3) * 3 = 873. The limits leave room for the rounding of YUV conversion and for encoder
// loss. x and y must lie inside the picture, as the index is not checked.
bool is_red(const std::vector<unsigned char>& rgb, int w, int x, int y) {
  const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
  return p[0] > 180 && p[1] < 80 && p[2] < 80;
}

// Follows the red corner through each turn. The point (3,3) of the 96x64 source lands after 90
// degrees clockwise at (64 - 1 - 3, 3) = (60,3) of a 64x96 picture, after 180 at (92,60), and
// after 270 at (3,92). Checking the size alone would miss a turn in the wrong direction.
TEST(VideoJob, RotationIsBakedIntoThePixels) {
  const struct {
    int rotation;  // as the caller gives it
    int w, h;      // output
    // Where the red is expected in the output: three pixels in from both edges of the corner, well
    // inside the 16x16 square, so that blur at its border does not matter.
    int redX, redY;
  } cases[] = {{0, 96, 64, 3, 3}, {90, 64, 96, 60, 3}, {-180, 96, 64, 92, 60},
               {270, 64, 96, 3, 92}, {-90, 64, 96, 3, 92}};
  for (const auto& c : cases) {
    FakeJni jni;
    JobArgs a;
    a.rotation = c.rotation;
    // The finest quality setting, so that the colour check measures the rotation and not the
    // encoder's losses.
    a.crf = 0;
    const std::string out = vfix::out_path("rot" + std::to_string(c.rotation) + ".mp4");
    ASSERT_EQ(run_files(jni, corner_clip(), out, a), 0) << c.rotation;
    const auto v = vfix::stream_of(out, "video");
    EXPECT_EQ(std::stoi(v.at("width")), c.w) << c.rotation;
    EXPECT_EQ(std::stoi(v.at("height")), c.h) << c.rotation;
    const auto rgb = vfix::first_frame_rgb(out, c.w, c.h);
    ASSERT_FALSE(rgb.empty()) << c.rotation;
    EXPECT_TRUE(is_red(rgb, c.w, c.redX, c.redY)) << c.rotation;
    // The opposite corner stays blue.
    EXPECT_FALSE(is_red(rgb, c.w, c.w - 1 - c.redX, c.h - 1 - c.redY)) << c.rotation;
  }
}

TEST(VideoJob, ScalesDownToTheTargetShortSideButNeverUp) {
  // An odd size needs 4:4:4 here, since x264 refuses odd sides in 4:2:0. The clip therefore also
  // tests the conversion to yuv420p.
  const std::string odd = vfix::clip("odd.mkv", vfix::video_src(97, 65, 6) +
                                                    " -c:v libx264 -preset ultrafast -pix_fmt yuv444p");
  // Output sides come out even. Target 33 with a quarter turn starts from 64x96: the short side
  // ends at 32, and the long one, 96 * 33 / 64 = 49.5, at 50. The odd 97x65 clip loses one column
  // and one row's worth of size. Targets 64 and 500 are not below the source's short side and
  // change nothing.
  const struct {
    std::string in;
    int target, rotation, w, h;
  } cases[] = {{vfix::basic_mp4(), 32, 0, 48, 32},  {vfix::basic_mp4(), 33, 90, 32, 50},
               {vfix::basic_mp4(), 64, 0, 96, 64},  {vfix::basic_mp4(), 500, 0, 96, 64},
               {odd, 0, 0, 96, 64}};
  int n = 0;
  for (const auto& c : cases) {
    FakeJni jni;
    JobArgs a;
    a.target = c.target;
    a.rotation = c.rotation;
    const std::string out = vfix::out_path("scaled" + std::to_string(n++) + ".mp4");
    ASSERT_EQ(run_files(jni, c.in, out, a), 0) << c.target;
    const auto v = vfix::stream_of(out, "video");
    EXPECT_EQ(std::stoi(v.at("width")), c.w) << c.target;
    EXPECT_EQ(std::stoi(v.at("height")), c.h) << c.target;
    EXPECT_EQ(v.at("pix_fmt"), "yuv420p");
  }
}

TEST(VideoJob, Libx265GivesHevc) {
  FakeJni jni;
  JobArgs a;
  // The default preset name and crf are left as they are, as libx265 understands both.
  a.encoder = "libx265";
  const std::string out = vfix::out_path("hevc.mp4");
  ASSERT_EQ(run_files(jni, vfix::basic_mp4(), out, a), 0);
  EXPECT_EQ(vfix::stream_of(out, "video").at("codec_name"), "hevc");
  EXPECT_EQ(vfix::video_frame_count(out), 12);
}

TEST(VideoJob, MuteDropsAudioAndAnUnknownModeDropsItSilently) {
  for (const std::string mode : {"mute", "bogus"}) {
    FakeJni jni;
    LogCapture log;
    JobArgs a;
    a.audio = mode;
    const std::string out = vfix::out_path(mode + ".mp4");
    ASSERT_EQ(run_files(jni, vfix::basic_mp4(), out, a), 0);
    EXPECT_TRUE(vfix::stream_of(out, "audio").empty()) << mode;
    EXPECT_EQ(log.matching("Audio mode: mute").size(), mode == "mute" ? 1u : 0u);
    // The search text without its first letter matches "Audio" and "audio" alike. An unknown mode
    // must therefore log nothing at all about sound, and "mute" nothing beyond its one line.
    EXPECT_TRUE(log.matching("udio").size() == (mode == "mute" ? 1u : 0u)) << mode;
  }
}

TEST(VideoJob, CopyWithOpusSwitchesToAac) {
  FakeJni jni;
  LogCapture log;
  // The tone is made at 48 kHz, a rate that Opus works at, so the sample rate expected below shows
  // that the switch to AAC keeps the input's rate.
  const std::string in = vfix::clip("opus.mkv", vfix::video_src() + " " + vfix::audio_src(1.0, 48000) +
                                                    " -c:v libx264 -preset ultrafast -c:a libopus");
  const std::string out = vfix::out_path("opus.mp4");
  ASSERT_EQ(run_files(jni, in, out), 0);
  // The notice about the switch carries 0 percent and comes between 2 and 3. It has to be part of
  // the opening, because the check for rising percentages would reject it.
  expect_success_sequence(jni.events(), {{0, "Open input"},
                                         {2, "Prepare output"},
                                         {0, "Audio original tidak kompatibel MP4, otomatis AAC..."},
                                         {3, "Start transcode"}});
  EXPECT_EQ(log.matching("Audio copy not safe for MP4 codec_id=" +
                         std::to_string(AV_CODEC_ID_OPUS) + ", auto transcode to AAC").size(), 1u);
  const auto au = vfix::stream_of(out, "audio");
  EXPECT_EQ(au.at("codec_name"), "aac");
  EXPECT_EQ(au.at("sample_rate"), "48000");
  // The tolerance covers the encoder's priming and a filled-up last frame: two AAC frames of 1024
  // samples at 48 kHz last about 43 ms.
  EXPECT_NEAR(std::stod(au.at("duration")), 1.0, 0.05);
}

TEST(VideoJob, AacFromMp3RegroupsFramesOf1152Into1024) {
  FakeJni jni;
  // 1.5 s at 44100: 66150 samples, 58 MP3 frames; 64 full AAC frames and a shorter last one.
  const std::string in = vfix::clip("mp3.avi", vfix::video_src() + " " + vfix::audio_src(1.5) +
                                                   " -c:v mpeg4 -c:a libmp3lame");
  JobArgs a;
  a.audio = "aac";
  a.audioBitrate = 64000;
  const std::string out = vfix::out_path("mp3aac.mp4");
  ASSERT_EQ(run_files(jni, in, out, a), 0);
  const auto au = vfix::stream_of(out, "audio");
  EXPECT_EQ(au.at("codec_name"), "aac");
  const std::vector<long long> d = vfix::packet_durations(out, "audio");
  // Protects d.back() below from an empty list and makes sure that the loop sees at least two full
  // packets.
  ASSERT_GE(d.size(), 3u);
  long long total = 0;
  // The last packet is left out because it carries the remainder. A shorter one before it would
  // mean that the encoder was given a part-filled frame in mid-stream.
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    EXPECT_EQ(d[i], 1024) << "packet " << i;
    total += d[i];
  }
  EXPECT_LT(d.back(), 1024);
  EXPECT_GT(d.back(), 0);
  total += d.back();
  // Every decoded sample reached the encoder once: the input's samples plus the MP3
  // decoder's delay and the AAC encoder's priming frame, nothing lost, nothing doubled.
  EXPECT_GE(total, 66150);
  // The upper limit is 66150 + 1024 + 2304 = 69478 samples. Sound sent to the encoder twice would
  // come to about 132300 and fail here, while lost sound fails the lower limit.
  EXPECT_LE(total, 66150 + 1024 + 2 * 1152);
}

TEST(VideoJob, CopyKeepsMp4SafeStreamsAndSkipsOthers) {
  FakeJni jni;
  LogCapture log;
  // AAC first, Vorbis second, and a subtitle stream that is dropped without a word.
  const std::string srt = vfix::out_path("sub.srt");
  // Has to be written before the clip is made, because ffmpeg reads it as its fourth input.
  write_file(srt, std::string("1\n00:00:00,000 --> 00:00:00,500\nhello\n\n"));
  // The explicit maps fix the stream order and keep both audio tracks. Left to itself, ffmpeg
  // would pick one stream of each type, and the case tested here would not exist.
  const std::string in = vfix::clip(
      "two_audio.mkv", vfix::video_src() + " " + vfix::audio_src() + " " + vfix::audio_src() +
                           " -i " + shell_quote(srt) +
                           " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -preset ultrafast "
                           "-c:a:0 aac -c:a:1 libvorbis -c:s srt");
  const std::string out = vfix::out_path("two_audio.mp4");
  ASSERT_EQ(run_files(jni, in, out), 0);
  const auto s = vfix::streams(out);
  // One video and one audio stream: the Vorbis track and the subtitles are gone.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(vfix::stream_of(out, "audio").at("codec_name"), "aac");
  EXPECT_TRUE(log.contains("D/MarlowQuintNative: Skip unsupported audio codec for MP4: " +
                           std::to_string(AV_CODEC_ID_VORBIS)));
  // The first audio stream is AAC, so "copy" stays in force and the notice about switching must
  // not appear, although the second stream cannot be copied.
  for (const ProgressEvent& e : jni.events()) EXPECT_EQ(e.message.find("Audio original"), std::string::npos);
}

TEST(VideoJob, TheFirstAudioStreamDecidesTheSwitch) {
  // FLAC first, AAC second: "copy" becomes "aac", the FLAC stream is transcoded and the AAC
  // stream is dropped.
  FakeJni jni;
  const std::string in = vfix::clip(
      "flac_aac.mkv", vfix::video_src() + " " + vfix::audio_src() + " " + vfix::audio_src(0.5) +
                          " -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a:0 flac "
                          "-c:a:1 aac");
  const std::string out = vfix::out_path("flac_aac.mp4");
  ASSERT_EQ(run_files(jni, in, out), 0);
  const auto s = vfix::streams(out);
  // Needed before s[1] is read. Two streams also mean that the AAC track did not come along beside
  // the transcoded FLAC.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].at("codec_name"), "aac");
  EXPECT_NEAR(std::stod(s[1].at("duration")), 1.0, 0.05);  // the 1 s FLAC track, not the 0.5 s one
  const Events e = jni.events();
  EXPECT_EQ(std::count(e.begin(), e.end(),
                       ProgressEvent{0, "Audio original tidak kompatibel MP4, otomatis AAC..."}),
            1);
}

// The opposite of the Opus case: MP3 stays as it is under "copy", even though it comes from an AVI
// and the video beside it is encoded anew.
TEST(VideoJob, CopyWithMp3CopiesItUnchanged) {
  FakeJni jni;
  const std::string in = vfix::clip("mp3copy.avi", vfix::video_src() + " " + vfix::audio_src() +
                                                       " -c:v mpeg4 -c:a libmp3lame");
  const std::string out = vfix::out_path("mp3copy.mp4");
  ASSERT_EQ(run_files(jni, in, out), 0);
  EXPECT_EQ(vfix::stream_of(out, "audio").at("codec_name"), "mp3");
  EXPECT_TRUE(vfix::probes_clean(out));
}

// ---- Cancels --------------------------------------------------------------------------

TEST(VideoJobCancel, PendingAtTheStartLeavesTheOutputUntouched) {
  FakeJni jni;
  LogCapture log;
  const std::string out = vfix::out_path("untouched.mp4");
  write_file(out, std::string("keep me"));
  // Set before the job starts, so this also checks that the job does not clear a waiting cancel
  // when it begins.
  set_cancel_requested(true);
  EXPECT_EQ(run_files(jni, vfix::basic_mp4(), out), AVERROR_EXIT);
  EXPECT_TRUE(is_cancel_requested());
  // The job leaves the flag set, as the line above checks. Without this reset the next test's job
  // would end at once as canceled.
  reset_cancel();
  // There is no "Prepare output" between the two: the job stops before it gets to the output, and
  // that is why the old content is still there.
  EXPECT_EQ(jni.events(), (Events{{0, "Open input"}, {0, "Canceled"}}));
  EXPECT_TRUE(log.contains("D/MarlowQuintNative: Native compression canceled"));
  const auto bytes = read_file(out);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep me");
}

TEST(VideoJobCancel, InTheLoopStopsWithoutTrailer) {
  FakeJni jni;
  // The cancel arrives with the second progress report, while the job is in the middle of its
  // work, with the header and some packets already written.
  jni.cancel_when("Memproses video...", 2);
  const std::string out = vfix::out_path("cancel_loop.mp4");
  EXPECT_EQ(run_files(jni, vfix::basic_mp4(), out), AVERROR_EXIT);
  reset_cancel();
  const Events e = jni.events();
  // Three opening reports, two of progress and "Canceled" make six, so e[4] is the report that
  // raised the cancel and no further progress follows it. ASSERT protects that index.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[4].message, "Memproses video...");
  EXPECT_EQ(e.back(), (ProgressEvent{0, "Canceled"}));
  EXPECT_GT(file_size(out), 0);               // the header and packets stay
  EXPECT_EQ(vfix::box_offset(out, "moov"), -1);  // no trailer
}

TEST(VideoJobCancel, DuringTheDrainStopsWithoutTrailer) {
  // B-frames make the decoder hold pictures back: the last ones come out in the drain.
  const std::string in = vfix::clip("bframes.mp4", vfix::video_src() +
                                                       " -c:v libx264 -preset medium -bf 3");
  JobArgs a;
  a.audio = "mute";
  // A full run first counts the progress reports, and the second run cancels at the last of them,
  // which falls in the drain. Counting avoids a fixed number that would go wrong when the
  // reporting changes. Both runs must use the same clip and the same arguments, or the count does
  // not fit.
  int reports = 0;
  {
    FakeJni jni;
    ASSERT_EQ(run_files(jni, in, vfix::out_path("bframes_full.mp4"), a), 0);
    for (const ProgressEvent& e : jni.events()) reports += e.message == "Memproses video...";
  }
  FakeJni jni;
  LogCapture log;
  jni.cancel_when("Memproses video...", reports);
  const std::string out = vfix::out_path("cancel_drain.mp4");
  EXPECT_EQ(run_files(jni, in, out, a), AVERROR_EXIT);
  reset_cancel();
  EXPECT_EQ(jni.events().back(), (ProgressEvent{0, "Canceled"}));
  EXPECT_EQ(vfix::box_offset(out, "moov"), -1);
  EXPECT_TRUE(log.contains("D/MarlowQuintNative: Native compression canceled"));
}

// ---- Bad inputs and outputs --------------------------------------------------------------

struct FailCase {
  const char* name;
  std::string input;
  int code;
  std::string log_line;  // "" when the test does not pin it
};

TEST(VideoJobFailure, BadInputsGiveTheirCodesAndLeaveTheOutputUntouched) {
  const std::string garbage = vfix::out_path("garbage.bin");
  write_file(garbage, std::string(4096, '\x5a'));
  const std::string empty = vfix::out_path("empty.mp4");
  write_file(empty, std::string());
  const std::string truncated = vfix::out_path("truncated.mp4");
  {
    std::vector<uint8_t> b = read_file(vfix::basic_mp4());
    // ffmpeg puts an MP4's index after the media data unless told otherwise, so the first half of
    // such a file has nothing to open it by.
    b.resize(b.size() / 2);
    write_file(truncated, b);
  }
  const std::string audio_only =
      vfix::clip("audio_only.m4a", vfix::audio_src() + " -c:a aac");
  const FailCase cases[] = {
      {"garbage", garbage, AVERROR_INVALIDDATA,
       "E/MarlowQuintNative: avformat_open_input failed: " + av_error_text(AVERROR_INVALIDDATA)},
      {"empty", empty, AVERROR_INVALIDDATA, ""},
      {"truncated", truncated, AVERROR_INVALIDDATA, ""},
      {"audio only", audio_only, AVERROR_STREAM_NOT_FOUND,
       "E/MarlowQuintNative: No video stream found: " + av_error_text(AVERROR_STREAM_NOT_FOUND)},
  };
  for (const FailCase& c : cases) {
    FakeJni jni;
    LogCapture log;
    const std::string out = vfix::out_path("fail_out.mp4");
    // Written again for each case, so that one round's result cannot hide what the next does to
    // the file.
    write_file(out, std::string("previous"));
    const int ret = run_files(jni, c.input, out);
    EXPECT_EQ(ret, c.code) << c.name << ": " << av_error_text(ret);
    // Exactly two reports: the job gives up on the input before it reports "Prepare output", so
    // the old output must still be whole.
    EXPECT_EQ(jni.events(), (Events{{0, "Open input"}, {0, "Native error: " + av_error_text(ret)}}))
        << c.name;
    EXPECT_TRUE(log.contains("E/MarlowQuintNative: Native error: " + av_error_text(ret))) << c.name;
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.contains(c.log_line)) << c.name;
    }
    const auto bytes = read_file(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "previous") << c.name;
  }
}

TEST(VideoJobFailure, NegativeDescriptors) {
  FakeJni jni;
  LogCapture log;
  const int before = open_fd_count();
  // With both descriptors bad, the input is the one that gets reported, as it is set up first.
  EXPECT_EQ(run_fd(jni, -1, -1), -EBADF);
  EXPECT_TRUE(log.contains(std::string("E/MarlowQuintNative: create_fd_avio input failed: ") +
                           strerror(EBADF)));
  const int in_fd = open(vfix::basic_mp4().c_str(), O_RDONLY);
  // A second FakeJni starts with an empty event list, so the comparison below sees this run alone.
  // The log is shared, which is why its two messages name input and output.
  FakeJni jni2;
  // A good input lets the job get as far as "Prepare output" before the bad output descriptor
  // stops it.
  EXPECT_EQ(run_fd(jni2, in_fd, -3), -EBADF);
  EXPECT_EQ(jni2.events(), (Events{{0, "Open input"}, {2, "Prepare output"},
                                   {0, "Native error: " + av_error_text(-EBADF)}}));
  EXPECT_TRUE(log.contains(std::string("E/MarlowQuintNative: create_fd_avio output failed: ") +
                           strerror(EBADF)));
  close(in_fd);
  EXPECT_EQ(open_fd_count(), before);
}

TEST(VideoJobFailure, OutputThatFailsWritesEndsTheJob) {
  FakeJni jni;
  const int before = open_fd_count();
  const int in_fd = open(vfix::basic_mp4().c_str(), O_RDONLY);
  // Linux lets /dev/full be opened and answers writes to it with ENOSPC, so the failure comes
  // during writing and not at the open.
  const int out_fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(out_fd, 0);
  const int ret = run_fd(jni, in_fd, out_fd);
  // The system's own error has to come through as the result, not a general I/O code, so that the
  // caller can tell a full disk from other failures.
  EXPECT_EQ(ret, -ENOSPC) << av_error_text(ret);
  EXPECT_EQ(jni.events().back(), (ProgressEvent{0, "Native error: " + av_error_text(-ENOSPC)}));
  close(in_fd);
  close(out_fd);
  EXPECT_EQ(open_fd_count(), before);
}

TEST(VideoJobFailure, WriteOnlyOutputDescriptorWorks) {
  FakeJni jni;
  const std::string out = vfix::out_path("wronly.mp4");
  write_file(out, std::string());
  const int in_fd = open(vfix::basic_mp4().c_str(), O_RDONLY);
  // run_files opens its output for reading too. This test shows that the job can do without: going
  // back to fill in sizes in an MP4 needs seeking and writing, but no reading.
  const int out_fd = open(out.c_str(), O_WRONLY);
  EXPECT_EQ(run_fd(jni, in_fd, out_fd), 0);
  close(in_fd);
  close(out_fd);
  EXPECT_TRUE(vfix::probes_clean(out));
}

TEST(VideoJobFailure, EncoderProblemsAfterTheOutputWasTruncated) {
  const struct {
    const char* name;
    JobArgs args;
    // The exact result expected, except that AVERROR_EXTERNAL stands for "some negative code": the
    // loop then checks the sign and nothing more.
    int code;
    // The events after "Open input" and "Prepare output". When empty, the loop checks the number
    // of events and the encoder's log line instead.
    Events tail;
    std::string log_line;
  } cases[] = {
      {"missing MediaCodec",
       {0, 0, 26, 0, "h264_mediacodec", "medium", "copy", 128000},
       AVERROR_ENCODER_NOT_FOUND,
       {{0, "GPU encoder tidak tersedia. Build FFmpeg harus enable MediaCodec."},
        {0, "Native error: " + av_error_text(AVERROR_ENCODER_NOT_FOUND)}},
       "E/MarlowQuintNative: Encoder not found: h264_mediacodec"},
      {"unknown preset",
       {0, 0, 26, 0, "libx264", "no-such-preset", "copy", 128000},
       AVERROR_EXTERNAL,
       {},
       ""},
  };
  for (const auto& c : cases) {
    FakeJni jni;
    LogCapture log;
    const std::string out = vfix::out_path("enc_fail.mp4");
    write_file(out, std::string("previous"));
    const int ret = run_files(jni, vfix::basic_mp4(), out, c.args);
    EXPECT_LT(ret, 0) << c.name;
    if (c.code != AVERROR_EXTERNAL) {
      EXPECT_EQ(ret, c.code) << c.name;
    }
    Events e = jni.events();
    // The two opening reports and at least one for the failure, so that e[0], e[1] and e.begin() +
    // 2 are valid.
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e[0], (ProgressEvent{0, "Open input"}));
    EXPECT_EQ(e[1], (ProgressEvent{2, "Prepare output"}));
    if (!c.tail.empty()) {
      EXPECT_EQ(Events(e.begin() + 2, e.end()), c.tail) << c.name;
      EXPECT_TRUE(log.contains(c.log_line)) << c.name;
    } else {
      EXPECT_EQ(e.size(), 3u) << c.name;  // no GPU text for a software encoder
      EXPECT_EQ(log.matching("avcodec_open2 encoder failed: ").size(), 1u) << c.name;
    }
    EXPECT_EQ(file_size(out), 0) << c.name;  // truncated before the encoder was looked up
  }
}

TEST(VideoJobFailure, EmptyPathAtTheEntry) {
  FakeJni jni;
  LogCapture log;
  // The input is a good one, so the empty path is the sole reason to fail. It is noticed after
  // "Prepare output" is reported, not on entry, and -22 is Linux's -EINVAL.
  const int in_fd = open(vfix::basic_mp4().c_str(), O_RDONLY);
  EXPECT_EQ(transcode_fd_to_path(jni.env(), in_fd, "", 0, 0, 26, 0, "libx264", "ultrafast",
                                 "copy", 128000, jni.listener()),
            -22);
  close(in_fd);
  EXPECT_EQ(jni.events(), (Events{{0, "Open input"}, {2, "Prepare output"},
                                  {0, "Native error: " + av_error_text(-22)}}));
  EXPECT_TRUE(log.contains("E/MarlowQuintNative: output path is empty"));
}

// ---- Inputs that are not plain files ----------------------------------------------------

TEST(VideoJobInput, PipeOfMpegTs) {
  // MPEG-TS can be read from front to back, which a pipe requires. An MP4 with its index at the
  // end would need a seek.
  const std::string ts = vfix::clip("pipe.ts", vfix::video_src() + " " + vfix::audio_src() +
                                                   " -c:v libx264 -preset ultrafast -c:a aac");
  PipeFeeder pipe_in(read_file(ts));
  FakeJni jni;
  LogCapture log;
  const std::string out = vfix::out_path("from_pipe.mp4");
  const int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(run_fd(jni, pipe_in.read_fd(), out_fd), 0);
  close(out_fd);
  // The job notes once that it cannot seek and carries on; the full count of 12 pictures shows
  // that probing the pipe did not cost the first ones.
  EXPECT_EQ(log.matching("input fd is not seekable at start: ").size(), 1u);
  EXPECT_EQ(vfix::video_frame_count(out), 12);
}

// The audio packets that step back at the joint are dropped, not retimed, in both paths.
TEST(VideoJobInput, JoinedMpegTsDropsTheAudioPacketsThatStepBack) {
  const std::string in = vfix::joined_ts();
  const std::vector<long long> pts = vfix::packet_pts(in, "audio");
  const std::vector<long long> durations = vfix::packet_durations(in, "audio");
  // Audio that ends before the first picture (the encoder's priming here) is dropped too.
  const long long picture = vfix::packet_pts(in, "video").front();
  size_t before_picture = 0;
  // Counts the audio packets at the front that end at or before the first picture. Both streams of
  // an MPEG-TS use the same 90 kHz clock, so the numbers compare directly: a packet at 131111
  // lasting 2089 ticks ends at 133200 and counts if the picture is at 133200.
  for (size_t i = 0; i < pts.size() && pts[i] + durations[i] <= picture; ++i) ++before_picture;
  const size_t in_packets = pts.size() - before_picture;
  for (const char* mode : {"copy", "aac"}) {
    FakeJni jni;
    LogCapture log;
    const std::string out = vfix::out_path("joined.mp4");
    JobArgs a;
    a.audio = mode;
    ASSERT_EQ(run_files(jni, in, out, a), 0) << mode;
    EXPECT_TRUE(vfix::probes_clean(out)) << mode;
    // One log line stands for one dropped packet, so the number of lines can be set against the
    // packets in the output.
    const size_t dropped =
        log.matching("D/MarlowQuintNative: Audio packet dropped in stream 1: ").size();
    // The 0.1 s overlap is five or six packets of 1024 samples, nothing after it.
    EXPECT_GT(dropped, 0u) << mode;
    EXPECT_LT(dropped, 10u) << mode;
    // Copied packets keep their borders, so what went in less what was dropped must come out. With
    // "aac" the samples are grouped anew and the packet numbers need not match.
    if (std::string(mode) == "copy") {
      EXPECT_EQ(vfix::packet_pts(out, "audio").size(), in_packets - dropped);
    }
  }
}

// Audio waits for the first picture with a timestamp, but not without bound: with none in the
// whole input, past 8 MiB of held audio (here 7 s of 8-channel PCM) the sound is placed by the
// video stream's start, which keeps it in step here as well.
TEST(VideoJobInput, PicturesWithoutTimestampsDoNotHoldAudioWithoutBound) {
  // The clip lasts 10 s, longer than the roughly 7 s of sound that reach the limit, so the
  // fallback starts with input still to come and not at its end.
  const std::string whole = vfix::clap_clip(
      "pcm8.m2ts", "-c:v libx264 -preset ultrafast -c:a pcm_bluray -ac 8 -sample_fmt s32", 0,
      0.8, 10);
  const std::string in = vfix::without_video_pts("pcm8_nopts.m2ts", whole, true);
  FakeJni jni;
  LogCapture log;
  const std::string out = vfix::out_path("pcm8.mp4");
  ASSERT_EQ(run_files(jni, in, out), 0);
  // One line means that the decision is taken once and then holds for the rest of the input.
  EXPECT_EQ(log.matching("D/MarlowQuintNative: No picture within ").size(), 1u);
  // The flash is picture 20 at 25 fps, 0.8 s. The beep may be off by 40 ms, the length of one
  // picture.
  EXPECT_NEAR(vfix::flash_time(out), 0.8, 0.001);
  EXPECT_NEAR(vfix::beep_time(out), 0.8, 0.040);
  EXPECT_NEAR(vfix::start_time(out, "audio"), 0, 0.030);
  EXPECT_NEAR(vfix::format_duration(out), 10, 0.1);
}

// Regression: MP3 frames may switch between stereo and mono. The resampler was set up once for
// the layout the stream opened with and read a second plane that the mono frames do not have.
// Each half's sound now goes through, mono mixed up to the stereo output; a format or layout
// that changes mid-stream is taken as each frame has it.
TEST(VideoJobInput, AudioLayoutChangingMidStream) {
  // Both options leave out what ffmpeg would put before the sound, the Xing frame and the ID3 tag.
  // The files are then bare MP3 frames that can be joined byte by byte, with nothing foreign at
  // the joint.
  const std::string halves[] = {
      vfix::clip("half_stereo.mp3", "-f lavfi -i sine=f=440:d=1 -ac 2 -ar 44100 -c:a libmp3lame"
                 " -write_xing 0 -id3v2_version 0"),
      vfix::clip("half_mono.mp3", "-f lavfi -i sine=f=660:d=1 -ac 1 -ar 44100 -c:a libmp3lame"
                 " -write_xing 0 -id3v2_version 0")};
  for (int first = 0; first < 2; ++first) {
    SCOPED_TRACE(first == 0 ? "stereo, then mono" : "mono, then stereo");
    const std::string joined = vfix::out_path("halves" + std::to_string(first) + ".mp3");
    std::vector<uint8_t> bytes = read_file(halves[first]);
    const std::vector<uint8_t> tail = read_file(halves[1 - first]);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    write_file(joined, bytes);
    // Copying the audio into the MKV keeps the MP3 frames as they are, with the change of layout
    // inside one stream; encoding it again would even it out. 24 frames at 12 fps give 2 s of
    // picture to match the two halves.
    const std::string in = vfix::clip("halves" + std::to_string(first) + ".mkv",
                                      vfix::video_src(96, 64, 24, 12) + " -i " + joined +
                                          " -c:v libx264 -preset ultrafast -c:a copy");
    FakeJni jni;
    JobArgs args;
    args.audio = "aac";
    const std::string out = vfix::out_path("halves" + std::to_string(first) + ".mp4");
    ASSERT_EQ(run_files(jni, in, out, args), 0);
    const auto audio = vfix::stream_of(out, "audio");
    EXPECT_EQ(audio.at("codec_name"), "aac");
    // The layout the stream opens with decides the output: stereo first gives two channels, mono
    // first gives one, and the other half is mixed to fit.
    EXPECT_EQ(audio.at("channels"), first == 0 ? "2" : "1");
    // Both halves have to be there: losing one would leave about 1 s.
    EXPECT_NEAR(std::stod(audio.at("duration")), 2.0, 0.1);
  }
}

// Regression: the scaler was made once for the size the decoder was opened with, and fed
// every picture with the decoder's current height. A stream whose picture size changes made
// it refuse the slice (the frame then came from a never-written buffer) or read rows of the
// old width from the smaller picture.
TEST(VideoJobInput, PictureSizeChangingMidStream) {
  // Two MPEG-TS segments one after the other, red 96x64 and blue 64x48, in both orders.
  const std::string red = vfix::clip("seg_red.ts",
                                     "-f lavfi -i color=c=red:s=96x64:r=12:d=0.5 -c:v libx264 "
                                     "-preset ultrafast -pix_fmt yuv420p");
  const std::string blue = vfix::clip("seg_blue.ts",
                                      "-f lavfi -i color=c=blue:s=64x48:r=12:d=0.5 -c:v libx264 "
                                      "-preset ultrafast -pix_fmt yuv420p");
  const std::string orders[][2] = {{red, blue}, {blue, red}};
  int n = 0;
  for (const auto& order : orders) {
    // The paths differ, so comparing them tells which segment leads.
    const bool red_first = order[0] == red;
    const std::string joined = vfix::out_path("joined" + std::to_string(n) + ".ts");
    std::vector<uint8_t> bytes = read_file(order[0]);
    const std::vector<uint8_t> tail = read_file(order[1]);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    write_file(joined, bytes);
    // The output keeps the size the decoder was opened with (what probing found).
    const auto probed = vfix::stream_of(joined, "video");
    // Read from the probe and not assumed, since probing may look past the joint and settle on
    // either segment's size.
    const int srcW = std::stoi(probed.at("width")), srcH = std::stoi(probed.at("height"));
    for (const int rotation : {0, 90}) {
      FakeJni jni;
      JobArgs args;
      args.rotation = rotation;
      // n also numbers the joined inputs: the first order makes joined0.ts, joined0.mp4 and
      // joined1.mp4, the second joined2.ts, joined2.mp4 and joined3.mp4. Inputs and outputs stay
      // apart by their extension.
      const std::string out = vfix::out_path("joined" + std::to_string(n++) + ".mp4");
      ASSERT_EQ(run_files(jni, joined, out, args), 0) << rotation;
      // A quarter turn swaps the sides: 96x64 comes out as 64x96.
      const int w = rotation ? srcH : srcW, h = rotation ? srcW : srcH;
      const auto v = vfix::stream_of(out, "video");
      EXPECT_EQ(std::stoi(v.at("width")), w);
      EXPECT_EQ(std::stoi(v.at("height")), h);
      const auto frames = vfix::frames_rgb(out, w, h);
      // Six pictures from each segment, 0.5 s at 12 fps. The segments were made separately and
      // their clocks do not follow on from one another, so the full count also shows that the
      // second was not dropped as a step back in time.
      ASSERT_EQ(frames.size(), 12u);
      for (size_t i = 0; i < frames.size(); ++i) {
        // The first six pictures belong to the leading segment. With blue first, picture 7 gives
        // false == false, which is true, so red is expected.
        const bool want_red = (i < 6) == red_first;
        // Every corner and the centre carry the segment's colour: the whole picture was scaled.
        for (const auto& xy : {std::pair<int, int>{1, 1}, {w - 2, 1}, {1, h - 2}, {w - 2, h - 2},
                               {w / 2, h / 2}}) {
          // Same packed RGB24 layout as in is_red. The corner points lie one pixel in from the
          // edges, where rows or columns left unscaled would show first.
          const unsigned char* p = &frames[i][(static_cast<size_t>(xy.second) * w + xy.first) * 3];
          const bool red_px = p[0] > 180 && p[1] < 80 && p[2] < 80;
          const bool blue_px = p[2] > 180 && p[0] < 80 && p[1] < 80;
          EXPECT_TRUE(want_red ? red_px : blue_px)
              << "order " << (red_first ? "red,blue" : "blue,red") << " rotation " << rotation
              << " frame " << i << " at " << xy.first << "," << xy.second << " rgb "
              << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        }
      }
    }
  }
}

// Regression: encoded pictures had no duration, so with B-frames reordering the last ones
// the MP4 track ended before the last picture and players dropped it.
TEST(VideoJob, KeepsTheLastPictureWhenBFramesReorderIt) {
  // In clips this short one lost picture stands out in the count. They have no sound, so the
  // default "copy" is also run on an input without an audio stream.
  for (const int frames : {4, 5, 7}) {
    const std::string in = vfix::clip("short" + std::to_string(frames) + ".mp4",
                                      vfix::video_src(96, 64, frames, 25) +
                                          " -c:v libx264 -preset ultrafast");
    FakeJni jni;
    const std::string out = vfix::out_path("short.mp4");
    ASSERT_EQ(run_files(jni, in, out), 0);
    // The spacing is checked along with the count: at 25 fps and a time base of 1/12800 the
    // pictures must lie 512 units apart, up to the last.
    expect_cfr_frames(out, frames, 25);
  }
}

}  // namespace
