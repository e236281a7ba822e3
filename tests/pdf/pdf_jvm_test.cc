// pdf_jvm_test.cc - the PDF exports of the built libmarlowquint.so through a real JVM, with
// the real Ghostscript and qpdf: password status, every level on real documents, cancels
// from another thread, parallel jobs, the log, and bad inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jvm_harness.h"
#include "pdf_test_support.h"
#include "test_util.h"

namespace {

const char* kUser = "user-pw";

// The number after key= in the last line that contains fragment; -2 when there is none.
long long logged_value(const std::vector<std::string>& lines, const std::string& fragment,
                       const std::string& key) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find(fragment) == std::string::npos) continue;
    size_t at = it->find(" " + key + "=");
    if (at == std::string::npos) return -2;
    return std::atoll(it->c_str() + at + key.size() + 2);
  }
  return -2;
}

std::vector<int> percents(const std::vector<ProgressEvent>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.percent);
  return out;
}

TEST(PdfPasswordJvm, StatusOfEveryKind) {
  struct Row {
    const char* fixture;
    const char* password;
    int status;
  } rows[] = {
      {"text.pdf", nullptr, 0},   {"text.pdf", "anything", 0}, {"rc4.pdf", nullptr, 1},
      {"rc4.pdf", kUser, 2},      {"rc4.pdf", "wrong", 3},     {"aes128.pdf", "", 1},
      {"aes128.pdf", kUser, 2},   {"aes128.pdf", "wrong", 3},  {"aes256.pdf", nullptr, 1},
      {"aes256.pdf", kUser, 2},   {"aes256.pdf", "wrong", 3},  {"owner-only.pdf", nullptr, 2},
      {"random.bin", nullptr, 0}, {"random.bin", "x", 0},      {"empty.pdf", nullptr, 0},
  };
  for (const Row& r : rows) {
    Fd in(pdf_fixture(r.fixture));
    EXPECT_EQ(jvm::check_pdf_password_status(in.fd, r.password), r.status)
        << r.fixture << " " << (r.password ? r.password : "(null)");
  }
}

TEST(PdfPasswordJvm, DescriptorRewoundAndInvalidOneRefused) {
  Fd in(pdf_fixture("text.pdf"));
  EXPECT_EQ(jvm::check_pdf_password_status(in.fd, nullptr), 0);  // the VM's own files open now
  ASSERT_EQ(lseek(in.fd, 1000, SEEK_SET), 1000);
  const int before = open_fd_count();
  jvm::cancel_current_job();
  EXPECT_EQ(jvm::check_pdf_password_status(in.fd, nullptr), 0);
  EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(open_fd_count(), before);
  jvm::clear_log();
  EXPECT_EQ(jvm::check_pdf_password_status(-1, "x"), 4);
  EXPECT_EQ(jvm::pdf_log_lines(),
            (std::vector<std::string>{"E/MarlowQuintPDF: check password fd invalid input_fd=-1"}));
}

// Runs every level (and two out of range) on one document and checks the rules of the
// result against what the job logged about its intermediate files.
void check_levels(const std::string& fixture) {
  const std::string input = pdf_fixture(fixture);
  const long long in_size = file_size(input);
  const std::vector<uint8_t> in_bytes = read_file(input);
  for (int level : {-2, 0, 1, 2, 3, 4, 9}) {
    SCOPED_TRACE(fixture + " level " + std::to_string(level));
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    const std::string out = dir.file("out.pdf");
    jvm::Listener listener;
    jvm::clear_log();
    Fd in(input);
    ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, out.c_str(), nullptr, level, false,
                                                      listener.obj()),
              0);
    const auto lines = jvm::pdf_log_lines();
    const int clamped = level < 0 ? 0 : level > 4 ? 4 : level;
    EXPECT_NE(lines.at(0).find(" level=" + std::to_string(clamped) + " extreme=false"),
              std::string::npos);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.pdf"});
    const long long out_size = file_size(out);
    const auto p = percents(listener.events());
    if (clamped == 0) {
      EXPECT_EQ(p, (std::vector<int>{1, 5, 12, 28, 100}));
      EXPECT_GT(out_size, 0);
      continue;
    }
    if (any_line(lines, "compress_pdf ghostscript success")) {
      const long long sg = logged_value(lines, "post-gs sizes", "gs");
      const long long sq = logged_value(lines, "post-gs sizes", "qpdf");
      const long long qc = logged_value(lines, "post-gs sizes", "qpdf_code");
      const long long chosen = (qc != 0 || sq < 1) ? sg : (sg >= 1 && sg < sq) ? sg : sq;
      EXPECT_EQ(out_size, chosen);
      EXPECT_LT(out_size, in_size);
      EXPECT_EQ(p, (std::vector<int>{1, 5, 12, 18, 78, 88, 100}));
      continue;
    }
    const long long fallback = logged_value(lines, "compress_pdf fallback size", "qpdf");
    const bool gs_ran = any_line(lines, "post-gs sizes");
    std::vector<int> want = {1, 5, 12, 18};
    if (gs_ran) want.push_back(78);
    want.insert(want.end(), {28, 88});
    if (fallback >= in_size) {
      want.push_back(92);
      EXPECT_TRUE(read_file(out) == in_bytes);  // the input, byte for byte
    } else {
      EXPECT_EQ(out_size, fallback);
    }
    want.push_back(100);
    EXPECT_EQ(p, want);
    EXPECT_LE(out_size, in_size);
  }
}

