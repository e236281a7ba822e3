// pdf_gs_standin_jvm_test.cc - the PDF job through a real JVM with a stand-in Ghostscript that
// crashes, hangs, allocates without bound, exits or fails. This executable defines and exports
// the five Ghostscript calls, so the library that the JVM loads binds to them instead of
// libgs; MQ_STANDIN_GS (read in the Ghostscript child) chooses what they do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jvm_harness.h"
#include "pdf/pdf.h"
#include "pdf_test_support.h"
#include "test_util.h"

#define MQ_STANDIN extern "C" __attribute__((visibility("default")))

namespace {
int g_token = 0;

std::string standin_mode() {
  const char* v = std::getenv("MQ_STANDIN_GS");
  return v ? v : "";
}
}  // namespace

MQ_STANDIN int gsapi_new_instance(void** instance, void*) {
  *instance = &g_token;
  return 0;
}

MQ_STANDIN int gsapi_set_stdio(void*, int (*)(void*, char*, int), int (*)(void*, const char*, int),
                               int (*err)(void*, const char*, int)) {
  const char text[] = "stand-in Ghostscript\n";
  return err(nullptr, text, static_cast<int>(sizeof text - 1)) > 0 ? 0 : -1;
}

MQ_STANDIN int gsapi_init_with_args(void*, int argc, char** argv) {
  // A partial output, as a run cut short leaves one.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "-sOutputFile=", 13) == 0) {
      const int fd = open(argv[i] + 13, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!write(fd, "%PDF-1.7\n", 9);
        close(fd);
      }
    }
  }
  const std::string mode = standin_mode();
  if (mode == "segv") raise(SIGSEGV);
  if (mode == "abort") abort();
  if (mode == "exit") exit(1);
  if (mode == "hang") {
    for (;;) pause();
  }
  if (mode == "alloc") {
    // Bounded all the same, so a missing cap fails the test instead of the machine.
    const size_t step = 64u << 20;
    for (size_t total = 0; total < 3 * pdf::kGsChildMemoryBudget; total += step) {
      void* p = std::malloc(step);
      if (p == nullptr) return -25;
      std::memset(p, 1, step);
    }
    return 0;
  }
  return -1;  // "error": Ghostscript's own failure
}

MQ_STANDIN int gsapi_exit(void*) { return 0; }

MQ_STANDIN void gsapi_delete_instance(void*) {}

namespace {

int lines_with(const std::string& fragment) {
  int n = 0;
  for (const auto& l : jvm::pdf_log_lines()) n += l.find(fragment) != std::string::npos;
  return n;
}

// Each fault ends the job on the safe route (qpdf alone) with the usual texts, or at -10
// within a second when cancelled; the JVM lives on, and no file, process or descriptor stays.
TEST(PdfStandInGhostscriptJvm, FaultsTakeTheSafeRoute) {
  struct Case {
    const char* mode;
    const char* line;  // the stage's one line about the child
    bool cancel;
  } cases[] = {
      {"segv", "E/MarlowQuintPDF: ghostscript stage=pdfwrite child died by signal 11 (", false},
      {"abort", "E/MarlowQuintPDF: ghostscript stage=pdfwrite child died by signal 6 (", false},
      {"exit",
       "E/MarlowQuintPDF: ghostscript stage=pdfwrite child exited with status 1 and no "
       "result",
       false},
      {"error", "E/MarlowQuintPDF: ghostscript stage=pdfwrite failed code=-1 exit=0 final=-1 ",
       false},
      {"hang", "E/MarlowQuintPDF: ghostscript stage=pdfwrite watchdog: child killed after ", false},
      {"alloc", "E/MarlowQuintPDF: ghostscript stage=pdfwrite failed code=-25 ", false},
      {"hang", "W/MarlowQuintPDF: ghostscript stage=pdfwrite canceled: child killed after ", true},
  };
  const std::string input = pdf_fixture("text.pdf");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.cancel ? " + cancel" : ""));
    TempDir dir;
    setenv("MQ_STANDIN_GS", c.mode, 1);
    // Long enough for the "alloc" child to touch its 1 GiB on a machine busy with the suite.
    setenv("MQ_TEST_GS_WATCHDOG_MS", "4000", 1);
    jvm::Listener listener;
    if (c.cancel) listener.cancel_when("Mengoptimalkan gambar", 1, true);
    jvm::clear_log();
    const int fds = open_fd_count();
    const int in = open(input.c_str(), O_RDONLY);
    const auto start = std::chrono::steady_clock::now();
    const int result = jvm::compress_pdf_fd_to_path_with_level(in, dir.file("o.pdf").c_str(),
                                                               nullptr, 3, false, listener.obj());
    const auto took = std::chrono::steady_clock::now() - start;
    close(in);
    unsetenv("MQ_STANDIN_GS");
    unsetenv("MQ_TEST_GS_WATCHDOG_MS");
    EXPECT_EQ(lines_with(c.line), 1);
    EXPECT_EQ(lines_with("W/MarlowQuintPDF: ghostscript: stand-in Ghostscript"), 1);
    std::vector<int> percents;
    for (const auto& e : listener.events()) percents.push_back(e.percent);
    if (c.cancel) {
      EXPECT_EQ(result, -10);
      EXPECT_EQ(percents, (std::vector<int>{1, 5, 12, 18}));
      EXPECT_LT(took, std::chrono::seconds(1));
      EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(percents, (std::vector<int>{1, 5, 12, 18, 28, 88, 100}));
      EXPECT_EQ(listener.messages()[4], "Mencoba optimasi aman PDF...");
      EXPECT_EQ(lines_with("compress_pdf ghostscript failed/no-output code="), 1);
      EXPECT_LT(took, std::chrono::seconds(30));
      EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"o.pdf"});
      EXPECT_EQ(run_command("qpdf --check " + shell_quote(dir.file("o.pdf")), false), 0);
    }
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(child_processes(), 0);
    // The JVM and the library are still there for the next call.
    EXPECT_EQ(jvm::check_pdf_password_status(-1, nullptr), 4);
  }
}

}  // namespace
