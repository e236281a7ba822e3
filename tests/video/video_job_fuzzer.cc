// video_job_fuzzer.cc - the whole video job over arbitrary input bytes (descriptor in,
// descriptor out, AAC audio path, small output): it must return a code, never crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "bridge/job_control.h"
#include "video/video.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  const int in_fd = memfd_create("video_in", 0);
  const int out_fd = memfd_create("video_out", 0);
  if (in_fd < 0 || out_fd < 0) __builtin_trap();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(in_fd, data + done, size - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  reset_cancel();
  const std::string encoder = "libx264", preset = "ultrafast", audio = "aac";
  const int rotation = size > 0 ? (data[size - 1] & 3) * 90 : 0;
  const int ret = transcode_fd_to_fd(nullptr, in_fd, out_fd, 32, rotation, 40, 0, encoder, preset,
                                     audio, 64000, nullptr);
  if (ret > 0) __builtin_trap();  // results are 0 or negative
  close(in_fd);
  close(out_fd);
  return 0;
}
