// library_jvm_test.cc - the built libmarlowquint.so itself, through a real JVM: the encoder
// query against this FFmpeg, and the cancel export.
#include <gtest/gtest.h>

#include "jvm_harness.h"

namespace {

TEST(EncoderQuery, AnswersFromThisFfmpeg) {
  EXPECT_TRUE(jvm::is_video_encoder_available("libx264"));
  EXPECT_TRUE(jvm::is_video_encoder_available("libx265"));
  EXPECT_TRUE(jvm::is_video_encoder_available("aac"));
  // This FFmpeg has no MediaCodec encoders.
  EXPECT_FALSE(jvm::is_video_encoder_available("h264_mediacodec"));
  EXPECT_FALSE(jvm::is_video_encoder_available("hevc_mediacodec"));
  EXPECT_FALSE(jvm::is_video_encoder_available(""));
  EXPECT_FALSE(jvm::is_video_encoder_available(nullptr));
  EXPECT_FALSE(jvm::is_video_encoder_available("no_such_encoder"));
  EXPECT_FALSE(jvm::is_video_encoder_available("LIBX264"));
}

TEST(CancelExport, CallableWhileNoJobRuns) {
  jvm::cancel_current_job();
  jvm::cancel_current_job();
}

}  // namespace
