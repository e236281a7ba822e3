// pdf_stages.cc - the in-process qpdf runs, the Ghostscript run in a child process, and the
// lock that keeps the environment steady for the libraries that read it.
#include <dirent.h>
#include <fcntl.h>
#include <ghostscript/iapi.h>
#include <poll.h>
#include <qpdf/DLL.h>
#include <qpdf/qpdfjob-c.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "bridge/job_control.h"
#include "pdf/pdf.h"
#include "platform/android_log.h"

extern char** environ;

namespace pdf {

namespace {

constexpr const char* kTag = "MarlowQuintPDF";
constexpr size_t kGsMaxLogBytes = 900;
// The cancel flag has no notification of its own: the waiting stage looks at it this often.
constexpr std::chrono::milliseconds kGsPoll{50};
// close_range and pidfd_open are newer than the seccomp policy of older Android releases,
// which kills an app for an unknown system call: there the fallbacks serve.
#if !defined(__ANDROID__)
#define MQ_NEW_PROCESS_CALLS 1
#endif
// Exit status of a child whose parent was already gone when it started.
constexpr int kGsChildOrphaned = 125;

// setenv racing with a library's getenv on another thread is undefined, and each stage needs
// its own values for its whole run: every change and the run that reads it hold this lock.
std::mutex g_env_mutex;
std::mutex g_engines_mutex;
PdfEngines g_engines = real_pdf_engines();

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string join_with(const std::vector<std::string>& args,
                      std::string (*mask)(const std::string&)) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += mask(args[i]);
  }
  return out;
}

