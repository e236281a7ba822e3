// pdf_check_test.cc - what the result check counts on a page, and what it calls a loss.
#include <gtest/gtest.h>

#include <string>

#include "pdf/pdf.h"
#include "pdf_test_support.h"
#include "test_util.h"

namespace {

using namespace pdf;

// draws.pdf's one page: 6 glyphs of Helvetica; an image at 100 x 50; an inline image at
// 10 x 10; a form (Matrix 3 x 1) with an image and 2 glyphs, drawn at scale 2 and 1 (image
// areas 12 and 3); 2 glyphs of a Type 3 font at 20 points whose glyph is an image mask of
// 50 x 50 glyph units (FontMatrix 0.01: 100 each); a form that draws itself and 1 glyph; 3 codes
// of a CMap with one- and two-byte codes and 2 of Identity-H, neither mapping to text.
TEST(PdfPageDraws, FollowsFormsGlyphProceduresAndCodeLengths) {
  const PdfPageDraws d = read_pdf_page_draws(pdf_fixture("draws.pdf"), "");
  ASSERT_TRUE(d.readable);
  EXPECT_FALSE(d.too_large);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(d.pages[0].glyphs, 6 + 2 + 2 + 2 + 1 + 3 + 2);
  EXPECT_EQ(d.pages[0].extractable_glyphs, 6 + 2 + 2 + 2 + 1);
  EXPECT_EQ(d.pages[0].images, 1 + 1 + 1 + 1 + 2);
  EXPECT_DOUBLE_EQ(d.pages[0].image_area, 5000 + 100 + 12 + 3 + 200);
}

// The text a reader gets from each kind of font: a Type 1 or CFF program's own encoding,
// TrueType with WinAnsi, ToUnicode entries of several characters (ligatures; a whole Arabic
// word on one glyph, nothing on the word's other four), Differences over WinAnsi, and a
// Type 3 font whose glyph names no list knows (eight glyphs a line).
TEST(PdfPageDraws, TextAsFontsMapIt) {
  struct Row {
    const char* fixture;
    std::u32string first_line;  // white space left out
    int64_t lines, unmapped_per_line;
  } rows[] = {
      {"type1-builtin.pdf", U"10thequickbrownfoxjumpsoverthelazydog", 31, 0},
      {"cff-builtin.pdf", U"10thequickbrownfoxjumpsoverthelazydog", 31, 0},
      {"truetype-winansi.pdf", U"10Voil\u00e9uncaf\u00e9na\u00effàlacrèmebrûlée", 31, 0},
      {"tounicode-ligatures.pdf", U"officefileofficialfish", 30, 0},
      {"tounicode-arabic.pdf", U"\u062d\u064e\u0628\u064a\u0628\u064ahabibi", 30, 4},
      {"lines-z-changed.pdf", U"Line1:aquickbrownfoxjumpsoverthela\u03b6ydog,thenrunsbacktothefarmagain", 45, 0},
      {"unmapped-type3.pdf", U"", 30, 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fixture);
    const PdfPageDraws d = read_pdf_page_draws(pdf_fixture(r.fixture), "");
    ASSERT_TRUE(d.readable);
    ASSERT_EQ(d.pages.size(), 1u);
    const PdfPageDraw& p = d.pages[0];
    EXPECT_EQ(p.text.substr(0, r.first_line.size()), r.first_line);
    EXPECT_GE(p.text.size(), r.first_line.size() * static_cast<size_t>(r.lines));
    EXPECT_EQ(p.text.empty(), r.first_line.empty());
    EXPECT_EQ(p.glyphs - p.extractable_glyphs, r.unmapped_per_line * r.lines);
  }
}

// Glyphs placed outside the media box, by the page or by a form drawn lower down, are not
// drawn: they count for nothing, and a rewrite without them loses nothing.
TEST(PdfPageDraws, GlyphsOutsideTheMediaBoxAreNotDrawn) {
  const PdfPageDraws d = read_pdf_page_draws(pdf_fixture("offpage.pdf"), "");
  ASSERT_TRUE(d.readable);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(d.pages[0].text, U"InsideForminside");
  EXPECT_EQ(d.pages[0].glyphs, 6 + 11);
  const PdfCheckResult c =
      check_pdf_result(pdf_fixture("offpage.pdf"), "", pdf_fixture("offpage-cut.pdf"));
  EXPECT_EQ(c.loss, PDF_LOSS_NONE) << pdf_loss_name(c.loss);
}

// Readers take the ActualText of marked content for the glyphs inside it.
TEST(PdfPageDraws, ActualTextStandsForItsGlyphs) {
  const PdfPageDraws d = read_pdf_page_draws(pdf_fixture("actualtext.pdf"), "");
  ASSERT_TRUE(d.readable);
  ASSERT_EQ(d.pages.size(), 1u);
  EXPECT_EQ(d.pages[0].text, U"LaTeXafter");
  EXPECT_EQ(d.pages[0].glyphs, 10);
}

TEST(PdfPageDraws, UnreadableDocuments) {
  for (const char* f : {"random.bin", "empty.pdf", "no-pages.pdf"}) {
    const PdfPageDraws d = read_pdf_page_draws(pdf_fixture(f), "");
    EXPECT_FALSE(d.readable) << f;
    EXPECT_TRUE(d.pages.empty()) << f;
  }
  EXPECT_FALSE(read_pdf_page_draws(pdf_fixture("aes128.pdf"), "").readable);
  EXPECT_TRUE(read_pdf_page_draws(pdf_fixture("aes128.pdf"), "user-pw").readable);
}

TEST(PdfCheck, Losses) {
  TempDir dir;
  const std::string two_pages = dir.file("two.pdf");
  run_command("qpdf --empty --pages " + shell_quote(pdf_fixture("text.pdf")) + " 1-2 -- " +
              shell_quote(two_pages));
  struct Row {
    std::string input, password, result;
    int loss;
    int64_t page;
  } rows[] = {
      {pdf_fixture("text.pdf"), "", pdf_fixture("text.pdf"), PDF_LOSS_NONE, 0},
      {pdf_fixture("draws.pdf"), "", pdf_fixture("draws.pdf"), PDF_LOSS_NONE, 0},
      {pdf_fixture("aes128.pdf"), "user-pw", pdf_fixture("text.pdf"), PDF_LOSS_NONE, 0},
      {pdf_fixture("text.pdf"), "", two_pages, PDF_LOSS_PAGES, 3},
      {pdf_fixture("image-varied.pdf"), "", pdf_fixture("image-blank.pdf"),
       PDF_LOSS_IMAGE_CONTENT, 1},
      {pdf_fixture("image-blank.pdf"), "", pdf_fixture("image-varied.pdf"), PDF_LOSS_NONE, 0},
      {pdf_fixture("mono.pdf"), "", pdf_fixture("text.pdf"), PDF_LOSS_PAGES, 2},
      {pdf_fixture("photos.pdf"), "", pdf_fixture("tight.pdf"), PDF_LOSS_PAGES, 2},
      {pdf_fixture("tight.pdf"), "", pdf_fixture("mono.pdf"), PDF_LOSS_GLYPHS, 1},
      {pdf_fixture("mono.pdf"), "", pdf_fixture("tight.pdf"), PDF_LOSS_IMAGES, 1},
      {pdf_fixture("text.pdf"), "", pdf_fixture("random.bin"), PDF_LOSS_UNREADABLE_RESULT, 0},
      {pdf_fixture("random.bin"), "", pdf_fixture("text.pdf"), PDF_LOSS_UNREADABLE_INPUT, 0},
      {pdf_fixture("aes128.pdf"), "", pdf_fixture("text.pdf"), PDF_LOSS_UNREADABLE_INPUT, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input + " -> " + r.result);
    const PdfCheckResult c = check_pdf_result(r.input, r.password, r.result);
    EXPECT_EQ(c.loss, r.loss) << pdf_loss_name(c.loss);
    EXPECT_EQ(c.page, r.page);
    EXPECT_GE(c.duration_ms, 0);
  }
}

// One letter of a page mapped to a letter of another script is changed text, however little
// of the page it is; mapped to nothing it is lost text, within 2 %; a result that maps what
// the input left unmapped loses nothing.
TEST(PdfCheck, TextLosses) {
  struct Row {
    const char* input;
    const char* result;
    int loss;
  } rows[] = {
      {"lines.pdf", "lines-z-changed.pdf", PDF_LOSS_CHANGED_TEXT},
      {"lines-z-changed.pdf", "lines.pdf", PDF_LOSS_CHANGED_TEXT},
      {"lines.pdf", "lines-z-unmapped.pdf", PDF_LOSS_NONE},
      {"lines-z-unmapped.pdf", "lines.pdf", PDF_LOSS_NONE},
      {"lines.pdf", "lines-o-unmapped.pdf", PDF_LOSS_TEXT},
      {"lines-o-unmapped.pdf", "lines.pdf", PDF_LOSS_NONE},
      {"tounicode-arabic.pdf", "tounicode-arabic.pdf", PDF_LOSS_NONE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.input) + " -> " + r.result);
    const PdfCheckResult c = check_pdf_result(pdf_fixture(r.input), "", pdf_fixture(r.result));
    EXPECT_EQ(c.loss, r.loss) << pdf_loss_name(c.loss);
    EXPECT_EQ(c.page, r.loss == PDF_LOSS_NONE ? 0 : 1);
    if (r.loss != PDF_LOSS_NONE) {
      EXPECT_GT(c.input_value, 3000);
    }
  }
}

