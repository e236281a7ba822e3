// pdf_fuzz_support.h - what the PDF fuzz targets share: the stream mask, an input as a
// descriptor, and a count of open descriptors to catch leaks.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace pdf_fuzz {

inline int count_fds() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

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

// The first byte picks the password: none, the fixtures' one, or a wrong one.
inline std::string pick_password(const uint8_t* data, size_t size) {
  static const char* const kPasswords[] = {"", "user-pw", "wrong"};
  return size > 0 ? kPasswords[data[0] % 3] : "";
}

// The input as an in-memory file; -1 when none can be made.
inline int memfd_with(const uint8_t* data, size_t size) {
  int fd = memfd_create("pdf", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace pdf_fuzz
