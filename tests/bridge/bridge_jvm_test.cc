// bridge_jvm_test.cc - the exports through a real JVM, over link-time doubles of the jobs
// (job_doubles.cc says how they answer). Each test runs in a process of its own.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jvm_harness.h"

namespace {

// The result expected from a job that stopped because the cancel flag was set.
constexpr int kAverrorExit = -1414092869;

// One call and the argument line it must produce. The expected text starts with a space because
// the test joins it to a fixed head.
struct VideoCase {
  const char* encoder;
  const char* preset;
  const char* audio;
  int target_short_side, rotation, crf, video_bitrate, audio_bitrate;
  const char* expected;  // what the job received, after "transcode_fd_to_fd in=5 out=6"
};

// The rows separate null from empty and low from high. A null preset becomes medium while an empty
// one goes through empty; a crf of -1 becomes 26, 0 stays and 52 becomes 51; an audio bitrate of 0
// or less becomes 128000. Encoder and audio names match by exact case, so LIBX265 ends as libx264
// and AAC as copy. Rotation is passed on untouched, even 450 or -90.
TEST(VideoExport, DefaultsAndClampsReachTheJob) {
  const VideoCase cases[] = {
      {nullptr, nullptr, nullptr, 720, 0, 23, 0, 96000,
       " short=720 rot=0 crf=23 vbr=0 enc=libx264 preset=medium audio=copy abr=96000 cancel=0"},
      {"", "", "", 0, 450, 0, 0, 1,
       " short=0 rot=450 crf=0 vbr=0 enc=libx264 preset= audio=copy abr=1 cancel=0"},
      {"LIBX265", "fast", "AAC", -5, -90, -1, -1, 0,
       " short=0 rot=-90 crf=26 vbr=0 enc=libx264 preset=fast audio=copy abr=128000 cancel=0"},
      {"libx265", "slow", "aac", 1080, 90, 51, 5000000, -1,
       " short=1080 rot=90 crf=51 vbr=5000000 enc=libx265 preset=slow audio=aac abr=128000 cancel=0"},
      {"h264_mediacodec", "medium", "mute", 480, 180, 52, 2000000, 64000,
       " short=480 rot=180 crf=51 vbr=2000000 enc=h264_mediacodec preset=medium audio=mute abr=64000 cancel=0"},
      {"vp9", "medium", "opus", 1, 270, 100, 1, 128000,
       " short=1 rot=270 crf=51 vbr=1 enc=libx264 preset=medium audio=copy abr=128000 cancel=0"},
  };
  for (const VideoCase& c : cases) {
    jvm::Listener l;
    int r = jvm::compress_fd(5, 6, c.target_short_side, c.rotation, c.crf, c.video_bitrate,
                             c.encoder, c.preset, c.audio, c.audio_bitrate, l.obj());
    EXPECT_EQ(r, 0);
    std::vector<std::string> expected{std::string("transcode_fd_to_fd in=5 out=6") + c.expected};
    // Comparing the whole list also proves that no fallback notice was sent and that the job ran
    // once.
    EXPECT_EQ(l.messages(), expected) << (c.encoder ? c.encoder : "(null)");
  }
}

TEST(VideoExport, PathExportPassesThePath) {
  jvm::Listener l;
  EXPECT_EQ(jvm::compress_fd_to_path(5, "/tmp/out.mp4", 0, 0, 26, 0, "libx265", "medium", "mute",
                                     128000, l.obj()),
            0);
  EXPECT_EQ(l.messages(),
            std::vector<std::string>{"transcode_fd_to_path in=5 path=/tmp/out.mp4 short=0 rot=0 "
                                     "crf=26 vbr=0 enc=libx265 preset=medium audio=mute "
                                     "abr=128000 cancel=0"});
}

// Null and empty paths are refused alike, before a job starts. The flag is set first so that a
// wrongly cleared one would show up as cancel=0 in the probe.
TEST(VideoExport, EmptyPathFailsWithoutTouchingTheCancelFlag) {
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    jvm::cancel_current_job();
    jvm::Listener l;
    EXPECT_EQ(jvm::compress_fd_to_path(5, path, 0, 0, 26, 0, "libx264", "medium", "copy", 0,
                                       l.obj()),
              -22);
    // The error text is the only event, which shows that no job ran.
    EXPECT_EQ(l.events(), (std::vector<ProgressEvent>{{0, "Output temp path kosong"}}));
    // The PDF export leaves the flag to its job, so the double shows the flag as it stands.
    jvm::Listener probe;
    // This export takes no level, so the line also shows the default of 3.
    EXPECT_EQ(jvm::compress_pdf_fd_to_path(1, "/tmp/x.pdf", "", false, probe.obj()), 0);
    EXPECT_EQ(probe.messages().at(0), "compress_pdf in=1 path=/tmp/x.pdf password= level=3 extreme=0 cancel=1");
  }
}