TEST(PdfJobJvm, LevelsOnTextAndVectorPages) { check_levels("text.pdf"); }
TEST(PdfJobJvm, LevelsOnPhotos) { check_levels("photos.pdf"); }
TEST(PdfJobJvm, LevelsOnMonochromeScan) { check_levels("mono.pdf"); }
TEST(PdfJobJvm, LevelsOnOptimalDocumentKeepInput) { check_levels("tight.pdf"); }

TEST(PdfJobJvm, DefaultExportIsLevelThree) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  jvm::Listener listener;
  jvm::clear_log();
  Fd in(pdf_fixture("photos.pdf"));
  EXPECT_EQ(jvm::compress_pdf_fd_to_path(in.fd, dir.file("o.pdf").c_str(), nullptr, false,
                                         listener.obj()),
            0);
  EXPECT_NE(jvm::pdf_log_lines().at(0).find("engine=recommended-80dpi-q55 level=3 extreme=false"),
            std::string::npos);
}

TEST(PdfJobJvm, ExtremeLeavesZopfliUnset) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  setenv("QPDF_ZOPFLI", "force", 1);
  jvm::Listener listener;
  Fd in(pdf_fixture("tight.pdf"));
  EXPECT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("o.pdf").c_str(), nullptr, 2,
                                                    true, listener.obj()),
            0);
  EXPECT_EQ(std::getenv("QPDF_ZOPFLI"), nullptr);
  // TMPDIR is set for Ghostscript's process only.
  EXPECT_NE(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : ""), dir.path());
}

TEST(PdfJobJvm, CancelFromAnotherThread) {
  struct Row {
    const char* name;
    const char* fixture;
    int level;
    const char* prefix;
    int result;
    int last_percent;
  } rows[] = {
      {"B after Ghostscript", "photos.pdf", 3, "Mengoptimalkan gambar", -10, 18},
      {"D through the final copy", "photos.pdf", 3, "Merapikan struktur", -10, 78},
      {"C after success", "photos.pdf", 3, "Mengecek ukuran", -10, 88},
      {"E after the fallback", "tight.pdf", 3, "Mencoba optimasi aman", -10, 28},
      {"input copy", "photos.pdf", 3, "Menyiapkan file sementara", -31, 0},
      {"keeping the input", "tight.pdf", 1, "PDF sudah optimal", -23, 0},
      {"not seen at level 0", "text.pdf", 0, "Mode lossless", 0, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    jvm::Listener listener;
    listener.cancel_when(r.prefix, 1, true);
    jvm::clear_log();
    Fd in(pdf_fixture(r.fixture));
    EXPECT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("o.pdf").c_str(), nullptr,
                                                      r.level, false, listener.obj()),
              r.result);
    const auto events = listener.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().percent, r.last_percent);
    if (r.result == -10) {
      EXPECT_EQ(events.back().message.rfind(r.prefix, 0), 0u);
    }
    EXPECT_EQ(dir_entries(dir.path()),
              r.result == 0 ? std::vector<std::string>{"o.pdf"} : std::vector<std::string>{});
  }
}

