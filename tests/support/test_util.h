// test_util.h - helpers shared by the native and JVM tests: temporary folders, files,
// descriptor counts, fixture commands and the log capture.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// -1 when missing.
long long file_size(const std::string& path);

// A pipe whose write end a thread of its own fills with the bytes and then closes, so a job
// can read input larger than the pipe's buffer. The read end is closed with the feeder.
class PipeFeeder {
 public:
  explicit PipeFeeder(std::vector<uint8_t> bytes);
  ~PipeFeeder();
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;
  int read_fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

// Number of open descriptors of this process (entries of /proc/self/fd).
int open_fd_count();

// Runs a shell command (fixture tools: ffmpeg, qpdf, gs, ...) with its output discarded
// unless it fails; returns its exit status. Fails the current test on a non-zero status when
// `must_succeed` is true.
int run_command(const std::string& command, bool must_succeed = true);
// Runs a command and returns what it printed on standard output.
std::string command_output(const std::string& command);

// Single quotes a path or argument for the shell.
std::string shell_quote(const std::string& text);

// Collects every log line ("P/TAG: text") while alive. For native tests only: a test that
// reaches the library through the JVM uses jvm::log_lines() instead.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  // Lines that contain the fragment anywhere.
  std::vector<std::string> matching(const std::string& fragment) const;
  void clear();

 private:
  static void sink(int prio, const char* tag, const char* text, void* user);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
