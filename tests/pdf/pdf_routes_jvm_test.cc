// pdf_routes_jvm_test.cc - through a real JVM, with the real Ghostscript and qpdf: a rewrite
// that drops annotations a viewer shows is not delivered, one that keeps them is; a level-0
// rewrite qpdf cannot read back is made again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jvm_harness.h"
#include "pdf_test_support.h"
#include "test_util.h"

// pdfwrite drops some kinds of annotation whole, a Watermark that is all its page shows among
// them; it keeps a Link, with or without the Print flag. A result that shows fewer of a kind
// takes the safe route, whose file keeps them; one that keeps them is Ghostscript's.
TEST(PdfAnnotationsJvm, ShownAnnotationsAreKept) {
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  struct Row {
    const char* fixture;
    const char* dropped;  // null: Ghostscript keeps the page's annotations
  } rows[] = {{"annot-caret.pdf", "Caret"},
              {"annot-polygon.pdf", "Polygon"},
              {"annot-watermark.pdf", "Watermark"},
              {"annot-link.pdf", nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fixture);
    TmpdirGuard tmpdir_guard;
    TempDir dir;
    const std::string input = pdf_fixture(r.fixture);
    const std::string out = dir.file("out.pdf");
    jvm::Listener listener;
    jvm::clear_log();
    {
      Fd in(input);
      ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, out.c_str(), nullptr, 3, false,
                                                        listener.obj()),
                0);
    }
    const auto lines = jvm::pdf_log_lines();
    const pdf::PdfAnnotations before = pdf::read_pdf_annotations(input, "");
    const pdf::PdfAnnotations after = pdf::read_pdf_annotations(out, "");
    ASSERT_TRUE(before.readable && after.readable);
    ASSERT_EQ(after.pages.size(), 1u);
    EXPECT_EQ(after.pages[0].shown, before.pages[0].shown);
    EXPECT_EQ(before.pages[0].shown.size(), 1u);
    if (r.dropped != nullptr) {
      EXPECT_TRUE(any_line(lines, std::string("pdf annotations lost page=1 subtype=") +
                                      r.dropped + " input=1 result=0"));
      EXPECT_TRUE(any_line(lines, "compress_pdf ghostscript result shows less page=1 lost="));
      EXPECT_FALSE(any_line(lines, "compress_pdf ghostscript success"));
      EXPECT_LT(file_size(out), file_size(input));
    } else {
      EXPECT_TRUE(any_line(lines, "compress_pdf result check passed pages=1"));
      EXPECT_TRUE(any_line(lines, "compress_pdf ghostscript success"));
      EXPECT_TRUE(without_ids(out) == without_ids(ghostscript_by_hand(input, dir)));
    }
  }
  unsetenv("SOURCE_DATE_EPOCH");
}

// qpdf writes a cross-reference stream without /Size for an input whose trailer has none, and
// cannot read it back: level 0 writes a plain table instead, with the text as it was.
TEST(PdfLosslessJvm, TrailerWithoutSize) {
  TmpdirGuard tmpdir_guard;
  TempDir dir;
  const std::string input = pdf_fixture("no-size.pdf");
  const std::string out = dir.file("out.pdf");
  jvm::Listener listener;
  jvm::clear_log();
  {
    Fd in(input);
    ASSERT_EQ(jvm::compress_pdf_fd_to_path_with_level(in.fd, out.c_str(), nullptr, 0, false,
                                                      listener.obj()),
              0);
  }
  const auto lines = jvm::pdf_log_lines();
  EXPECT_TRUE(any_line(lines, "compress_pdf lossless result unreadable, again without object"));
  EXPECT_TRUE(any_line(lines, "qpdf stage=qpdf-lossless-plain-xref-zlib9 expected code=0"));
  EXPECT_FALSE(any_line(lines, "compress_pdf keeps the input"));
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"out.pdf"});
  EXPECT_TRUE(pdf::pdf_pages_readable(out, ""));
  // Read as qpdf reads the input: with warnings for the trailer, without errors.
  EXPECT_EQ(run_command("qpdf --check " + shell_quote(out) + " >/dev/null 2>&1", false), 3);
  EXPECT_EQ(command_output("pdftotext -q " + shell_quote(out) + " -"),
            command_output("pdftotext -q " + shell_quote(input) + " -"));
  EXPECT_EQ(listener.events().back(), (ProgressEvent{100, "Done"}));
}
