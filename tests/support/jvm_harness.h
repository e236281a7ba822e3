// jvm_harness.h - a real Java virtual machine in the test process: it loads the built
// libmarlowquint.so through NativeCompressor's System.loadLibrary, and the wrappers below call
// the eight native methods with real Java strings and a real Java listener.
//
// The class path and library path are fixed when the test target is built. Every wrapper
// uses the calling thread's JNIEnv, attaching the thread on first use. A null `const char*`
// string argument is passed as a null Java string.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

#include "fake_jni.h"  // ProgressEvent

namespace jvm {

// The calling thread's environment; creates the VM on first use in the process.
JNIEnv* env();
// Whether the VM (and so the library) was already loaded in this process.
bool started();

// A com.tolmek.marlowquint.test.RecordingListener, held by a global reference.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  jobject obj() const { return ref_; }
  std::vector<ProgressEvent> events() const;
  std::vector<std::string> messages() const;
  // Calls cancelCurrentJob (on a new Java thread, joined, when other_thread) when a message
  // starting with prefix arrives for the nth time.
  void cancel_when(const std::string& prefix, int nth = 1, bool other_thread = false);
  // onProgress throws IllegalStateException for messages starting with prefix.
  void throw_when(const std::string& prefix);

 private:
  jobject ref_;
};

// A plain java.lang.Object (no onProgress), global reference, lives as long as the process.
jobject plain_object();

bool is_video_encoder_available(const char* name);
void cancel_current_job();
int compress_fd(int in_fd, int out_fd, int target_short_side, int rotation, int crf,
                int video_bitrate, const char* encoder, const char* preset,
                const char* audio_mode, int audio_bitrate, jobject listener);
int compress_fd_to_path(int in_fd, const char* output_path, int target_short_side, int rotation,
                        int crf, int video_bitrate, const char* encoder, const char* preset,
                        const char* audio_mode, int audio_bitrate, jobject listener);
int compress_image_fd(int in_fd, int out_fd, const char* mime_type, const char* format,
                      int quality, int max_long_side, bool extreme, jobject listener);
int check_pdf_password_status(int fd, const char* password);
int compress_pdf_fd_to_path_with_level(int in_fd, const char* output_path, const char* password,
                                       int level, bool extreme, jobject listener);
int compress_pdf_fd_to_path(int in_fd, const char* output_path, const char* password,
                            bool extreme, jobject listener);

// Log lines the library wrote since the last clear_log() ("P/TAG: text").
std::vector<std::string> log_lines();
void clear_log();
// Those of them with the PDF job's tag ("P/MarlowQuintPDF: text").
std::vector<std::string> pdf_log_lines();

}  // namespace jvm
