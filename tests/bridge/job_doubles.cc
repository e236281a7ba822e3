// job_doubles.cc - link-time doubles of the five job entries for the bridge tests.
//
// Each double reports what it received as one progress text at 0 ("entry key=value ..."),
// so a test sees the arguments through the listener, and answers by its input descriptor:
//   901: fails (-5) when the encoder is a MediaCodec one, else succeeds;
//   902: fails (-5) whatever the encoder;
//   903: reports "polling", then polls the cancel flag for up to 10 s and returns
//        AVERROR_EXIT (-1414092869) when it was seen, else -110;
//   904: reports 10000 times ("tick");
//   905: reports a text with a NUL byte in it, then (100, "Done").
#include <chrono>
#include <string>
#include <thread>

#include "bridge/job_control.h"
#include "image/image.h"
#include "pdf/pdf.h"
#include "video/video.h"

namespace {

constexpr int kAverrorExit = -1414092869;

std::string flag() { return is_cancel_requested() ? "1" : "0"; }

int answer(JNIEnv* env, jobject listener, int in_fd, const std::string& encoder) {
  if (in_fd == 901) return is_mediacodec_encoder(encoder) ? -5 : 0;
  if (in_fd == 902) return -5;
  if (in_fd == 903) {
    report_progress(env, listener, 1, "polling");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (is_cancel_requested()) return kAverrorExit;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -110;
  }
  if (in_fd == 904) {
    for (int i = 0; i < 10000; ++i) report_progress(env, listener, i % 101, "tick");
  }
  if (in_fd == 905) {
    report_progress(env, listener, 50, std::string("cut\0here", 8));
    report_progress(env, listener, 100, "Done");
  }
  return 0;
}

std::string video_text(int target_short_side, int rotation, int crf, int video_bitrate,
                       const std::string& encoder, const std::string& preset,
                       const std::string& audio_mode, int audio_bitrate) {
  return " short=" + std::to_string(target_short_side) + " rot=" + std::to_string(rotation) +
         " crf=" + std::to_string(crf) + " vbr=" + std::to_string(video_bitrate) +
         " enc=" + encoder + " preset=" + preset + " audio=" + audio_mode +
         " abr=" + std::to_string(audio_bitrate) + " cancel=" + flag();
}

}  // namespace

int transcode_fd_to_fd(JNIEnv* env, int inFd, int outFd, int targetShortSide,
                       int rotationDegrees, int crf, int videoBitrate, const std::string& encoder,
                       const std::string& preset, const std::string& audioMode, int audioBitrate,
                       jobject listener) {
  report_progress(env, listener, 0,
                  "transcode_fd_to_fd in=" + std::to_string(inFd) + " out=" +
                      std::to_string(outFd) +
                      video_text(targetShortSide, rotationDegrees, crf, videoBitrate, encoder,
                                 preset, audioMode, audioBitrate));
  return answer(env, listener, inFd, encoder);
}

int transcode_fd_to_path(JNIEnv* env, int inFd, const std::string& outputPath,
                         int targetShortSide, int rotationDegrees, int crf, int videoBitrate,
                         const std::string& encoder, const std::string& preset,
                         const std::string& audioMode, int audioBitrate, jobject listener) {
  report_progress(env, listener, 0,
                  "transcode_fd_to_path in=" + std::to_string(inFd) + " path=" + outputPath +
                      video_text(targetShortSide, rotationDegrees, crf, videoBitrate, encoder,
                                 preset, audioMode, audioBitrate));
  return answer(env, listener, inFd, encoder);
}

int32_t compress_image(JNIEnv* env, int inFd, int outFd, const std::string& mimeHint,
                       const std::string& format, int quality, int maxLongSide, bool extreme,
                       jobject listener) {
  report_progress(env, listener, 0,
                  "compress_image in=" + std::to_string(inFd) + " out=" + std::to_string(outFd) +
                      " mime=" + mimeHint + " format=" + format +
                      " quality=" + std::to_string(quality) +
                      " max=" + std::to_string(maxLongSide) +
                      " extreme=" + (extreme ? "1" : "0") + " cancel=" + flag());
  return answer(env, listener, inFd, "");
}

// Status by password: "" 1, "right" 2, anything else 3; a descriptor of 7 gives 0.
int check_pdf_password_fd(JNIEnv*, int fd, const std::string& password) {
  if (fd == 7) return 0;
  if (password.empty()) return 1;
  return password == "right" ? 2 : 3;
}

int compress_pdf(JNIEnv* env, int inFd, const std::string& outputPath,
                 const std::string& password, int level, bool extreme, jobject listener) {
  report_progress(env, listener, 0,
                  "compress_pdf in=" + std::to_string(inFd) + " path=" + outputPath +
                      " password=" + password + " level=" + std::to_string(level) +
                      " extreme=" + (extreme ? "1" : "0") + " cancel=" + flag());
  return answer(env, listener, inFd, "");
}
