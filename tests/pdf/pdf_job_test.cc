// pdf_job_test.cc - compress_pdf through a fake JNI: routes and their choice of result,
// progress sequences, cancel points, cleanup, the environment under concurrent jobs, and a
// run over the real libraries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "bridge/job_control.h"
#include "fake_jni.h"
#include "pdf/pdf.h"
#include "pdf_test_support.h"
#include "test_util.h"

namespace {

using namespace pdf;

// The yardstick for the sizes below: a stage result has to be under 1000 bytes to count as smaller
// than the input.
constexpr size_t kInputSize = 1000;

// What the library doubles do in one job. Sizes of 0 write nothing.
struct Scenario {
  // Codes as in map_password_status: 2 is a file without encryption, 3 an encrypted one that
  // opens, and 0 one that needs another password.
  int password_code = 2;
  int gs_init = 0;
  // The default sizes differ from stage to stage (500, 400, 300) and so do the fill letters, so
  // the output's bytes tell which stage produced it.
  size_t gs_size = 500;
  int final_code = 0;
  size_t final_size = 400;
  int fallback_code = 0;
  size_t fallback_size = 300;
  int lossless_code = 0;
  // Larger than the input by default, because level 0 delivers its result whatever the size.
  size_t lossless_size = 2000;
  int seal_code = 0;        // the re-encryption stage
  size_t seal_growth = 50;  // bytes it adds to its input; it writes nothing for a missing input
  bool seal_writes = true;
  std::string cancel_in;  // "password", "gs", "final", "fallback" or "lossless"
  std::string input;      // a fixture to run on instead of kInputSize filler bytes
  int check_loss = PDF_LOSS_NONE;  // what the result check finds (on page 2)
  std::string unreadable;          // fill bytes of the files qpdf cannot read ("i" the input)
};

struct JobRun {
  // Starts at 1 so that a job that never ran is not mistaken for a success.
  int result = 1;
  std::vector<int> percents;
  std::vector<ProgressEvent> events;
  std::string output;             // bytes of the output, "<none>" when missing
  std::vector<std::string> left;  // files beside the input afterwards
  std::vector<std::vector<std::string>> qpdf_calls;
  std::vector<std::vector<std::string>> gs_args;
  std::vector<std::string> zopfli_during;
  std::vector<std::string> log;
  std::vector<std::string> checked;  // result paths the check compared with the input
};

// Tells an unset variable from one set to an empty text, which a plain string could not.
std::string env_or_none(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

// With size 0 it neither creates the file nor touches an existing one, which plays a stage that
// leaves no output.
void write_stage_output(const std::string& path, size_t size, char fill) {
  if (size > 0) write_bytes(path, size, fill);
}

// The doubles keep references to the scenario and the run, so both must outlive the fake. Which
// stage a qpdf call belongs to is read from its arguments alone, as the real library would get
// them.
void install(FakeEngines& fake, const Scenario& s, JobRun& run) {
  fake.qpdf = [&s, &run](const std::vector<std::string>& args) {
    // Recorded before any branch, so the password check is part of the list too, as its first
    // entry.
    run.qpdf_calls.push_back(args);
    if (has_arg(args, "--requires-password")) {
      if (s.cancel_in == "password") set_cancel_requested(true);
      return s.password_code;
    }
    const std::string& out = args.back();
    const std::string& in = args[args.size() - 2];
    // The re-encryption call returns before the environment is noted, so zopfli_during lists
    // cleanup passes only.
    if (!arg_value(args, "--copy-encryption=").empty()) {
      // A missing or empty input gives -1 and then nothing is written. Otherwise the size grows by
      // seal_growth: the 400 bytes of the final pass become 450 bytes of 'e'.
      const int64_t plain = pdf::file_size(in);
      if (s.seal_writes && plain > 0) write_stage_output(out, plain + s.seal_growth, 'e');
      return s.seal_code;
    }
    run.zopfli_during.push_back(env_or_none("QPDF_ZOPFLI"));
    // The pass after Ghostscript is the one that reads a ".gs.pdf" file; the others read the copy
    // of the input. The length test comes first because size() - 7 would wrap around for a shorter
    // name.
    const bool final_pass = in.size() > 7 && in.compare(in.size() - 7, 7, ".gs.pdf") == 0;
    const bool fallback = has_arg(args, "--optimize-images");
    const char* stage = final_pass ? "final" : fallback ? "fallback" : "lossless";
    // The flag is set while the stage runs and the stage still finishes normally, so the job can
    // notice the cancel only afterwards.
    if (s.cancel_in == stage) set_cancel_requested(true);
    if (final_pass) {
      write_stage_output(out, s.final_size, 'q');
      return s.final_code;
    }
    if (fallback) {
      write_stage_output(out, s.fallback_size, 'f');
      return s.fallback_code;
    }
    write_stage_output(out, s.lossless_size, 'l');
    return s.lossless_code;
  };
  // Runs in the stage's child: a cancel during it comes from the job's thread (run_job).
  fake.gs_init = [&s](const std::vector<std::string>& args) {
    // Files are how this double passes its result on. It captures the scenario but not the run,
    // since changes to the run made in the child would not reach the test.
    write_stage_output(arg_value(args, "-sOutputFile="), s.gs_size, 'g');
    // With gs_init set to a failure the child returns at once instead of waiting. The job then
    // meets a failed stage and a cancel together, and the cancel must win.
    if (s.cancel_in == "gs" && s.gs_init == 0) {
      for (;;) pause();  // until the cancel kills the child
    }
    return s.gs_init;
  };
  fake.check = [&s, &run](const std::string&, const std::string& result) {
    run.checked.push_back(result);
    PdfCheckResult r;
    r.loss = s.check_loss;
    // The page goes with the loss: 2 when something is lost, 0 when nothing is.
    r.page = s.check_loss == PDF_LOSS_NONE ? 0 : 2;
    return r;
  };
  // The fill letter in the first byte identifies the file, so "if" in the scenario makes both the
  // input and the fallback result unreadable. An empty file is never readable.
  fake.readable = [&s](const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return !bytes.empty() && s.unreadable.find(static_cast<char>(bytes[0])) == std::string::npos;
  };
}

// Runs one job in a fresh directory and gathers all that the tests compare. `setup` is called just
// before the job, which lets a test arrange a cancel or set the flag in advance.
JobRun run_job(const Scenario& s, int level = 3, const std::string& password = "",
               bool extreme = false, const std::function<void(FakeJni&)>& setup = {}) {
  JobRun run;
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  if (s.input.empty()) {
    write_bytes(dir.file("in.pdf"), kInputSize, 'i');
  } else {
    write_file(dir.file("in.pdf"), read_file(pdf_fixture(s.input)));
  }
  const std::string out = dir.file("out.pdf");
  {
    // This block ends the doubles and the log capture before the files are looked at. `run` is
    // declared outside it because the doubles write into it.
    FakeEngines fake;
    install(fake, s, run);
    FakeJni jni;
    if (setup) setup(jni);
    // The cancel for the Ghostscript stage hangs on the progress text that announces it, since the
    // flag must be set in this process and not in the child.
    if (s.cancel_in == "gs") jni.cancel_when("Mengoptimalkan gambar PDF");
    LogCapture log;
    int fd = open(dir.file("in.pdf").c_str(), O_RDONLY);
    run.result = compress_pdf(jni.env(), fd, out, password, level, extreme, jni.listener());
    // The job leaves the caller's descriptor open, so closing it is up to the caller.
    close(fd);
    run.gs_args = fake.gs_init_args();
    run.events = jni.events();
    for (const auto& e : run.events) run.percents.push_back(e.percent);
    run.log = log.lines();
    // An EXPECT, as the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(jni.rule_violations(), 0);
  }
  // The flag outlives the job, and several scenarios leave it set.
  reset_cancel();
  if (pdf::file_exists(out)) {
    auto bytes = read_file(out);
    run.output.assign(bytes.begin(), bytes.end());
  } else {
    // Keeps a missing output apart from an empty one.
    run.output = "<none>";
  }
  for (const std::string& n : dir_entries(dir.path())) {
    // Everything but the input is listed, so a working file or a temporary directory that was not
    // removed shows up in the comparison.
    if (n != "in.pdf") run.left.push_back(n);
  }
  return run;
}

const std::vector<std::string> kOnlyOutput = {"out.pdf"};
const std::vector<std::string> kNothing = {};

// The size rules in order: take the smaller of Ghostscript's file and qpdf's pass over it, with a
// tie going to qpdf. Deliver it only if it is strictly smaller than the input; otherwise run the
// safe route, and if that is not strictly smaller either, deliver the input.
TEST(PdfJobRoutes, ChoiceOfResult) {
  struct Case {
    const char* name;
    Scenario s;
    std::string output;
    std::vector<int> percents;
  };
  auto sc = [](std::function<void(Scenario&)> f) {
    Scenario s;
    f(s);
    return s;
  };
  // 18 announces Ghostscript, 78 follows its success, 88 is the size check and 100 the end. The
  // safe route reports 28 and keeping the input 92, so the percentage can fall from 78 to 28 when
  // Ghostscript's result is not used.
  const std::vector<int> gs_route = {1, 5, 12, 18, 78, 88, 100};
  const std::string input(kInputSize, 'i');
  const Case cases[] = {
      {"qpdf file smaller", Scenario{}, std::string(400, 'q'), gs_route},
      {"gs file smaller", sc([](Scenario& s) { s.gs_size = 300; }), std::string(300, 'g'),
       gs_route},
      {"tie goes to qpdf", sc([](Scenario& s) { s.gs_size = 400; }), std::string(400, 'q'),
       gs_route},
      {"qpdf failed", sc([](Scenario& s) {
         s.final_code = 2;
         // With 100 bytes this file would win on size, so delivering the 500 bytes of 'g' shows
         // that the failure code is looked at first.
         s.final_size = 100;
       }),
       std::string(500, 'g'), gs_route},
      {"qpdf wrote nothing", sc([](Scenario& s) { s.final_size = 0; }), std::string(500, 'g'),
       gs_route},
      {"gs result as large as input",
       sc([](Scenario& s) {
         // Exactly the input's size: equal is not smaller, so the safe route must run.
         s.gs_size = kInputSize;
         s.final_size = kInputSize;
       }),
       std::string(300, 'f'),
       {1, 5, 12, 18, 78, 28, 88, 100}},
      {"gs failed",
       sc([](Scenario& s) { s.gs_init = -1; }),
       std::string(300, 'f'),
       {1, 5, 12, 18, 28, 88, 100}},
      {"gs wrote nothing",
       sc([](Scenario& s) { s.gs_size = 0; }),
       std::string(300, 'f'),
       {1, 5, 12, 18, 28, 88, 100}},
      {"fallback as large as input keeps input",
       sc([](Scenario& s) {
         s.gs_init = -1;
         // The same limit for the safe route: 1000 against 1000 keeps the input, and 92 is
         // reported after the size check.
         s.fallback_size = kInputSize;
       }),
       input,
       {1, 5, 12, 18, 28, 88, 92, 100}},
      {"fallback larger keeps input",
       sc([](Scenario& s) {
         // None of the three results (2000, 1500 and 1200) is under 1000, so the job passes
         // through every stage and ends with the input.
         s.gs_size = 2000;
         s.final_size = 1500;
         s.fallback_size = 1200;
       }),
       input,
       {1, 5, 12, 18, 78, 28, 88, 92, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRun run = run_job(c.s);
    EXPECT_EQ(run.result, 0);
    // Compared as a bool with the size printed, which keeps long runs of filler out of a failure
    // text.
    EXPECT_TRUE(run.output == c.output) << run.output.size();
    EXPECT_EQ(run.percents, c.percents);
    EXPECT_EQ(run.events.back().message, "Done");
    EXPECT_EQ(run.left, kOnlyOutput);
  }
}

// The success line reports the size of what was delivered, here the input's 1000 bytes, while the
// engine name stays that of the chosen level.
TEST(PdfJobRoutes, KeptInputIsLoggedWithItsSize) {
  Scenario s;
  s.gs_init = -1;
  s.fallback_size = kInputSize;
  JobRun run = run_job(s);
  // Index 6 is the 92 in the sequence 1, 5, 12, 18, 28, 88, 92, 100.
  EXPECT_EQ(run.events[6], (ProgressEvent{92, "PDF sudah optimal, menjaga file asli..."}));
  bool found = false;
  for (const auto& l : run.log) {
    if (l.find("I/MarlowQuintPDF: compress_pdf success output_path=") == 0) {
      found = l.find("final_size=1000 engine=recommended-80dpi-q55 level=3") != std::string::npos;
    }
  }
  EXPECT_TRUE(found);
}

// Each failure ends with one event at 0 percent that carries the text, and leaves neither an
// output nor a working file.
TEST(PdfJobRoutes, Failures) {
  struct Case {
    const char* name;
    Scenario s;
    int level;
    int result;
    std::string last_text;
  };
  // The safe route's failures end the job only when qpdf cannot read the input either.
  Scenario fb2;
  fb2.gs_init = -1;
  fb2.fallback_code = 2;
  fb2.fallback_size = 0;
  // Without this the job would deliver the input and return 0, as FailedSafeRouteKeepsTheInput
  // shows.
  fb2.unreadable = "i";
  Scenario fb_empty;
  fb_empty.gs_init = -1;
  // qpdf itself reports 0 here, so the text says "Code: 0" while the job returns -32 for the
  // missing output.
  fb_empty.fallback_size = 0;
  fb_empty.unreadable = "i";
  Scenario fb_unreadable;
  fb_unreadable.gs_init = -1;
  // Two fill letters, not a word: the input ('i') and the fallback result ('f') are both
  // unreadable. With 'f' alone the input would be kept.
  fb_unreadable.unreadable = "if";
  Scenario ll_unreadable;
  // Level 0 does not fall back on the input, so an unreadable result is enough to fail the job.
  ll_unreadable.unreadable = "l";
  Scenario ll2;
  ll2.lossless_code = 2;
  Scenario ll_empty;
  ll_empty.lossless_size = 0;
  Scenario required;
  // Code 0 with no password given means that one is required, which ends in -21.
  required.password_code = 0;
  Scenario unknown;
  unknown.password_code = 7;
  const Case cases[] = {
      {"fallback fails", fb2, 3, 2,
       "Proses kompresi PDF gagal. Code: 2. Input ada: ya, output ada: tidak"},
      {"fallback leaves nothing", fb_empty, 1, -32,
       "Proses kompresi PDF gagal. Code: 0. Input ada: ya, output ada: tidak"},
      {"fallback unreadable", fb_unreadable, 3, -33,
       "Proses kompresi PDF gagal. Code: 0. Input ada: ya, output ada: ya"},
      {"lossless fails", ll2, 0, 2, "PDF error: qpdf lossless gagal"},
      {"lossless unreadable", ll_unreadable, 0, -33, "PDF error: qpdf lossless gagal"},
      {"lossless leaves nothing", ll_empty, 0, -32, "PDF error: qpdf lossless gagal"},
      {"password required", required, 3, -21, "Password PDF salah atau belum diisi"},
      {"password check error", unknown, 0, -22, "PDF error: tidak valid atau tidak bisa dibuka"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRun run = run_job(c.s, c.level);
    EXPECT_EQ(run.result, c.result);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back(), (ProgressEvent{0, c.last_text}));
    // The text for an unreadable fallback says that the output exists, yet the directory is empty
    // here: the text is built first and the cleanup comes after it.
    EXPECT_EQ(run.left, kNothing);
  }
  // A wrong password gives the same code as a missing one. The job stops before 12, so no
  // rewriting stage has started.
  Scenario wrong;
  wrong.password_code = 0;
  JobRun run = run_job(wrong, 3, "guess");
  EXPECT_EQ(run.result, -21);
  EXPECT_EQ(run.percents, (std::vector<int>{1, 5, 0}));
}

// A Ghostscript result that the check finds lacking is never delivered: the job goes on as
// when the stage fails, and one line names the page and what was lost.
TEST(PdfJobRoutes, ResultThatShowsLessIsDiscarded) {
  struct Case {
    const char* name;
    int loss;
    // 1200 is over the input's 1000, so when Ghostscript's result is discarded and the safe route
    // does not help, the input is delivered.
    size_t fallback_size;
    std::string output;
    std::vector<int> percents;
  };
  const Case cases[] = {
      {"glyphs lost: safe route", PDF_LOSS_GLYPHS, 300, std::string(300, 'f'),
       {1, 5, 12, 18, 78, 28, 88, 100}},
      {"text lost, safe route not smaller: input kept", PDF_LOSS_TEXT, 1200,
       std::string(kInputSize, 'i'), {1, 5, 12, 18, 78, 28, 88, 92, 100}},
      {"unreadable result: safe route", PDF_LOSS_UNREADABLE_RESULT, 300, std::string(300, 'f'),
       {1, 5, 12, 18, 78, 28, 88, 100}},
      {"nothing lost", PDF_LOSS_NONE, 300, std::string(400, 'q'), {1, 5, 12, 18, 78, 88, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.check_loss = c.loss;
    s.fallback_size = c.fallback_size;
    JobRun run = run_job(s);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.output == c.output) << run.output.size();
    EXPECT_EQ(run.percents, c.percents);
    EXPECT_EQ(run.left, kOnlyOutput);
    ASSERT_EQ(run.checked.size(), 1u);  // the file that would be delivered: qpdf's, the smaller
    EXPECT_NE(run.checked[0].find("out.pdf.qpdf.pdf"), std::string::npos);
    int lines = 0;
    for (const auto& l : run.log) {
      lines += l.find("compress_pdf ghostscript result shows less") != std::string::npos;
    }
    // One line when something is lost and none otherwise, so the log does not report a loss for a
    // good result.
    EXPECT_EQ(lines, c.loss == PDF_LOSS_NONE ? 0 : 1);
    if (c.loss != PDF_LOSS_NONE) {
      const std::string want =
          std::string("W/MarlowQuintPDF: compress_pdf ghostscript result shows less page=2 lost=") +
          pdf_loss_name(c.loss);
      EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [&](const std::string& l) {
        // Matches the start of the line only; what follows the name of the loss is left open.
        return l.rfind(want, 0) == 0;
      }));
    }
  }
  Scenario larger;  // not smaller than the input: no check is needed
  larger.gs_size = 2000;
  larger.final_size = 1500;
  EXPECT_TRUE(run_job(larger).checked.empty());
}

// When the safe route fails or leaves a file qpdf cannot read, levels 1 to 4 deliver the
// input, as when its result is not smaller.
TEST(PdfJobRoutes, FailedSafeRouteKeepsTheInput) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> set;
    std::vector<int> percents;
  };
  const Case cases[] = {
      {"gs result larger, then qpdf refuses",
       [](Scenario& s) {
         // Both files are over 1000 bytes, so Ghostscript succeeds (78 is reported) but its result
         // is dropped for its size, and the safe route is then refused.
         s.gs_size = 2000;
         s.final_size = 1500;
         s.fallback_code = 2;
         s.fallback_size = 0;
       },
       {1, 5, 12, 18, 78, 28, 92, 100}},
      {"gs failed, safe route wrote nothing", [](Scenario& s) {
         s.gs_init = -1;
         s.fallback_size = 0;
       },
       {1, 5, 12, 18, 28, 92, 100}},
      {"safe route result unreadable", [](Scenario& s) {
         s.gs_init = -1;
         // Just the fallback result is unreadable. The input still opens, and that is what allows
         // the job to keep it.
         s.unreadable = "f";
       },
       {1, 5, 12, 18, 28, 92, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    c.set(s);
    // The lowest and the highest level that use Ghostscript stand for the range.
    for (int level : {1, 4}) {
      JobRun run = run_job(s, level);
      EXPECT_EQ(run.result, 0);
      EXPECT_TRUE(run.output == std::string(kInputSize, 'i'));
      // 92 follows 28 directly: with no usable result from the safe route there is no size to
      // check, so 88 is left out.
      EXPECT_EQ(run.percents, c.percents);
      EXPECT_EQ(run.left, kOnlyOutput);
      EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [](const std::string& l) {
        return l == "I/MarlowQuintPDF: compress_pdf keeps the input after the safe route";
      }));
    }
  }
}

// Level 0 has no size rule: 2000 bytes are delivered for an input of 1000. Its sequence goes from
// 12 to 28 and then to 100, without Ghostscript and without a size check.
TEST(PdfJobRoutes, LosslessMayGrow) {
  JobRun run = run_job(Scenario{}, 0);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, std::string(2000, 'l'));
  EXPECT_EQ(run.percents, (std::vector<int>{1, 5, 12, 28, 100}));
  EXPECT_EQ(run.events[3].message, "Mode lossless: qpdf zlib level 9...");
  EXPECT_EQ(run.left, kOnlyOutput);
}

