// pdf_annotations_fuzzer.cc - the annotation reader and the verdict the job consults, on
// arbitrary bytes: nothing escapes them, counts are never negative, a document judged against
// itself loses no annotation, and no descriptor is leaked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"
#include "pdf_fuzz_support.h"

void pdf_fuzz::check_input(const Input& in) {
  const std::string path = in.path();
  const pdf::PdfAnnotations a = pdf::read_pdf_annotations(path, in.password);
  if (!a.readable && !a.pages.empty()) std::abort();
  for (const pdf::PdfPageAnnotations& page : a.pages) {
    for (const auto& kind : page.shown) {
      if (kind.second < 1 || kind.first.empty() || kind.first == "Popup") std::abort();
    }
  }
  const pdf::PdfCheckResult self = pdf::judge_pdf_result(path, "", path);
  if (self.loss == pdf::PDF_LOSS_ANNOTATIONS) std::abort();
}
