// pdf_bench_driver.cc - runs the PDF job at one level over files in one process and prints
// "<output bytes> <wall ms>" per file; the bench script compares that with the command lines.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LEVEL OUTDIR FILE...\n", argv[0]);
    return 2;
  }
  const int level = std::atoi(argv[1]);
  const std::string out_dir = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string out = out_dir + "/" + std::to_string(i) + ".pdf";
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    const int result = compress_pdf(nullptr, fd, out, "", level, false, nullptr);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (fd >= 0) close(fd);
    std::printf("%lld %lld %d\n", static_cast<long long>(pdf::file_size(out)),
                static_cast<long long>(ms), result);
    std::fflush(stdout);
  }
  return 0;
}
