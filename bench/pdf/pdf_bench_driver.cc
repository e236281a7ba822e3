// pdf_bench_driver.cc - runs the PDF job at one level over files in one process and prints
// "<output bytes> <wall ms> <result> <ghostscript ms> <check ms> <verdict>" per file, in the
// order given, the last three from the job's log lines: 0 when the stage or the check did not
// run, and the verdict "pass", "-" (no check) or what the check found lost and where
// ("extractable-text@5", "annotations:Caret@1"); the bench script compares that with the
// command lines. With -j N the files are shared out to N
// threads that run their jobs at the same time, as an app compressing a batch would.
// With --child-cost RESIDENT_MIB it instead times the Ghostscript stage around a Ghostscript
// that does nothing, after making this process that large (a JVM's resident heap), and prints
// the mean and worst ms.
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
  std::string verdict = "-";
};

// The job logs on its own thread, so each thread adds up the durations of its current job.
thread_local long long t_gs_ms = 0;
thread_local long long t_check_ms = 0;
thread_local std::string t_verdict;
thread_local std::string t_annotation;

// The word after key= in text, up to a space.
std::string word_after(const char* text, const char* key) {
  const char* at = std::strstr(text, key);
  if (at == nullptr) return std::string();
  at += std::strlen(key);
  return std::string(at, std::strcspn(at, " "));
}

long long duration_in(const char* text) {
  const char* at = std::strstr(text, "duration_ms=");
  return at != nullptr ? std::atoll(at + 12) : 0;
}

void add_durations(int, const char*, const char* text, void*) {
  if (std::strstr(text, "ghostscript stage=pdfwrite success") != nullptr) {
    t_gs_ms += duration_in(text);
  } else if (std::strstr(text, "compress_pdf result check passed") != nullptr) {
    t_check_ms += duration_in(text);
    t_verdict = "pass";
  } else if (std::strstr(text, "compress_pdf ghostscript result shows less") != nullptr) {
    t_check_ms += duration_in(text);
    std::string lost = word_after(text, "lost=");
    if (lost == "annotations" || lost == "unknown") lost = "annotations:" + t_annotation;
    t_verdict = lost + "@" + word_after(text, "page=");
  } else if (std::strstr(text, "pdf annotations lost") != nullptr) {
    t_annotation = word_after(text, "subtype=");
  }
}

FileRun run_one(const char* input, const std::string& out, int level) {
  FileRun run;
  int fd = open(input, O_RDONLY | O_CLOEXEC);
  t_gs_ms = 0;
  t_check_ms = 0;
  t_verdict = "-";
  t_annotation.clear();
  const auto start = std::chrono::steady_clock::now();
  run.result = compress_pdf(nullptr, fd, out, "", level, false, nullptr);
  run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count();
  if (fd >= 0) close(fd);
  run.bytes = static_cast<long long>(pdf::file_size(out));
  run.gs_ms = t_gs_ms;
  run.check_ms = t_check_ms;
  run.verdict = t_verdict;
  return run;
}

int idle_new(void** instance, void*) {
  static int token;
  *instance = &token;
  return 0;
}
int idle_stdio(void*, int (*)(void*, char*, int), int (*)(void*, const char*, int),
               int (*)(void*, const char*, int)) {
  return 0;
}
int idle_init(void*, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "-sOutputFile=", 13) == 0) {
      int fd = open(argv[i] + 13, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!write(fd, "x", 1);
        close(fd);
      }
    }
  }
  return 0;
}
int idle_exit(void*) { return 0; }
void idle_delete(void*) {}

// The stage's own cost: fork of a process of this size, pipe, wait and reap.
int child_cost(int resident_mib, const std::string& out_dir) {
  std::vector<char> heap(static_cast<size_t>(resident_mib) << 20, 1);
  pdf::PdfEngines engines = pdf::real_pdf_engines();
  engines.gs_new_instance = &idle_new;
  engines.gs_set_stdio = &idle_stdio;
  engines.gs_init_with_args = &idle_init;
  engines.gs_exit = &idle_exit;
  engines.gs_delete_instance = &idle_delete;
  pdf::set_pdf_engines(engines);
  const std::string in = out_dir + "/in.pdf";
  const std::string out = out_dir + "/out.pdf";
  double total = 0, worst = 0;
  const int runs = 20;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)pdf::run_ghostscript_pdfwrite(in, out, "", pdf::pdf_profile_for_level(3));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total += ms;
    if (ms > worst) worst = ms;
  }
  std::printf("%.2f %.2f %d\n", total / runs, worst, heap[heap.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child-cost") == 0) {
    return child_cost(std::atoi(argv[2]), argv[3]);
  }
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
    std::printf("%lld %lld %d %lld %lld %s\n", r.bytes, r.ms, r.result, r.gs_ms, r.check_ms,
                r.verdict.c_str());
  }
  return 0;
}
