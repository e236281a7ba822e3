// android_log_test.cc - the host log layer: the exact line, the sink, the capture file.
#include <string>

#include <gtest/gtest.h>

#include "platform/android_log.h"
#include "test_util.h"

namespace {

// Drives __android_log_print with a LogCapture in place, then compares the captured lines: a
// priority letter, a slash, the tag, a colon and space, and the formatted message, without a
// trailing newline.
TEST(AndroidLog, SinkSeesTheFormattedLine) {
  LogCapture capture;
  __android_log_print(ANDROID_LOG_INFO, "MarlowQuintPDF", "level=%d extreme=%s", 3, "true");
  __android_log_print(ANDROID_LOG_ERROR, "MarlowQuintImage", "%s", "x");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"I/MarlowQuintPDF: level=3 extreme=true",
                                                       "E/MarlowQuintImage: x"}));
}

TEST(AndroidLog, LongMessageIsCutNotOverrun) {
  LogCapture capture;
  std::string big(10000, 'a');
  __android_log_print(ANDROID_LOG_DEBUG, "T", "%s", big.c_str());
  ASSERT_EQ(capture.lines().size(), 1u);
  // Only an upper bound, so the exact cut is left open; the line's prefix counts towards its size
  // too.
  EXPECT_LT(capture.lines()[0].size(), big.size());
}

}  // namespace
