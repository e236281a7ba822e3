// pdf_password_fuzzer.cc - the password check on arbitrary bytes: any input gives a status
// 0..4, and the descriptor is neither closed nor leaked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"
#include "pdf_fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  pdf_fuzz::initialize(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pdf_fuzz::Input in(data, size);
  if (in.fd < 0) return 0;
  const int status = check_pdf_password_fd(nullptr, in.fd, in.password);
  if (status < 0 || status > 4) std::abort();
  if (fcntl(in.fd, F_GETFD) == -1) std::abort();  // the caller's descriptor must stay open
  if (pdf_fuzz::fds_leaked()) std::abort();
  return 0;
}
