// pdf_fuzz_support.h - what the PDF fuzz targets share: the stream mask, an input as a
// descriptor with its password, and a count of open descriptors to catch leaks.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <qpdf/QUtil.hh>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdf/pdf.h"

namespace pdf_fuzz {

// Open descriptors other than pipes and /dev/urandom: the sanitizers start their symbolizer
// behind a pipe pair that stays open, at a moment of their own choosing, and qpdf opens the
// random device the first time it needs one and keeps it for the process.
inline int count_fds() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) continue;
    char path[32];
    char target[16] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(path, target, sizeof target - 1);
    const bool pipe = len >= 5 && std::strncmp(target, "pipe:", 5) == 0;
    n += !pipe && std::strcmp(target, "/dev/urandom") != 0;
  }
  return n;
}

// The descriptor count once the first input was opened (-1 before); see fds_leaked.
inline int& fd_baseline() {
  static int baseline = -1;
  return baseline;
}

// Whether this run holds another number of descriptors than the first run did at the same
// point: a run that ends with another count has leaked one.
inline bool fds_leaked() { return count_fds() != fd_baseline(); }

// qpdf and the log write every run to stdout and stderr; libFuzzer keeps its own reports
// when the target's streams are closed this way.
inline void add_close_fd_mask(int* argc, char*** argv) {
  static char mask[] = "-close_fd_mask=3";
  char** args = static_cast<char**>(std::calloc(static_cast<size_t>(*argc) + 2, sizeof(char*)));
  for (int i = 0; i < *argc; ++i) args[i] = (*argv)[i];
  args[*argc] = mask;
  *argc += 1;
  *argv = args;
}

// qpdf 12 opens its random source (/dev/urandom) at the first AES-256 document and keeps it
// for the process: open it before the descriptor baseline is taken.
inline void open_library_sources() { (void)QUtil::random(); }

// The first byte picks the password: none, the fixtures' one, or a wrong one.
inline std::string pick_password(const uint8_t* data, size_t size) {
  static const char* const kPasswords[] = {"", "user-pw", "wrong"};
  return size > 0 ? kPasswords[data[0] % 3] : "";
}

// The input as an in-memory file; -1 when none can be made. The first one fixes the count
// that fds_leaked compares with.
inline int memfd_with(const uint8_t* data, size_t size) {
  int fd = memfd_create("pdf", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd_baseline() < 0) fd_baseline() = count_fds();
  return fd;
}

// One run's input: the password its first byte picks and its bytes as an in-memory file
// (fd -1 when none could be made), closed with the holder.
struct Input {
  Input(const uint8_t* data, size_t size)
      : password(pick_password(data, size)), fd(memfd_with(data, size)) {}
  ~Input() {
    if (fd >= 0) close(fd);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  std::string path() const { return pdf::proc_self_fd_path(fd); }

  const std::string password;
  const int fd;
};

// What a target checks on one run's input, aborting on a fault. Each target defines it; the
// entry points in pdf_fuzz_main.cc make the input, call it, and then look for a leaked
// descriptor.
void check_input(const Input& in);

}  // namespace pdf_fuzz