// Parallel jobs on one photo document: each runs its own Ghostscript process at the same time
// and delivers what a job run alone delivers, leaving no process, descriptor or file behind.
// Ghostscript stamps the time into the document unless SOURCE_DATE_EPOCH fixes it.
TEST(PdfJobJvm, ParallelJobsMatchASoloRun) {
  TmpdirGuard tmpdir_guard;
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  TempDir dir;
  const std::string input = pdf_fixture("photos.pdf");
  auto run = [&](const std::string& sub, int* result) {
    run_command("mkdir -p " + shell_quote(dir.file(sub)));
    jvm::Listener listener;
    Fd in(input);
    *result = jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file(sub + "/out.pdf").c_str(),
                                                      nullptr, 3, false, listener.obj());
  };
  int solo_result = 1;
  run("solo", &solo_result);
  ASSERT_EQ(solo_result, 0);
  const std::string solo = without_ids(dir.file("solo/out.pdf"));
  ASSERT_LT(solo.size(), static_cast<size_t>(file_size(input)) / 4);
  const int fds = open_fd_count();
  for (int n : {2, 4}) {
    SCOPED_TRACE(std::to_string(n) + " jobs");
    jvm::clear_log();
    std::vector<int> results(n, 1);
    std::vector<std::thread> jobs;
    for (int j = 0; j < n; ++j) {
      jobs.emplace_back(run, std::to_string(n) + "-" + std::to_string(j), &results[j]);
    }
    for (auto& t : jobs) t.join();
    for (int j = 0; j < n; ++j) {
      const std::string sub = std::to_string(n) + "-" + std::to_string(j);
      EXPECT_EQ(results[j], 0);
      EXPECT_EQ(dir_entries(dir.file(sub)), std::vector<std::string>{"out.pdf"});
      EXPECT_TRUE(without_ids(dir.file(sub + "/out.pdf")) == solo) << sub;
    }
    const auto lines = jvm::pdf_log_lines();
    int ran = 0, refused = 0;
    for (const auto& l : lines) {
      ran += l.find("ghostscript stage=pdfwrite success") != std::string::npos;
      refused += l.find("new_instance failed") != std::string::npos;
    }
    EXPECT_EQ(ran, n);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(zombie_children(), 0);
    EXPECT_EQ(child_processes(), 0);
    EXPECT_EQ(open_fd_count(), fds);
  }
  unsetenv("SOURCE_DATE_EPOCH");
}

// A qpdf or Ghostscript option carrying a password, or nothing for the empty one.
std::string pw_opt(const char* option, const std::string& password) {
  return password.empty() ? std::string() : " " + shell_quote(option + password);
}

std::string encryption_of(const std::string& path, const std::string& password) {
  return command_output("qpdf" + pw_opt("--password=", password) +
                        " --json --json-key=encrypt " + shell_quote(path));
}

std::string text_of(const std::string& path, const std::string& password) {
  return command_output("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=txtwrite -sOutputFile=-" +
                        pw_opt("-sPDFPassword=", password) + " " + shell_quote(path));
}

