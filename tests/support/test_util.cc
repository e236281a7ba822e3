// test_util.cc - see test_util.h.
#include "test_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/android_log.h"

// Gives tests scratch folders, file access, a pipe fed from a thread, shell commands and captured
// log lines. Objects tie resources to their lifetime: TempDir deletes its folder through
// run_command, PipeFeeder closes its read end and joins its writer, and LogCapture is the log sink
// until it is destroyed. Failed set-up in TempDir or PipeFeeder is reported as a test failure and
// does not throw.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mqtest.XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    path_ = "/tmp";
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The path is exactly "/tmp" only when creation failed, and that shared folder must not be
  // deleted.
  if (path_ != "/tmp") run_command("rm -rf " + shell_quote(path_), false);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

long long file_size(const std::string& path) {
  struct stat st;
  // -1 marks a file that cannot be examined, as distinct from 0 for an empty one.
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

PipeFeeder::PipeFeeder(std::vector<uint8_t> bytes) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  read_fd_ = fds[0];
  // A pipe holds a limited amount, so writing a large input on the test's own thread would block
  // before anyone reads.
  writer_ = std::thread([fd = fds[1], data = std::move(bytes)] {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;  // the reader went away
      done += static_cast<size_t>(n);
    }
    // Closing the write end is what gives the reader its end of file.
    close(fd);
  });
}

PipeFeeder::~PipeFeeder() {
  if (read_fd_ >= 0) close(read_fd_);  // unblocks a writer whose reader stopped early
  if (writer_.joinable()) writer_.join();
}

int open_fd_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

int run_command(const std::string& command, bool must_succeed) {
  // rc is saved at once because cat and rm would overwrite $?. The output appears on stderr only
  // when the command fails.
  std::string full = "(" + command + ") >/tmp/mq_cmd_$$.log 2>&1; rc=$?; "
                     "if [ $rc -ne 0 ]; then cat /tmp/mq_cmd_$$.log >&2; fi; "
                     "rm -f /tmp/mq_cmd_$$.log; exit $rc";
  int status = std::system(full.c_str());
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  if (must_succeed && rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return rc;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

LogCapture::LogCapture() { set_log_sink(&LogCapture::sink, this); }
// Passes null instead of restoring an earlier sink, so do not overlap two captures.
LogCapture::~LogCapture() { set_log_sink(nullptr, nullptr); }

void LogCapture::sink(int prio, const char* tag, const char* text, void* user) {
  static const char letters[] = "??VDIWEF";
  // Priority 4 gives I, so a line reads "I/TAG: text"; values outside 0 to 7 give a question mark.
  char p = prio >= 0 && prio < 8 ? letters[prio] : '?';
  auto* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back(std::string(1, p) + "/" + tag + ": " + text);
}

std::vector<std::string> LogCapture::lines() const {
  // Returns a copy made under the lock, so contains() and matching() search a snapshot while other
  // threads may still log.
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& line) const {
  for (const std::string& l : lines()) {
    if (l == line) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::matching(const std::string& fragment) const {
  std::vector<std::string> out;
  for (const std::string& l : lines()) {
    if (l.find(fragment) != std::string::npos) out.push_back(l);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}