TEST(PdfCheck, LossNames) {
  EXPECT_STREQ(pdf_loss_name(PDF_LOSS_NONE), "none");
  EXPECT_STREQ(pdf_loss_name(PDF_LOSS_GLYPHS), "glyphs");
  EXPECT_STREQ(pdf_loss_name(PDF_LOSS_TEXT), "extractable-text");
  EXPECT_STREQ(pdf_loss_name(PDF_LOSS_IMAGE_CONTENT), "image-content");
  EXPECT_STREQ(pdf_loss_name(PDF_LOSS_CHANGED_TEXT), "changed-text");
  EXPECT_STREQ(pdf_loss_name(42), "unknown");
}

TEST(PdfPagesReadable, Documents) {
  EXPECT_TRUE(pdf_pages_readable(pdf_fixture("text.pdf"), ""));
  EXPECT_TRUE(pdf_pages_readable(pdf_fixture("resources-stream.pdf"), ""));
  EXPECT_TRUE(pdf_pages_readable(pdf_fixture("aes256.pdf"), "user-pw"));
  EXPECT_FALSE(pdf_pages_readable(pdf_fixture("aes256.pdf"), ""));
  EXPECT_FALSE(pdf_pages_readable(pdf_fixture("no-pages.pdf"), ""));
  EXPECT_FALSE(pdf_pages_readable(pdf_fixture("random.bin"), ""));
  EXPECT_FALSE(pdf_pages_readable("", ""));
}

}  // namespace
