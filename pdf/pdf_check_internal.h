// pdf_check_internal.h - the pieces the result check's files share: glyph tables, fonts'
// text, what a page draws, and the text comparison. Not part of the folder's surface (pdf.h).
#pragma once

#include <qpdf/Buffer.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pdf {

// ---- Generated tables (pdf_glyph_tables.cc) ------------------------------------------------
extern const char* const kGlyphList;
extern const char* const kNamedEncodings[5];
extern const char* const kCffStandardStrings;

enum NamedEncoding : int {
  kEncodingNone = -1,
  kEncodingStandard = 0,
  kEncodingWinAnsi = 1,
  kEncodingMacRoman = 2,
  kEncodingMacExpert = 3,
  kEncodingSymbol = 4,
};

// ---- Glyph names (pdf_glyph_names.cc) ------------------------------------------------------

// The name of code 0..255 in a named encoding; empty for none.
[[nodiscard]] std::string encoding_glyph_name(int encoding, int code);
// The named encoding a PDF name (with its '/') stands for, or kEncodingNone.
[[nodiscard]] int named_encoding(const std::string& pdf_name);
// The text of a glyph name as the standard glyph list, "uniXXXX", "uXXXX[XX]", ligatures
// joined by '_' and suffixes after '.' give it; empty when the name gives none.
[[nodiscard]] std::u32string glyph_name_text(const std::string& name);
// CFF standard string sid (0..390); empty past them.
[[nodiscard]] std::string cff_standard_string(int sid);

// ---- Object access ---------------------------------------------------------------------------

// Readers that take a damaged document's objects as they come: a wrong type reads as absent.
inline bool name_is(QPDFObjectHandle h, const char* name) {
  return h.isName() && h.getName() == name;
}
inline QPDFObjectHandle dict_key(QPDFObjectHandle h, const std::string& key) {
  return h.isDictionary() ? h.getKey(key) : QPDFObjectHandle::newNull();
}
inline double number_or(QPDFObjectHandle h, double fallback) {
  return h.isNumber() ? h.getNumericValue() : fallback;
}

// ---- Streams and tokens (pdf_fonts.cc) -----------------------------------------------------

// The decoded bytes of a stream, at most cap; false when it holds more.
[[nodiscard]] bool decode_stream(QPDFObjectHandle stream, size_t cap, std::string& out);

// Tokens of bytes that outlive it (a content stream or a CMap), read by libqpdf's tokenizer.
struct TokenSource {
  explicit TokenSource(const std::string& data);
  Buffer buffer;
  std::shared_ptr<InputSource> input;
  QPDFTokenizer tokenizer;
};
// The next token, tt_eof at the end; bad tokens come as tt_bad, nothing throws.
[[nodiscard]] QPDFTokenizer::Token next_token(TokenSource& source);

// ---- Content stream tokens (pdf_content_lexer.cc) ------------------------------------------

struct ContentLexer {
  const uint8_t* p;
  const uint8_t* end;
};
struct ContentToken {
  enum Kind { kNumber, kName, kString, kArrayOpen, kArrayClose, kWord, kOther } kind = kOther;
  double number = 0;
  std::string text;  // a name with its '/', a string's bytes, an operator or keyword
};
// The next token into t (its buffer reused); false at the end.
bool next_content_token(ContentLexer& lx, ContentToken& t);
// From just after "BI" to just after the inline image's "EI".
void skip_inline_image(ContentLexer& lx);

// ---- Embedded font programs (pdf_font_programs.cc) -----------------------------------------

// A glyph name per code, empty for none.
using GlyphNames = std::array<std::string, 256>;
// The built-in encoding of a Type 1 program (FontFile) or of a bare CFF program (FontFile3
// of subtype Type1C) into names; false when the program gives none (a CID-keyed CFF, the
// expert encoding, an unreadable program).
bool type1_encoding(QPDFObjectHandle file, GlyphNames& names);
bool cff_encoding(QPDFObjectHandle file, GlyphNames& names);

// ---- Fonts (pdf_fonts.cc) ------------------------------------------------------------------

struct CodeRange {
  int bytes;
  std::array<uint8_t, 4> low, high;
};

