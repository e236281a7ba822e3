// pdf_test_support.cc - see pdf_test_support.h.
#include "pdf_test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "test_util.h"

#ifndef MQ_PDF_FIXTURE_DIR
#error "MQ_PDF_FIXTURE_DIR must name the fixture folder"
#endif

namespace {

FakeEngines* g_fake = nullptr;
int g_instance_token = 0;

std::vector<std::string> to_list(char const* const argv[]) {
  std::vector<std::string> out;
  for (int i = 0; argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
  return out;
}

int fake_qpdf(char const* const argv[]) { return g_fake->qpdf ? g_fake->qpdf(to_list(argv)) : 0; }

int fake_gs_new(void** instance, void*) {
  g_fake->record_gs("new");
  if (g_fake->gs_new_code == 0 || g_fake->gs_new_code == GS_QUIT) {
    *instance = g_fake->gs_null_handle ? nullptr : &g_instance_token;
  }
  return g_fake->gs_new_code;
}

int fake_gs_stdio(void*, int (*)(void*, char*, int), int (*)(void*, const char*, int),
                  int (*)(void*, const char*, int)) {
  g_fake->record_gs("stdio");
  return 0;
}

int fake_gs_init(void*, int argc, char** argv) {
  g_fake->record_gs("init");
  std::vector<std::string> args(argv, argv + argc);
  return g_fake->gs_init ? g_fake->gs_init(args) : 0;
}

int fake_gs_exit(void*) {
  g_fake->record_gs("exit");
  return g_fake->gs_exit_code;
}

void fake_gs_delete(void*) { g_fake->record_gs("delete"); }

pdf::PdfCheckResult fake_check(const std::string& input, const std::string&,
                               const std::string& result) {
  return g_fake->check ? g_fake->check(input, result) : pdf::PdfCheckResult{};
}

bool fake_readable(const std::string& path, const std::string&) {
  return g_fake->readable ? g_fake->readable(path) : true;
}

}  // namespace

std::string pdf_fixture(const std::string& name) {
  static std::once_flag once;
  const std::string dir = MQ_PDF_FIXTURE_DIR;
  std::call_once(once, [&] {
    run_command("mkdir -p " + shell_quote(dir) + " && flock " + shell_quote(dir + "/.lock") + " " +
                shell_quote(MQ_PDF_FIXTURE_SCRIPT) + " " + shell_quote(dir));
  });
  return dir + "/" + name;
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write_bytes(const std::string& path, size_t size, char fill) {
  write_file(path, std::string(size, fill));
}

std::string arg_value(const std::vector<std::string>& args, const std::string& prefix) {
  for (const std::string& a : args) {
    if (a.compare(0, prefix.size(), prefix) == 0) return a.substr(prefix.size());
  }
  return "";
}

bool has_arg(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TmpdirGuard::TmpdirGuard() {
  const char* v = std::getenv("TMPDIR");
  was_set_ = v != nullptr;
  value_ = v ? v : "";
}

TmpdirGuard::~TmpdirGuard() {
  if (was_set_) {
    setenv("TMPDIR", value_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

FakeEngines::FakeEngines() {
  g_fake = this;
  pdf::set_pdf_engines(pdf::PdfEngines{&fake_qpdf, &fake_gs_new, &fake_gs_stdio, &fake_gs_init,
                                       &fake_gs_exit, &fake_gs_delete});
  pdf::set_pdf_readers(pdf::PdfReaders{&fake_check, &fake_readable});
}

FakeEngines::~FakeEngines() {
  pdf::set_pdf_engines(pdf::real_pdf_engines());
  pdf::set_pdf_readers(pdf::real_pdf_readers());
  g_fake = nullptr;
}

std::vector<std::string> FakeEngines::gs_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gs_calls_;
}

void FakeEngines::record_gs(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  gs_calls_.push_back(call);
}
