// video_bench_driver.cc - runs one video job (descriptor to descriptor, no listener) and
// prints its wall time in milliseconds and this process's peak resident memory in KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "video/video.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: %s IN OUT targetShortSide rotation crf encoder preset audioMode\n",
                 argv[0]);
    return 2;
  }
  // Both files are opened before the clock starts, and truncation keeps an older, longer output
  // from leaving bytes behind the new one.
  const int in_fd = open(argv[1], O_RDONLY);
  const int out_fd = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (in_fd < 0 || out_fd < 0) {
    std::perror("open");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const int ret = transcode_fd_to_fd(nullptr, in_fd, out_fd, std::atoi(argv[3]),
                                     std::atoi(argv[4]), std::atoi(argv[5]), 0, argv[6], argv[7],
                                     argv[8], 128000, nullptr);
  // The time is taken before the descriptors are closed, so closing them is not counted.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  close(in_fd);
  close(out_fd);
  struct rusage usage;
  // The peak covers the process's whole life, so a second job in the same run could not be
  // measured separately.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("result=%d wall_ms=%lld peak_rss_kib=%ld\n", ret, static_cast<long long>(ms),
              usage.ru_maxrss);
  // Status 1 means the job failed, with its code in the printed line; 2 is kept for bad arguments
  // or a failed open.
  return ret == 0 ? 0 : 1;
}
