// pdf_contents_fuzzer.cc - the form and attachment reader on arbitrary bytes: nothing escapes
// it, an unreadable document counts nothing, and no descriptor is leaked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"
#include "pdf_fuzz_support.h"

void pdf_fuzz::check_input(const Input& in) {
  const pdf::PdfContents contents = pdf::read_pdf_contents(in.path(), in.password);
  if (contents.form_fields < 0 || contents.embedded_files < 0) std::abort();
  if (!contents.readable && (contents.form_fields != 0 || contents.embedded_files != 0)) {
    std::abort();
  }
  const bool holds_any = contents.form_fields > 0 || contents.embedded_files > 0;
  if (pdf::ghostscript_would_drop(contents) != holds_any) std::abort();
}