// Whatever the route, an encrypted document comes back with its own encryption: algorithm,
// key length, revision, permissions and both passwords.
TEST(PdfJobJvm, EncryptionIsKept) {
  struct Row {
    const char* name;
    const char* source;
    const char* encrypt;  // qpdf's options
    const char* user;     // the password the job gets
    const char* owner;
    std::vector<int> levels;
  } rows[] = {
      {"RC4 128", "text.pdf", "--allow-weak-crypto --encrypt user-pw owner-pw 128 --use-aes=n --",
       "user-pw", "owner-pw", {0, 3}},
      {"AES 128", "text.pdf", "--encrypt user-pw owner-pw 128 --use-aes=y --", "user-pw",
       "owner-pw", {0, 3}},
      {"AES 256", "text.pdf", "--encrypt user-pw owner-pw 256 --", "user-pw", "owner-pw",
       {0, 1, 3}},
      {"AES 256 owner only, restricted", "text.pdf",
       "--encrypt '' owner-pw 256 --print=none --modify=none --extract=n --", "", "owner-pw",
       {0, 3}},
      {"AES 128 empty passwords", "text.pdf", "--encrypt '' '' 128 --use-aes=y --", "", "",
       {0, 3}},
      {"AES 256 nothing to gain: input kept", "tight.pdf", "--encrypt user-pw owner-pw 256 --",
       "user-pw", "owner-pw", {3}},
  };
  for (const Row& r : rows) {
    TempDir src;
    const std::string input = src.file("in.pdf");
    run_command(std::string("qpdf ") + r.encrypt + " " + shell_quote(pdf_fixture(r.source)) + " " +
                shell_quote(input));
    const std::string user = r.user, owner = r.owner;
    const std::string enc_user = encryption_of(input, user);
    const std::string enc_owner = encryption_of(input, owner);
    ASSERT_NE(enc_user.find("\"encrypted\": true"), std::string::npos);
    const std::string pages = command_output("qpdf" + pw_opt("--password=", user) +
                                             " --show-npages " + shell_quote(input));
    const std::string text = text_of(input, user);
    for (int level : r.levels) {
      SCOPED_TRACE(std::string(r.name) + " level " + std::to_string(level));
      TmpdirGuard tmpdir_guard;
      TempDir dir;
      const std::string out = dir.file("out.pdf");
      jvm::Listener listener;
      jvm::clear_log();
      Fd in(input);
      ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, out.c_str(), r.user, level, false,
                                                        listener.obj()),
                0);
      EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.pdf"});
      EXPECT_EQ(encryption_of(out, user), enc_user);
      EXPECT_EQ(encryption_of(out, owner), enc_owner);
      EXPECT_EQ(run_command("qpdf" + pw_opt("--password=", user) + " --check " + shell_quote(out)),
                0);
      if (!user.empty()) {
        EXPECT_EQ(run_command("qpdf --check " + shell_quote(out) + " 2>/dev/null", false), 2);
      }
      EXPECT_EQ(command_output("qpdf" + pw_opt("--password=", user) + " --show-npages " +
                               shell_quote(out)),
                pages);
      EXPECT_EQ(text_of(out, user), text);
      if (level > 0) {
        EXPECT_LT(file_size(out), file_size(input) + 1);
      }
      // qpdf's own rewrites keep the encryption; Ghostscript's file is re-encrypted.
      EXPECT_EQ(any_line(jvm::pdf_log_lines(), "qpdf stage=qpdf-reencrypt argc=" +
                                          std::string(user.empty() ? "5" : "6") +
                                          " args=qpdf --warning-exit-0 --copy-encryption="),
                level > 0);
      if (!user.empty() && level > 0) {
        EXPECT_TRUE(any_line(jvm::pdf_log_lines(), " --encryption-file-password=*** "));
      }
      for (const std::string& l : jvm::log_lines()) {
        EXPECT_EQ(l.find("user-pw"), std::string::npos) << l;
        EXPECT_EQ(l.find("owner-pw"), std::string::npos) << l;
      }
    }
  }
}

// Without encryption the result stays without it.
TEST(PdfJobJvm, PlainInputStaysPlain) {
  for (int level : {0, 3}) {
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    jvm::Listener listener;
    jvm::clear_log();
    Fd in(pdf_fixture("text.pdf"));
    ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("o.pdf").c_str(), nullptr,
                                                      level, false, listener.obj()),
              0);
    EXPECT_NE(encryption_of(dir.file("o.pdf"), "").find("\"encrypted\": false"),
              std::string::npos);
    EXPECT_FALSE(any_line(jvm::pdf_log_lines(), "qpdf-reencrypt"));
  }
}

// The form fields of a document as qpdf's JSON lists them (one per widget), and the names of
// its attachments.
size_t form_fields_of(const std::string& path, const std::string& password) {
  const std::string json = command_output("qpdf" + pw_opt("--password=", password) +
                                          " --json --json-key=acroform " + shell_quote(path));
  size_t n = 0;
  for (size_t at = json.find("\"fullname\":"); at != std::string::npos;
       at = json.find("\"fullname\":", at + 1)) {
    ++n;
  }
  return n;
}

std::vector<std::string> attachment_names(const std::string& path, const std::string& password) {
  std::vector<std::string> names;
  std::istringstream lines(command_output("qpdf" + pw_opt("--password=", password) +
                                          " --list-attachments " + shell_quote(path)));
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow != std::string::npos) names.push_back(line.substr(0, arrow));
  }
  return names;
}

