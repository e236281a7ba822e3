// pdf_annotations_fuzzer.cc - the annotation reader and the verdict the job consults, on
// arbitrary bytes: nothing escapes them, counts are never negative, a document judged against
// itself loses no annotation, and no descriptor is leaked.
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
  if (pdf_fuzz::fds_leaked()) std::abort();
  return 0;
}
