// pdf_contents_fuzzer.cc - the form and attachment reader on arbitrary bytes: nothing escapes
// it, an unreadable document counts nothing, and no descriptor is leaked.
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
  const pdf::PdfContents contents = pdf::read_pdf_contents(in.path(), in.password);
  if (contents.form_fields < 0 || contents.embedded_files < 0) std::abort();
  if (!contents.readable && (contents.form_fields != 0 || contents.embedded_files != 0)) {
    std::abort();
  }
  const bool holds_any = contents.form_fields > 0 || contents.embedded_files > 0;
  if (pdf::ghostscript_would_drop(contents) != holds_any) std::abort();
  if (pdf_fuzz::fds_leaked()) std::abort();
  return 0;
}