TEST(PdfJobRoutes, PasswordReachesEveryStageButTheFinalPass) {
  Scenario s;
  // An encrypted input that opens with the given password, so Ghostscript's result is re-encrypted
  // on the way.
  s.password_code = 3;
  s.gs_size = 2000;  // not smaller: the fallback runs too
  s.final_size = 1500;
  // The re-encryption stages are counted apart: they read the password only to open the input.
  auto without_seals = [](JobRun& r) {
    std::vector<std::vector<std::string>> rest;
    for (auto& call : r.qpdf_calls) {
      if (arg_value(call, "--copy-encryption=").empty()) rest.push_back(call);
    }
    r.qpdf_calls = rest;
  };
  // The final pass leaves 1500 bytes and sealing adds 50. That is over 1000, so the safe route
  // runs and every kind of stage is seen in one job.
  JobRun run = run_job(s, 2, "pw1");
  without_seals(run);
  EXPECT_EQ(run.result, 0);
  // In order: the password check, the pass over Ghostscript's file and the safe route.
  ASSERT_EQ(run.qpdf_calls.size(), 3u);
  EXPECT_EQ(run.qpdf_calls[0][1], "--password=pw1");
  EXPECT_FALSE(has_arg(run.qpdf_calls[1], "--password=pw1"));  // Ghostscript's unencrypted file
  EXPECT_EQ(run.qpdf_calls[2][1], "--password=pw1");
  ASSERT_EQ(run.gs_args.size(), 1u);
  EXPECT_TRUE(has_arg(run.gs_args[0], "-sPDFPassword=pw1"));
  // Holds for every line of the job, since the argument lists are logged with the password masked.
  for (const auto& l : run.log) EXPECT_EQ(l.find("pw1"), std::string::npos) << l;

  JobRun lossless = run_job(s, 0, "pw1");
  without_seals(lossless);
  // Only the password check and the cleanup; both open the encrypted input itself.
  ASSERT_EQ(lossless.qpdf_calls.size(), 2u);
  EXPECT_EQ(lossless.qpdf_calls[1][1], "--password=pw1");
}