// Ghostscript would flatten a form and drop attached files: such documents take the safe
// route at every level and keep both; a document without them still meets Ghostscript.
TEST(PdfJobJvm, FormsAndAttachmentsAreKept) {
  struct Row {
    const char* fixture;
    const char* encrypt;  // qpdf's options, or null
    size_t fields;
    std::vector<std::string> attachments;
  } rows[] = {
      {"form-filled.pdf", nullptr, 4, {}},
      {"form-all.pdf", nullptr, 8, {}},
      {"attachments.pdf", nullptr, 0, {"a.txt", "π.txt"}},
      {"form-attachments.pdf", nullptr, 8, {"a.txt", "π.txt"}},
      {"form-attachments.pdf", "--encrypt user-pw owner-pw 256 --", 8, {"a.txt", "π.txt"}},
      {"text.pdf", nullptr, 0, {}},
  };
  for (const Row& r : rows) {
    TempDir src;
    std::string input = pdf_fixture(r.fixture);
    const std::string password = r.encrypt ? kUser : "";
    if (r.encrypt) {
      input = src.file("in.pdf");
      run_command(std::string("qpdf ") + r.encrypt + " " + shell_quote(pdf_fixture(r.fixture)) +
                  " " + shell_quote(input));
    }
    ASSERT_EQ(form_fields_of(input, password), r.fields) << r.fixture;
    ASSERT_EQ(attachment_names(input, password), r.attachments) << r.fixture;
    const bool keeps = r.fields > 0 || !r.attachments.empty();
    for (int level : {1, 3, 4}) {
      SCOPED_TRACE(std::string(r.fixture) + (r.encrypt ? " encrypted" : "") + " level " +
                   std::to_string(level));
      TmpdirGuard tmpdir_guard;
      TempDir dir;
      const std::string out = dir.file("out.pdf");
      jvm::Listener listener;
      jvm::clear_log();
      Fd in(input);
      ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, out.c_str(),
                                                        r.encrypt ? kUser : nullptr, level, false,
                                                        listener.obj()),
                0);
      EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.pdf"});
      EXPECT_EQ(form_fields_of(out, password), r.fields);
      EXPECT_EQ(attachment_names(out, password), r.attachments);
      EXPECT_LE(file_size(out), file_size(input));
      EXPECT_EQ(run_command("qpdf" + pw_opt("--password=", password) + " --check " +
                            shell_quote(out)),
                0);
      const auto lines = jvm::pdf_log_lines();
      EXPECT_EQ(any_line(lines, "ghostscript stage=pdfwrite"), !keeps);
      EXPECT_EQ(any_line(lines, ": safe route without ghostscript"), keeps);
      if (r.encrypt) {
        EXPECT_EQ(encryption_of(out, password), encryption_of(input, password));
      }
    }
  }
}

// A job cancelled while it waits for another job's Ghostscript run ends within a second and
// leaves nothing; the running job, which shares the flag, ends at its next cancel point.
// The real Ghostscript on many pages of heavy vector content: a cancel while it runs ends the
// job within a second, and a run past the watchdog (shortened for the test) is killed and the
// job takes the safe route. No process, descriptor or file is left behind.
TEST(PdfJobJvm, RealGhostscriptCanceledOrKilledByTheWatchdog) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel at 18 %" : "watchdog");
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    jvm::Listener listener;
    jvm::clear_log();
    if (!cancel) setenv("MQ_TEST_GS_WATCHDOG_MS", "1000", 1);
    const int fds = open_fd_count();
    int result = 1;
    std::chrono::steady_clock::time_point cancel_at;
    // Made before the job starts: the first use of a fixture may wait for another test
    // process that is making them, and a cancel sent before the job starts is lost.
    const std::string heavy = pdf_fixture("heavy.pdf");
    std::thread job([&] {
      Fd in(heavy);
      result = jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("o.pdf").c_str(), nullptr, 3,
                                                       false, listener.obj());
    });
    const auto start = std::chrono::steady_clock::now();
    if (cancel) {
      // Well into Ghostscript's run: its child is started and working.
      bool started = false;
      for (int i = 0; i < 60000 && !started; ++i) {
        started = any_line(jvm::pdf_log_lines(), "ghostscript stage=pdfwrite child pid=");
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(started);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel_at = std::chrono::steady_clock::now();
      jvm::cancel_current_job();
    }
    job.join();
    const auto end = std::chrono::steady_clock::now();
    unsetenv("MQ_TEST_GS_WATCHDOG_MS");
    const auto lines = jvm::pdf_log_lines();
    const auto events = listener.events();
    if (cancel) {
      EXPECT_EQ(result, -10);
      EXPECT_LT(end - cancel_at, std::chrono::seconds(1));
      EXPECT_EQ(percents(events), (std::vector<int>{1, 5, 12, 18}));
      EXPECT_TRUE(any_line(lines,
                           "W/MarlowQuintPDF: ghostscript stage=pdfwrite canceled: child "
                           "killed after "));
      EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(any_line(lines,
                           "E/MarlowQuintPDF: ghostscript stage=pdfwrite watchdog: child "
                           "killed after "));
      EXPECT_TRUE(any_line(lines,
                           "compress_pdf ghostscript failed/no-output code=-9006, "
                           "fallback qpdf-only"));
      ASSERT_GE(events.size(), 6u);
      EXPECT_EQ(events[3].percent, 18);
      EXPECT_EQ(events[4], (ProgressEvent{28, "Mencoba optimasi aman PDF..."}));
      EXPECT_EQ(events.back(), (ProgressEvent{100, "Done"}));
      EXPECT_LT(end - start, std::chrono::seconds(60));
      EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"o.pdf"});
    }
    EXPECT_FALSE(any_line(lines, "ghostscript stage=pdfwrite success"));
    EXPECT_EQ(child_processes(), 0);
    EXPECT_EQ(open_fd_count(), fds);
  }
}

