// pdf_annotations_fuzzer.cc - the annotation reader and the verdict the job consults, on
// arbitrary bytes: nothing escapes them, counts are never negative, a document judged against
// itself loses no annotation, and no descriptor is leaked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"
#include "pdf_fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  pdf_fuzz::add_close_fd_mask(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string password = pdf_fuzz::pick_password(data, size);
  int fd = pdf_fuzz::memfd_with(data, size);
  if (fd < 0) return 0;
  const std::string path = pdf::proc_self_fd_path(fd);
  const pdf::PdfAnnotations a = pdf::read_pdf_annotations(path, password);
  if (!a.readable && !a.pages.empty()) std::abort();
  for (const pdf::PdfPageAnnotations& page : a.pages) {
    for (const auto& kind : page.shown) {
      if (kind.second < 1 || kind.first.empty() || kind.first == "Popup") std::abort();
    }
  }
  const pdf::PdfCheckResult self = pdf::judge_pdf_result(path, "", path);
  if (self.loss == pdf::PDF_LOSS_ANNOTATIONS) std::abort();
  if (pdf_fuzz::fds_leaked()) std::abort();
  close(fd);
  return 0;
}
