// pdf_annotations_test.cc - which annotations count as shown, and the verdict that adds them
// to the result check.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pdf/pdf.h"
#include "pdf_test_support.h"

namespace {

using namespace pdf;

// annots.pdf lists a note, a Hidden note, a NoView Link, a Popup, one Square twice and a
// printable Ink.
TEST(PdfAnnotations, CountsWhatAViewerShows) {
  const PdfAnnotations a = read_pdf_annotations(pdf_fixture("annots.pdf"), "");
  ASSERT_TRUE(a.readable);
  ASSERT_EQ(a.pages.size(), 1u);
  EXPECT_EQ(a.pages[0].shown,
            (std::map<std::string, int64_t>{{"Ink", 1}, {"Square", 1}, {"Text", 1}}));
  const PdfAnnotations none = read_pdf_annotations(pdf_fixture("text.pdf"), "");
  ASSERT_TRUE(none.readable);
  EXPECT_EQ(none.pages.size(), 3u);
  EXPECT_TRUE(none.pages[0].shown.empty());
  EXPECT_FALSE(read_pdf_annotations(pdf_fixture("random.bin"), "").readable);
  EXPECT_FALSE(read_pdf_annotations(pdf_fixture("no-pages.pdf"), "").readable);
}

TEST(PdfAnnotations, VerdictAddsThemToTheCheck) {
  struct Row {
    const char* input;
    const char* result;
    int loss;
    int64_t page;
    double input_value, result_value;
  } rows[] = {
      {"annots.pdf", "annots.pdf", PDF_LOSS_NONE, 0, 0, 0},
      {"annots.pdf", "annots-no-ink.pdf", PDF_LOSS_ANNOTATIONS, 1, 1, 0},
      {"annots-no-ink.pdf", "annots.pdf", PDF_LOSS_NONE, 0, 0, 0},  // more is no loss
      {"annot-caret.pdf", "annot-polygon.pdf", PDF_LOSS_ANNOTATIONS, 1, 1, 0},
      {"annots.pdf", "text.pdf", PDF_LOSS_PAGES, 0, 0, 0},  // the text check's verdict first
      {"random.bin", "annots.pdf", PDF_LOSS_UNREADABLE_INPUT, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.input) + " -> " + r.result);
    const PdfCheckResult c = judge_pdf_result(pdf_fixture(r.input), "", pdf_fixture(r.result));
    EXPECT_EQ(c.loss, r.loss);
    if (r.loss == PDF_LOSS_ANNOTATIONS) {
      EXPECT_EQ(c.page, r.page);
      EXPECT_EQ(c.input_value, r.input_value);
      EXPECT_EQ(c.result_value, r.result_value);
      EXPECT_EQ(c.pages, 0);
    }
    if (r.loss == PDF_LOSS_NONE) {
      EXPECT_EQ(c.pages, 1);
    }
  }
}

}  // namespace