// Ghostscript reads '%' in OutputFile as a format or device prefix; "%%" is a plain '%'.
std::string gs_output_file_arg(const std::string& path) {
  std::string out = "-sOutputFile=";
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

void log_gs_chunk(int prio, const char* buf, int len) {
  if (buf == nullptr || len <= 0) return;
  std::string text(buf, static_cast<size_t>(len));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  if (text.size() > kGsMaxLogBytes) text.resize(kGsMaxLogBytes);
  __android_log_print(prio, kTag, "ghostscript: %s", text.c_str());
}

// gsapi's callback types carry no GSDLLCALL on this platform; the adapters keep our own
// declarations free of its headers.
int real_gs_set_stdio(void* instance, int (*in)(void*, char*, int),
                      int (*out)(void*, const char*, int), int (*err)(void*, const char*, int)) {
  return gsapi_set_stdio(instance, in, out, err);
}
int real_gs_new_instance(void** instance, void* caller) {
  return gsapi_new_instance(instance, caller);
}
int real_gs_init_with_args(void* instance, int argc, char** argv) {
  return gsapi_init_with_args(instance, argc, argv);
}
int real_gs_exit(void* instance) { return gsapi_exit(instance); }
void real_gs_delete_instance(void* instance) { gsapi_delete_instance(instance); }

// ---- The Ghostscript child ------------------------------------------------------------------
//
// This Ghostscript can crash on valid documents and loop for ever on others, so each run lives
// in a forked child: a crash ends only the child, and a cancel or the watchdog kills it. The
// child is a fork of a multithreaded process (the JVM), so it avoids every lock another thread
// may have held at the fork: it never logs (its messages and result go to the parent through
// a pipe), never calls setenv (it is handed a ready environment array) and never allocates
// before Ghostscript starts. Ghostscript itself then runs on the child's one thread.

// What the child needs, all prepared by the parent before the fork.
struct GsChildPlan {
  PdfEngines engines;
  int argc;
  char** argv;
  char** envp;
  rlim_t memory_cap;  // RLIM_INFINITY for none
  pid_t parent;
};

// Pipe records, child to parent: a header and up to kGsMaxLogBytes of text, or the result.
enum GsRecordKind : uint32_t { kRecordStdout = 1, kRecordStderr = 2, kRecordResult = 3 };
struct GsRecordHeader {
  uint32_t kind;
  uint32_t length;
};
struct GsWireResult {
  int32_t ran;  // 0 when gsapi_new_instance gave no instance
  int32_t created;
  int32_t new_errno;
  int32_t init;
  int32_t exit_code;
  int64_t duration_ms;
};

// Child side: the pipe and a buffer for one record, so a record goes out in one write of at
// most PIPE_BUF bytes, without allocating.
int g_child_pipe = -1;
char g_child_record[sizeof(GsRecordHeader) + kGsMaxLogBytes];

void child_write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(g_child_pipe, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the parent is gone; PDEATHSIG follows
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void child_send(uint32_t kind, const void* payload, uint32_t length) {
  const GsRecordHeader header{kind, length};
  std::memcpy(g_child_record, &header, sizeof header);
  std::memcpy(g_child_record + sizeof header, payload, length);
  child_write_all(g_child_record, sizeof header + length);
}

// The chunk as gs_stdout_callback would log it: trailing CR/LF dropped, then cut to 900 bytes.
void child_send_chunk(uint32_t kind, const char* buf, int len) {
  if (buf == nullptr || len <= 0) return;
  size_t n = static_cast<size_t>(len);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
  if (n == 0) return;
  child_send(kind, buf, static_cast<uint32_t>(std::min(n, kGsMaxLogBytes)));
}

int child_stdout_callback(void*, const char* buf, int len) {
  child_send_chunk(kRecordStdout, buf, len);
  return len;
}

int child_stderr_callback(void*, const char* buf, int len) {
  child_send_chunk(kRecordStderr, buf, len);
  return len;
}

int64_t child_now_ms() {
  timespec t{};
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Everything but the standard streams and the pipe is the caller's: the child gives it up.
void child_close_descriptors(int keep) {
#if defined(MQ_NEW_PROCESS_CALLS) && defined(SYS_close_range)
  bool done = true;
  if (keep > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) {
    done = false;
  }
  if (done && syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
  rlimit files{};
  rlim_t top = 65536;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < top) {
    top = files.rlim_cur;
  }
  for (rlim_t fd = 3; fd < top; ++fd) {
    if (static_cast<int>(fd) != keep) (void)close(static_cast<int>(fd));
  }
}

// The JVM's handlers (and a sanitizer's) would take a fault in Ghostscript for their own: the
// child dies of its signals instead, which the parent reports.
void child_default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_gs_child(const GsChildPlan& plan, int pipe_fd) {
  // A parent that dies takes the child along; one that died before this line is checked.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != plan.parent) _exit(kGsChildOrphaned);
  child_default_signals();
  child_close_descriptors(pipe_fd);
  g_child_pipe = pipe_fd;
  if (plan.memory_cap != RLIM_INFINITY) {
    const rlimit cap{plan.memory_cap, plan.memory_cap};
    (void)setrlimit(RLIMIT_AS, &cap);
  }
  environ = plan.envp;

  GsWireResult result{};
  void* instance = nullptr;
  errno = 0;
  const int64_t start = child_now_ms();
  result.created = plan.engines.gs_new_instance(&instance, nullptr);
  result.new_errno = errno;
  if (gs_code_ok(result.created) && instance != nullptr) {
    result.ran = 1;
    (void)plan.engines.gs_set_stdio(instance, &gs_stdin_callback, &child_stdout_callback,
                                    &child_stderr_callback);
    result.init = plan.engines.gs_init_with_args(instance, plan.argc, plan.argv);
    result.exit_code = plan.engines.gs_exit(instance);
    plan.engines.gs_delete_instance(instance);
    result.duration_ms = child_now_ms() - start;
  }
  child_send(kRecordResult, &result, sizeof result);
  _exit(0);
}

// Parent side. What the pipe brought: the log lines are written as they come.
struct GsReport {
  bool complete = false;
  GsWireResult result{};
};

class GsPipeReader {
 public:
  // Reads what is there without blocking; true once the pipe is at its end.
  bool drain(int fd, GsReport& report) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
        parse(report);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  void parse(GsReport& report) {
    size_t at = 0;
    while (pending_.size() - at >= sizeof(GsRecordHeader)) {
      GsRecordHeader header;
      std::memcpy(&header, pending_.data() + at, sizeof header);
      if (pending_.size() - at - sizeof header < header.length) break;
      const char* payload = pending_.data() + at + sizeof header;
      if (header.kind == kRecordResult && header.length == sizeof(GsWireResult)) {
        std::memcpy(&report.result, payload, sizeof(GsWireResult));
        report.complete = true;
      } else if (header.kind == kRecordStdout || header.kind == kRecordStderr) {
        log_gs_chunk(header.kind == kRecordStdout ? ANDROID_LOG_INFO : ANDROID_LOG_WARN, payload,
                     static_cast<int>(header.length));
      }
      at += sizeof header + header.length;
    }
    pending_.erase(0, at);
  }

  std::string pending_;
};

struct GsChildEnd {
  enum How { kExited, kSignal, kCanceled, kWatchdog } how = kExited;
  int value = 0;  // exit status or signal number
  GsReport report;
};

// The running child. Whatever way the stage leaves, the child is killed if it still runs and
// always reaped, and the pipe is closed.
class GsChild {
 public:
  GsChild() = default;
  GsChild(const GsChild&) = delete;
  GsChild& operator=(const GsChild&) = delete;
  ~GsChild() {
    if (pid_ > 0 && !reaped_) kill_and_reap();
    if (read_fd_ >= 0) (void)close(read_fd_);
    if (pid_fd_ >= 0) (void)close(pid_fd_);
  }

  pid_t pid() const { return pid_; }

  bool start(const GsChildPlan& plan) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
      (void)close(fds[0]);
      run_gs_child(plan, fds[1]);
    }
    const int e = errno;
    (void)close(fds[1]);
    if (pid < 0) {
      (void)close(fds[0]);
      errno = e;
      return false;
    }
    pid_ = pid;
    read_fd_ = fds[0];
#if defined(MQ_NEW_PROCESS_CALLS) && defined(SYS_pidfd_open)
    pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec; -1 if none
#endif
    (void)fcntl(read_fd_, F_SETFL, fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Until the child ends, the cancel flag is set or the deadline passes, whichever is first.
  GsChildEnd wait(std::chrono::steady_clock::time_point deadline) {
    GsChildEnd end;
    GsPipeReader reader;
    bool at_end = false;
    for (;;) {
      // The pipe until its end, and the child's pidfd, which turns readable when it exits; with
      // neither (an old kernel, after the pipe's end) poll only keeps the pace.
      pollfd fds[2];
      nfds_t count = 0;
      if (!at_end) fds[count++] = pollfd{read_fd_, POLLIN, 0};
      if (pid_fd_ >= 0) fds[count++] = pollfd{pid_fd_, POLLIN, 0};
      (void)poll(count > 0 ? fds : nullptr, count, static_cast<int>(kGsPoll.count()));
      if (!at_end) at_end = reader.drain(read_fd_, end.report);
      int status = 0;
      const pid_t w = waitpid(pid_, &status, WNOHANG);
      if (w == pid_) {
        reaped_ = true;
        if (!at_end) (void)reader.drain(read_fd_, end.report);
        if (WIFSIGNALED(status)) {
          end.how = GsChildEnd::kSignal;
          end.value = WTERMSIG(status);
        } else {
          end.how = GsChildEnd::kExited;
          end.value = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return end;
      }
      if (is_cancel_requested()) {
        kill_and_reap();
        end.how = GsChildEnd::kCanceled;
        return end;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill_and_reap();
        end.how = GsChildEnd::kWatchdog;
        return end;
      }
    }
  }

 private:
  void kill_and_reap() {
    (void)kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  int pid_fd_ = -1;
  bool reaped_ = false;
};

// The environment Ghostscript reads: the caller's, with TMPDIR naming the output's folder
// (when the path has one) and without GS_OPTIONS. Copied, so no later setenv can touch it.
struct ChildEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> envp;

  void build(const std::string& dir) {
    {
      std::lock_guard<std::mutex> lock(g_env_mutex);
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "GS_OPTIONS=", 11) == 0) continue;
        if (!dir.empty() && std::strncmp(*e, "TMPDIR=", 7) == 0) continue;
        entries.emplace_back(*e);
      }
    }
    if (!dir.empty()) entries.push_back("TMPDIR=" + dir);
    envp.reserve(entries.size() + 1);
    for (std::string& e : entries) envp.push_back(&e[0]);
    envp.push_back(nullptr);
  }
};

// Ghostscript's scratch files: a folder of the run's own beside the output, emptied and
// removed when the run ends, so a killed or crashed run leaves none of them behind.
class ScratchDir {
 public:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {
    clear();
    made_ = mkdir(path_.c_str(), 0700) == 0;
  }
  ~ScratchDir() {
    if (made_) clear();
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  void clear() {
    if (DIR* d = opendir(path_.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") (void)unlink((path_ + "/" + name).c_str());
      }
      closedir(d);
      (void)rmdir(path_.c_str());
    }
  }

  std::string path_;
  bool made_ = false;
};

// A forked child starts with all of this process's mappings (the JVM's heap reservation among
// them), so its cap is what is mapped now plus Ghostscript's budget.
rlim_t child_memory_cap() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return RLIM_INFINITY;
  char text[64] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  (void)close(fd);
  if (n <= 0) return RLIM_INFINITY;
  const unsigned long long pages = std::strtoull(text, nullptr, 10);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages == 0 || page_size <= 0) return RLIM_INFINITY;
  const uint64_t limit_max = std::numeric_limits<rlim_t>::max() - 1;
  const uint64_t per_page = static_cast<uint64_t>(page_size);
  if (pages > (limit_max - kGsChildMemoryBudget) / per_page) return RLIM_INFINITY;
  return static_cast<rlim_t>(pages * per_page + kGsChildMemoryBudget);
}

