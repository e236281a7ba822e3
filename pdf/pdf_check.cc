// pdf_check.cc - whether a rewrite still draws, page by page, what its input drew.
#include <algorithm>
#include <chrono>
#include <exception>

#include "pdf/pdf.h"
#include "pdf/pdf_check_internal.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

constexpr const char* kTag = "MarlowQuintPDF";

// About 537 million bytes. One allowance covers the images of both documents across the whole
// check, since compare_docs hands the same counter to each page.
constexpr size_t kMaxImageBytes = size_t{512} << 20;  // decoded image samples, per check
constexpr int64_t kMaxTextWork = 400'000'000;          // steps of the text comparison, per check

// A page of the result shows less when it has fewer than kKeepShare of the input's glyphs or
// image area, with a little slack for tiny counts.
constexpr double kKeepShare = 0.98;
// Only the glyph count gets this slack; image area is compared with none.
constexpr int64_t kCountSlack = 2;

// With 200 glyphs in and a slack of 2, 194 out passes (196 against 196) and 193 fails. With 2 in,
// even 0 out passes, as 2 is at least 1.96. More on the result side than in the input passes too.
bool kept(double in, double out, double slack) { return out + slack >= in * kKeepShare; }

// page: 1-based, 0 for the whole document.
PdfCheckResult loss_at(int loss, size_t page, double in, double out) {
  PdfCheckResult r;
  r.loss = loss;
  r.page = static_cast<int64_t>(page);
  r.input_value = in;
  r.result_value = out;
  return r;
}

// Takes a 0-based page and reports it 1-based. Glyphs are tested first, then images, so a page
// that lost both is reported as a glyph loss. The image count has no tolerance: one image fewer is
// a loss.
PdfCheckResult compare_counts(const Summary& in, const Summary& out, size_t page) {
  if (!kept(static_cast<double>(in.glyphs), static_cast<double>(out.glyphs), kCountSlack)) {
    return loss_at(PDF_LOSS_GLYPHS, page + 1, static_cast<double>(in.glyphs),
                   static_cast<double>(out.glyphs));
  }
  if (out.images < in.images) {
    return loss_at(PDF_LOSS_IMAGES, page + 1, static_cast<double>(in.images),
                   static_cast<double>(out.images));
  }
  if (!kept(in.image_area, out.image_area, 0)) {
    return loss_at(PDF_LOSS_IMAGE_AREA, page + 1, in.image_area, out.image_area);
  }
  return PdfCheckResult{};
}

PdfCheckResult compare_page_text(const Summary& in, const Summary& out, size_t page,
                                 int64_t& work) {
  const TextVerdict v = compare_text(in.text, out.text, work);
  // Tested before the other flags, which mean nothing once the comparison has run out of work.
  if (v.over_budget) return loss_at(PDF_LOSS_TOO_LARGE, page + 1, 0, 0);
  const double in_chars = static_cast<double>(v.input_chars);
  if (!v.enough) {
    return loss_at(PDF_LOSS_TEXT, page + 1, in_chars, static_cast<double>(v.kept_chars));
  }
  if (v.changed) {
    return loss_at(PDF_LOSS_CHANGED_TEXT, page + 1, in_chars, static_cast<double>(v.kept_chars));
  }
  return PdfCheckResult{};
}

// Images drawn in the same order on both sides are paired; a result image that became
// near-uniform where its input was not is lost content.
PdfCheckResult compare_images(Doc& in_doc, const Summary& in, Doc& out_doc, const Summary& out,
                              size_t page, size_t& budget) {
  // Pairing by position needs two complete lists of equal length. The result may draw more images
  // than the input, since compare_counts rejects only fewer; such a page is passed over here, not
  // failed.
  if (in.order.size() != out.order.size() || in.order_full || out.order_full) return {};
  for (size_t k = 0; k < in.order.size(); ++k) {
    // An inline image has a null id, so there is no object to decode.
    if (!in.order[k].isIndirect() || !out.order[k].isIndirect()) continue;
    // The result's image is decoded first, so the input's costs budget only when its partner looks
    // near-uniform. An undecodable image on either side is no evidence of loss.
    if (image_look(out_doc, out.order[k], budget) != kNearUniform) continue;
    if (image_look(in_doc, in.order[k], budget) == kVaried) {
      // Both values carry the image's 1-based place in drawing order, not a measured amount.
      return loss_at(PDF_LOSS_IMAGE_CONTENT, page + 1, static_cast<double>(k + 1),
                     static_cast<double>(k + 1));
    }
  }
  return {};
}