// An encrypted input keeps its encryption on every route: qpdf's rewrites of it keep it by
// themselves, and Ghostscript's file, which has none, goes through the re-encryption stage,
// whose result the size rules measure; its failure fails the job and delivers nothing.
TEST(PdfJobRoutes, EncryptedInputKeepsItsEncryptionOnEveryRoute) {
  struct Case {
    const char* name;
    int level;
    std::function<void(Scenario&)> set;
    bool seals;  // whether the re-encryption stage runs
    int result;
    std::string output;  // "" for none
    std::vector<int> percents;
  };
  const std::string input(kInputSize, 'i');
  const Case cases[] = {
      {"lossless", 0, [](Scenario&) {}, false, 0, std::string(2000, 'l'), {1, 5, 12, 28, 100}},
      {"ghostscript route", 3, [](Scenario&) {}, true, 0, std::string(450, 'e'),
       {1, 5, 12, 18, 78, 88, 100}},
      {"sealed file not smaller: fallback", 3,
       [](Scenario& s) {
         // The final pass leaves 980 bytes, under the input's 1000, but sealing makes it 1030. The
         // comparison has to use the sealed size, or a file larger than the input would be
         // delivered.
         s.gs_size = 990;
         s.final_size = 980;
       },
       true, 0, std::string(300, 'f'), {1, 5, 12, 18, 78, 28, 88, 100}},
      {"fallback not smaller: input kept", 3,
       [](Scenario& s) {
         // Ghostscript failed, so there is no unencrypted file to seal, and qpdf's own rewrite is
         // measured directly.
         s.gs_init = -1;
         s.fallback_size = kInputSize;
       },
       false, 0, input, {1, 5, 12, 18, 28, 88, 92, 100}},
      {"sealing fails after Ghostscript", 3, [](Scenario& s) { s.seal_code = 2; }, true, 2, "",
       {1, 5, 12, 18, 78, 0}},
      {"sealing leaves nothing", 1, [](Scenario& s) { s.seal_writes = false; }, true, -32, "",
       {1, 5, 12, 18, 78, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.password_code = 3;
    c.set(s);
    JobRun run = run_job(s, c.level, "pw1");
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.percents, c.percents);
    // After a failed sealing there must be no output at all: the unencrypted file may not take its
    // place.
    EXPECT_EQ(run.output, c.output.empty() ? "<none>" : c.output) << run.output.size();
    EXPECT_EQ(run.left, c.result == 0 ? kOnlyOutput : kNothing);
    if (c.result != 0) {
      EXPECT_EQ(run.events.back().message, "PDF error: gagal mengenkripsi ulang PDF");
    }
    std::vector<std::string> seal;
    for (const auto& call : run.qpdf_calls) {
      // At most one such call is expected in a job, so keeping the last one found is enough.
      if (!arg_value(call, "--copy-encryption=").empty()) {
        seal = call;
      } else if (call[call.size() - 2].find(".input.pdf") != std::string::npos) {
        // Every other stage over the encrypted input opens it with the password.
        EXPECT_EQ(call[1], "--password=pw1");
      }
    }
    for (const auto& l : run.log) EXPECT_EQ(l.find("pw1"), std::string::npos) << l;
    if (!c.seals) {
      EXPECT_TRUE(seal.empty());
      continue;
    }
    ASSERT_EQ(seal.size(), 6u);
    EXPECT_EQ(seal[1], "--warning-exit-0");
    // The last 18 characters are "/out.pdf.input.pdf", the working copy of the input, so the
    // encryption is copied from there.
    EXPECT_EQ(seal[2].substr(seal[2].size() - 18), "/out.pdf.input.pdf");
    EXPECT_EQ(seal[3], "--encryption-file-password=pw1");
    // Sealing writes straight to the output path (the last 8 characters), with no further copy
    // after it.
    EXPECT_EQ(seal[5].substr(seal[5].size() - 8), "/out.pdf");
  }
  // Without encryption no route runs the stage.
  for (int level : {0, 3}) {
    // A password is passed, but the password check answers 2, not encrypted. Whether to seal
    // depends on the file and not on a password being given.
    JobRun plain = run_job(Scenario{}, level, "pw1");
    for (const auto& call : plain.qpdf_calls) EXPECT_EQ(arg_value(call, "--copy-encryption="), "");
  }
}

// A form or attached files send levels 1 to 4 past Ghostscript, which would drop them, to
// the safe route; a document without them, or one qpdf cannot read, still meets Ghostscript.
TEST(PdfJobRoutes, FormsAndAttachmentsSkipGhostscript) {
  struct Case {
    const char* input;
    bool skips;
    const char* why;  // the log line's counts
  } cases[] = {
      {"form-filled.pdf", true, "form_fields=4 embedded_files=0"},
      {"attachments.pdf", true, "form_fields=0 embedded_files=2"},
      {"form-attachments.pdf", true, "form_fields=7 embedded_files=2"},
      {"text.pdf", false, ""},
      {"", false, ""},  // filler bytes: unreadable
  };
  for (const Case& c : cases) {
    for (int level : {1, 4}) {
      SCOPED_TRACE(std::string(c.input) + " level " + std::to_string(level));
      Scenario s;
      // The default stage sizes stay (500, 400 and 300 bytes), so a fixture has to be larger than
      // those for the expected routes to hold.
      s.input = c.input;
      JobRun run = run_job(s, level);
      EXPECT_EQ(run.result, 0);
      // No recorded arguments means that Ghostscript was never started, which is stronger than its
      // result being dropped.
      EXPECT_EQ(run.gs_args.empty(), c.skips);
      // The safe route taken directly goes from 12 to 28; a missing 18 tells that Ghostscript was
      // not even announced.
      const std::vector<int> safe_route = {1, 5, 12, 28, 88, 100};
      const std::vector<int> gs_route = {1, 5, 12, 18, 78, 88, 100};
      EXPECT_EQ(run.percents, c.skips ? safe_route : gs_route);
      // Collects all matching lines, so a second one for the same job would fail the comparison
      // too.
      const auto why = [&] {
        std::vector<std::string> out;
        for (const auto& l : run.log) {
          if (l.find("compress_pdf keeps ") != std::string::npos) out.push_back(l);
        }
        return out;
      }();
      if (c.skips) {
        EXPECT_EQ(why, (std::vector<std::string>{"I/MarlowQuintPDF: compress_pdf keeps " +
                                                 std::string(c.why) +
                                                 ": safe route without ghostscript"}));
      } else {
        EXPECT_TRUE(why.empty());
      }
      EXPECT_EQ(run.left, kOnlyOutput);
    }
  }
}

// With extreme on, each cleanup pass runs with QPDF_ZOPFLI set to "1", and afterwards the variable
// is gone. The sizes of 2000 and 1500 make both the final pass and the safe route run in one job.
TEST(PdfJobRoutes, ExtremeSetsZopfliForEachCleanup) {
  Scenario s;
  s.gs_size = 2000;
  s.final_size = 1500;
  // A value from outside is set on purpose: the job must replace it during its passes, and it ends
  // up unset, not put back.
  setenv("QPDF_ZOPFLI", "silent", 1);
  JobRun run = run_job(s, 4, "", true);
  EXPECT_EQ(run.zopfli_during, (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(env_or_none("QPDF_ZOPFLI"), "<unset>");
  // Index 5 is the 28 after 78, the safe route's announcement, whose text names Zopfli.
  EXPECT_EQ(run.events[5].message, "Mencoba optimasi aman PDF dengan Zopfli...");
  std::vector<std::string> labels;
  for (const auto& l : run.log) {
    if (l.find("expected code=0") != std::string::npos)
      labels.push_back(l.substr(0, l.find(" expected")));
  }
  // The stage names in the log get a "-zopfli" ending, so a slow run can be told apart from a
  // plain one.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "I/MarlowQuintPDF: qpdf stage=qpdf-final-after-ghostscript-zopfli",
                        "I/MarlowQuintPDF: qpdf stage=qpdf-safe-fallback-zopfli"}));
  JobRun lossless = run_job(s, 0, "", true);
  EXPECT_EQ(lossless.zopfli_during, (std::vector<std::string>{"1"}));
  EXPECT_EQ(lossless.events[3].message,
            "Mode lossless extreme: qpdf + Zopfli, proses lebih lama...");
  // Without extreme the variable must be absent during the passes.
  JobRun plain = run_job(s, 4);
  EXPECT_EQ(plain.zopfli_during, (std::vector<std::string>{"<unset>", "<unset>"}));
}

