// pdf_password_fuzzer.cc - the password check on arbitrary bytes: any input gives a status
// 0..4, and the descriptor is neither closed nor leaked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"
#include "pdf_fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  pdf_fuzz::add_close_fd_mask(argc, argv);
  pdf_fuzz::open_library_sources();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string password = pdf_fuzz::pick_password(data, size);
  int fd = pdf_fuzz::memfd_with(data, size);
  if (fd < 0) return 0;
  const int status = check_pdf_password_fd(nullptr, fd, password);
  if (status < 0 || status > 4) std::abort();
  if (fcntl(fd, F_GETFD) == -1) std::abort();  // the caller's descriptor must stay open
  if (pdf_fuzz::fds_leaked()) std::abort();
  close(fd);
  return 0;
}