// Characters that pdftotext extracts from each page, white space left out.
std::vector<size_t> text_per_page(const std::string& path) {
  std::vector<size_t> out;
  const int pages = std::atoi(command_output("qpdf --show-npages " + shell_quote(path)).c_str());
  for (int p = 1; p <= pages; ++p) {
    const std::string text = command_output("pdftotext -q -f " + std::to_string(p) + " -l " +
                                            std::to_string(p) + " " + shell_quote(path) + " -");
    out.push_back(static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return !std::isspace(static_cast<unsigned char>(c));
    })));
  }
  return out;
}

// Ghostscript's rewrite of each document is smaller and shows less: text cropped away, a
// page image its decoder gives up on, a font rewritten without its encoding. The job delivers
// something else that draws as much as the input, with its text still extractable.
TEST(PdfJobJvm, RewriteThatShowsLessIsNotDelivered) {
  struct Row {
    const char* fixture;
    const char* lost;
  } rows[] = {
      {"cropped.pdf", "glyphs"}, {"jbig2.pdf", "images"}, {"symbolic-tt.pdf", "extractable-text"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fixture);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    const std::string input = pdf_fixture(r.fixture);
    const std::string out = dir.file("out.pdf");
    jvm::Listener listener;
    jvm::clear_log();
    Fd in(input);
    ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, out.c_str(), nullptr, 3, false,
                                                      listener.obj()),
              0);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.pdf"});
    const auto lines = jvm::pdf_log_lines();
    const long long gs_size = logged_value(lines, "post-gs sizes", "qpdf");
    ASSERT_GT(gs_size, 0);
    EXPECT_LT(gs_size, file_size(input));  // it would have been chosen
    int shows_less = 0;
    for (const auto& l : lines) {
      shows_less += l.find("compress_pdf ghostscript result shows less page=1 lost=" +
                           std::string(r.lost) + " ") != std::string::npos;
    }
    EXPECT_EQ(shows_less, 1);
    EXPECT_FALSE(any_line(lines, "compress_pdf ghostscript success"));
    EXPECT_EQ(percents(listener.events()), (std::vector<int>{1, 5, 12, 18, 78, 28, 88, 100}));
    EXPECT_LE(file_size(out), file_size(input));
    const pdf::PdfPageDraws before = pdf::read_pdf_page_draws(input, "");
    const pdf::PdfPageDraws after = pdf::read_pdf_page_draws(out, "");
    ASSERT_TRUE(before.readable && after.readable);
    ASSERT_EQ(after.pages.size(), before.pages.size());
    for (size_t p = 0; p < before.pages.size(); ++p) {
      EXPECT_EQ(after.pages[p].glyphs, before.pages[p].glyphs) << "page " << p + 1;
      EXPECT_EQ(after.pages[p].extractable_glyphs, before.pages[p].extractable_glyphs);
      EXPECT_EQ(after.pages[p].images, before.pages[p].images);
    }
    const std::vector<size_t> text_in = text_per_page(input), text_out = text_per_page(out);
    ASSERT_EQ(text_out.size(), text_in.size());
    for (size_t p = 0; p < text_in.size(); ++p) {
      EXPECT_GT(text_in[p], 20u);
      EXPECT_GE(text_out[p] * 10, text_in[p] * 9) << "page " << p + 1;
    }
  }
}