// A cancel that the job notices itself ends with -10 and no further event, so the sequence simply
// stops. One that makes an input copy fail ends with that copy's own code (-31 or -23) and a
// closing event at 0.
TEST(PdfJobCancel, CancelPoints) {
  struct Case {
    const char* name;
    Scenario s;
    int level;
    std::string cancel_on;  // progress text that triggers the cancel, or ""
    int result;
    std::vector<int> percents;
  };
  // Builds a scenario that cancels inside the named stage; gs_init can add a Ghostscript failure
  // to it, which is how the safe route is reached.
  auto with = [](const char* where, int gs_init = 0) {
    Scenario s;
    s.cancel_in = where;
    s.gs_init = gs_init;
    return s;
  };
  const Case cases[] = {
      {"A after the password check", with("password"), 3, "", -10, {1, 5}},
      {"B after Ghostscript", with("gs"), 3, "", -10, {1, 5, 12, 18}},
      {"B before a Ghostscript failure is looked at", with("gs", -1), 3, "", -10, {1, 5, 12, 18}},
      {"C after success", Scenario{}, 3, "Mengecek ukuran hasil...", -10, {1, 5, 12, 18, 78, 88}},
      {"D via the final copy", with("final"), 3, "", -10, {1, 5, 12, 18, 78}},
      {"E after the fallback", with("fallback", -1), 3, "", -10, {1, 5, 12, 18, 28}},
      {"input copy", Scenario{}, 3, "Menyiapkan file sementara PDF...", -31, {1, 5, 0}},
      {"keep-input copy",
       [] {
         Scenario s;
         s.gs_init = -1;
         // 5000 bytes are too many to deliver, so the job goes on to keep the input, and the
         // cancel at that text hits the copy of the input to the output.
         s.fallback_size = 5000;
         return s;
       }(),
       3,
       "PDF sudah optimal",
       -23,
       {1, 5, 12, 18, 28, 88, 92, 0}},
      {"level 0 never sees it", with("lossless"), 0, "", 0, {1, 5, 12, 28, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRun run = run_job(c.s, c.level, "", false, [&](FakeJni& jni) {
      // The flag is set while the progress text is being delivered, so the very next check or copy
      // in the job sees it.
      if (!c.cancel_on.empty()) jni.cancel_when(c.cancel_on);
    });
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.percents, c.percents);
    // A canceled job leaves nothing, not even when its result was already complete, as in case C.
    // Level 0 finishes normally and keeps its output.
    EXPECT_EQ(run.left, c.result == 0 ? kOnlyOutput : kNothing);
  }
  JobRun b = run_job(with("gs"));
  int warnings = 0;
  for (const auto& l : b.log)
    warnings += l == "W/MarlowQuintPDF: compress_pdf canceled after ghostscript";
  // The cancel must be reported once, not again by each step that sees the flag.
  EXPECT_EQ(warnings, 1);
}

// The flag is set before the job starts, and the job clears it first. Otherwise a cancel meant for
// the previous job would stop this one.
TEST(PdfJobCancel, EarlierCancelIsCleared) {
  JobRun run = run_job(Scenario{}, 3, "", false, [](FakeJni&) { set_cancel_requested(true); });
  EXPECT_EQ(run.result, 0);
}

TEST(PdfJobArgs, InvalidArgumentsTouchNothing) {
  TempDir dir;
  FakeEngines fake;
  FakeJni jni;
  const std::string out = dir.file("out.pdf");
  write_file(out, "keep me");
  write_bytes(dir.file("in.pdf"), 100, 'i');
  int fd = open(dir.file("in.pdf").c_str(), O_RDONLY);
  LogCapture log;
  // The start line is logged before the arguments are checked, and with the clamped level: 9
  // appears as level 4 and, in the next call, -2 as level 0.
  EXPECT_EQ(compress_pdf(jni.env(), -1, out, "", 9, true, jni.listener()), -1);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "I/MarlowQuintPDF: compress_pdf start input_fd=-1 output_path=" + out +
              " password_empty=true engine=smallest-72dpi-q50 level=4 extreme=true",
          "E/MarlowQuintPDF: compress_pdf invalid input: input_fd=-1 output_path_empty=false"}));
  EXPECT_EQ(compress_pdf(jni.env(), fd, "", "x", -2, false, jni.listener()), -1);
  EXPECT_TRUE(log.contains(
      "I/MarlowQuintPDF: compress_pdf start input_fd=" + std::to_string(fd) +
      " output_path= password_empty=false engine=lossless-qpdf-zlib9 level=0 extreme=false"));
  // The descriptor and the path are fine here; only the missing directory is at fault, which has
  // its own code and text.
  EXPECT_EQ(compress_pdf(jni.env(), fd, dir.file("no/out.pdf"), "", 3, false, jni.listener()), -30);
  EXPECT_EQ(jni.events(),
            (std::vector<ProgressEvent>{{0, "PDF error: input/output tidak valid"},
                                        {0, "PDF error: input/output tidak valid"},
                                        {0, "PDF error: folder output sementara tidak ada"}}));
  // A refusal at this stage comes before any file is touched: the old output is still there, and
  // its content is checked too.
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"in.pdf", "out.pdf"}));
  auto kept = read_file(out);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
  close(fd);
}

