// pdf_stages_test.cc - the qpdf and Ghostscript stages over doubles of the libraries (codes,
// log lines, environment, the one-instance slot) and over the real libraries.
#include <gtest/gtest.h>
#include <qpdf/DLL.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "bridge/job_control.h"
#include "pdf/pdf.h"
#include "pdf_test_support.h"
#include "test_util.h"

namespace {

using namespace pdf;

// A log line with its elapsed time blanked: a loaded machine may take a millisecond.
std::string untimed(const std::string& line) {
  return std::regex_replace(line, std::regex("duration_ms=[0-9]+"), "duration_ms=N");
}

std::string env_or_none(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST(QpdfStage, LogsMaskedCommandAndOutcome) {
  FakeEngines fake;
  std::vector<std::string> seen;
  fake.qpdf = [&](const std::vector<std::string>& args) {
    seen = args;
    return args.size() == 3 ? 2 : 3;
  };
  LogCapture log;
  EXPECT_EQ(run_qpdf_stage(nullptr, {"qpdf", "--password=hunter2", "x"}, {0}), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"qpdf", "--password=hunter2", "x"}));
  EXPECT_EQ(run_qpdf_stage("probe", {"qpdf", "a", "b", "c"}, {0, 2, 3}), 3);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "I/MarlowQuintPDF: qpdf stage=- argc=3 args=qpdf --password=*** x");
  EXPECT_EQ(untimed(lines[1]).rfind(
                "E/MarlowQuintPDF: qpdf stage=- failed code=2 duration_ms=N errno=", 0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "I/MarlowQuintPDF: qpdf stage=probe argc=4 args=qpdf a b c");
  EXPECT_EQ(untimed(lines[3]), "I/MarlowQuintPDF: qpdf stage=probe expected code=3 duration_ms=N");
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos);
}

TEST(QpdfStage, CleanupSetsZopfliOnlyForItsRun) {
  FakeEngines fake;
  std::vector<std::string> during;
  std::vector<size_t> argc;
  fake.qpdf = [&](const std::vector<std::string>& args) {
    during.push_back(env_or_none("QPDF_ZOPFLI"));
    argc.push_back(args.size());
    return 0;
  };
  setenv("QPDF_ZOPFLI", "force", 1);
  LogCapture log;
  EXPECT_EQ(run_qpdf_cleanup("in", "out", "", false, false, nullptr), 0);
  EXPECT_EQ(env_or_none("QPDF_ZOPFLI"), "<unset>");
  EXPECT_EQ(run_qpdf_cleanup("in", "out", "pw", true, true, "mine"), 0);
  EXPECT_EQ(env_or_none("QPDF_ZOPFLI"), "<unset>");
  EXPECT_EQ(during, (std::vector<std::string>{"<unset>", "1"}));
  EXPECT_EQ(argc, (std::vector<size_t>{10u, QPDF_MAJOR_VERSION >= 12 ? 16u : 15u}));
  EXPECT_TRUE(log.contains("I/MarlowQuintPDF: qpdf cleanup mode=zlib9"));
  EXPECT_TRUE(log.contains("I/MarlowQuintPDF: qpdf cleanup mode=zopfli-extreme"));
  EXPECT_EQ(log.matching("qpdf stage=qpdf-zlib-cleanup argc=10").size(), 1u);
  EXPECT_EQ(log.matching("qpdf stage=mine expected code=0").size(), 1u);
}

TEST(QpdfStage, RealCleanupOfMissingInputFails) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(run_qpdf_cleanup(dir.file("missing.pdf"), dir.file("out.pdf"), "", false, false, "t"),
            2);
  EXPECT_EQ(log.matching("E/MarlowQuintPDF: qpdf stage=t failed code=2").size(), 1u);
  EXPECT_TRUE(
      run_qpdf_cleanup(pdf_fixture("text.pdf"), dir.file("out.pdf"), "", false, false, "t") == 0);
  EXPECT_GT(pdf::file_size(dir.file("out.pdf")), 0);
}

struct GsCase {
  const char* name;
  int new_code;
  bool null_handle;
  int init_code;
  bool writes_output;
  int exit_code;
  int result;
  std::vector<std::string> calls;
};

