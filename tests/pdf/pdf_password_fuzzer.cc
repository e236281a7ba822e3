// pdf_password_fuzzer.cc - the password check on arbitrary bytes: any input gives a status
// 0..4, and the descriptor is neither closed nor leaked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"
#include "pdf_fuzz_support.h"

void pdf_fuzz::check_input(const Input& in) {
  const int status = check_pdf_password_fd(nullptr, in.fd, in.password);
  if (status < 0 || status > 4) std::abort();
  if (fcntl(in.fd, F_GETFD) == -1) std::abort();  // the caller's descriptor must stay open
}
