// bridge_native_test.cc - the bridge's pieces without a JVM: the JNI rules of the progress
// path and the string conversion, the clamps, the encoder names.
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "fake_jni.h"

namespace {

// A null argument must end the call before any JNI function is used, so neither an event nor a
// local reference may appear.
TEST(ReportProgress, NullEnvOrListenerMakesNoCall) {
  FakeJni jni;
  report_progress(nullptr, jni.listener(), 1, "x");
  report_progress(jni.env(), nullptr, 1, "x");
  EXPECT_TRUE(jni.events().empty());
  EXPECT_EQ(jni.live_local_refs(), 0);
}

TEST(ReportProgress, KeepsTheJniRulesOnEveryPath) {
  FakeJni jni;
  jni.throw_when("boom");
  // A thousand throwing calls in a row make a leaked reference or an exception left pending show
  // up in the checks below. The modulo keeps the percentage within 0 to 100.
  for (int i = 0; i < 1000; ++i) report_progress(jni.env(), jni.listener(), i % 101, "boom");
  report_progress(jni.env(), jni.object_without_listener_method(), 5, "nobody");
  jni.fail_strings(true);
  report_progress(jni.env(), jni.listener(), 6, "unmade");
  jni.fail_strings(false);
  // The length 9 counts Done, the NUL and tail; without it the string would already end at the NUL
  // and the cut would go untested.
  report_progress(jni.env(), jni.listener(), 100, std::string("Done\0tail", 9));
  auto e = jni.events();
  // The 1000 throwing reports plus the last one. The object without the method and the string that
  // could not be made add nothing.
  ASSERT_EQ(e.size(), 1001u);
  EXPECT_EQ(e.back(), (ProgressEvent{100, "Done"}));
  EXPECT_EQ(jni.live_local_refs(), 0);
  EXPECT_EQ(jni.rule_violations(), 0);
  EXPECT_FALSE(jni.exception_pending());
}

// The fallback stands in for a null string, a null environment or a failed conversion, but not for
// an empty string, which stays empty. A null fallback gives an empty result.
TEST(JstringToString, FallbacksAndBytes) {
  FakeJni jni;
  EXPECT_EQ(jstring_to_string(jni.env(), nullptr, "libx264"), "libx264");
  EXPECT_EQ(jstring_to_string(jni.env(), nullptr, nullptr), "");
  EXPECT_EQ(jstring_to_string(nullptr, jni.make_string("a"), "fb"), "fb");
  EXPECT_EQ(jstring_to_string(jni.env(), jni.make_string(""), "fb"), "");
  // Modified UTF-8 as the JNI hands it out: U+0000 as C0 80, kept byte for byte.
  EXPECT_EQ(jstring_to_string(jni.env(), jni.make_string("a\xC0\x80\xE2\x82\xAC"), nullptr),
            "a\xC0\x80\xE2\x82\xAC");
  jni.fail_strings(true);
  EXPECT_EQ(jstring_to_string(jni.env(), jni.make_string("x"), "medium"), "medium");
  EXPECT_FALSE(jni.exception_pending());
  EXPECT_EQ(jni.live_local_refs(), 0);
}

TEST(CancelFlag, StoresAndClears) {
  EXPECT_FALSE(is_cancel_requested());
  set_cancel_requested(true);
  // Set twice so that the single reset below proves a flag and not a counter.
  set_cancel_requested(true);
  EXPECT_TRUE(is_cancel_requested());
  reset_cancel();
  EXPECT_FALSE(is_cancel_requested());
}

TEST(EncoderNames, HardwareNamesAndFilters) {
  struct Case {
    const char* name;
    bool hardware;
    const char* bsf;
  } cases[] = {{"h264_mediacodec", true, "h264_mp4toannexb"},
               {"hevc_mediacodec", true, "hevc_mp4toannexb"},
               {"H264_mediacodec", false, nullptr},
               {"libx264", false, nullptr},
               {"", false, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_mediacodec_encoder(c.name), c.hardware) << c.name;
    const char* bsf = mediacodec_bsf_name(c.name);
    // std::string cannot be built from a null pointer, so null is mapped to empty on both sides.
    EXPECT_EQ(bsf ? std::string(bsf) : "", c.bsf ? std::string(c.bsf) : "") << c.name;
  }
  EXPECT_EQ(cpu_fallback_encoder("h264_mediacodec"), "libx264");
  EXPECT_EQ(cpu_fallback_encoder("hevc_mediacodec"), "libx265");
  EXPECT_EQ(cpu_fallback_encoder("libx265"), "libx264");
}

// A negative crf goes to the default 26 and not to the nearest bound 0, while one above 51 goes to
// 51. For the audio bitrate 0 counts as unset, but for the video bitrate and short side it is a
// valid value.
TEST(Clamps, VideoArgs) {
  struct Case {
    int short_side, crf, vbr, abr;
    const char *enc, *audio;
    int want_short, want_crf, want_vbr, want_abr;
    const char *want_enc, *want_audio;
  } cases[] = {
      {-5, -1, -1, 0, "x", "AAC", 0, 26, 0, 128000, "libx264", "copy"},
      {0, 0, 0, -1, "libx265", "aac", 0, 0, 0, 128000, "libx265", "aac"},
      {1, 51, 1, 1, "hevc_mediacodec", "mute", 1, 51, 1, 1, "hevc_mediacodec", "mute"},
      {2160, 52, 9000000, 320000, "LIBX264", "", 2160, 51, 9000000, 320000, "libx264", "copy"},
  };
  for (const Case& c : cases) {
    VideoArgs a;
    a.target_short_side = c.short_side;
    a.crf = c.crf;
    a.video_bitrate = c.vbr;
    a.audio_bitrate = c.abr;
    a.encoder = c.enc;
    a.audio_mode = c.audio;
    // Changes the struct in place, so each row starts from a new one.
    clamp_video_args(a);
    EXPECT_EQ(a.target_short_side, c.want_short);
    EXPECT_EQ(a.crf, c.want_crf);
    EXPECT_EQ(a.video_bitrate, c.want_vbr);
    EXPECT_EQ(a.audio_bitrate, c.want_abr);
    EXPECT_EQ(a.encoder, c.want_enc);
    EXPECT_EQ(a.audio_mode, c.want_audio);
  }
}

// Unlike crf, a quality below the range goes to the nearest bound: -7 and 0 both become 1.
TEST(Clamps, ImageArgs) {
  struct Case {
    int quality, max_side, want_quality, want_max;
  } cases[] = {{0, -1, 1, 0}, {-7, 0, 1, 0}, {1, 4096, 1, 4096}, {100, 1, 100, 1}, {101, 0, 100, 0}};
  for (const Case& c : cases) {
    ImageArgs a;
    a.quality = c.quality;
    a.max_long_side = c.max_side;
    clamp_image_args(a);
    EXPECT_EQ(a.quality, c.want_quality);
    EXPECT_EQ(a.max_long_side, c.want_max);
  }
}

}  // namespace