TEST(GhostscriptStage, CodesAndCalls) {
  const std::vector<std::string> all = {"new", "stdio", "init", "exit", "delete"};
  const GsCase cases[] = {
      {"success", 0, false, 0, true, 0, 0, all},
      {"quit on init is success", 0, false, -101, true, 0, 0, all},
      {"init error wins", 0, false, -1, true, 0, -1, all},
      {"exit error", 0, false, 0, true, -15, -15, all},
      {"no output", 0, false, 0, false, 0, GS_ERROR_NO_OUTPUT, all},
      {"no output, quit on exit", 0, false, 0, false, -101, -101, all},
      {"busy", -100, false, 0, true, 0, -100, {"new"}},
      {"no handle", 0, true, 0, true, 0, GS_ERROR_NEW_INSTANCE, {"new"}},
      {"no handle, quit", -101, true, 0, true, 0, -101, {"new"}},
  };
  for (const GsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    const std::string out = dir.file("o.pdf");
    write_bytes(out, 10, 'o');  // a stale output must be gone before the run
    FakeEngines fake;
    fake.gs_new_code = c.new_code;
    fake.gs_null_handle = c.null_handle;
    fake.gs_exit_code = c.exit_code;
    fake.gs_init = [&](const std::vector<std::string>& args) {
      EXPECT_FALSE(pdf::file_exists(out));
      EXPECT_EQ(args.size(), 33u);
      if (c.writes_output) write_bytes(out, 100, 'g');
      return c.init_code;
    };
    LogCapture log;
    EXPECT_EQ(run_ghostscript_pdfwrite(dir.file("in.pdf"), out, "", pdf_profile_for_level(2)),
              c.result);
    EXPECT_EQ(fake.gs_calls(), c.calls);
    if (c.calls.size() == 1) {
      EXPECT_EQ(
          log.matching("ghostscript new_instance failed code=" + std::to_string(c.new_code)).size(),
          1u);
      EXPECT_TRUE(log.matching("duration_ms").empty());
    } else if (c.result == 0) {
      EXPECT_EQ(log.matching("ghostscript stage=pdfwrite success code=" +
                             std::to_string(c.init_code) + " exit=0 duration_ms=")
                    .size(),
                1u);
    } else {
      EXPECT_EQ(log.matching("ghostscript stage=pdfwrite failed code=").size(), 1u);
    }
  }
}

TEST(GhostscriptStage, EmptyOutputIsNoOutput) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  FakeEngines fake;
  fake.gs_init = [&](const std::vector<std::string>&) {
    write_file(dir.file("o.pdf"), "");
    return 0;
  };
  LogCapture log;
  EXPECT_EQ(run_ghostscript_pdfwrite("in", dir.file("o.pdf"), "", pdf_profile_for_level(3)),
            GS_ERROR_NO_OUTPUT);
  EXPECT_EQ(log.matching("final=0 duration_ms=").size(), 1u);
  EXPECT_EQ(log.matching("output_exists=true output_size=-1 errno=").size(), 1u);
}

TEST(GhostscriptStage, EnvironmentAndMaskedLog) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  FakeEngines fake;
  std::string tmpdir, options;
  fake.gs_init = [&](const std::vector<std::string>&) {
    tmpdir = env_or_none("TMPDIR");
    options = env_or_none("GS_OPTIONS");
    return 0;
  };
  setenv("TMPDIR", "/earlier", 1);
  setenv("GS_OPTIONS", "-dNOSAFER", 1);
  LogCapture log;
  (void)run_ghostscript_pdfwrite("in.pdf", dir.file("o.pdf"), "topsecret",
                                 pdf_profile_for_level(3));
  EXPECT_EQ(tmpdir, dir.path());
  EXPECT_EQ(options, "<unset>");
  EXPECT_EQ(env_or_none("TMPDIR"), dir.path());  // not restored
  auto args_line = log.matching(
      "ghostscript stage=pdfwrite profile=recommended-80dpi-q55 level=3 argc=34 args=gs -q ");
  ASSERT_EQ(args_line.size(), 1u);
  EXPECT_NE(args_line[0].find(" -sPDFPassword=*** -sOutputFile=" + dir.file("o.pdf") + " in.pdf"),
            std::string::npos);
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("topsecret"), std::string::npos);

  // No directory part: TMPDIR stays as it was.
  setenv("TMPDIR", "/earlier", 1);
  (void)run_ghostscript_pdfwrite("in.pdf", "/o.pdf", "", pdf_profile_for_level(3));
  EXPECT_EQ(tmpdir, "/earlier");
  (void)run_ghostscript_pdfwrite("in.pdf", "o-never-written.pdf", "", pdf_profile_for_level(3));
  EXPECT_EQ(tmpdir, "/earlier");
}

