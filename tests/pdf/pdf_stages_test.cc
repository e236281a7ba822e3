// pdf_stages_test.cc - the qpdf and Ghostscript stages over doubles of the libraries (codes,
// log lines, environment, the Ghostscript child's crashes, hangs and cancels) and over the real
// libraries.
#include <gtest/gtest.h>
#include <qpdf/DLL.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Gives a missing variable a visible marker, so it compares differently from one set to an empty
// string, and getenv's null never reaches std::string.
std::string env_or_none(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

// The double answers 2 to the three-argument call and 3 to the four-argument one, which takes the
// stage through both outcomes. Code 2 is not in the accepted list {0}, so it is logged as an
// error; code 3 is in {0, 2, 3}, so it is logged as expected, at info level. Both codes come back
// to the caller unchanged.
TEST(QpdfStage, LogsMaskedCommandAndOutcome) {
  FakeEngines fake;
  std::vector<std::string> seen;
  fake.qpdf = [&](const std::vector<std::string>& args) {
    seen = args;
    return args.size() == 3 ? 2 : 3;
  };
  LogCapture log;
  // A null stage name shows as "-" in the log. The double must receive the real password, while
  // the logged command carries only the mask.
  EXPECT_EQ(run_qpdf_stage(nullptr, {"qpdf", "--password=hunter2", "x"}, {0}), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"qpdf", "--password=hunter2", "x"}));
  EXPECT_EQ(run_qpdf_stage("probe", {"qpdf", "a", "b", "c"}, {0, 2, 3}), 3);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "I/MarlowQuintPDF: qpdf stage=- argc=3 args=qpdf --password=*** x");
  // rfind with position 0 can match only at the start of the line, so this is a prefix test. It
  // leaves open what follows errno=, which the test does not control.
  EXPECT_EQ(untimed(lines[1]).rfind(
                "E/MarlowQuintPDF: qpdf stage=- failed code=2 duration_ms=N errno=", 0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "I/MarlowQuintPDF: qpdf stage=probe argc=4 args=qpdf a b c");
  EXPECT_EQ(untimed(lines[3]), "I/MarlowQuintPDF: qpdf stage=probe expected code=3 duration_ms=N");
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos);
}

// QPDF_ZOPFLI starts as "force" so that the run without zopfli has something to clear: the double
// must see it unset there and "1" in the zopfli run. After either run it is unset, so the earlier
// "force" does not come back.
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
  // Here the password, both switches and a stage name are given. The argument list grows from 10
  // to 16, and "mine" replaces the name qpdf-zlib-cleanup that a null stage name falls back to.
  EXPECT_EQ(run_qpdf_cleanup("in", "out", "pw", true, true, "mine"), 0);
  EXPECT_EQ(env_or_none("QPDF_ZOPFLI"), "<unset>");
  EXPECT_EQ(during, (std::vector<std::string>{"<unset>", "1"}));
  EXPECT_EQ(argc, (std::vector<size_t>{10u, 16u}));
  EXPECT_TRUE(log.contains("I/MarlowQuintPDF: qpdf cleanup mode=zlib9"));
  EXPECT_TRUE(log.contains("I/MarlowQuintPDF: qpdf cleanup mode=zopfli-extreme"));
  EXPECT_EQ(log.matching("qpdf stage=qpdf-zlib-cleanup argc=10").size(), 1u);
  EXPECT_EQ(log.matching("qpdf stage=mine expected code=0").size(), 1u);
}

// No FakeEngines is alive in this test, so the real library runs. The second call reuses the same
// stage name and output path, which shows that a failed run does not spoil a later one.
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

// One scripted run: the codes the doubles answer with and whether an output gets written, then the
// code the stage must return and the library calls it must have made, in order.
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

