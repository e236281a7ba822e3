// pdf_glyph_names.cc - glyph names to text, and the named encodings, from the generated tables.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "pdf/pdf_check_internal.h"

namespace pdf {

namespace {

// Turns glyph names into Unicode text, and character codes or string ids into glyph names, using
// tables parsed from string literals. Each table is split on first use into a function-local
// static and is only read after that. A glyph name is cut at its first '.', split at each '_', and
// every piece is looked up in the glyph list before being tried as a "uni" or "u" hexadecimal
// form. Input that matches nothing gives an empty string, not an error.
struct GlyphEntry {
  std::string_view name;
  char32_t code;
};

// The words are views into text, which must outlive them. Repeated spaces add no empty words, so
// an index counts words alone; the callers use that index as a character code or string id.
std::vector<std::string_view> split_words(const char* text) {
  std::vector<std::string_view> words;
  std::string_view all(text);
  size_t at = 0;
  while (at < all.size()) {
    const size_t end = std::min(all.find(' ', at), all.size());
    if (end > at) words.push_back(all.substr(at, end - at));
    // With no space left, end is all.size(), so this steps past the end and stops the loop.
    at = end + 1;
  }
  return words;
}

// Parsed once; the tables are string literals, so the views stay valid.
const std::vector<GlyphEntry>& glyph_list() {
  static const std::vector<GlyphEntry> list = [] {
    std::vector<GlyphEntry> out;
    std::string_view all(kGlyphList);
    size_t at = 0;
    while (at < all.size()) {
      const size_t end = std::min(all.find(';', at), all.size());
      const std::string_view entry = all.substr(at, end - at);
      const size_t space = entry.find(' ');
      // An entry without a space, such as the empty piece between two semicolons, is skipped.
      if (space != std::string_view::npos) {
        // strtoul stops at the first character that is not a hex digit, so an entry listing "0041
        // 0301" keeps just U+0041.
        out.push_back({entry.substr(0, space),
                       static_cast<char32_t>(std::strtoul(
                           std::string(entry.substr(space + 1)).c_str(), nullptr, 16))});
      }
      at = end + 1;
    }
    return out;
  }();
  return list;
}

const std::array<std::vector<std::string_view>, 5>& encodings() {
  static const std::array<std::vector<std::string_view>, 5> tables = [] {
    std::array<std::vector<std::string_view>, 5> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = split_words(kNamedEncodings[i]);
    return out;
  }();
  return tables;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// hex of n digits (n a multiple of step) as code points of step digits each; false if any is
// not a hex digit or a code point is a surrogate or past U+10FFFF.
bool hex_code_points(std::string_view hex, size_t step, std::u32string& out) {
  if (hex.empty() || hex.size() % step != 0) return false;
  for (size_t at = 0; at < hex.size(); at += step) {
    uint32_t v = 0;
    for (size_t k = 0; k < step; ++k) {
      const int d = hex_digit(hex[at + k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
    out.push_back(static_cast<char32_t>(v));
  }
  return true;
}

// One component of a glyph name (no '_', no suffix).
std::u32string component_text(std::string_view name) {
  std::u32string out;
  const auto& list = glyph_list();
  // The binary search needs the entries in ascending byte order of name. glyph_list keeps the
  // table's own order and does not sort, so an entry out of place could be missed.
  auto found = std::lower_bound(list.begin(), list.end(), name,
                                [](const GlyphEntry& e, std::string_view n) { return e.name < n; });
  if (found != list.end() && found->name == name) return std::u32string(1, found->code);
  // Four digits make one code point: "uni00410042" gives U+0041 and U+0042.
  if (name.size() >= 7 && name.substr(0, 3) == "uni" && hex_code_points(name.substr(3), 4, out)) {
    return out;
  }
  // A failed attempt can leave code points behind: "uni0041D800" pushes U+0041 before the
  // surrogate is refused.
  out.clear();
  // Here all the digits form one code point, so step is the whole length: "u1F600" gives U+1F600.
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u' &&
      hex_code_points(name.substr(1), name.size() - 1, out)) {
    return out;
  }
  return std::u32string();
}

}  // namespace

std::string encoding_glyph_name(int encoding, int code) {
  if (encoding < 0 || encoding >= 5 || code < 0 || code > 255) return std::string();
  const auto& table = encodings()[static_cast<size_t>(encoding)];
  // The word at index code is the glyph name; "." holds the place of a code that has none, so that
  // later words keep their index.
  if (static_cast<size_t>(code) >= table.size() || table[static_cast<size_t>(code)] == ".") {
    return std::string();
  }
  return std::string(table[static_cast<size_t>(code)]);
}

int named_encoding(const std::string& pdf_name) {
  if (pdf_name == "/StandardEncoding") return kEncodingStandard;
  if (pdf_name == "/WinAnsiEncoding") return kEncodingWinAnsi;
  if (pdf_name == "/MacRomanEncoding") return kEncodingMacRoman;
  if (pdf_name == "/MacExpertEncoding") return kEncodingMacExpert;
  return kEncodingNone;
}

std::u32string glyph_name_text(const std::string& name) {
  std::string_view base(name);
  // "A.alt" becomes "A", while ".notdef" becomes empty and so gives no text.
  base = base.substr(0, std::min(base.find('.'), base.size()));
  std::u32string out;
  size_t at = 0;
  // "f_i" yields the text of "f" followed by that of "i". A piece that is not recognised adds
  // nothing, and the others are still kept.
  while (at <= base.size() && !base.empty()) {
    const size_t end = std::min(base.find('_', at), base.size());
    out += component_text(base.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string cff_standard_string(int sid) {
  static const std::vector<std::string_view> strings = split_words(kCffStandardStrings);
  if (sid < 0 || static_cast<size_t>(sid) >= strings.size()) return std::string();
  return std::string(strings[static_cast<size_t>(sid)]);
}

}  // namespace pdf