int64_t watchdog_limit_for_run(int64_t pages, int64_t bytes) {
#ifdef MQ_TEST_HOOKS
  // Test builds only: lets a test reach the watchdog without a document that runs for minutes.
  {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    if (const char* v = std::getenv("MQ_TEST_GS_WATCHDOG_MS")) {
      const long long ms = std::atoll(v);
      if (ms > 0) return ms;
    }
  }
#endif
  return gs_watchdog_limit_ms(pages, bytes);
}

// Today's verdict on a run that reported back: the same codes and log lines as in-process.
int judge_gs_report(const GsReport& report, const std::string& output_path) {
  const GsWireResult& r = report.result;
  if (r.ran == 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "ghostscript new_instance failed code=%d errno=%d %s", r.created,
                        r.new_errno, strerror(r.new_errno));
    return r.created == 0 ? static_cast<int>(GS_ERROR_NEW_INSTANCE) : r.created;
  }
  const long long ms = static_cast<long long>(r.duration_ms);
  const int final_code = gs_code_ok(r.init) ? r.exit_code : r.init;
  errno = 0;
  if (gs_code_ok(r.init) && gs_code_ok(r.exit_code) && file_size(output_path) >= 1) {
    __android_log_print(
        ANDROID_LOG_INFO, kTag,
        "ghostscript stage=pdfwrite success code=%d exit=%d duration_ms=%lld output=%s size=%lld",
        r.init, r.exit_code, ms, output_path.c_str(),
        static_cast<long long>(file_size(output_path)));
    return 0;
  }
  const bool exists = file_exists(output_path);
  const long long size = static_cast<long long>(file_size(output_path));
  int e = errno;
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "ghostscript stage=pdfwrite failed code=%d exit=%d final=%d duration_ms=%lld "
                      "output_exists=%s output_size=%lld errno=%d %s",
                      r.init, r.exit_code, final_code, ms, exists ? "true" : "false", size, e,
                      strerror(e));
  return final_code == 0 ? static_cast<int>(GS_ERROR_NO_OUTPUT) : final_code;
}

}  // namespace

