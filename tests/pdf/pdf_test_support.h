// pdf_test_support.h - fixtures and library doubles shared by the PDF tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pdf/pdf.h"
#include "test_util.h"

// Path of a fixture made by make_pdf_fixtures.sh ("text.pdf", "photos.pdf", "photos8.pdf",
// "strokes.pdf", "heavy.pdf", "mono.pdf", "tight.pdf", "rc4.pdf", "aes128.pdf", "aes256.pdf",
// "owner-only.pdf", "form-filled.pdf", "form-all.pdf", "attachments.pdf",
// "form-attachments.pdf", "cropped.pdf", "jbig2.pdf", "symbolic-tt.pdf",
// "resources-stream.pdf", "draws.pdf", "image-varied.pdf", "image-blank.pdf", "no-pages.pdf",
// "random.bin", "truncated.pdf", "empty.pdf"). The first call in any test process makes them
// all, under a file lock, into the build tree.
std::string pdf_fixture(const std::string& name);

// A file opened read-only for an export that takes a descriptor (-1 when it cannot be
// opened); closed with the holder.
struct Fd {
  explicit Fd(const std::string& path);
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// Whether any of the lines contains fragment.
bool any_line(const std::vector<std::string>& lines, const std::string& fragment);

// The bytes of a PDF with its trailer's /ID blanked: every write draws a fresh one.
std::string without_ids(const std::string& path);

// Ghostscript's level-3 rewrite of input into dir/gs.pdf followed by the final qpdf pass into
// dir/q.pdf, run by hand as the job runs them; returns the smaller of the two.
std::string ghostscript_by_hand(const std::string& input, const TempDir& dir);

// Every file in dir, sorted by name.
std::vector<std::string> dir_entries(const std::string& dir);

// Writes `size` copies of `fill` to path.
void write_bytes(const std::string& path, size_t size, char fill);

// The element after which `prefix` starts, or "" when none does.
std::string arg_value(const std::vector<std::string>& args, const std::string& prefix);
bool has_arg(const std::vector<std::string>& args, const std::string& arg);

// Restores TMPDIR on destruction: a Ghostscript stage leaves it naming its output's folder,
// which a test removes afterwards.
class TmpdirGuard {
 public:
  TmpdirGuard();
  ~TmpdirGuard();
  TmpdirGuard(const TmpdirGuard&) = delete;
  TmpdirGuard& operator=(const TmpdirGuard&) = delete;

 private:
  bool was_set_;
  std::string value_;
};

// Replaces libqpdf and libgs, and the readers of results, with doubles for its lifetime.
// Handlers see the argument list as the stage passed it; unset handlers answer like a plain
// success with no output. The Ghostscript doubles run in the stage's child process: what they
// write to memory stays there, so they record through note() and the records below, which
// live in memory shared with every child.
struct FakeEngines {
  FakeEngines();
  ~FakeEngines();
  FakeEngines(const FakeEngines&) = delete;
  FakeEngines& operator=(const FakeEngines&) = delete;

  std::function<int(const std::vector<std::string>&)> qpdf;  // default: 0
  int gs_new_code = 0;
  bool gs_null_handle = false;
  std::function<int(const std::vector<std::string>&)> gs_init;  // default: 0
  int gs_exit_code = 0;
  // Written through the stage's stdout and stderr callbacks before gs_init runs.
  std::string gs_stdout;
  std::string gs_stderr;
  // The result check and the readability test of delivered files (default: nothing lost,
  // readable).
  std::function<pdf::PdfCheckResult(const std::string& input, const std::string& result)> check;
  std::function<bool(const std::string& path)> readable;

  // "new", "stdio", "init", "exit", "delete" in call order, over every child.
  std::vector<std::string> gs_calls() const;
  // The argument list of each gs_init_with_args call.
  std::vector<std::vector<std::string>> gs_init_args() const;
  // TMPDIR and GS_OPTIONS as each gs_init_with_args call saw them: "TMPDIR|GS_OPTIONS",
  // "<unset>" for a missing one.
  std::vector<std::string> gs_environment() const;
  // Free-form records, from any process.
  void note(const std::string& text);
  std::vector<std::string> notes() const;

  void record(char kind, const std::string& text);
  std::vector<std::string> records(char kind) const;

 private:
  struct Shared;
  Shared* shared_;
};

// AddressSanitizer reserves its heap up front, so an address-space cap does not bound it:
// tests of the Ghostscript child's memory cap only hold without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceCapHolds = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceCapHolds = false;
#else
constexpr bool kAddressSpaceCapHolds = true;
#endif
#else
constexpr bool kAddressSpaceCapHolds = true;
#endif

// Children of this process that are zombies (ended, not reaped), and all its children.
int zombie_children();
int child_processes();
