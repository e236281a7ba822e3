// pdf_test_support.cc - see pdf_test_support.h.
#include "pdf_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>

#include "test_util.h"

#ifndef MQ_PDF_FIXTURE_DIR
#error "MQ_PDF_FIXTURE_DIR must name the fixture folder"
#endif

namespace {

// The engine table holds plain function pointers with no room for an object, so the doubles reach
// the live FakeEngines through this. It is set only between constructor and destructor, which
// allows one instance at a time; forked children inherit it.
FakeEngines* g_fake = nullptr;
// Only its address matters: it serves as a handle that is not null.
int g_instance_token = 0;

std::vector<std::string> to_list(char const* const argv[]) {
  std::vector<std::string> out;
  for (int i = 0; argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
  return out;
}

int fake_qpdf(char const* const argv[]) { return g_fake->qpdf ? g_fake->qpdf(to_list(argv)) : 0; }

using OutCallback = int (*)(void*, const char*, int);
// Stored by the stdio call and used by the init call of the same child. Each child has its own
// copy after the fork, so parallel stages do not overwrite one another's.
OutCallback g_gs_out = nullptr;
OutCallback g_gs_err = nullptr;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

// Hands out a handle only for code 0 or GS_QUIT, and leaves *instance untouched for other codes.
// That lets a test combine a good code with a null handle.
int fake_gs_new(void** instance, void*) {
  g_fake->record('c', "new");
  if (g_fake->gs_new_code == 0 || g_fake->gs_new_code == GS_QUIT) {
    *instance = g_fake->gs_null_handle ? nullptr : &g_instance_token;
  }
  return g_fake->gs_new_code;
}

int fake_gs_stdio(void*, int (*)(void*, char*, int), OutCallback out, OutCallback err) {
  g_fake->record('c', "stdio");
  g_gs_out = out;
  g_gs_err = err;
  return 0;
}

// Arguments and environment are recorded before gs_init runs, so they survive a handler that
// crashes, hangs or exits. The messages also go out first.
int fake_gs_init(void*, int argc, char** argv) {
  g_fake->record('c', "init");
  std::vector<std::string> args(argv, argv + argc);
  std::string joined;
  // The separator follows every argument, the last one included, so gs_init_args can split the
  // text again and keeps empty arguments.
  for (const std::string& a : args) joined += a + '\x1f';
  g_fake->record('a', joined);
  g_fake->record('e', env_text("TMPDIR") + "|" + env_text("GS_OPTIONS"));
  if (!g_fake->gs_stdout.empty() && g_gs_out) {
    g_gs_out(nullptr, g_fake->gs_stdout.data(), static_cast<int>(g_fake->gs_stdout.size()));
  }
  if (!g_fake->gs_stderr.empty() && g_gs_err) {
    g_gs_err(nullptr, g_fake->gs_stderr.data(), static_cast<int>(g_fake->gs_stderr.size()));
  }
  return g_fake->gs_init ? g_fake->gs_init(args) : 0;
}

int fake_gs_exit(void*) {
  g_fake->record('c', "exit");
  return g_fake->gs_exit_code;
}

void fake_gs_delete(void*) { g_fake->record('c', "delete"); }

// Finds children by scanning /proc for processes whose parent is this one, and so sees them
// without reaping them.
int count_children(bool zombies_only) {
  int n = 0;
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : dir_entries("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    // After the last ")" and a space come the state and the parent's id. From "12 (a) b) S 7" this
    // leaves "S 7", whatever the process name contains.
    std::istringstream rest(line.substr(close_paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && (!zombies_only || state == "Z")) ++n;
  }
  return n;
}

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
  // call_once keeps the threads of one process to a single run, and flock makes other test
  // processes wait. The folder is created first because the lock file lives in it.
  std::call_once(once, [&] {
    run_command("mkdir -p " + shell_quote(dir) + " && flock " + shell_quote(dir + "/.lock") + " " +
                shell_quote(MQ_PDF_FIXTURE_SCRIPT) + " " + shell_quote(dir));
  });
  return dir + "/" + name;
}

Fd::Fd(const std::string& path) : fd(open(path.c_str(), O_RDONLY)) {}

Fd::~Fd() {
  if (fd >= 0) close(fd);
}