PdfEngines real_pdf_engines() {
  return PdfEngines{&qpdfjob_run_from_argv,  &real_gs_new_instance, &real_gs_set_stdio,
                    &real_gs_init_with_args, &real_gs_exit,         &real_gs_delete_instance,
                    &check_pdf_result,       &pdf_pages_readable};
}

void set_pdf_engines(const PdfEngines& engines) {
  std::lock_guard<std::mutex> lock(g_engines_mutex);
  g_engines = engines;
}

PdfEngines current_pdf_engines() {
  std::lock_guard<std::mutex> lock(g_engines_mutex);
  return g_engines;
}

std::string pdf_path_arg(const std::string& path) {
  if (!path.empty() && (path[0] == '-' || path[0] == '@' || path[0] == '%')) return "./" + path;
  return path;
}

// ---- qpdf ---------------------------------------------------------------------------------

std::string mask_password_arg(const std::string& arg) {
  if (starts_with(arg, "--password=")) return "--password=***";
  if (starts_with(arg, "--encryption-file-password=")) return "--encryption-file-password=***";
  return arg;
}

std::string join_args_masked(const std::vector<std::string>& args) {
  return join_with(args, &mask_password_arg);
}

bool code_in_list(int code, const std::vector<int>& codes) {
  for (int c : codes) {
    if (c == code) return true;
  }
  return false;
}

