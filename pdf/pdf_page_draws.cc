// pdf_page_draws.cc - what each page draws, and the text its fonts map its shown codes to.
//
// The bounds on bytes decoded, operators run and nesting followed are ours. Form XObjects and Type 3 glyph
// procedures are summarised once per (stream, resources) and scaled where they are used.
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cmath>
#include <exception>

#include "pdf/pdf.h"
#include "pdf/pdf_check_internal.h"

namespace pdf {

namespace {

// Bounds of one document's reading (see the header's contract).
constexpr size_t kMaxContentBytes = size_t{256} << 20;  // decoded content, all streams together
constexpr size_t kMaxStreamBytes = size_t{64} << 20;    // one decoded content stream
constexpr int64_t kMaxOperators = 50'000'000;
constexpr int kMaxDepth = 12;  // Form XObjects and glyph procedures inside each other
constexpr size_t kMaxPairedImages = 4096;  // images per page whose order is kept for pairing
constexpr size_t kMaxStackDepth = 256;     // q nesting kept; deeper pairs are only counted
constexpr size_t kMaxPageText = size_t{4} << 20;     // code points of one page's text
constexpr size_t kMaxCachedText = size_t{16} << 20;  // code points kept in form summaries

QPDFObjectHandle dict_key(QPDFObjectHandle h, const std::string& key) {
  return h.isDictionary() ? h.getKey(key) : QPDFObjectHandle::newNull();
}

bool name_is(QPDFObjectHandle h, const char* name) { return h.isName() && h.getName() == name; }

double number_or(QPDFObjectHandle h, double fallback) {
  return h.isNumber() ? h.getNumericValue() : fallback;
}

// Contributions are kept finite so that sums compare; a scale past the bound counts as the
// bound on both sides.
double bounded(double v) {
  v = std::fabs(v);
  return std::isfinite(v) ? std::min(v, 1e18) : 1e18;
}

void add_text(Doc& doc, std::u32string& to, const std::u32string& from) {
  if (from.size() > kMaxPageText - std::min(kMaxPageText, to.size())) {
    doc.too_large = true;
    return;
  }
  to += from;
}

// with_text false: a Type 3 glyph's own text, which readers do not extract.
void add_scaled(Doc& doc, Summary& to, const Summary& from, double scale, bool with_text) {
  to.glyphs += from.glyphs;
  to.dropped += from.dropped;
  to.extractable_glyphs += with_text ? from.extractable_glyphs : 0;
  to.images += from.images;
  to.image_area = bounded(to.image_area + bounded(from.image_area * scale));
  if (with_text) add_text(doc, to.text, from.text);
  for (const QPDFObjGen& og : from.order) {
    if (to.order.size() >= kMaxPairedImages) {
      to.order_full = true;
      break;
    }
    to.order.push_back(og);
  }
  to.order_full = to.order_full || from.order_full;
}

void add_image(Summary& s, QPDFObjGen og, double det) {
  s.images += 1;
  s.image_area = bounded(s.image_area + bounded(det));
  if (s.order.size() < kMaxPairedImages) {
    s.order.push_back(og);
  } else {
    s.order_full = true;
  }
}

// A PDF matrix [a b c d e f]; points are row vectors, so p' = p x M.
using Matrix = std::array<double, 6>;
constexpr Matrix kIdentity = {1, 0, 0, 1, 0, 0};

Matrix times(const Matrix& m, const Matrix& n) {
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

Operand& push_operand(Interp& in, Operand::Kind kind) {
  if (in.count == in.pool.size()) in.pool.emplace_back();
  Operand& o = in.pool[in.count++];
  o.kind = kind;
  o.text.clear();
  o.ends.clear();
  o.moves.clear();
  o.number = 0;
  return o;
}

Summary summarise_stream(Doc& doc, QPDFObjectHandle stream, QPDFObjectHandle resources,
                         QPDFObjGen owner, int depth, const PagePlace* place);

std::shared_ptr<FontInfo> font_named(Interp& in, const std::string& name) {
  auto found = in.font_names.find(name);
  if (found != in.font_names.end()) return found->second;
  std::shared_ptr<FontInfo> info;
  QPDFObjectHandle font = dict_key(dict_key(in.resources, "/Font"), name);
  if (font.isDictionary() && font.isIndirect()) {
    auto& slot = in.doc.fonts[font.getObjGen()];
    if (!slot) slot = std::make_shared<FontInfo>(read_font(font));
    info = slot;
  } else if (font.isDictionary()) {
    info = std::make_shared<FontInfo>(read_font(font));
  }
  if (in.font_names.size() < 1024) in.font_names.emplace(name, info);
  return info;
}

void show_type3(Interp& in, FontInfo& font, const char* codes, size_t len) {
  const double scale = font.type3_det * in.gs.font_size * in.gs.font_size * in.gs.h_scale *
                       in.tm_det * in.gs.ctm_det;
  QPDFObjectHandle resources = font.resources.isDictionary() ? font.resources : in.resources;
  const QPDFObjGen owner = font.resources.isDictionary() ? font.resources_owner : in.owner;
  for (size_t i = 0; i < len; ++i) {
    QPDFObjectHandle proc = font.procs[static_cast<uint8_t>(codes[i])];
    if (!proc.isStream()) continue;
    add_scaled(in.doc, in.out,
               summarise_stream(in.doc, proc, resources, owner, in.depth + 1, nullptr), scale,
               false);
  }
}

// One code's text into the page's: white space is left out (readers place it by layout), the
// Latin ligatures of U+FB00..FB06 become their letters, and a code that maps to nothing
// leaves kUnmapped.
// Text into the page's: white space is left out (readers place it by layout), and the Latin
// ligatures of U+FB00..FB06 become their letters.
void add_page_text(Interp& in, const std::u32string& text) {
  static const char32_t* const kLigatures[] = {U"ff", U"fi", U"fl", U"ffi", U"ffl", U"st", U"st"};
  for (char32_t c : text) {
    if (c == ' ' || c == 0xA0 || (c >= 0x09 && c <= 0x0D) || c == 0x3000 ||
        (c >= 0x2000 && c <= 0x200B)) {
      continue;
    }
    if (c >= 0xFB00 && c <= 0xFB06) {
      in.out.text += kLigatures[c - 0xFB00];
    } else {
      in.out.text.push_back(c);
    }
  }
}

// One code's text into the page's; a code that maps to nothing leaves kUnmapped. Inside
// marked content with an ActualText, that text stood for the glyphs.
void add_code_text(Interp& in, const FontInfo& font, const uint8_t* code, size_t len) {
  in.code_text.clear();
  const bool mapped = append_code_text(font, code, len, in.code_text);
  if (mapped) ++in.out.extractable_glyphs;
  if (in.actual_level != 0) return;
  if (!mapped) {
    in.out.text.push_back(kUnmapped);
    return;
  }
  add_page_text(in, in.code_text);
}

// A text string of a PDF: UTF-16BE after its byte order mark, else PDFDocEncoding (taken as
// Latin-1, which it matches in the letters).
std::u32string text_string(const std::string& bytes) {
  std::u32string out;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE &&
      static_cast<uint8_t>(bytes[1]) == 0xFF) {
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      uint32_t u = (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
        const uint32_t lo =
            (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
      out.push_back(static_cast<char32_t>(u));
    }
    return out;
  }
  for (char c : bytes) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Whether a glyph whose origin and advance (in text space) are these lies on the page.
bool on_page(const Interp& in, double advance) {
  if (!in.bounded_page) return true;
  const Matrix& t = in.tm;
  const Matrix& c = in.gs.ctm;
  // The origin (0, rise) and the end (advance, rise) of the glyph in text space, on the page.
  const double tx = in.gs.rise * t[2] + t[4], ty = in.gs.rise * t[3] + t[5];
  const double x = tx * c[0] + ty * c[2] + c[4], y = tx * c[1] + ty * c[3] + c[5];
  const double ex = advance * t[0], ey = advance * t[1];
  const double x2 = x + ex * c[0] + ey * c[2], y2 = y + ex * c[1] + ey * c[3];
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(x2) || !std::isfinite(y2)) return false;
  return std::max(x, x2) >= in.box[0] && std::min(x, x2) <= in.box[2] &&
         std::max(y, y2) >= in.box[1] && std::min(y, y2) <= in.box[3];
}

// The text matrix after a move of tx along the text line.
void move_text(Interp& in, double tx) {
  in.tm[4] += tx * in.tm[0];
  in.tm[5] += tx * in.tm[1];
}

void show_text(Interp& in, const char* codes, size_t len) {
  FontInfo* font = in.gs.font.get();
  const auto* p = reinterpret_cast<const uint8_t*>(codes);
  for (size_t at = 0; at < len;) {
    const size_t n = font != nullptr ? code_length(*font, p + at, len - at) : 1;
    const double width = font != nullptr ? code_advance(*font, p + at, n) : 0.5;
    const double advance = (width * in.gs.font_size + in.gs.char_spacing +
                            (n == 1 && p[at] == ' ' ? in.gs.word_spacing : 0)) * in.gs.h_scale;
    // A glyph whose advances are guesses is never judged off the page.
    if (font != nullptr && font->known_advances && !on_page(in, advance)) {
      ++in.out.dropped;
    } else {
      ++in.out.glyphs;
      if (font != nullptr) {
        add_code_text(in, *font, p + at, n);
      } else {
        in.out.text.push_back(kUnmapped);
      }
    }
    move_text(in, advance);
    at += n;
  }
  if (in.out.text.size() > kMaxPageText) in.doc.too_large = true;
  if (font != nullptr && font->type3 && in.depth < kMaxDepth) show_type3(in, *font, codes, len);
}

void do_xobject(Interp& in, const std::string& name) {
  QPDFObjectHandle x = dict_key(dict_key(in.resources, "/XObject"), name);
  if (!x.isStream()) return;
  QPDFObjectHandle dict = x.getDict();
  QPDFObjectHandle subtype = dict.getKey("/Subtype");
  if (name_is(subtype, "/Image")) {
    add_image(in.out, x.getObjGen(), in.gs.ctm_det);
    return;
  }
  if (!name_is(subtype, "/Form") || in.depth >= kMaxDepth) return;
  Matrix matrix = kIdentity;
  QPDFObjectHandle m = dict.getKey("/Matrix");
  if (m.isArray() && m.getArrayNItems() == 6) {
    for (size_t i = 0; i < 6; ++i) {
      matrix[i] = number_or(m.getArrayItem(static_cast<int>(i)), matrix[i]);
    }
  }
  const double det = matrix[0] * matrix[3] - matrix[1] * matrix[2];
  QPDFObjectHandle own = dict.getKey("/Resources");
  const bool has_own = own.isDictionary();
  const PagePlace place{in.box, times(matrix, in.gs.ctm)};
  const Summary form =
      summarise_stream(in.doc, x, has_own ? own : in.resources, has_own ? x.getObjGen() : in.owner,
                       in.depth + 1, in.bounded_page ? &place : nullptr);
  add_scaled(in.doc, in.out, form, det * in.gs.ctm_det, in.actual_level == 0);
}

// The last n operands as numbers; false when any of them is not one.
bool numbers(const Interp& in, size_t n, double* v) {
  if (in.count < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const Operand& o = in.pool[in.count - n + i];
    if (o.kind != Operand::kNumber) return false;
    v[i] = o.number;
  }
  return true;
}

const Operand* last(const Interp& in, Operand::Kind kind) {
  return in.count > 0 && in.pool[in.count - 1].kind == kind ? &in.pool[in.count - 1] : nullptr;
}

// An operator of at most two bytes as a number ('T' * 256 + 'j' for Tj); 0 for longer ones,
// none of which this reader runs.
constexpr int op_key(const char* op) { return op[1] == 0 ? op[0] : op[0] * 256 + op[1]; }
int op_key(const std::string& op) {
  if (op.empty() || op.size() > 2) return 0;
  return op.size() == 1 ? static_cast<uint8_t>(op[0])
                        : static_cast<uint8_t>(op[0]) * 256 + static_cast<uint8_t>(op[1]);
}

// Text state and positioning operators.
void run_text_operator(Interp& in, int op) {
  double v[6];
  if (op == op_key("BT")) {
    in.tm_det = 1;
    in.tm = in.tlm = kIdentity;
  } else if (op == op_key("Tm") && numbers(in, 6, v)) {
    in.tm_det = bounded(v[0] * v[3] - v[1] * v[2]);
    in.tm = in.tlm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
  } else if ((op == op_key("Td") || op == op_key("TD")) && numbers(in, 2, v)) {
    if (op == op_key("TD")) in.gs.leading = -v[1];
    in.tm = in.tlm = times(Matrix{1, 0, 0, 1, v[0], v[1]}, in.tlm);
  } else if (op == op_key("T*") || op == op_key("'") || op == op_key("\"")) {
    if (op == op_key("\"") && numbers(in, 3, v)) {
      in.gs.word_spacing = v[0];
      in.gs.char_spacing = v[1];
    }
    in.tm = in.tlm = times(Matrix{1, 0, 0, 1, 0, -in.gs.leading}, in.tlm);
  } else if (op == op_key("Tc") && numbers(in, 1, v)) {
    in.gs.char_spacing = v[0];
  } else if (op == op_key("Tw") && numbers(in, 1, v)) {
    in.gs.word_spacing = v[0];
  } else if (op == op_key("TL") && numbers(in, 1, v)) {
    in.gs.leading = v[0];
  } else if (op == op_key("Ts") && numbers(in, 1, v)) {
    in.gs.rise = v[0];
  } else if (op == op_key("Tz") && numbers(in, 1, v)) {
    in.gs.h_scale = bounded(v[0] / 100);
  } else if (op == op_key("Tf") && numbers(in, 1, v) && in.count >= 2 &&
             in.pool[in.count - 2].kind == Operand::kName) {
    in.gs.font_size = v[0];
    in.gs.font = font_named(in, in.pool[in.count - 2].text);
  }
}

void run_state_operator(Interp& in, int op) {
  double v[6];
  if (op == op_key("q")) {
    if (in.stack.size() < kMaxStackDepth) {
      in.stack.push_back(in.gs);
    } else {
      ++in.lost_saves;
    }
  } else if (op == op_key("Q")) {
    if (in.lost_saves > 0) {
      --in.lost_saves;
    } else if (!in.stack.empty()) {
      in.gs = in.stack.back();
      in.stack.pop_back();
    }
  } else if (op == op_key("cm") && numbers(in, 6, v)) {
    in.gs.ctm_det = bounded(in.gs.ctm_det * (v[0] * v[3] - v[1] * v[2]));
    in.gs.ctm = times(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, in.gs.ctm);
  } else {
    run_text_operator(in, op);
  }
}

void run_operator(Interp& in, int op) {
  if (op == op_key("Tj") || op == op_key("'") || op == op_key("\"")) {
    if (op != op_key("Tj")) run_text_operator(in, op);
    if (const Operand* s = last(in, Operand::kString)) {
      show_text(in, s->text.data(), s->text.size());
    }
  } else if (op == op_key("TJ")) {
    if (const Operand* a = last(in, Operand::kArray)) {
      size_t from = 0;
      for (size_t i = 0; i < a->ends.size(); ++i) {
        move_text(in, -a->moves[i] / 1000 * in.gs.font_size * in.gs.h_scale);
        show_text(in, a->text.data() + from, a->ends[i] - from);
        from = a->ends[i];
      }
    }
  } else if (op == op_key("Do")) {
    if (const Operand* n = last(in, Operand::kName)) do_xobject(in, n->text);
  } else {
    run_state_operator(in, op);
  }
}

// The ActualText of a BDC's properties, given inline (the operands then hold its name and its
// string) or by name in the resources' Properties; false when there is none.
bool actual_text(const Interp& in, std::string& out) {
  for (size_t i = 1; i + 1 < in.count; ++i) {
    if (in.pool[i].kind == Operand::kName && in.pool[i].text == "/ActualText" &&
        in.pool[i + 1].kind == Operand::kString) {
      out = in.pool[i + 1].text;
      return true;
    }
  }
  if (in.count != 2 || in.pool[1].kind != Operand::kName) return false;
  QPDFObjectHandle props = dict_key(dict_key(in.resources, "/Properties"), in.pool[1].text);
  QPDFObjectHandle text = dict_key(props, "/ActualText");
  if (!text.isString()) return false;
  out = text.getStringValue();
  return true;
}

void marked_content(Interp& in, const std::string& op) {
  if (op == "EMC") {
    if (in.marked_depth > 0 && in.marked_depth-- == in.actual_level) in.actual_level = 0;
    return;
  }
  ++in.marked_depth;
  std::string text;
  if (op == "BDC" && in.actual_level == 0 && actual_text(in, text)) {
    in.actual_level = in.marked_depth;
    add_page_text(in, text_string(text));
  }
}

// One token into the operands (or into the array being read); an operator is run.
void take_token(Interp& in, ContentLexer& lx, ContentToken& t) {
  Operand* array = in.array_depth > 0 && in.count > 0 && in.pool[in.count - 1].kind == Operand::kArray
                       ? &in.pool[in.count - 1]
                       : nullptr;
  switch (t.kind) {
    case ContentToken::kString:
      if (array != nullptr) {
        array->text += t.text;
        array->ends.push_back(array->text.size());
        array->moves.push_back(array->number);  // the numbers since the last string
        array->number = 0;
      } else {
        push_operand(in, Operand::kString).text.swap(t.text);
      }
      break;
    case ContentToken::kName:
      if (array == nullptr) push_operand(in, Operand::kName).text.swap(t.text);
      break;
    case ContentToken::kNumber:
      if (array != nullptr) {
        array->number += t.number;
      } else {
        push_operand(in, Operand::kNumber).number = t.number;
      }
      break;
    case ContentToken::kArrayOpen:
      if (in.array_depth++ == 0) push_operand(in, Operand::kArray);
      break;
    case ContentToken::kArrayClose:
      in.array_depth = std::max(0, in.array_depth - 1);
      break;
    case ContentToken::kWord:
      if (array != nullptr) break;  // true, false, null inside an array
      ++in.doc.operators;
      if (t.text == "BI") {
        skip_inline_image(lx);
        add_image(in.out, QPDFObjGen(), in.gs.ctm_det);
      } else if (t.text == "BDC" || t.text == "BMC" || t.text == "EMC") {
        marked_content(in, t.text);
      } else if (const int op = op_key(t.text)) {
        run_operator(in, op);
      }
      in.count = 0;
      break;
    case ContentToken::kOther:
      break;
  }
  if (in.count > 64) in.count = 0;
}

void interpret(Interp& in, const std::string& content) {
  ContentLexer lx{reinterpret_cast<const uint8_t*>(content.data()),
                  reinterpret_cast<const uint8_t*>(content.data()) + content.size()};
  ContentToken t;
  while (!in.doc.too_large && next_content_token(lx, t)) {
    if (in.doc.operators > kMaxOperators) {
      in.doc.too_large = true;
      return;
    }
    take_token(in, lx, t);
  }
}

// Decodes a content stream (or a page's array of them) within the document's bounds.
bool read_content(Doc& doc, QPDFObjectHandle contents, std::string& out) {
  std::vector<QPDFObjectHandle> streams;
  if (contents.isStream()) streams.push_back(contents);
  if (contents.isArray()) streams = contents.getArrayAsVector();
  out.clear();
  std::string part;
  for (QPDFObjectHandle& s : streams) {
    if (!s.isStream()) continue;
    const size_t cap = std::min(kMaxStreamBytes, kMaxContentBytes - doc.content_bytes);
    if (!decode_stream(s, cap, part) || part.size() > kMaxStreamBytes - out.size()) {
      doc.too_large = true;
      return false;
    }
    doc.content_bytes += part.size();
    out += part;
    out += '\n';
  }
  return true;
}

// A summary made without a place is kept for every use; one that shows glyphs where the place
// matters is made again at each use, since another place may drop other glyphs.
Summary summarise_stream(Doc& doc, QPDFObjectHandle stream, QPDFObjectHandle resources,
                         QPDFObjGen owner, int depth, const PagePlace* place) {
  const auto key = std::make_pair(stream.getObjGen(), owner);
  auto found = doc.summaries.find(key);
  const auto place_free = [](const Summary& s) { return s.glyphs == 0 && s.dropped == 0; };
  if (found != doc.summaries.end() && (place == nullptr || place_free(found->second))) {
    return found->second;
  }
  if (!doc.running.insert(key).second) return Summary{};  // it draws itself: nothing more
  Summary s = run_content(doc, stream, resources, owner, depth, place);
  doc.running.erase(key);
  if (place != nullptr && !place_free(s)) return s;
  if (s.text.size() <= kMaxCachedText - std::min(kMaxCachedText, doc.cached_text)) {
    doc.cached_text += s.text.size();
    doc.summaries.emplace(key, s);
  }
  return s;
}

}  // namespace

Summary run_content(Doc& doc, QPDFObjectHandle contents, QPDFObjectHandle resources,
                    QPDFObjGen owner, int depth, const PagePlace* place) {
  Summary out;
  std::string content;
  if (doc.too_large || !read_content(doc, contents, content)) return out;
  Interp in(doc, resources, owner, depth, out);
  if (place != nullptr) {
    in.bounded_page = true;
    in.box = place->box;
    in.gs.ctm = place->ctm;
  }
  interpret(in, content);
  return out;
}

}  // namespace pdf