// Documents whose rewrite loses nothing keep Ghostscript's route, and the job delivers what
// the two stages give when run by hand: the smaller of Ghostscript's file and qpdf's rewrite.
TEST(PdfJobJvm, PlainDocumentsKeepTheGhostscriptRoute) {
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  for (const char* fixture : {"text.pdf", "photos.pdf", "mono.pdf"}) {
    SCOPED_TRACE(fixture);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    const std::string input = pdf_fixture(fixture);
    jvm::Listener listener;
    jvm::clear_log();
    Fd in(input);
    ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("out.pdf").c_str(), nullptr,
                                                      3, false, listener.obj()),
              0);
    const auto lines = jvm::pdf_log_lines();
    EXPECT_TRUE(any_line(lines, "compress_pdf result check passed pages="));
    EXPECT_TRUE(any_line(lines, "compress_pdf ghostscript success"));
    EXPECT_FALSE(any_line(lines, "shows less"));
    EXPECT_TRUE(without_ids(dir.file("out.pdf")) == without_ids(ghostscript_by_hand(input, dir)));
  }
  unsetenv("SOURCE_DATE_EPOCH");
}

// What pdftotext extracts from each page in content order, white space left out.
std::vector<std::string> raw_text_per_page(const std::string& path) {
  std::vector<std::string> out;
  const int pages = std::atoi(command_output("qpdf --show-npages " + shell_quote(path)).c_str());
  for (int p = 1; p <= pages; ++p) {
    std::string text = command_output("pdftotext -q -raw -f " + std::to_string(p) + " -l " +
                                      std::to_string(p) + " " + shell_quote(path) + " -");
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               text.end());
    out.push_back(text);
  }
  return out;
}

// Text in fonts that map their codes in different ways, rewritten by Ghostscript: the check
// keeps the rewrite exactly when pdftotext extracts the same text from it as from the input,
// and then the job delivers what the two stages give when run by hand. Ghostscript rewrites a
// Type 1 program with its own encoding as CFF, keeps TrueType with WinAnsi, ToUnicode entries
// of several characters ("fi", "ffi") and a Type 3 font whose codes map to nothing; it loses
// the ToUnicode map in which a shaping engine gave one glyph a whole Arabic word and the
// word's other glyphs nothing (the reader then gets the codes as characters).
TEST(PdfJobJvm, TextIsJudgedAsAReaderExtractsIt) {
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  struct Row {
    const char* fixture;
    bool kept;
  } rows[] = {{"type1-builtin.pdf", true},        {"truetype-winansi.pdf", true},
              {"tounicode-ligatures.pdf", true},  {"tounicode-arabic.pdf", false},
              {"unmapped-type3.pdf", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fixture);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    const std::string input = pdf_fixture(r.fixture), out = dir.file("out.pdf");
    const std::string smaller = ghostscript_by_hand(input, dir);
    const std::vector<std::string> text_in = raw_text_per_page(input);
    EXPECT_EQ(raw_text_per_page(dir.file("gs.pdf")) == text_in, r.kept);

    jvm::Listener listener;
    jvm::clear_log();
    Fd in(input);
    ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, out.c_str(), nullptr, 3, false,
                                                      listener.obj()),
              0);
    const auto lines = jvm::pdf_log_lines();
    EXPECT_EQ(any_line(lines, "compress_pdf result check passed pages="), r.kept);
    EXPECT_EQ(without_ids(out) == without_ids(smaller), r.kept);
    if (!r.kept) {
      EXPECT_TRUE(any_line(lines, "compress_pdf ghostscript result shows less page=1 lost="));
      EXPECT_EQ(raw_text_per_page(out), text_in);
    }
  }
  unsetenv("SOURCE_DATE_EPOCH");
}

// Ghostscript's rewrite is larger and qpdf refuses to rewrite the page ("stream objects cannot
// be cloned"), yet qpdf reads it: levels 1 to 4 deliver the input.
TEST(PdfJobJvm, RefusedSafeRouteKeepsTheInput) {
  const std::string input = pdf_fixture("resources-stream.pdf");
  for (int level : {1, 3, 4}) {
    SCOPED_TRACE(level);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    jvm::Listener listener;
    jvm::clear_log();
    Fd in(input);
    ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("out.pdf").c_str(), nullptr,
                                                      level, false, listener.obj()),
              0);
    EXPECT_TRUE(read_file(dir.file("out.pdf")) == read_file(input));
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.pdf"});
    const auto lines = jvm::pdf_log_lines();
    EXPECT_TRUE(any_line(lines, "qpdf stage=qpdf-safe-fallback failed code=2"));
    EXPECT_TRUE(any_line(lines, "compress_pdf keeps the input after the safe route"));
    EXPECT_EQ(listener.events().back(), (ProgressEvent{100, "Done"}));
  }
}