int run_qpdf_stage(const char* label, const std::vector<std::string>& args,
                   const std::vector<int>& expected) {
  const char* name = label ? label : "-";
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  __android_log_print(ANDROID_LOG_INFO, kTag, "qpdf stage=%s argc=%zu args=%s", name, args.size(),
                      join_args_masked(args).c_str());
  const PdfEngines engines = current_pdf_engines();
  errno = 0;
  const auto start = std::chrono::steady_clock::now();
  const int code = engines.qpdf_run_from_argv(argv.data());
  const long long ms = static_cast<long long>(elapsed_ms(start));
  if (code_in_list(code, expected)) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "qpdf stage=%s expected code=%d duration_ms=%lld",
                        name, code, ms);
  } else {
    int e = errno;
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "qpdf stage=%s failed code=%d duration_ms=%lld errno=%d %s", name, code, ms,
                        e, strerror(e));
  }
  return code;
}

void append_qpdf_recompress_args(std::vector<std::string>& args) {
  args.insert(args.end(),
              {"--warning-exit-0", "--compress-streams=y", "--decode-level=generalized",
               "--recompress-flate", "--compression-level=9", "--object-streams=generate"});
}

std::vector<std::string> qpdf_cleanup_args(const std::string& input_path,
                                           const std::string& output_path,
                                           const std::string& password, bool optimize_images) {
  std::vector<std::string> args{"qpdf"};
  if (!password.empty()) args.push_back("--password=" + password);
  append_qpdf_recompress_args(args);
  args.push_back("--remove-unreferenced-resources=auto");
  if (optimize_images) {
    args.push_back("--optimize-images");
    args.insert(args.end(), {"--jpeg-quality=88", "--oi-min-width=256", "--oi-min-height=256", "--oi-min-area=65536"});
  }
  args.push_back(pdf_path_arg(input_path));
  args.push_back(pdf_path_arg(output_path));
  return args;
}

int run_qpdf_cleanup(const std::string& input_path, const std::string& output_path,
                     const std::string& password, bool optimize_images, bool extreme,
                     const char* label) {
  std::lock_guard<std::mutex> env_lock(g_env_mutex);
  if (extreme) {
    (void)setenv("QPDF_ZOPFLI", "1", 1);
  } else {
    (void)unsetenv("QPDF_ZOPFLI");
  }
  const std::vector<std::string> args =
      qpdf_cleanup_args(input_path, output_path, password, optimize_images);
  __android_log_print(ANDROID_LOG_INFO, kTag, "qpdf cleanup mode=%s",
                      extreme ? "zopfli-extreme" : "zlib9");
  const int code = run_qpdf_stage(label ? label : "qpdf-zlib-cleanup", args, {0});
  (void)unsetenv("QPDF_ZOPFLI");
  return code;
}

