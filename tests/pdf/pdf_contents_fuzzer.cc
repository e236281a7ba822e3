// pdf_contents_fuzzer.cc - the form and attachment reader on arbitrary bytes: nothing escapes
// it, an unreadable document counts nothing, and no descriptor is leaked.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"

namespace {
int g_baseline_fds = -1;

int count_fds() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}
}  // namespace

// The log writes every run to stderr; libFuzzer keeps its own reports when the target's
// streams are closed this way.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char mask[] = "-close_fd_mask=3";
  char** args = static_cast<char**>(std::calloc(static_cast<size_t>(*argc) + 2, sizeof(char*)));
  for (int i = 0; i < *argc; ++i) args[i] = (*argv)[i];
  args[*argc] = mask;
  *argc += 1;
  *argv = args;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the password: none, the fixtures' one, or a wrong one.
  static const char* const kPasswords[] = {"", "user-pw", "wrong"};
  const std::string password = size > 0 ? kPasswords[data[0] % 3] : "";
  int fd = memfd_create("pdf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (g_baseline_fds < 0) g_baseline_fds = count_fds();
  const pdf::PdfContents contents = pdf::read_pdf_contents(pdf::proc_self_fd_path(fd), password);
  if (contents.form_fields < 0 || contents.embedded_files < 0) std::abort();
  if (!contents.readable && (contents.form_fields != 0 || contents.embedded_files != 0)) {
    std::abort();
  }
  const bool holds_any = contents.form_fields > 0 || contents.embedded_files > 0;
  if (pdf::ghostscript_would_drop(contents) != holds_any) std::abort();
  if (count_fds() != g_baseline_fds) std::abort();
  close(fd);
  return 0;
}