// What a reader gets from a font's codes. A code with empty text maps to nothing.
struct FontInfo {
  bool composite = false;          // Type 0: codes split by `ranges`, looked up in `codes`
  std::vector<CodeRange> ranges;   // a Type 0 font's codespace; empty: two bytes a code
  int unicode_codes = 0;           // a Unicode CMap's codes are the text: 8, 16 or 32 bits
  std::array<std::u32string, 256> simple;            // a simple font's text per code
  std::unordered_map<uint32_t, std::u32string> codes;  // a Type 0 font's ToUnicode entries
  // Advances in text space per unit of font size: a simple font's per code, a Type 0 font's
  // per CID (from W; the code counts as the CID) and its default (DW).
  std::array<double, 256> advances{};
  std::unordered_map<uint32_t, double> cid_advances;
  double default_advance = 0.5;
  bool known_advances = true;  // false: a simple font without Widths (a standard font's own)
  bool type3 = false;
  double type3_det = 0;            // determinant of a Type 3 font's FontMatrix
  std::array<QPDFObjectHandle, 256> procs;  // a Type 3 font's glyph procedure per code
  QPDFObjectHandle resources;      // a Type 3 font's own resources, when it has them
  QPDFObjGen resources_owner;
};

// Reads a font dictionary (anything else gives a font that maps nothing). Font programs and
// CMaps are read up to kMaxFontBytes each. May throw qpdf's exceptions.
[[nodiscard]] FontInfo read_font(QPDFObjectHandle font);
// The length of the code at p (left bytes remain, at least 1).
[[nodiscard]] size_t code_length(const FontInfo& font, const uint8_t* p, size_t left);
// The advance of one code in text space per unit of font size.
[[nodiscard]] double code_advance(const FontInfo& font, const uint8_t* code, size_t len);
// Appends the text of one code to out; false (nothing appended) when it maps to nothing.
bool append_code_text(const FontInfo& font, const uint8_t* code, size_t len, std::u32string& out);

constexpr size_t kMaxFontBytes = size_t{16} << 20;  // one font program or CMap
constexpr size_t kMaxCMapEntries = size_t{1} << 20;  // codes one ToUnicode map may give
constexpr size_t kMaxCMapChars = size_t{4} << 20;    // characters it may give them in all

// ---- What pages draw (pdf_page_draws.cc) ---------------------------------------------------

// In a page's text, one code that maps to nothing.
constexpr char32_t kUnmapped = 0xFFFFFFFF;

struct Summary {
  int64_t glyphs = 0;
  int64_t dropped = 0;  // glyphs placed outside the page, counted nowhere else
  int64_t extractable_glyphs = 0;
  int64_t images = 0;
  double image_area = 0;
  std::u32string text;            // mapped codes' text (no white space), kUnmapped for others
  std::vector<QPDFObjGen> order;  // images in drawing order; a null one for inline images
  bool order_full = false;        // more images than kMaxPairedImages
};

struct Doc {
  std::unique_ptr<QPDF> pdf;
  size_t content_bytes = 0;
  size_t cached_text = 0;  // text held in `summaries`
  int64_t operators = 0;
  bool too_large = false;
  std::map<QPDFObjGen, std::shared_ptr<FontInfo>> fonts;
  std::map<std::pair<QPDFObjGen, QPDFObjGen>, Summary> summaries;
  std::set<std::pair<QPDFObjGen, QPDFObjGen>> running;  // summaries being made (cycles)
  std::map<QPDFObjGen, int> uniformity;                 // per image: see ImageLook
};

// Opens path; false when it has no page. Throws qpdf's exceptions (pdf_pages.cc).
[[nodiscard]] bool open_doc(Doc& doc, const std::string& path, const std::string& password);
// What page (of doc) draws; doc.too_large is set past a bound (pdf_pages.cc).
[[nodiscard]] Summary read_page(Doc& doc, QPDFObjectHandle page);
// Where contents are drawn on a page: its media box (x0 y0 x1 y1) and the matrix from the
// contents' space to the page's.
struct PagePlace {
  std::array<double, 4> box;
  std::array<double, 6> ctm;
};
// What contents (a stream or an array of them) draw with these resources, whose owner keys
// the summaries of the forms they call; depth counts the forms and glyph procedures around
// them. place: where they land on a page, which drops the glyphs placed outside it; null for
// a page without a media box.
[[nodiscard]] Summary run_content(Doc& doc, QPDFObjectHandle contents, QPDFObjectHandle resources,
                                  QPDFObjGen owner, int depth, const PagePlace* place);

// ---- Interpreting content (pdf_page_draws.cc, pdf_page_text.cc) ----------------------------

constexpr int kMaxDepth = 12;                      // Form XObjects and glyph procedures nested
constexpr size_t kMaxPageText = size_t{4} << 20;  // code points of one page's text

// A PDF matrix [a b c d e f]; points are row vectors, so p' = p x M.
using Matrix = std::array<double, 6>;
constexpr Matrix kIdentity = {1, 0, 0, 1, 0, 0};

inline Matrix times(const Matrix& m, const Matrix& n) {
  return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
          m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
          m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
}