// The input descriptor picks the outcome: with 901 the hardware run fails and the software run
// succeeds, with 902 both fail with -5.
struct RetryCase {
  const char* encoder;
  int in_fd;
  const char* hide;  // names the look-up double reports missing
  int expected_result;
  std::vector<std::string> expected;
};

// The retry drops the video bitrate to 0, while a software encoder chosen before the first run
// keeps the 3000000 asked for. The replacement for hevc_mediacodec is libx265, or libx264 when
// libx265 is missing too. Since the full message lists are compared, a second retry would fail the
// test.
TEST(VideoExport, HardwareFailureIsRetriedOnceInSoftware) {
  const std::string head = "transcode_fd_to_fd in=";
  const std::string tail = " out=6 short=0 rot=0 crf=26 vbr=";
  const RetryCase cases[] = {
      {"h264_mediacodec", 901, "", 0,
       {head + "901" + tail + "3000000 enc=h264_mediacodec preset=medium audio=copy abr=128000 cancel=0",
        "Hardware GPU gagal. Fallback otomatis ke libx264.",
        head + "901" + tail + "0 enc=libx264 preset=medium audio=copy abr=128000 cancel=0"}},
      {"hevc_mediacodec", 901, "", 0,
       {head + "901" + tail + "3000000 enc=hevc_mediacodec preset=medium audio=copy abr=128000 cancel=0",
        "Hardware GPU gagal. Fallback otomatis ke libx265.",
        head + "901" + tail + "0 enc=libx265 preset=medium audio=copy abr=128000 cancel=0"}},
      {"hevc_mediacodec", 901, "libx265", 0,
       {head + "901" + tail + "3000000 enc=hevc_mediacodec preset=medium audio=copy abr=128000 cancel=0",
        "Hardware GPU gagal. Fallback otomatis ke libx264.",
        head + "901" + tail + "0 enc=libx264 preset=medium audio=copy abr=128000 cancel=0"}},
      // The second result is final, whatever it is.
      {"h264_mediacodec", 902, "", -5,
       {head + "902" + tail + "3000000 enc=h264_mediacodec preset=medium audio=copy abr=128000 cancel=0",
        "Hardware GPU gagal. Fallback otomatis ke libx264.",
        head + "902" + tail + "0 enc=libx264 preset=medium audio=copy abr=128000 cancel=0"}},
      // A failed software run is not retried.
      {"libx264", 902, "", -5,
       {head + "902" + tail + "3000000 enc=libx264 preset=medium audio=copy abr=128000 cancel=0"}},
      // Filter missing: the software twin runs from the start, and is not retried.
      {"h264_mediacodec", 902, "h264_mp4toannexb", -5,
       {"Hardware GPU tidak aktif: FFmpeg build belum menyertakan bitstream filter "
        "h264_mp4toannexb. Fallback ke CPU.",
        head + "902" + tail + "3000000 enc=libx264 preset=medium audio=copy abr=128000 cancel=0"}},
  };
  for (const RetryCase& c : cases) {
    // Set afresh for each row, overwriting the old value, so that a name hidden for one row does
    // not stay hidden for the next.
    setenv("MQ_TEST_HIDE", c.hide, 1);
    jvm::Listener l;
    EXPECT_EQ(jvm::compress_fd(c.in_fd, 6, 0, 0, 26, 3000000, c.encoder, "medium", "copy", 0,
                               l.obj()),
              c.expected_result);
    EXPECT_EQ(l.messages(), c.expected) << c.encoder << " " << c.in_fd << " " << c.hide;
  }
  // The variable belongs to the process, so it would otherwise reach any test run later in the
  // same one.
  unsetenv("MQ_TEST_HIDE");
}

// The path export words its notice differently from the descriptor export: it names the
// replacement encoder and not the missing filter.
TEST(VideoExport, PathFilterCheckNamesTheSoftwareEncoder) {
  setenv("MQ_TEST_HIDE", "hevc_mp4toannexb", 1);
  jvm::Listener l;
  EXPECT_EQ(jvm::compress_fd_to_path(5, "/tmp/o.mp4", 0, 0, 26, 0, "hevc_mediacodec", "medium",
                                     "copy", 0, l.obj()),
            0);
  // ASSERT and not EXPECT, because the lines below index both messages.
  ASSERT_EQ(l.messages().size(), 2u);
  EXPECT_EQ(l.messages()[0], "Hardware GPU tidak lengkap di build FFmpeg. Fallback ke libx265.");
  // The spaces on both sides make the search match the whole encoder field, not a part of a longer
  // name.
  EXPECT_NE(l.messages()[1].find(" enc=libx265 "), std::string::npos);
  unsetenv("MQ_TEST_HIDE");
}

