// pdf_pages.cc - opening a document and reading its pages for the result check.
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <exception>

#include "pdf/pdf.h"
#include "pdf/pdf_check_internal.h"
#include "platform/android_log.h"

namespace pdf {

// Opens a PDF with qpdf and reads what its pages draw, or checks only the shape of those pages.
// Both public functions start with open_doc, which returns false for a document without pages; a
// file qpdf cannot open, or a wrong password, throws instead and is caught by the caller. Drawn
// pages go on through read_page, and the one Doc carries too_large from page to page.
bool open_doc(Doc& doc, const std::string& path, const std::string& password) {
  doc.pdf = std::make_unique<QPDF>();
  doc.pdf->setSuppressWarnings(true);
  doc.pdf->processFile(path.c_str(), password.empty() ? nullptr : password.c_str());
  return !doc.pdf->getAllPages().empty();
}

// MediaBox and Resources may be inherited from a parent node of the page tree, so the helper looks
// them up; Contents is the page's own key.
Summary read_page(Doc& doc, QPDFObjectHandle page) {
  QPDFPageObjectHelper helper(page);
  QPDFObjectHandle media = helper.getAttribute("/MediaBox", false);
  PagePlace place{{}, {1, 0, 0, 1, 0, 0}};
  const bool has_box = media.isRectangle();
  if (has_box) {
    const QPDFObjectHandle::Rectangle r = media.getArrayAsRectangle();
    // on_page takes box[0] and box[1] as the lower bounds, so the corners are put in order: 612
    // 792 0 0 becomes 0 0 612 792.
    place.box = {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx),
                 std::max(r.lly, r.ury)};
  }
  return run_content(doc, page.getKey("/Contents"), helper.getAttribute("/Resources", false),
                     page.getObjGen(), 0, has_box ? &place : nullptr);
}

PdfPageDraws read_pdf_page_draws(const std::string& path, const std::string& password) {
  PdfPageDraws draws;
  try {
    Doc doc;
    draws.readable = open_doc(doc, path, password);
    for (QPDFObjectHandle page : draws.readable ? doc.pdf->getAllPages()
                                                : std::vector<QPDFObjectHandle>()) {
      Summary s = read_page(doc, page);
      // Leaves before the push, so the page that hit the limit is not recorded; readable then
      // turns false and the earlier pages are cleared too.
      if (doc.too_large) break;
      std::u32string text;
      for (char32_t c : s.text) {
        // Unmapped glyphs stay in the counts but not in the text: five one-letter glyphs, one
        // unmapped, give glyphs 5, extractable_glyphs 4 and four characters.
        if (c != kUnmapped) text.push_back(c);
      }
      draws.pages.push_back(
          PdfPageDraw{s.glyphs, s.extractable_glyphs, s.images, s.image_area, std::move(text)});
    }
    draws.too_large = doc.too_large;
    draws.readable = draws.readable && !doc.too_large;
  } catch (const std::exception&) {
    draws = PdfPageDraws{};
  }
  if (!draws.readable) draws.pages.clear();
  return draws;
}

// Decodes no content stream. A page without Contents is a valid blank page and passes as null; a
// number or a string there fails the whole document.
bool pdf_pages_readable(const std::string& path, const std::string& password) {
  try {
    Doc doc;
    if (!open_doc(doc, path, password)) return false;
    for (QPDFObjectHandle page : doc.pdf->getAllPages()) {
      QPDFObjectHandle contents = page.getKey("/Contents");
      if (!page.isDictionary() ||
          !(contents.isNull() || contents.isStream() || contents.isArray())) {
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    __android_log_print(ANDROID_LOG_WARN, "MarlowQuintPDF", "pdf_pages_readable failed: %s",
                        e.what());
    return false;
  }
}

}  // namespace pdf
