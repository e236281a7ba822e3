// pdf_contents.cc - what a document holds that Ghostscript's rewrite would drop.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <exception>

#include "pdf/pdf.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

// Opens a PDF with qpdf and counts its form fields and embedded files, from which a caller can
// tell whether a rewrite would lose any. read_pdf_contents fills the PdfContents that
// ghostscript_would_drop then judges; count_pdf_pages stands alone. Each reader opens its own
// QPDF, so calls share no state.
constexpr const char* kTag = "MarlowQuintPDF";

// Counts only the direct entries of Fields: a parent with three kids is 1, which is enough for a
// test against zero.
int64_t top_level_form_fields(QPDF& pdf) {
  QPDFObjectHandle form = pdf.getRoot().getKey("/AcroForm");
  if (!form.isDictionary()) return 0;
  QPDFObjectHandle fields = form.getKey("/Fields");
  return fields.isArray() ? fields.getArrayNItems() : 0;
}

}  // namespace

// Every qpdf exception stays in here: a document qpdf cannot read is simply not readable.
PdfContents read_pdf_contents(const std::string& path, const std::string& password) {
  PdfContents contents;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str(), password.empty() ? nullptr : password.c_str());
    contents.form_fields = top_level_form_fields(pdf);
    QPDFEmbeddedFileDocumentHelper files(pdf);
    contents.embedded_files =
        files.hasEmbeddedFiles() ? static_cast<int64_t>(files.getEmbeddedFiles().size()) : 0;
    contents.readable = true;
  } catch (const std::exception& e) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "read_pdf_contents failed: %s", e.what());
    // A throw can come after form_fields is set, so the partial result is replaced as a whole.
    contents = PdfContents{};
  }
  return contents;
}

int64_t count_pdf_pages(const std::string& path, const std::string& password) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str(), password.empty() ? nullptr : password.c_str());
    return static_cast<int64_t>(pdf.getAllPages().size());
  } catch (const std::exception&) {
    // -1 keeps a failure apart from a document with 0 pages.
    return -1;
  }
}

bool ghostscript_would_drop(const PdfContents& contents) {
  return contents.readable && (contents.form_fields > 0 || contents.embedded_files > 0);
}

}  // namespace pdf