// A cancelled run also returns an error, so the export has to tell it from a hardware failure;
// otherwise cancelling would start the encode over in software.
TEST(VideoExport, CancelledHardwareRunIsNotRetried) {
  jvm::Listener l;
  l.cancel_when("polling", 1, /*other_thread=*/true);
  EXPECT_EQ(jvm::compress_fd(903, 6, 0, 0, 26, 0, "hevc_mediacodec", "medium", "copy", 0,
                             l.obj()),
            kAverrorExit);
  auto m = l.messages();
  // The job's argument line and its polling report. A retry would have added a notice and a second
  // argument line.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], "polling");
}

struct ImageCase {
  const char* mime;
  const char* format;
  int quality, max_long_side;
  bool extreme;
  const char* expected;
};

// Quality is held to 1 to 100 and a negative long side becomes 0. Only a null format turns into
// jpeg: an empty one stays empty, and PNG_Lossy arrives with its case kept.
TEST(ImageExport, DefaultsAndClampsReachTheJob) {
  const ImageCase cases[] = {
      {nullptr, nullptr, 0, -1, false, " mime= format=jpeg quality=1 max=0 extreme=0 cancel=0"},
      {"image/png", "", -7, 0, true, " mime=image/png format= quality=1 max=0 extreme=1 cancel=0"},
      {"", "PNG_Lossy", 1, 4096, false, " mime= format=PNG_Lossy quality=1 max=4096 extreme=0 cancel=0"},
      {"x", "webp", 100, 1, false, " mime=x format=webp quality=100 max=1 extreme=0 cancel=0"},
      {"x", "avif", 101, 7, false, " mime=x format=avif quality=100 max=7 extreme=0 cancel=0"},
  };
  for (const ImageCase& c : cases) {
    jvm::cancel_current_job();  // cleared by the export before the job
    jvm::Listener l;
    EXPECT_EQ(jvm::compress_image_fd(3, 4, c.mime, c.format, c.quality, c.max_long_side,
                                     c.extreme, l.obj()),
              0);
    EXPECT_EQ(l.messages(),
              std::vector<std::string>{std::string("compress_image in=3 out=4") + c.expected});
  }
}

// The job receives the level as given, even 9 or -1, so any limit on it has to come after the
// export. A null password arrives as an empty one.
TEST(PdfExport, LevelPassesUnclampedAndDefaultsToThree) {
  const int levels[] = {9, -1, 0};
  for (int level : levels) {
    jvm::Listener l;
    EXPECT_EQ(jvm::compress_pdf_fd_to_path_with_level(3, "/o.pdf", nullptr, level, true, l.obj()), 0);
    EXPECT_EQ(l.messages().at(0), "compress_pdf in=3 path=/o.pdf password= level=" +
                                      std::to_string(level) + " extreme=1 cancel=0");
  }
  // The export without a level must equal the one called with level 3, so the two complete message
  // lists are compared.
  jvm::Listener a, b;
  EXPECT_EQ(jvm::compress_pdf_fd_to_path(3, "/o.pdf", "pw", false, a.obj()), 0);
  EXPECT_EQ(jvm::compress_pdf_fd_to_path_with_level(3, "/o.pdf", "pw", 3, false, b.obj()), 0);
  EXPECT_EQ(a.messages(), b.messages());
  EXPECT_EQ(a.messages().at(0), "compress_pdf in=3 path=/o.pdf password=pw level=3 extreme=0 cancel=0");
}

// Null and empty passwords give the same status, and the comparison is case-sensitive: right gives
// 2, Right gives 3.
TEST(PdfExport, PasswordCheckPassesThePasswordAndLeavesTheFlag) {
  EXPECT_EQ(jvm::check_pdf_password_status(3, nullptr), 1);
  EXPECT_EQ(jvm::check_pdf_password_status(3, ""), 1);
  EXPECT_EQ(jvm::check_pdf_password_status(3, "right"), 2);
  EXPECT_EQ(jvm::check_pdf_password_status(3, "Right"), 3);
  EXPECT_EQ(jvm::check_pdf_password_status(7, "x"), 0);
  // Set before the check and read back through a PDF export, which does not clear the flag itself.
  // A check that reset it would show as cancel=0.
  jvm::cancel_current_job();
  EXPECT_EQ(jvm::check_pdf_password_status(3, "right"), 2);
  jvm::Listener probe;
  EXPECT_EQ(jvm::compress_pdf_fd_to_path(1, "/x.pdf", "", false, probe.obj()), 0);
  EXPECT_NE(probe.messages().at(0).find(" cancel=1"), std::string::npos);
}