std::vector<std::string> qpdf_reencrypt_args(const std::string& plain_path,
                                             const std::string& output_path,
                                             const std::string& encrypted_path,
                                             const std::string& password) {
  // The encryption file is named inside an option, so it needs no guard against a leading '-'.
  std::vector<std::string> args{"qpdf", "--warning-exit-0", "--copy-encryption=" + encrypted_path};
  if (!password.empty()) args.push_back("--encryption-file-password=" + password);
  args.push_back(pdf_path_arg(plain_path));
  args.push_back(pdf_path_arg(output_path));
  return args;
}

int run_qpdf_reencrypt(const std::string& plain_path, const std::string& output_path,
                       const std::string& encrypted_path, const std::string& password) {
  // qpdf reads QPDF_ZOPFLI whenever it compresses; no other stage may change it meanwhile.
  std::lock_guard<std::mutex> env_lock(g_env_mutex);
  const std::vector<std::string> args =
      qpdf_reencrypt_args(plain_path, output_path, encrypted_path, password);
  return run_qpdf_stage("qpdf-reencrypt", args, {0});
}

// ---- Ghostscript --------------------------------------------------------------------------

std::string mask_gs_password_arg(const std::string& arg) {
  return starts_with(arg, "-sPDFPassword=") ? std::string("-sPDFPassword=***") : arg;
}

std::string join_gs_args_masked(const std::vector<std::string>& args) {
  return join_with(args, &mask_gs_password_arg);
}

bool gs_code_ok(int code) { return code == 0 || code == GS_QUIT; }

int gs_stdin_callback(void*, char*, int) { return 0; }

int gs_stdout_callback(void*, const char* buf, int len) {
  log_gs_chunk(ANDROID_LOG_INFO, buf, len);
  return len;
}

int gs_stderr_callback(void*, const char* buf, int len) {
  log_gs_chunk(ANDROID_LOG_WARN, buf, len);
  return len;
}

std::vector<std::string> ghostscript_pdfwrite_args(const std::string& input_path,
                                                   const std::string& output_path,
                                                   const std::string& password,
                                                   const PdfProfile& profile) {
  const std::string threshold = profile.downsample_threshold;
  std::vector<std::string> args{
      "gs",
      "-q",
      "-dSAFER",
      "-dBATCH",
      "-dNOPAUSE",
      "-dNOPROMPT",
      "-dNOPLATFONTS",
      "-sDEVICE=pdfwrite",
      "-dCompatibilityLevel=1.7",
      "-dDetectDuplicateImages=true",
      "-dCompressFonts=true",
      "-dSubsetFonts=true",
      "-dEmbedAllFonts=true",
      "-dAutoRotatePages=/None",
      "-sColorConversionStrategy=LeaveColorUnchanged",
      "-dPreserveOverprintSettings=true",
      "-dDownsampleColorImages=true",
      "-dColorImageDownsampleType=/Bicubic",
      "-dColorImageResolution=" + std::to_string(profile.color_dpi),
      "-dColorImageDownsampleThreshold=" + threshold,
      "-dDownsampleGrayImages=true",
      "-dGrayImageDownsampleType=/Bicubic",
      "-dGrayImageResolution=" + std::to_string(profile.gray_dpi),
      "-dGrayImageDownsampleThreshold=" + threshold,
      "-dDownsampleMonoImages=true",
      "-dMonoImageDownsampleType=/Subsample",
      "-dMonoImageResolution=" + std::to_string(profile.mono_dpi),
      "-dMonoImageDownsampleThreshold=" + threshold,
      "-dAutoFilterColorImages=true",
      "-dAutoFilterGrayImages=true",
      "-dJPEGQ=" + std::to_string(profile.jpeg_quality),
  };
  if (!password.empty()) args.push_back("-sPDFPassword=" + password);
  args.push_back(gs_output_file_arg(output_path));
  args.push_back(pdf_path_arg(input_path));
  return args;
}