// The input's pages are read with password; a failure to read either side is logged once.
bool open_side(Doc& doc, const std::string& path, const std::string& password, const char* side,
               std::vector<QPDFObjectHandle>& pages) {
  try {
    // A document without pages counts as unreadable, just like one that throws.
    if (!open_doc(doc, path, password)) return false;
    pages = doc.pdf->getAllPages();
    return true;
  } catch (const std::exception& e) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "pdf check cannot read %s: %s", side, e.what());
    return false;
  }
}

// Stops at the first loss found, so later pages are neither read nor compared.
PdfCheckResult compare_docs(const std::string& input_path, const std::string& password,
                            const std::string& result_path) {
  Doc in_doc, out_doc;
  std::vector<QPDFObjectHandle> in_pages, out_pages;
  if (!open_side(in_doc, input_path, password, "input", in_pages)) {
    return loss_at(PDF_LOSS_UNREADABLE_INPUT, 0, 0, 0);
  }
  if (!open_side(out_doc, result_path, std::string(), "result", out_pages)) {
    return loss_at(PDF_LOSS_UNREADABLE_RESULT, 0, 0, 0);
  }
  if (out_pages.size() != in_pages.size()) {
    // Names the first page that only one side has: 5 pages against 3 gives page 4.
    return loss_at(PDF_LOSS_PAGES, std::min(in_pages.size(), out_pages.size()) + 1,
                   static_cast<double>(in_pages.size()), static_cast<double>(out_pages.size()));
  }
  // Both allowances live outside the loop, so what one page uses is gone for the pages after it.
  size_t image_budget = kMaxImageBytes;
  int64_t text_work = kMaxTextWork;
  for (size_t p = 0; p < in_pages.size(); ++p) {
    Summary in, out;
    // Each side has its own try block so that the loss code tells which document failed.
    try {
      in = read_page(in_doc, in_pages[p]);
    } catch (const std::exception& e) {
      __android_log_print(ANDROID_LOG_WARN, kTag, "pdf check cannot read input: %s", e.what());
      return loss_at(PDF_LOSS_UNREADABLE_INPUT, 0, 0, 0);
    }
    try {
      out = read_page(out_doc, out_pages[p]);
    } catch (const std::exception& e) {
      __android_log_print(ANDROID_LOG_WARN, kTag, "pdf check cannot read result: %s", e.what());
      return loss_at(PDF_LOSS_UNREADABLE_RESULT, 0, 0, 0);
    }
    // Must come before the comparisons: past a bound a summary may be incomplete, and its counts
    // would look like lost content.
    if (in_doc.too_large || out_doc.too_large) return loss_at(PDF_LOSS_TOO_LARGE, 0, 0, 0);
    PdfCheckResult r = compare_counts(in, out, p);
    if (r.loss == PDF_LOSS_NONE) r = compare_page_text(in, out, p, text_work);
    if (r.loss == PDF_LOSS_NONE) {
      try {
        r = compare_images(in_doc, in, out_doc, out, p, image_budget);
      } catch (const std::exception& e) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "pdf check cannot read result: %s", e.what());
        return loss_at(PDF_LOSS_UNREADABLE_RESULT, 0, 0, 0);
      }
    }
    if (r.loss != PDF_LOSS_NONE) return r;
  }
  PdfCheckResult ok;
  // Set only once each page has passed; a result carrying a loss leaves it at its default.
  ok.pages = static_cast<int64_t>(in_pages.size());
  return ok;
}

}  // namespace

const char* pdf_loss_name(int loss) {
  switch (loss) {
    case PDF_LOSS_NONE: return "none";
    case PDF_LOSS_UNREADABLE_INPUT: return "unreadable-input";
    case PDF_LOSS_UNREADABLE_RESULT: return "unreadable-result";
    case PDF_LOSS_TOO_LARGE: return "too-large-to-check";
    case PDF_LOSS_PAGES: return "pages";
    case PDF_LOSS_GLYPHS: return "glyphs";
    case PDF_LOSS_TEXT: return "extractable-text";
    case PDF_LOSS_IMAGES: return "images";
    case PDF_LOSS_IMAGE_AREA: return "image-area";
    case PDF_LOSS_IMAGE_CONTENT: return "image-content";
    case PDF_LOSS_CHANGED_TEXT: return "changed-text";
    case PDF_LOSS_ANNOTATIONS: return "annotations";
    default: return "unknown";
  }
}

PdfCheckResult check_pdf_result(const std::string& input_path, const std::string& password,
                                const std::string& result_path) {
  const auto start = std::chrono::steady_clock::now();
  PdfCheckResult r;
  try {
    r = compare_docs(input_path, password, result_path);
  } catch (const std::exception&) {  // allocation failure: nothing can be vouched for
    r = PdfCheckResult{};
    r.loss = PDF_LOSS_TOO_LARGE;
  }
  // Set after the try block, so losses and failures carry a duration as well.
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return r;
}

}  // namespace pdf