// The PDF export serves as the probe because the video and image exports clear the flag before
// their job and would hide a wrong start value.
TEST(CancelFlag, FalseAtLoad) {
  // An earlier test may have changed the flag, so its initial value can be seen only before the
  // JVM has been started.
  if (jvm::started()) GTEST_SKIP() << "needs a process of its own (as ctest runs it)";
  jvm::Listener probe;
  EXPECT_EQ(jvm::compress_pdf_fd_to_path(1, "/x.pdf", "", false, probe.obj()), 0);
  EXPECT_NE(probe.messages().at(0).find(" cancel=0"), std::string::npos);
}

// The export blocks this thread while the job polls, so the flag has to come from another one. The
// expected result is reached only if the running job sees the change.
TEST(CancelFlag, SeenByAPollingJobWhenSetFromAnotherThread) {
  jvm::Listener l;
  l.cancel_when("polling", 1, /*other_thread=*/true);
  EXPECT_EQ(jvm::compress_image_fd(903, 4, "", "jpeg", 80, 0, false, l.obj()), kAverrorExit);
}

TEST(CancelFlag, ClearedByVideoAndImageStarts) {
  jvm::cancel_current_job();
  jvm::Listener v;
  EXPECT_EQ(jvm::compress_fd(5, 6, 0, 0, 26, 0, "libx264", "medium", "copy", 0, v.obj()), 0);
  EXPECT_NE(v.messages().at(0).find(" cancel=0"), std::string::npos);
  // Set again because the first export cleared it; without this the path export would pass even if
  // it cleared nothing.
  jvm::cancel_current_job();
  jvm::Listener p;
  EXPECT_EQ(jvm::compress_fd_to_path(5, "/o.mp4", 0, 0, 26, 0, "libx264", "medium", "copy", 0,
                                     p.obj()),
            0);
  EXPECT_NE(p.messages().at(0).find(" cancel=0"), std::string::npos);
}

// The failing hardware input is used so that the fallback notice, sent by the export and not by
// the job, goes through each kind of listener as well.
TEST(Progress, ListenerShapes) {
  // A null listener and an object without onProgress: the job runs and returns its result.
  EXPECT_EQ(jvm::compress_fd(901, 6, 0, 0, 26, 0, "h264_mediacodec", "medium", "copy", 0, nullptr), 0);
  EXPECT_EQ(jvm::compress_fd(901, 6, 0, 0, 26, 0, "h264_mediacodec", "medium", "copy", 0,
                             jvm::plain_object()),
            0);
  // A throwing listener neither ends the job nor leaves an exception behind (the harness
  // fails the test on a pending exception after the call).
  jvm::Listener l;
  l.throw_when("");
  EXPECT_EQ(jvm::compress_fd(901, 6, 0, 0, 26, 0, "h264_mediacodec", "medium", "copy", 0, l.obj()), 0);
  // The hardware run, the fallback notice and the software run: no report is lost because the
  // listener throws.
  EXPECT_EQ(l.messages().size(), 3u);
}

// The text ends at its first NUL character, and the reports after it still arrive.
TEST(Progress, TextsArriveAsSentAndCutAtNul) {
  jvm::Listener l;
  EXPECT_EQ(jvm::compress_image_fd(905, 4, "", "jpeg", 80, 0, false, l.obj()), 0);
  auto e = l.events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1], (ProgressEvent{50, "cut"}));
  EXPECT_EQ(e[2], (ProgressEvent{100, "Done"}));
}

// JNI local references made in a native method are released only when it returns to Java. Any left
// behind by each report would pile up over the thousands sent in this one call.
TEST(Progress, ManyReportsInOneJob) {
  jvm::Listener l;
  EXPECT_EQ(jvm::compress_image_fd(904, 4, "", "jpeg", 80, 0, false, l.obj()), 0);
  EXPECT_EQ(l.events().size(), 10001u);
}

// The query is about the encoder alone: libx265 counts as available although the filter for HEVC
// hardware is hidden. The last check shows that the answer is looked up again and not remembered.
// The test needs an FFmpeg with both software encoders, since names that are not hidden get its
// real answer.
TEST(EncoderQuery, FollowsTheLookup) {
  setenv("MQ_TEST_HIDE", "libx264,hevc_mp4toannexb", 1);
  EXPECT_FALSE(jvm::is_video_encoder_available("libx264"));
  EXPECT_TRUE(jvm::is_video_encoder_available("libx265"));
  unsetenv("MQ_TEST_HIDE");
  EXPECT_TRUE(jvm::is_video_encoder_available("libx264"));
}

}  // namespace
