// pdf_check_fuzzer.cc - the result check on arbitrary bytes: nothing escapes it, counts are
// sane, page text holds no place holder or space, a readable document compared with itself
// loses nothing, and no descriptor is leaked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/pdf.h"
#include "pdf_fuzz_support.h"

void pdf_fuzz::check_input(const Input& in) {
  const std::string path = in.path();
  const pdf::PdfPageDraws draws = pdf::read_pdf_page_draws(path, in.password);
  if (!draws.readable && !draws.pages.empty()) std::abort();
  for (const pdf::PdfPageDraw& p : draws.pages) {
    if (p.glyphs < 0 || p.extractable_glyphs < 0 || p.extractable_glyphs > p.glyphs) std::abort();
    if (p.images < 0 || !(p.image_area >= 0)) std::abort();
    // The text leaves out the place holders of unmapped codes, and white space.
    for (char32_t c : p.text) {
      if (c == 0xFFFFFFFF || c == ' ') std::abort();
    }
  }
  (void)pdf::pdf_pages_readable(path, in.password);
  // The result side is read without a password, so the self-comparison needs none.
  const pdf::PdfCheckResult self = pdf::check_pdf_result(path, "", path);
  if (in.password.empty() && draws.readable && !draws.too_large &&
      self.loss != pdf::PDF_LOSS_NONE) {
    std::abort();
  }
  if (self.loss == pdf::PDF_LOSS_NONE && self.pages < 1) std::abort();
}