// Fixes how the stage merges its codes. An init error is returned as it is, but -101 from init
// counts as success. An exit error is returned even when an output was written. A missing output
// becomes GS_ERROR_NO_OUTPUT only when the other codes are fine: with -101 from exit, that code is
// returned instead. When no instance can be had, nothing after "new" is called, not even "delete".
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
    // This handler runs in the stage's child process, so a captured variable changed here would
    // stay unchanged in the test. Findings go through note() into shared memory, while the output
    // file is visible to both processes.
    fake.gs_init = [&](const std::vector<std::string>& args) {
      fake.note(pdf::file_exists(out) ? "stale output" : "no stale output");
      fake.note("argc=" + std::to_string(args.size()));
      if (c.writes_output) write_bytes(out, 100, 'g');
      return c.init_code;
    };
    LogCapture log;
    EXPECT_EQ(run_ghostscript_pdfwrite(dir.file("in.pdf"), out, "", pdf_profile_for_level(2)),
              c.result);
    EXPECT_EQ(fake.gs_calls(), c.calls);
    // The handler runs only when the stage got past "new", so the notes exist only in those cases.
    // The 33 arguments are those of a run without a password.
    if (c.calls.size() > 1) {
      EXPECT_EQ(fake.notes(), (std::vector<std::string>{"no stale output", "argc=33"}));
    }
    // A stage that never got an instance logs that one failure and no duration, since no run took
    // place.
    if (c.calls.size() == 1) {
      EXPECT_EQ(
          log.matching("ghostscript new_instance failed code=" + std::to_string(c.new_code)).size(),
          1u);
      EXPECT_TRUE(log.matching("duration_ms").empty());
    } else if (c.result == 0) {
      // The line shows the raw init code, so the "quit on init" case logs success code=-101
      // although the stage returned 0.
      EXPECT_EQ(log.matching("ghostscript stage=pdfwrite success code=" +
                             std::to_string(c.init_code) + " exit=0 duration_ms=")
                    .size(),
                1u);
    } else {
      EXPECT_EQ(log.matching("ghostscript stage=pdfwrite failed code=").size(), 1u);
    }
  }
}

// A file that exists but holds nothing counts as no output, even though the init and exit codes
// are both 0. The log tells this apart from a missing file: output_exists is true while the size
// is given as -1.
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

// Ghostscript's child sees TMPDIR naming a scratch folder of its own beside the output, gone
// after the run with whatever Ghostscript left in it, and no GS_OPTIONS; this process's
// environment stays as it was.
TEST(GhostscriptStage, EnvironmentAndMaskedLog) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  FakeEngines fake;
  fake.gs_init = [](const std::vector<std::string>&) {
    // Leaving a file in the scratch folder means the stage has to remove a folder that is not
    // empty.
    write_bytes(std::string(std::getenv("TMPDIR")) + "/_gs_scratch", 10, 's');
    return 0;
  };
  // Both variables are set in this process so that the child would inherit them. The child must
  // see its own TMPDIR and no GS_OPTIONS, from which Ghostscript would otherwise take extra
  // options, and both values must still be here afterwards.
  setenv("TMPDIR", "/earlier", 1);
  setenv("GS_OPTIONS", "-dNOSAFER", 1);
  LogCapture log;
  (void)run_ghostscript_pdfwrite("in.pdf", dir.file("o.pdf"), "topsecret",
                                 pdf_profile_for_level(3));
  EXPECT_EQ(env_or_none("TMPDIR"), "/earlier");
  EXPECT_EQ(env_or_none("GS_OPTIONS"), "-dNOSAFER");
  // The double writes no o.pdf, so an empty folder means that the scratch folder and its content
  // are gone.
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
  auto args_line = log.matching(
      "ghostscript stage=pdfwrite profile=recommended-80dpi-q55 level=3 argc=34 args=gs -q ");
  ASSERT_EQ(args_line.size(), 1u);
  EXPECT_NE(args_line[0].find(" -sPDFPassword=*** -sOutputFile=" + dir.file("o.pdf") + " in.pdf"),
            std::string::npos);
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("topsecret"), std::string::npos);

  // A stale scratch folder is emptied first; where none can be made, the output's folder.
  run_command("mkdir -p " + shell_quote(dir.file("p.pdf.gs-tmp")) + " && touch " +
              shell_quote(dir.file("p.pdf.gs-tmp/stale")));
  (void)run_ghostscript_pdfwrite("in.pdf", dir.file("p.pdf"), "", pdf_profile_for_level(3));
  (void)run_ghostscript_pdfwrite("in.pdf", dir.file("missing/o.pdf"), "", pdf_profile_for_level(3));
  unsetenv("GS_OPTIONS");
  // One record per run, in order. The third output lies in a folder that does not exist, so no
  // scratch folder can be made beside it and TMPDIR names that folder itself.
  EXPECT_EQ(fake.gs_environment(), (std::vector<std::string>{dir.file("o.pdf.gs-tmp|<unset>"),
                                                             dir.file("p.pdf.gs-tmp|<unset>"),
                                                             dir.file("missing|<unset>")}));
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
  ASSERT_EQ(fake.gs_init_args().size(), 3u);
  // With a password there are 34 arguments, counting the leading "gs": the input comes last at
  // index 33 and the output option just before it at 32.
  EXPECT_EQ(fake.gs_init_args()[0][32], "-sOutputFile=" + dir.file("o.pdf"));
}