// These arguments are valid, so the job gets past the checks and the old output is removed even
// though copying the empty input then fails. Callers must not count on an earlier output surviving
// a failed job.
TEST(PdfJobArgs, EmptyInputDeletesOldOutput) {
  TempDir dir;
  FakeEngines fake;
  FakeJni jni;
  const std::string out = dir.file("out.pdf");
  write_file(out, "old");
  write_file(dir.file("in.pdf"), "");
  int fd = open(dir.file("in.pdf").c_str(), O_RDONLY);
  EXPECT_EQ(compress_pdf(jni.env(), fd, out, "", 3, false, jni.listener()), -31);
  EXPECT_EQ(jni.events().back(), (ProgressEvent{0, "PDF error: gagal membuat input sementara"}));
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"in.pdf"}));
  close(fd);
}

TEST(PdfJobArgs, BareFileNameWorksInCurrentDirectory) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process, so it is put back at the end, before the
  // temporary directory goes away.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  write_bytes("in.pdf", 1000, 'i');
  JobRun run;
  {
    FakeEngines fake;
    Scenario s;
    install(fake, s, run);
    FakeJni jni;
    int fd = open("in.pdf", O_RDONLY);
    // A bare name has an empty parent, which must pass the directory check. Its leading '-' also
    // tests that the libraries get it with "./" in front.
    run.result = compress_pdf(jni.env(), fd, "-out.pdf", "", 3, false, jni.listener());
    close(fd);
    run.gs_args = fake.gs_init_args();
  }
  EXPECT_EQ(run.result, 0);
  // An ASSERT, as the next line indexes the list.
  ASSERT_FALSE(run.gs_args.empty());
  EXPECT_EQ(run.gs_args[0].back(), "./-out.pdf.input.pdf");
  EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"-out.pdf", "in.pdf"}));
  ASSERT_EQ(chdir(cwd), 0);
}

