// pdf_test_support.h - fixtures and library doubles shared by the PDF tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pdf/pdf.h"

// Path of a fixture made by make_pdf_fixtures.sh ("text.pdf", "photos.pdf", "photos8.pdf",
// "strokes.pdf", "mono.pdf", "tight.pdf", "rc4.pdf", "aes128.pdf", "aes256.pdf",
// "owner-only.pdf", "form-filled.pdf", "form-all.pdf", "attachments.pdf",
// "form-attachments.pdf", "cropped.pdf", "jbig2.pdf", "symbolic-tt.pdf",
// "resources-stream.pdf", "draws.pdf", "image-varied.pdf", "image-blank.pdf", "no-pages.pdf",
// "random.bin", "truncated.pdf", "empty.pdf"). The first call in any test process makes them
// all, under a file lock, into the build tree.
std::string pdf_fixture(const std::string& name);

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
// success with no output.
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
  // The result check and the readability test of delivered files (default: nothing lost,
  // readable).
  std::function<pdf::PdfCheckResult(const std::string& input, const std::string& result)> check;
  std::function<bool(const std::string& path)> readable;

  // "new", "stdio", "init", "exit", "delete" in call order.
  std::vector<std::string> gs_calls() const;
  void record_gs(const std::string& call);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> gs_calls_;
};