// What Ghostscript prints reaches the log as the in-process callbacks would have written it.
TEST(GhostscriptStage, MessagesCrossFromTheChild) {
  TempDir dir;
  FakeEngines fake;
  // Only one info line may come of this: the carriage return is stripped and the empty second line
  // is not logged.
  fake.gs_stdout = "page 1\r\n\n";
  // Longer than the 900 characters the check below looks for in one line. Text from stderr arrives
  // as a warning, text from stdout as info.
  fake.gs_stderr = std::string(2000, 'w') + "\n";
  LogCapture log;
  (void)run_ghostscript_pdfwrite("in.pdf", dir.file("o.pdf"), "", pdf_profile_for_level(3));
  EXPECT_EQ(log.matching("I/MarlowQuintPDF: ghostscript: ").size(), 1u);
  EXPECT_TRUE(log.contains("I/MarlowQuintPDF: ghostscript: page 1"));
  EXPECT_TRUE(log.contains("W/MarlowQuintPDF: ghostscript: " + std::string(900, 'w')));
}

// Several stages at once each run their own child: none waits for another.
TEST(GhostscriptStage, ParallelStagesRunAtOnce) {
  TempDir dir;
  FakeEngines fake;
  fake.gs_init = [](const std::vector<std::string>& args) {
    // Four runs one after another would take at least 2400 ms, over the limit of 1800 ms below;
    // side by side they take about 600 ms, which leaves room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    write_bytes(arg_value(args, "-sOutputFile="), 50, 'g');
    return 0;
  };
  const int before = open_fd_count();
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // Starts at 1 so that a stage that never stored its result fails the check for 0.
  int results[4] = {1, 1, 1, 1};
  std::thread stages[4];
  for (int i = 0; i < 4; ++i) {
    stages[i] = std::thread([&, i] {
      results[i] = run_ghostscript_pdfwrite("in", dir.file(std::to_string(i) + ".pdf"), "",
                                            pdf_profile_for_level(1));
    });
  }
  for (auto& t : stages) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
  for (int r : results) EXPECT_EQ(r, 0);
  // Four stages with five calls each, gathered from four separate children through the shared
  // records.
  EXPECT_EQ(fake.gs_calls().size(), 20u);
  EXPECT_EQ(log.matching("ghostscript stage=pdfwrite success").size(), 4u);
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_EQ(child_processes(), 0);
}

// Keeps every block, so the total climbs in 64 MiB steps until malloc returns null or three times
// the budget is reached. Writing to each block makes the memory really used, not just reserved.
// The note is written only if the process survives that long.
void allocate_without_bound(FakeEngines& fake) {
  // Bounded all the same, so a missing cap fails the test instead of the machine.
  const size_t step = 64u << 20;
  size_t total = 0;
  while (total < 3 * kGsChildMemoryBudget) {
    void* p = std::malloc(step);
    if (p == nullptr) break;
    std::memset(p, 1, step);
    total += step;
  }
  fake.note("allocated_mib=" + std::to_string(total >> 20));
}