// Two jobs at once run their Ghostscript stages side by side; no qpdf stage ever sees the
// environment change under it, and this process's environment is not Ghostscript's.
TEST(PdfJobConcurrency, JobsRunGhostscriptTogetherAndEnvironmentHolds) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  write_bytes(dir.file("in.pdf"), kInputSize, 'i');
  FakeEngines fake;
  // Atomic because the qpdf double may run on both job threads.
  std::atomic<int> env_changes{0};
  // Reads the variables, waits 20 ms and reads them again. If another job could change the
  // environment during a qpdf stage, the two readings would differ. One of the two jobs runs with
  // extreme on, so they do want different values of QPDF_ZOPFLI.
  auto check_env_stable = [&] {
    const std::string a =
        env_or_none("QPDF_ZOPFLI") + env_or_none("TMPDIR") + env_or_none("GS_OPTIONS");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string b =
        env_or_none("QPDF_ZOPFLI") + env_or_none("TMPDIR") + env_or_none("GS_OPTIONS");
    if (a != b) ++env_changes;
  };
  fake.qpdf = [&](const std::vector<std::string>& args) {
    // The password check is answered before the environment is sampled, so only the rewriting
    // passes are watched.
    if (has_arg(args, "--requires-password")) return 2;
    check_env_stable();
    write_bytes(args.back(), has_arg(args, "--optimize-images") ? 300 : 400, 'q');
    return 0;
  };
  fake.gs_init = [&](const std::vector<std::string>& args) {
    // Each child waits until both have started: with turns taken, neither would.
    fake.note("started");
    // Waits at most 500 times 10 ms, about 5 seconds, so stages that took turns would fail the
    // test instead of hanging it.
    for (int i = 0; i < 500 && fake.notes().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The size carries the finding out of the child: 500 when both had started, 5000 otherwise.
    // The log lines with "gs=500" are counted below.
    write_bytes(arg_value(args, "-sOutputFile="), fake.notes().size() == 2 ? 500 : 5000, 'g');
    return 0;
  };
  const std::string tmpdir_before = env_or_none("TMPDIR");
  LogCapture log;
  int results[2] = {1, 1};
  std::vector<int> percents[2];
  std::thread jobs[2];
  for (int j = 0; j < 2; ++j) {
    jobs[j] = std::thread([&, j] {
      // Each job has its own fake JNI, so the two progress sequences do not mix.
      FakeJni jni;
      int fd = open(dir.file("in.pdf").c_str(), O_RDONLY);
      results[j] = compress_pdf(jni.env(), fd, dir.file("out" + std::to_string(j) + ".pdf"), "", 3,
                                j == 1, jni.listener());
      close(fd);
      for (const auto& e : jni.events()) percents[j].push_back(e.percent);
    });
  }
  for (auto& t : jobs) t.join();
  const std::vector<int> gs_route = {1, 5, 12, 18, 78, 88, 100};
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(results[j], 0);
    EXPECT_EQ(percents[j], gs_route);
  }
  EXPECT_EQ(log.matching("compress_pdf post-gs sizes original=1000 gs=500 ").size(), 2u);
  EXPECT_TRUE(log.matching("new_instance failed").empty());
  EXPECT_EQ(env_changes.load(), 0);
  EXPECT_EQ(env_or_none("TMPDIR"), tmpdir_before);
  std::vector<std::string> seen = fake.gs_environment();
  // Sorted because either child may start first. Each has a temporary directory named after its
  // own Ghostscript output, so two jobs cannot share one.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{dir.file("out0.pdf.gs.pdf.gs-tmp|<unset>"),
                                            dir.file("out1.pdf.gs.pdf.gs-tmp|<unset>")}));
  // The two temporary directories must be gone as well.
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"in.pdf", "out0.pdf", "out1.pdf"}));
}

