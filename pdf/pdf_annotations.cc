// pdf_annotations.cc - the annotations a viewer shows on each page, and the verdict the job
// consults: the result check of pdf_check.cc, then whether the rewrite still shows them.
//
// pdfwrite keeps most annotations (with or without the Print flag) but drops some subtypes
// whole (measured: /Caret, /Polygon, /Screen, /RichMedia, /3D, /Projection, /Redact,
// /Watermark, /PrinterMark), and a Watermark is at times a page's only visible content.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <chrono>
#include <exception>
#include <set>

#include "pdf/pdf.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

constexpr const char* kTag = "MarlowQuintPDF";
// Annotation flags (F) under which a viewer draws nothing on screen.
constexpr int64_t kFlagHidden = 2;
constexpr int64_t kFlagNoView = 32;

bool shown_on_screen(QPDFObjectHandle annot, std::string& subtype) {
  if (!annot.isDictionary()) return false;
  QPDFObjectHandle type = annot.getKey("/Subtype");
  if (!type.isName()) return false;
  subtype = type.getName().substr(1);
  if (subtype == "Popup") return false;  // drawn by a viewer for its parent, when opened
  QPDFObjectHandle flags = annot.getKey("/F");
  const int64_t f = flags.isInteger() ? flags.getIntValue() : 0;
  return (f & (kFlagHidden | kFlagNoView)) == 0;
}

PdfPageAnnotations read_page(QPDFObjectHandle page) {
  PdfPageAnnotations out;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return out;
  // An annotation listed twice on a page is still one on screen.
  std::set<QPDFObjGen> seen;
  const int n = annots.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    QPDFObjectHandle annot = annots.getArrayItem(i);
    if (annot.isIndirect() && !seen.insert(annot.getObjGen()).second) continue;
    std::string subtype;
    if (shown_on_screen(annot, subtype)) ++out.shown[subtype];
  }
  return out;
}

// The first subtype of which `result` shows fewer than `input`, or none.
bool fewer_shown(const PdfPageAnnotations& input, const PdfPageAnnotations& result,
                 std::string& subtype, int64_t& in_count, int64_t& out_count) {
  for (const auto& entry : input.shown) {
    const auto it = result.shown.find(entry.first);
    const int64_t kept = it == result.shown.end() ? 0 : it->second;
    if (kept < entry.second) {
      subtype = entry.first;
      in_count = entry.second;
      out_count = kept;
      return true;
    }
  }
  return false;
}

int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

PdfAnnotations read_pdf_annotations(const std::string& path, const std::string& password) {
  PdfAnnotations doc;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str(), password.empty() ? nullptr : password.c_str());
    for (QPDFObjectHandle page : pdf.getAllPages()) doc.pages.push_back(read_page(page));
    doc.readable = !doc.pages.empty();
  } catch (const std::exception& e) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "read_pdf_annotations failed path=%s: %s",
                        path.c_str(), e.what());
    doc = PdfAnnotations{};
  }
  return doc;
}

PdfCheckResult judge_pdf_result(const std::string& input_path, const std::string& password,
                                const std::string& result_path) {
  const auto start = std::chrono::steady_clock::now();
  PdfCheckResult check = check_pdf_result(input_path, password, result_path);
  if (check.loss != PDF_LOSS_NONE) return check;
  try {
    const PdfAnnotations input = read_pdf_annotations(input_path, password);
    // Reading a rewrite's annotations costs as much as a good part of the check: when the
    // input shows none, none can be missing.
    bool any = false;
    for (const PdfPageAnnotations& page : input.pages) any = any || !page.shown.empty();
    if (input.readable && !any) {
      check.duration_ms = ms_since(start);
      return check;
    }
    const PdfAnnotations result = read_pdf_annotations(result_path, std::string());
    check.loss = !input.readable                             ? PDF_LOSS_UNREADABLE_INPUT
                 : !result.readable                          ? PDF_LOSS_UNREADABLE_RESULT
                 : input.pages.size() != result.pages.size() ? PDF_LOSS_PAGES
                                                             : PDF_LOSS_NONE;
    if (check.loss == PDF_LOSS_PAGES) {
      check.input_value = static_cast<double>(input.pages.size());
      check.result_value = static_cast<double>(result.pages.size());
    }
    for (size_t p = 0; check.loss == PDF_LOSS_NONE && p < input.pages.size(); ++p) {
      std::string subtype;
      int64_t in_count = 0, out_count = 0;
      if (!fewer_shown(input.pages[p], result.pages[p], subtype, in_count, out_count)) continue;
      check.loss = PDF_LOSS_ANNOTATIONS;
      check.page = static_cast<int64_t>(p + 1);
      check.input_value = static_cast<double>(in_count);
      check.result_value = static_cast<double>(out_count);
      __android_log_print(ANDROID_LOG_INFO, kTag,
                          "pdf annotations lost page=%lld subtype=%s input=%lld result=%lld",
                          static_cast<long long>(check.page), subtype.c_str(),
                          static_cast<long long>(in_count), static_cast<long long>(out_count));
    }
  } catch (const std::exception&) {  // allocation failure: nothing can be vouched for
    check.loss = PDF_LOSS_TOO_LARGE;
  }
  if (check.loss != PDF_LOSS_NONE) check.pages = 0;
  check.duration_ms = ms_since(start);
  return check;
}

}  // namespace pdf