// A child that crashes, hangs, allocates without bound or exits on its own fails the stage
// with one log line; a cancel kills it at once. Every way leaves no child and no descriptor.
TEST(GhostscriptStage, ChildFaults) {
  struct Case {
    const char* name;
    // Takes the doubles as an argument because the table is built before the FakeEngines of each
    // case exists.
    std::function<int(FakeEngines&)> init;
    std::vector<int> results;  // any of these
    const char* line;
    bool cancel;
  };
  const Case cases[] = {
      {"segfault",
       [](FakeEngines&) {
         raise(SIGSEGV);
         return 0;
       },
       {GS_ERROR_CRASHED},
       "E/MarlowQuintPDF: ghostscript stage=pdfwrite child died by signal 11 (",
       false},
      {"abort",
       [](FakeEngines&) {
         abort();
         return 0;
       },
       {GS_ERROR_CRASHED},
       "E/MarlowQuintPDF: ghostscript stage=pdfwrite child died by signal 6 (",
       false},
      {"exits with an error",
       [](FakeEngines&) {
         // Ends the child at once, before the stage's code in it can hand back a result. The
         // status alone does not tell the parent how Ghostscript fared, hence GS_ERROR_CHILD.
         _exit(3);
         return 0;
       },
       {GS_ERROR_CHILD},
       "E/MarlowQuintPDF: ghostscript stage=pdfwrite child exited with status 3 and no result",
       false},
      {"hangs",
       [](FakeEngines&) {
         // pause returns after a handled signal, so the loop keeps the child hanging until it is
         // killed.
         for (;;) pause();
         return 0;
       },
       {GS_ERROR_TIMEOUT},
       "E/MarlowQuintPDF: ghostscript stage=pdfwrite watchdog: child killed after ",
       false},
      {"canceled",
       [](FakeEngines&) {
         for (;;) pause();
         return 0;
       },
       {GS_ERROR_CANCELED},
       "W/MarlowQuintPDF: ghostscript stage=pdfwrite canceled: child killed after ",
       true},
      // Ghostscript's own answer to a failed allocation; a sanitizer's allocator ends the child.
      {"allocates without bound",
       [](FakeEngines& fake) {
         allocate_without_bound(fake);
         return -25;
       },
       {-25, GS_ERROR_CRASHED, GS_ERROR_CHILD},
       "E/MarlowQuintPDF: ghostscript stage=pdfwrite ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!kAddressSpaceCapHolds && std::string(c.name) == "allocates without bound") continue;
    TempDir dir;
    FakeEngines fake;
    fake.gs_init = [&](const std::vector<std::string>& args) {
      // Every case leaves a partial output and a scratch file before its fault. The check at the
      // end of the loop expects the stage to clear the scratch folder but to leave the partial
      // o.pdf in place.
      write_bytes(arg_value(args, "-sOutputFile="), 10, 'p');
      write_bytes(std::string(std::getenv("TMPDIR")) + "/_gs_scratch", 10, 's');
      return c.init(fake);
    };
    // Shortens the watchdog to 700 ms for this case, as its normal limit is never below a minute.
    // It is unset after the run so that the next cases get the normal limit.
    if (std::string(c.name) == "hangs") setenv("MQ_TEST_GS_WATCHDOG_MS", "700", 1);
    const int fds = open_fd_count();
    LogCapture log;
    std::thread canceler;
    if (c.cancel) {
      canceler = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        set_cancel_requested(true);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const int result =
        run_ghostscript_pdfwrite("in.pdf", dir.file("o.pdf"), "", pdf_profile_for_level(3));
    const auto took = std::chrono::steady_clock::now() - start;
    // Join before reset_cancel: a canceler still running could set the flag after the reset and
    // cancel the next case.
    if (canceler.joinable()) canceler.join();
    reset_cancel();
    unsetenv("MQ_TEST_GS_WATCHDOG_MS");
    EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << result;
    EXPECT_EQ(log.matching(c.line).size(), 1u);
    EXPECT_LT(took, std::chrono::seconds(c.cancel ? 1 : 30));
    if (c.cancel) {
      // The cancel comes after 300 ms, so an earlier end would mean that something else stopped
      // the child.
      EXPECT_GT(took, std::chrono::milliseconds(250));
    }
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(child_processes(), 0);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"o.pdf"});  // scratch gone
    if (std::string(c.name) == "allocates without bound") {
      const std::vector<std::string> notes = fake.notes();
      if (!notes.empty()) {  // the child reached its cap and lived to say so
        const long mib = std::atol(notes[0].c_str() + std::strlen("allocated_mib="));
        // Inherited free heap may serve a little more than the budget.
        EXPECT_LE(mib, static_cast<long>(kGsChildMemoryBudget >> 20) + 128);
      }
    }
  }
}