// The Ghostscript child's faults through the whole job: a crash, an exit of its own, a hang
// past the watchdog and a memory cap all take the safe route with the usual texts; a cancel
// while Ghostscript hangs ends the job within a second. Nothing is left behind.
TEST(PdfJobGhostscriptChild, FaultsTakeTheSafeRouteAndCancelEndsAtOnce) {
  struct Case {
    const char* name;
    // Called in the Ghostscript child, so a signal or an exit there ends the child and not the
    // test program.
    std::function<int()> init;
    bool cancel;
  };
  const Case cases[] = {
      {"segfault",
       [] {
         raise(SIGSEGV);
         return 0;
       },
       false},
      {"abort",
       [] {
         abort();
         return 0;
       },
       false},
      {"exits with an error",
       [] {
         // _exit ends the child without running the exit handlers it inherited from the test
         // program.
         _exit(1);
         return 0;
       },
       false},
      {"hangs",
       [] {
         for (;;) pause();
         return 0;
       },
       false},
      {"allocates without bound",
       [] {
         // Stops at three times the budget, so a cap that does not work ends in a wrong result and
         // not in an exhausted machine. The memset touches every page, so the memory is really
         // used.
         for (size_t total = 0; total < 3 * kGsChildMemoryBudget; total += 64u << 20) {
           void* p = std::malloc(64u << 20);
           if (p == nullptr) return -25;
           std::memset(p, 1, 64u << 20);
         }
         return 0;
       },
       false},
      {"canceled while it hangs",
       [] {
         for (;;) pause();
         return 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case needs a cap on the address space; where that does not hold, malloc would not fail
    // and the case has no meaning.
    if (!kAddressSpaceCapHolds && std::string(c.name) == "allocates without bound") continue;
    TempDir dir;
    write_bytes(dir.file("in.pdf"), kInputSize, 'i');
    FakeEngines fake;
    fake.qpdf = [](const std::vector<std::string>& args) {
      if (has_arg(args, "--requires-password")) return 2;
      write_bytes(args.back(), 300, 'f');
      return 0;
    };
    fake.gs_init = [&](const std::vector<std::string>& args) {
      // 200 bytes are fewer than the safe route's 300, so on size alone this fragment would win.
      // Expecting 300 bytes of 'f' shows that the output of a failed child is never considered.
      write_bytes(arg_value(args, "-sOutputFile="), 200, 'p');  // a partial output
      return c.init();
    };
    // A short limit keeps the hanging case quick. The canceled case hangs in the same way, and its
    // -10 shows that the cancel ended it and not the watchdog, which would lead to the safe route.
    setenv("MQ_TEST_GS_WATCHDOG_MS", "800", 1);
    FakeJni jni;
    if (c.cancel) jni.cancel_when("Mengoptimalkan gambar PDF");
    LogCapture log;
    // Counted before the input is opened and compared after it is closed, so anything extra
    // belongs to the job.
    const int fds = open_fd_count();
    int fd = open(dir.file("in.pdf").c_str(), O_RDONLY);
    const auto start = std::chrono::steady_clock::now();
    const int result =
        compress_pdf(jni.env(), fd, dir.file("out.pdf"), "", 3, false, jni.listener());
    const auto took = std::chrono::steady_clock::now() - start;
    close(fd);
    unsetenv("MQ_TEST_GS_WATCHDOG_MS");
    reset_cancel();
    std::vector<int> percents;
    for (const auto& e : jni.events()) percents.push_back(e.percent);
    if (c.cancel) {
      EXPECT_EQ(result, PDF_ERROR_CANCELED);
      EXPECT_EQ(percents, (std::vector<int>{1, 5, 12, 18}));
      EXPECT_LT(took, std::chrono::seconds(1));
      EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"in.pdf"}));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(percents, (std::vector<int>{1, 5, 12, 18, 28, 88, 100}));
      // Index 4 is the 28 after 18: the safe route starts directly, without the 78 that a
      // successful Ghostscript run reports.
      EXPECT_EQ(jni.messages()[4], "Mencoba optimasi aman PDF...");
      EXPECT_EQ(log.matching("compress_pdf ghostscript failed/no-output code=").size(), 1u);
      EXPECT_LT(took, std::chrono::seconds(30));
      EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"in.pdf", "out.pdf"}));
      auto bytes = read_file(dir.file("out.pdf"));
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(300, 'f'));
    }
    EXPECT_EQ(open_fd_count(), fds);
    // The child must have been reaped as well, since an ended child stays a process entry until
    // its parent waits for it.
    EXPECT_EQ(child_processes(), 0);
  }
}

