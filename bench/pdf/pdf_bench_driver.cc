// pdf_bench_driver.cc - runs the PDF job at one level over files in one process and prints
// "<output bytes> <wall ms> <result> <ghostscript ms> <check ms>" per file, in the order given,
// the last two from the job's log lines (0 when the stage or the check did not run); the bench
// script compares that with the command lines. With -j N the files are shared out to N
// threads that run their jobs at the same time, as an app compressing a batch would.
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
#include "platform/android_log.h"

namespace {

struct FileRun {
  long long bytes = -1;
  long long ms = 0;
  int result = 1;
  long long gs_ms = 0;
  long long check_ms = 0;
};

// The job logs on its own thread, so each thread adds up the durations of its current job.
thread_local long long t_gs_ms = 0;
thread_local long long t_check_ms = 0;

long long duration_in(const char* text) {
  const char* at = std::strstr(text, "duration_ms=");
  return at != nullptr ? std::atoll(at + 12) : 0;
}

void add_durations(int, const char*, const char* text, void*) {
  if (std::strstr(text, "ghostscript stage=pdfwrite success") != nullptr) {
    t_gs_ms += duration_in(text);
  } else if (std::strstr(text, "compress_pdf result check passed") != nullptr ||
             std::strstr(text, "compress_pdf ghostscript result shows less") != nullptr) {
    t_check_ms += duration_in(text);
  }
}

FileRun run_one(const char* input, const std::string& out, int level) {
  FileRun run;
  int fd = open(input, O_RDONLY | O_CLOEXEC);
  t_gs_ms = 0;
  t_check_ms = 0;
  const auto start = std::chrono::steady_clock::now();
  run.result = compress_pdf(nullptr, fd, out, "", level, false, nullptr);
  run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count();
  if (fd >= 0) close(fd);
  run.bytes = static_cast<long long>(pdf::file_size(out));
  run.gs_ms = t_gs_ms;
  run.check_ms = t_check_ms;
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
  set_log_sink(&add_durations, nullptr);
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
  for (const FileRun& r : runs) {
    std::printf("%lld %lld %d %lld %lld\n", r.bytes, r.ms, r.result, r.gs_ms, r.check_ms);
  }
  return 0;
}