int64_t gs_watchdog_limit_ms(int64_t pages, int64_t bytes) {
  const int64_t page_part = pages > 0 ? std::min<int64_t>(pages, kGsWatchdogCeilingMs) : 0;
  const int64_t mib = bytes > 0 ? bytes / (1024 * 1024) : 0;
  int64_t limit = kGsWatchdogFloorMs + page_part * kGsWatchdogPerPageMs;
  limit += std::min<int64_t>(mib, kGsWatchdogCeilingMs) * kGsWatchdogPerMibMs;
  return std::min(std::max(limit, kGsWatchdogFloorMs), kGsWatchdogCeilingMs);
}

int run_ghostscript_pdfwrite(const std::string& input_path, const std::string& output_path,
                             const std::string& password, const PdfProfile& profile) {
  unlink_if_set(output_path);
  std::vector<std::string> args =
      ghostscript_pdfwrite_args(input_path, output_path, password, profile);
  __android_log_print(ANDROID_LOG_INFO, kTag,
                      "ghostscript stage=pdfwrite profile=%s level=%d argc=%zu args=%s",
                      profile.name, profile.level, args.size(), join_gs_args_masked(args).c_str());
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (std::string& a : args) argv.push_back(&a[0]);

  const int64_t pages = count_pdf_pages(input_path, password);
  const int64_t bytes = file_size(input_path);
  const int64_t limit_ms = watchdog_limit_for_run(pages, bytes);
  ScratchDir scratch(output_path + kGsScratchSuffix);
  ChildEnvironment child_env;
  child_env.build(scratch.made() ? scratch.path() : parent_dir(output_path));
  const rlim_t memory_cap = child_memory_cap();

  GsChildPlan plan{current_pdf_engines(),
                   static_cast<int>(argv.size()),
                   argv.data(),
                   child_env.envp.data(),
                   memory_cap,
                   getpid()};
  const auto start = std::chrono::steady_clock::now();
  GsChild child;
  if (!child.start(plan)) {
    const int e = errno;
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "ghostscript stage=pdfwrite could not start its process errno=%d %s", e,
                        strerror(e));
    return GS_ERROR_CHILD;
  }
  __android_log_print(ANDROID_LOG_INFO, kTag,
                      "ghostscript stage=pdfwrite child pid=%d pages=%lld bytes=%lld "
                      "watchdog_ms=%lld memory_cap=%llu",
                      static_cast<int>(child.pid()), static_cast<long long>(pages),
                      static_cast<long long>(bytes), static_cast<long long>(limit_ms),
                      static_cast<unsigned long long>(memory_cap));
  const GsChildEnd end = child.wait(start + std::chrono::milliseconds(limit_ms));
  const long long waited = static_cast<long long>(elapsed_ms(start));
  switch (end.how) {
    case GsChildEnd::kCanceled:
      __android_log_print(ANDROID_LOG_WARN, kTag,
                          "ghostscript stage=pdfwrite canceled: child killed after %lld ms",
                          waited);
      return GS_ERROR_CANCELED;
    case GsChildEnd::kWatchdog:
      __android_log_print(ANDROID_LOG_ERROR, kTag,
                          "ghostscript stage=pdfwrite watchdog: child killed after %lld ms "
                          "(limit %lld ms, pages=%lld bytes=%lld)",
                          waited, static_cast<long long>(limit_ms), static_cast<long long>(pages),
                          static_cast<long long>(bytes));
      return GS_ERROR_TIMEOUT;
    case GsChildEnd::kSignal:
      __android_log_print(ANDROID_LOG_ERROR, kTag,
                          "ghostscript stage=pdfwrite child died by signal %d (%s) after %lld ms",
                          end.value, strsignal(end.value), waited);
      return GS_ERROR_CRASHED;
    case GsChildEnd::kExited:
      if (!end.report.complete) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "ghostscript stage=pdfwrite child exited with status %d and no result "
                            "after %lld ms",
                            end.value, waited);
        return GS_ERROR_CHILD;
      }
      break;
  }
  return judge_gs_report(end.report, output_path);
}

}  // namespace pdf
