// pdf_page_text.cc - the text a page shows: glyphs placed on the page and mapped to Unicode
// through their fonts, and marked content's ActualText.
#include <algorithm>
#include <cmath>

#include "pdf/pdf_check_internal.h"

namespace pdf {

namespace {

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

// Text into the page's: white space is left out (readers place it by layout), and the Latin
// ligatures of U+FB00..FB06 become their letters.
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

}  // namespace

// The text matrix after a move of tx along the text line.
void move_text(Interp& in, double tx) {
  in.tm[4] += tx * in.tm[0];
  in.tm[5] += tx * in.tm[1];
}

void add_page_text(Interp& in, const std::u32string& text) {
  static const char32_t* const kLigatures[] = {U"ff", U"fi", U"fl", U"ffi", U"ffl", U"st", U"st"};
  if (text.size() > kMaxPageText - std::min(kMaxPageText, in.out.text.size())) {
    in.doc.too_large = true;  // checked before growing: one code may map to many characters
    return;
  }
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
}  // namespace pdf