TEST(PdfJobRealLibraries, EveryLevelOnPhotos) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  const std::string input = pdf_fixture("photos.pdf");
  const long long in_size = pdf::file_size(input);
  // One descriptor serves all five jobs. That works because a job does not close it, and because
  // the copy starts from the beginning each time although the previous one left the offset at the
  // end.
  int fd = open(input.c_str(), O_RDONLY);
  const int before = open_fd_count();
  for (int level = 0; level <= 4; ++level) {
    SCOPED_TRACE(level);
    FakeJni jni;
    const std::string out = dir.file("out" + std::to_string(level) + ".pdf");
    EXPECT_EQ(compress_pdf(jni.env(), fd, out, "", level, false, jni.listener()), 0);
    EXPECT_GT(pdf::file_size(out), 0);
    // Level 0 is left out, as it may deliver a file larger than its input.
    if (level > 0) {
      EXPECT_LT(pdf::file_size(out), in_size);
    }
    EXPECT_EQ(jni.events().back(), (ProgressEvent{100, "Done"}));
    EXPECT_EQ(run_command("qpdf --check " + shell_quote(out)), 0);
  }
  EXPECT_EQ(open_fd_count(), before);
  // One output per level and nothing else: five jobs in the same directory leave no working files.
  EXPECT_EQ(dir_entries(dir.path()).size(), 5u);
  close(fd);
}

}  // namespace