// The limit is 60000 ms plus 100 ms a page and 1000 ms for each whole MiB, held to 15 minutes;
// unknown counts of -1 add nothing. For 2415 pages and 6534438 bytes, which is 6 whole MiB, that
// gives 60000 + 241500 + 6000 = 307500. 9000 pages would give 960000 and are cut to 900000.
TEST(GhostscriptStage, WatchdogGrowsWithPagesAndBytes) {
  const int64_t mib = 1024 * 1024;
  struct Row {
    int64_t pages, bytes, limit_ms;
  } rows[] = {
      {-1, -1, 60000},      // nothing known: the floor
      {0, mib - 1, 60000},  // part of a MiB counts nothing
      {1, mib, 61100},
      {2415, 6534438, 60000 + 241500 + 6000},
      {6, 41685499, 60000 + 600 + 39000},
      {9000, 0, 15 * 60 * 1000},       // the ceiling
      {1, INT64_MAX, 15 * 60 * 1000},  // no overflow
      {INT64_MAX, INT64_MAX, 15 * 60 * 1000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(gs_watchdog_limit_ms(r.pages, r.bytes), r.limit_ms) << r.pages << " " << r.bytes;
  }
}

// A process that dies while its Ghostscript child runs takes the child with it.
TEST(GhostscriptStage, ChildDiesWithItsParent) {
  // Three processes take part: this test, the forked app, and the Ghostscript child the app
  // starts. The doubles are set up before the fork, so the child's note lands in memory this
  // process can read.
  TempDir dir;
  FakeEngines fake;
  fake.gs_init = [&fake](const std::vector<std::string>&) {
    fake.note(std::to_string(getpid()));
    for (;;) pause();
    return 0;
  };
  const pid_t app = fork();
  ASSERT_GE(app, 0);
  if (app == 0) {  // the app: runs a stage and is killed during it
    (void)run_ghostscript_pdfwrite("in.pdf", dir.file("o.pdf"), "", pdf_profile_for_level(3));
    // _exit keeps the forked copy from returning into the test runner if the stage ever ends.
    _exit(0);
  }
  // Waits up to 5 seconds for the child to report its process id, so that the kill falls in the
  // middle of the run.
  for (int i = 0; i < 500 && fake.notes().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fake.notes().size(), 1u);
  const std::string stat_path = "/proc/" + fake.notes()[0] + "/stat";
  // Running: its stat exists and its state is not Z (a killed orphan may wait for init).
  auto running = [&] {
    std::ifstream stat(stat_path);
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The process name stands in parentheses and may itself contain one, so the last ")" is the
    // one to trust. The state letter follows it after a space, two characters on.
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] != 'Z';
  };
  EXPECT_TRUE(running());
  kill(app, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(app, &status, 0), app);
  // waitpid reaps only the app. The Ghostscript child is not a child of this process and its end
  // may come a little later, so it is polled through /proc for up to 2 seconds.
  for (int i = 0; i < 200 && running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running());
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
  // Counted before the runs below, which add lines of their own to the same log.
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