bool any_line(const std::vector<std::string>& lines, const std::string& fragment) {
  for (const auto& l : lines) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Matches an /ID made of two hex strings, and replaces every such entry in the file.
std::string without_ids(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  return std::regex_replace(std::string(bytes.begin(), bytes.end()),
                            std::regex("/ID *\\[ *<[0-9A-Fa-f]*> *<[0-9A-Fa-f]*> *\\]"), "/ID[]");
}

std::string ghostscript_by_hand(const std::string& input, const TempDir& dir) {
  const std::string gs = dir.file("gs.pdf"), q = dir.file("q.pdf");
  std::string command = "gs";
  const auto args = pdf::ghostscript_pdfwrite_args(input, gs, "", pdf::pdf_profile_for_level(3));
  // Starts at 1 because element 0 is the program name, already in the command. Each argument is
  // quoted since the line goes through a shell.
  for (size_t i = 1; i < args.size(); ++i) command += " " + shell_quote(args[i]);
  run_command(command + " >/dev/null 2>&1");
  std::string cleanup = "qpdf";
  for (const auto& a : pdf::qpdf_cleanup_args(gs, q, "", false)) {
    if (a != "qpdf") cleanup += " " + shell_quote(a);
  }
  run_command(cleanup + " >/dev/null 2>&1");
  // On equal sizes the qpdf result is returned.
  return file_size(gs) < file_size(q) ? gs : q;
}

// A folder that cannot be opened gives an empty list, the same as an empty folder. Sorting makes
// the result comparable, as readdir promises no order.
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

// The first match wins: with "-sOutputFile=", the argument "-sOutputFile=/t/o.pdf" gives
// "/t/o.pdf". An empty value and a missing argument both give "".
std::string arg_value(const std::vector<std::string>& args, const std::string& prefix) {
  for (const std::string& a : args) {
    if (a.compare(0, prefix.size(), prefix) == 0) return a.substr(prefix.size());
  }
  return "";
}

bool has_arg(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// Remembers whether TMPDIR was set apart from its value, so an unset variable is not restored as
// an empty one.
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

// Records shared with the Ghostscript children: an append-only area of
// [length][kind][text] entries, each appended by reserving its bytes atomically.
struct FakeEngines::Shared {
  // Offset of the first free byte in data, moved forward by each writer in any process.
  std::atomic<uint32_t> used;
  // The 64 bytes taken off leave room for the counter, keeping the whole area within 4 MiB.
  char data[(4u << 20) - 64];
};

// The area must be mapped as shared before any stage forks, or the children's records would stay
// in their own copies. The engines are switched last, once the records and g_fake are ready for
// them.
FakeEngines::FakeEngines() {
  void* area =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) std::abort();
  shared_ = new (area) Shared();
  shared_->used = 0;
  g_fake = this;
  pdf::set_pdf_engines(pdf::PdfEngines{&fake_qpdf, &fake_gs_new, &fake_gs_stdio, &fake_gs_init,
                                       &fake_gs_exit, &fake_gs_delete, &fake_check,
                                       &fake_readable});
}

FakeEngines::~FakeEngines() {
  // The real engines go back in first, so that no new stage calls a double after g_fake is null
  // and the area is unmapped.
  pdf::set_pdf_engines(pdf::real_pdf_engines());
  g_fake = nullptr;
  munmap(shared_, sizeof(Shared));
}

// fetch_add claims a range of bytes for this entry alone, so writers in several processes need no
// lock. "new" takes 4 bytes of length, 1 of kind and 3 of text, 8 in all. An entry that does not
// fit ends the process.
void FakeEngines::record(char kind, const std::string& text) {
  const uint32_t size = static_cast<uint32_t>(sizeof(uint32_t) + 1 + text.size());
  const uint32_t at = shared_->used.fetch_add(size);
  if (at + size > sizeof(shared_->data)) std::abort();
  const uint32_t length = static_cast<uint32_t>(text.size());
  // Entries follow one another without padding, so the length may lie at an unaligned offset and
  // is copied bytewise.
  std::memcpy(shared_->data + at, &length, sizeof length);
  shared_->data[at + sizeof length] = kind;
  std::memcpy(shared_->data + at + sizeof length + 1, text.data(), text.size());
}

// Walks the entries from the start and steps over those of other kinds. Claiming and filling an
// entry are separate steps, so the list is complete only once the writers are done.
std::vector<std::string> FakeEngines::records(char kind) const {
  std::vector<std::string> out;
  const uint32_t used = shared_->used.load();
  uint32_t at = 0;
  while (at + sizeof(uint32_t) + 1 <= used) {
    uint32_t length;
    std::memcpy(&length, shared_->data + at, sizeof length);
    if (shared_->data[at + sizeof length] == kind) {
      out.emplace_back(shared_->data + at + sizeof length + 1, length);
    }
    at += static_cast<uint32_t>(sizeof length + 1 + length);
  }
  return out;
}

std::vector<std::string> FakeEngines::gs_calls() const { return records('c'); }

std::vector<std::vector<std::string>> FakeEngines::gs_init_args() const {
  std::vector<std::vector<std::string>> out;
  for (const std::string& joined : records('a')) {
    std::vector<std::string> args;
    size_t from = 0;
    for (size_t i = 0; i < joined.size(); ++i) {
      if (joined[i] == '\x1f') {
        args.push_back(joined.substr(from, i - from));
        from = i + 1;
      }
    }
    out.push_back(args);
  }
  return out;
}

std::vector<std::string> FakeEngines::gs_environment() const { return records('e'); }

void FakeEngines::note(const std::string& text) { record('n', text); }

std::vector<std::string> FakeEngines::notes() const { return records('n'); }

int zombie_children() { return count_children(true); }

int child_processes() { return count_children(false); }