struct GraphicsState {
  double ctm_det = 1;
  Matrix ctm = kIdentity;
  std::shared_ptr<FontInfo> font;
  double font_size = 1;
  double h_scale = 1;
  double char_spacing = 0, word_spacing = 0, leading = 0, rise = 0;
};

// Operands are reused from one operator to the next, keeping their buffers.
struct Operand {
  enum Kind { kNumber, kName, kString, kArray } kind = kNumber;
  double number = 0;
  std::string text;          // a name's (with its '/') or a string's bytes; an array's strings
  std::vector<size_t> ends;  // an array's strings: where each ends in text
  std::vector<double> moves;  // an array's strings: the numbers just before each, added up
};

struct Interp {
  Interp(Doc& d, QPDFObjectHandle r, QPDFObjGen o, int dep, Summary& s)
      : doc(d), resources(r), owner(o), depth(dep), out(s) {}
  Doc& doc;
  QPDFObjectHandle resources;
  QPDFObjGen owner;  // whose resources these are: the key of the summaries made here
  int depth;
  Summary& out;
  GraphicsState gs;
  std::vector<GraphicsState> stack;
  size_t lost_saves = 0;  // q beyond kMaxStackDepth
  double tm_det = 1;
  Matrix tm = kIdentity, tlm = kIdentity;  // text and text line matrices
  // The page's media box, when these contents land on a page at a known place: glyphs placed
  // outside it are not drawn, and readers extract none of them.
  bool bounded_page = false;
  std::array<double, 4> box{};
  std::vector<Operand> pool;  // operands[0..count) of the coming operator
  size_t count = 0;
  int array_depth = 0;
  std::map<std::string, std::shared_ptr<FontInfo>> font_names;  // Tf lookups in these resources
  std::u32string code_text;  // one code's text, before white space is dropped
  // Marked content: its nesting, and the level whose ActualText stands for the text of the
  // glyphs inside it (0: none), as readers take it.
  int marked_depth = 0;
  int actual_level = 0;
};

// Contributions are kept finite so that sums compare; a scale past the bound counts as the
// bound on both sides.
[[nodiscard]] double bounded(double v);
// The last n operands as numbers; false when any of them is not one.
[[nodiscard]] bool numbers(const Interp& in, size_t n, double* v);
// The last operand when it is of that kind, else null.
[[nodiscard]] const Operand* last(const Interp& in, Operand::Kind kind);
// An operator of at most two bytes as a number ('T' * 256 + 'j' for Tj); 0 for longer ones.
constexpr int op_key(const char* op) { return op[1] == 0 ? op[0] : op[0] * 256 + op[1]; }
[[nodiscard]] int op_key(const std::string& op);
// What a Type 3 font's glyph procedures for these codes draw, into in.out (pdf_page_draws.cc).
void show_type3(Interp& in, FontInfo& font, const char* codes, size_t len);
// Tj and its kin: the codes shown in the current font, placed and mapped to text.
void show_text(Interp& in, const char* codes, size_t len);
// A text state or positioning operator (BT, Tm, Td, TD, T*, ', ", Tc, Tw, TL, Ts, Tz, Tf).
void run_text_operator(Interp& in, int op);
// BDC, BMC and EMC: marked content, whose ActualText stands for the glyphs inside it.
void marked_content(Interp& in, const std::string& op);
// The text matrix moved by tx along the text line.
void move_text(Interp& in, double tx);
// Text into the page's, white space left out and the Latin ligatures as their letters.
void add_page_text(Interp& in, const std::u32string& text);

// ---- Images (pdf_images.cc) ----------------------------------------------------------------

enum ImageLook { kUndecodable = 0, kNearUniform = 1, kVaried = 2 };
// How an image XObject of doc looks, decoded within budget (bytes, lowered by what it used).
[[nodiscard]] int image_look(Doc& doc, QPDFObjGen og, size_t& budget);

// ---- Text (pdf_text_compare.cc) ------------------------------------------------------------

struct TextVerdict {
  int64_t input_chars = 0;  // the input's mapped characters
  int64_t kept_chars = 0;   // of those, the ones the result shows in the same order
  bool enough = false;      // kept_chars >= 98 % of input_chars, less a slack of 2
  bool changed = false;     // the result shows other characters where the input showed some
  bool over_budget = false;  // the comparison ran past its work bound: nothing is known
};
// Compares a page's text of input and result (as Summary::text). work is the cells the
// comparison may still use; it is lowered by what it used.
[[nodiscard]] TextVerdict compare_text(const std::u32string& in, const std::u32string& out,
                                       int64_t& work);

}  // namespace pdf