// Waits up to five seconds for a line holding fragment.
bool wait_for_line(const LogCapture& log, const std::string& fragment) {
  for (int i = 0; i < 500 && log.matching(fragment).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !log.matching(fragment).empty();
}

// A second stage started while the first one's instance lives waits for it, then runs; a
// cancel during the wait ends it at once without touching Ghostscript.
TEST(GhostscriptStage, SecondStageWaitsForTheSlot) {
  const std::vector<std::string> one_run = {"new", "stdio", "init", "exit", "delete"};
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "canceled while waiting" : "waits");
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    FakeEngines fake;
    LogCapture log;
    std::atomic<bool> second_done{false};
    std::atomic<int> second_result{1};
    std::thread other;
    std::atomic<int> runs{0};
    fake.gs_init = [&](const std::vector<std::string>& args) {
      if (runs++ == 0) {
        other = std::thread([&] {
          second_result =
              run_ghostscript_pdfwrite("in", dir.file("b.pdf"), "", pdf_profile_for_level(1));
          second_done = true;
        });
        EXPECT_TRUE(wait_for_line(log, "I/MarlowQuintPDF: ghostscript slot taken by another "
                                       "job, waiting"));
        if (cancel) {
          set_cancel_requested(true);
          // It ends while this instance still lives.
          for (int i = 0; i < 100 && !second_done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          EXPECT_TRUE(second_done);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          EXPECT_FALSE(second_done);
        }
      }
      write_bytes(arg_value(args, "-sOutputFile="), 50, 'g');
      return 0;
    };
    EXPECT_EQ(run_ghostscript_pdfwrite("in", dir.file("a.pdf"), "", pdf_profile_for_level(1)), 0);
    other.join();
    reset_cancel();
    std::vector<std::string> calls = one_run;
    if (!cancel) calls.insert(calls.end(), one_run.begin(), one_run.end());
    EXPECT_EQ(fake.gs_calls(), calls);
    EXPECT_EQ(second_result, cancel ? GS_ERROR_CANCELED : 0);
    EXPECT_EQ(log.matching("ghostscript slot taken by another job, waiting").size(), 1u);
    EXPECT_EQ(log.matching(cancel ? "I/MarlowQuintPDF: ghostscript slot wait canceled waited_ms="
                                  : "I/MarlowQuintPDF: ghostscript slot acquired waited_ms=")
                  .size(),
              1u);
    EXPECT_TRUE(log.matching("new_instance failed").empty());
    EXPECT_EQ(pdf::file_exists(dir.file("b.pdf")), !cancel);
  }
}

TEST(GhostscriptStage, RealRunShrinksPhotos) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  LogCapture log;
  const std::string out = dir.file("photos.gs.pdf");
  EXPECT_EQ(run_ghostscript_pdfwrite(pdf_fixture("photos.pdf"), out, "", pdf_profile_for_level(4)),
            0);
  EXPECT_GT(pdf::file_size(out), 0);
  EXPECT_LT(pdf::file_size(out), pdf::file_size(pdf_fixture("photos.pdf")) / 4);
  EXPECT_EQ(
      log.matching("I/MarlowQuintPDF: ghostscript stage=pdfwrite success code=0 exit=0").size(),
      1u);
  // A document Ghostscript cannot read fails the stage with Ghostscript's own code.
  EXPECT_NE(run_ghostscript_pdfwrite(pdf_fixture("random.bin"), out, "", pdf_profile_for_level(4)),
            0);
  // An output name with '%' is written under exactly that name.
  const std::string percent = dir.file("50% off %d.pdf");
  EXPECT_EQ(
      run_ghostscript_pdfwrite(pdf_fixture("tight.pdf"), percent, "", pdf_profile_for_level(4)), 0);
  EXPECT_GT(pdf::file_size(percent), 0);
}

}  // namespace
