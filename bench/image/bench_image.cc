// bench_image.cc - runs the image job once on files and prints its wall time and peak memory.
//
//   bench_image INPUT OUTPUT FORMAT QUALITY   prints "result=R ms=T maxrss_kb=K"
//   bench_image --decode INPUT                prints "ms=T" for decoding alone
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int decode_only(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  std::vector<uint8_t> input;
  if (fd < 0 || !read_fd_fully(fd, input)) return 1;
  ::close(fd);
  DecodedImage image;
  const double start = now_ms();
  const bool ok = decode_input_rgba(input, "", image);
  std::printf("ms=%.1f ok=%d\n", now_ms() - start, ok ? 1 : 0);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) return decode_only(argv[2]);
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_image INPUT OUTPUT FORMAT QUALITY\n");
    return 2;
  }
  const int in = ::open(argv[1], O_RDONLY);
  const int out = ::open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return 2;
  const double start = now_ms();
  const int32_t result =
      compress_image(nullptr, in, out, "", argv[3], std::atoi(argv[4]), 0, false, nullptr);
  const double ms = now_ms() - start;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("result=%d ms=%.1f maxrss_kb=%ld\n", result, ms, usage.ru_maxrss);
  return result == 0 ? 0 : 1;
}
