// pdf_bench_driver.cc - runs the PDF job at one level over files in one process and prints
// "<output bytes> <wall ms> <result>" per file, in the order given; the bench script compares
// that with the command lines. With -j N the files are shared out to N threads that run their
// jobs at the same time, as an app compressing a batch would.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pdf/pdf.h"

namespace {

struct FileRun {
  long long bytes = -1;
  long long ms = 0;
  int result = 1;
};

FileRun run_one(const char* input, const std::string& out, int level) {
  FileRun run;
  int fd = open(input, O_RDONLY | O_CLOEXEC);
  const auto start = std::chrono::steady_clock::now();
  run.result = compress_pdf(nullptr, fd, out, "", level, false, nullptr);
  run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count();
  if (fd >= 0) close(fd);
  run.bytes = static_cast<long long>(pdf::file_size(out));
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-j") == 0) {
    threads = std::atoi(argv[2]);
    first = 3;
  }
  if (argc < first + 3 || threads < 1) {
    std::fprintf(stderr, "usage: %s [-j THREADS] LEVEL OUTDIR FILE...\n", argv[0]);
    return 2;
  }
  const int level = std::atoi(argv[first]);
  const std::string out_dir = argv[first + 1];
  const int files = argc - first - 2;
  std::vector<FileRun> runs(static_cast<size_t>(files));
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int i = next++; i < files; i = next++) {
      const std::string out = out_dir + "/" + std::to_string(i) + ".pdf";
      runs[static_cast<size_t>(i)] = run_one(argv[first + 2 + i], out, level);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  for (const FileRun& r : runs) std::printf("%lld %lld %d\n", r.bytes, r.ms, r.result);
  return 0;
}