// qpdf rewrites a document without pages into a file it cannot read back: level 0 fails with
// -33 instead of delivering it, and so do the other levels, which cannot keep such an input.
TEST(PdfJobJvm, UnreadableResultIsNotDelivered) {
  struct Row {
    int level;
    const char* text;
  } rows[] = {{0, "PDF error: qpdf lossless gagal"},
              {3, "Proses kompresi PDF gagal. Code: 0. Input ada: ya, output ada: ya"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    jvm::Listener listener;
    jvm::clear_log();
    Fd in(pdf_fixture("no-pages.pdf"));
    EXPECT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("out.pdf").c_str(), nullptr,
                                                      r.level, false, listener.obj()),
              -33);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(listener.events().back(), (ProgressEvent{0, r.text}));
    EXPECT_TRUE(any_line(jvm::pdf_log_lines(), "compress_pdf result unreadable path="));
  }
}

TEST(PdfJobJvm, PasswordNeverLogged) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  jvm::clear_log();
  Fd in(pdf_fixture("aes256.pdf"));
  EXPECT_EQ(jvm::check_pdf_password_status(in.fd, kUser), 2);
  jvm::Listener listener;
  for (int level : {0, 3}) {
    EXPECT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("o.pdf").c_str(), kUser,
                                                      level, false, listener.obj()),
              0);
  }
  const auto lines = jvm::log_lines();
  EXPECT_TRUE(any_line(lines, "--password=*** --requires-password"));
  EXPECT_TRUE(any_line(lines, " -sPDFPassword=*** -sOutputFile="));
  EXPECT_TRUE(any_line(lines, "qpdf stage=qpdf-lossless-zlib9 argc=11 args=qpdf --password=*** "));
  for (const auto& l : lines) EXPECT_EQ(l.find(kUser), std::string::npos) << l;
}

TEST(PdfJobJvm, BadInputs) {
  struct Row {
    const char* name;
    const char* fixture;  // null: a negative descriptor
    const char* out_name;
    int result;
    const char* text;  // last progress text
  } rows[] = {
      {"empty file", "empty.pdf", "o.pdf", -31, "PDF error: gagal membuat input sementara"},
      {"random bytes", "random.bin", "o.pdf", 2,
       "Proses kompresi PDF gagal. Code: 2. Input ada: ya, output ada: tidak"},
      {"missing output folder", "text.pdf", "missing/o.pdf", -30,
       "PDF error: folder output sementara tidak ada"},
      {"negative descriptor", nullptr, "o.pdf", -1, "PDF error: input/output tidak valid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    write_file(dir.file("o.pdf"), "earlier");
    jvm::Listener listener;
    Fd in(r.fixture ? pdf_fixture(r.fixture) : "/nonexistent");
    const int before = open_fd_count();
    EXPECT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file(r.out_name).c_str(), nullptr,
                                                      3, false, listener.obj()),
              r.result);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(listener.events().back(), (ProgressEvent{0, r.text}));
    // -1 and -30 leave an earlier output alone; every other failure removes it.
    const bool untouched = r.result == -1 || r.result == -30;
    EXPECT_EQ(dir_entries(dir.path()),
              untouched ? std::vector<std::string>{"o.pdf"} : std::vector<std::string>{});
  }
  // A truncated document: qpdf and Ghostscript may recover it; whatever the outcome, nothing
  // but a non-empty result is left.
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  jvm::Listener listener;
  Fd in(pdf_fixture("truncated.pdf"));
  const int result = jvm::compress_pdf_fd_to_path_with_level(in.fd, dir.file("o.pdf").c_str(),
                                                             nullptr, 3, false, listener.obj());
  EXPECT_EQ(dir_entries(dir.path()),
            result == 0 ? std::vector<std::string>{"o.pdf"} : std::vector<std::string>{});
  jvm::Listener empty_path;
  EXPECT_EQ(
      jvm::compress_pdf_fd_to_path_with_level(in.fd, nullptr, nullptr, 3, false, empty_path.obj()),
      -1);
}

}  // namespace
