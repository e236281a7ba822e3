// pdf_fuzz_main.cc - the entry points of every PDF fuzz target; each target defines
// pdf_fuzz::check_input.
#include <cstdint>
#include <cstdlib>

#include "pdf_fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  pdf_fuzz::add_close_fd_mask(argc, argv);
  pdf_fuzz::open_library_sources();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pdf_fuzz::Input in(data, size);
  if (in.fd < 0) return 0;
  pdf_fuzz::check_input(in);
  if (pdf_fuzz::fds_leaked()) std::abort();
  return 0;
}
