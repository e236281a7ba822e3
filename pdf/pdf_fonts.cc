// pdf_fonts.cc - what text a reader gets from a font's codes: ToUnicode maps, encodings and
// their glyph names, the built-in encoding of an embedded Type 1 or CFF program, and the
// predefined CMaps whose codes are Unicode.
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pl_Function.hh>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "pdf/pdf_check_internal.h"

namespace pdf {

// ---- Streams and tokens --------------------------------------------------------------------

namespace {

// Turns a font dictionary into a FontInfo, then answers questions about single character codes
// from it. read_font fills the tables: simple fonts get a text and an advance for each of 256
// codes, while composite ones keep code ranges, a ToUnicode map and CID advances. code_length
// finds the length that code_advance and append_code_text need for the same code. decode_stream
// and the token source feed both the CMap reader here and the font program readers, with limits on
// bytes, entries and characters so that a damaged or huge font cannot grow the tables without end.
struct StreamTooLarge : std::length_error {
  StreamTooLarge() : std::length_error("stream over the check's bound") {}
};

}  // namespace

// Gives false once the decoded data would pass cap; out then holds the part before the block that
// did not fit. Errors from qpdf itself go on to the caller.
bool decode_stream(QPDFObjectHandle stream, size_t cap, std::string& out) {
  out.clear();
  bool filtered = false, stopped = false;
  Pl_Function pipe("pdf-check", nullptr, [&](unsigned char const* data, size_t len) {
    // out never exceeds cap, so the subtraction cannot wrap. stopped is tested too, in case the
    // pipe is written to again after the first throw.
    if (stopped || len > cap - out.size()) {
      stopped = true;
      throw StreamTooLarge();
    }
    out.append(reinterpret_cast<const char*>(data), len);
  });
  try {
    stream.pipeStreamData(&pipe, &filtered, 0, qpdf_dl_specialized, true);
  } catch (const std::exception&) {
    // stopped tells this function's own exception from a real decoding error, whatever type it
    // arrives as.
    if (!stopped) throw;
  }
  return !stopped;
}

// The bytes are not copied: data must outlive the source and stay unchanged, so a temporary string
// must not be passed.
TokenSource::TokenSource(const std::string& data)
    : buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), data.size()),
      input(std::make_shared<BufferInputSource>("pdf-check", &buffer)) {
  tokenizer.allowEOF();
}

// A failure reads as the end of the input, so loops over tokens need only tt_eof to stop.
QPDFTokenizer::Token next_token(TokenSource& source) {
  try {
    return source.tokenizer.readToken(source.input, "pdf-check", true);
  } catch (const std::exception&) {
    return QPDFTokenizer::Token(QPDFTokenizer::tt_eof, "");
  }
}

namespace {

// Big-endian, with the length lost: <41> and <0041> both give 65. append_code_text forms its key
// the same way, so lookups match what read_cmap stored.
uint32_t code_value(const std::string& bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return v;
}

// UTF-16BE to code points; an unpaired surrogate is dropped.
std::u32string utf16_text(const std::string& bytes) {
  std::u32string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
    // D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. Without a low half next, only this
    // unit is passed over and the following one is read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const uint32_t lo = (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out.push_back(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        i += 2;
        continue;
      }
    }
    if (u < 0xD800 || u > 0xDFFF) out.push_back(static_cast<char32_t>(u));
  }
  if (out.size() == 1 && out[0] == 0) out.clear();  // a code mapped to NUL maps to nothing
  return out;
}

// ---- ToUnicode CMaps -----------------------------------------------------------------------

struct CMapText {
  std::vector<CodeRange> ranges;
  std::unordered_map<uint32_t, std::u32string> codes;
  size_t chars = 0;  // held in codes: a range repeats its text, so this is bounded apart

  // Stores or replaces the text of a code. Replaced text stays counted in chars, so chars can be
  // more than the map holds but never less.
  void set(uint32_t code, std::u32string text) {
    if (text.size() > kMaxCMapChars - std::min(kMaxCMapChars, chars)) {
      chars = kMaxCMapChars;  // full: the map reads no further
      return;
    }
    chars += text.size();
    codes[code] = std::move(text);
  }
};

// Bounds are kept for each byte, not for the number as a whole, and code_length compares them that
// way. Ranges with unequal or unusable lengths are dropped, as are those after the first 256.
void add_range(const std::string& lo, const std::string& hi, std::vector<CodeRange>& ranges) {
  if (lo.size() != hi.size() || lo.empty() || lo.size() > 4 || ranges.size() >= 256) return;
  CodeRange r{static_cast<int>(lo.size()), {}, {}};
  for (size_t k = 0; k < r.low.size() && k < lo.size(); ++k) {
    r.low[k] = static_cast<uint8_t>(lo[k]);
    r.high[k] = static_cast<uint8_t>(hi[k]);
  }
  ranges.push_back(r);
}

// One bfrange: lo..hi from dst (whose last UTF-16 unit counts up) or from an array of texts.
void add_bfrange(CMapText& map, uint32_t lo, uint32_t hi, const std::string& dst,
                 const std::vector<std::string>& dsts) {
  if (hi < lo || hi - lo >= 65536) return;
  for (uint32_t c = lo; c <= hi && map.codes.size() < kMaxCMapEntries && map.chars < kMaxCMapChars;
       ++c) {
    if (!dsts.empty()) {
      if (c - lo >= dsts.size()) break;
      map.set(c, utf16_text(dsts[c - lo]));
      continue;
    }
    std::string bytes = dst;
    if (bytes.size() < 2) break;
    uint32_t last = (static_cast<uint8_t>(bytes[bytes.size() - 2]) << 8) |
                    static_cast<uint8_t>(bytes.back());
    // With lo 5 and dst 0041, code 7 gets 0041 + 2 = 0043, a C. The count does not carry into the
    // unit before it: past FFFF the range ends.
    last += c - lo;
    if (last > 0xFFFF) break;
    bytes[bytes.size() - 2] = static_cast<char>(last >> 8);
    bytes.back() = static_cast<char>(last & 0xff);
    map.set(c, utf16_text(bytes));
  }
}

// Reads the codespace ranges and the bfchar and bfrange entries of a CMap.
CMapText read_cmap(QPDFObjectHandle stream) {
  // The words that begin and end a block bracket its entries, so the reader remembers the section
  // it is in, gathers strings and acts when an entry has all its parts. A missing or oversized
  // stream gives an empty map. When a limit is reached, what was read so far is kept.
  CMapText map;
  std::string data;
  if (!stream.isStream() || !decode_stream(stream, kMaxFontBytes, data)) return map;
  TokenSource source(data);
  enum { kNone, kCodespace, kChar, kRange } section = kNone;
  std::vector<std::string> strings;  // operands of the current entry
  std::vector<std::string> array;
  bool in_array = false;
  for (;;) {
    QPDFTokenizer::Token t = next_token(source);
    const auto type = t.getType();
    if (type == QPDFTokenizer::tt_eof || map.codes.size() >= kMaxCMapEntries ||
        map.chars >= kMaxCMapChars) {
      break;
    }
    if (type == QPDFTokenizer::tt_word) {
      const std::string& w = t.getValue();
      // Words that open or close nothing leave the section as it is. Each word also drops
      // half-gathered strings, so a damaged entry cannot shift the ones in the next section.
      section = w == "begincodespacerange" ? kCodespace
                : w == "beginbfchar"       ? kChar
                : w == "beginbfrange"      ? kRange
                : w.compare(0, 3, "end") == 0 ? kNone
                                              : section;
      strings.clear();
      continue;
    }
    if (section == kNone) continue;
    if (type == QPDFTokenizer::tt_array_open) {
      in_array = true;
      array.clear();
      continue;
    }
    if (type == QPDFTokenizer::tt_array_close && in_array) {
      in_array = false;
      if (section == kRange && strings.size() == 2) {
        add_bfrange(map, code_value(strings[0]), code_value(strings[1]), std::string(), array);
      }
      strings.clear();
      continue;
    }
    // A bfchar entry may give a glyph name instead of a string, such as <27> /quotesingle.
    if (type == QPDFTokenizer::tt_name && section == kChar && strings.size() == 1) {
      map.set(code_value(strings[0]), glyph_name_text(t.getValue().substr(1)));
      strings.clear();
      continue;
    }
    if (type != QPDFTokenizer::tt_string) continue;
    if (in_array) {
      // 65536 is also the longest range that add_bfrange takes, so no usable text is lost.
      if (array.size() < 65536) array.push_back(t.getValue());
      continue;
    }
    strings.push_back(t.getValue());
    if (section == kCodespace && strings.size() == 2) {
      add_range(strings[0], strings[1], map.ranges);
      strings.clear();
    } else if (section == kChar && strings.size() == 2) {
      map.set(code_value(strings[0]), utf16_text(strings[1]));
      strings.clear();
    } else if (section == kRange && strings.size() == 3) {
      add_bfrange(map, code_value(strings[0]), code_value(strings[1]), strings[2], {});
      strings.clear();
    }
  }
  return map;
}

using Names = GlyphNames;

void fill_named(int encoding, Names& names) {
  for (int c = 0; c < 256; ++c) names[static_cast<size_t>(c)] = encoding_glyph_name(encoding, c);
}

// ---- Fonts ---------------------------------------------------------------------------------

// A simple font's glyph names per code: its encoding's base (named, or the program's own, or
// the standard one) with the Differences over it.
Names simple_names(QPDFObjectHandle font) {
  Names names;
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  QPDFObjectHandle base = encoding.isDictionary() ? encoding.getKey("/BaseEncoding") : encoding;
  QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
  QPDFObjectHandle type1 = dict_key(descriptor, "/FontFile"), cff = dict_key(descriptor, "/FontFile3");
  const bool type3 = name_is(font.getKey("/Subtype"), "/Type3");
  // The first source that applies wins. type1_encoding and cff_encoding fill names inside the
  // condition, so their branches have nothing left to do, and a false from either passes on to the
  // next choice.
  if (base.isName() && named_encoding(base.getName()) != kEncodingNone) {
    fill_named(named_encoding(base.getName()), names);
  } else if (type3) {
    // no base: only the Differences name a Type 3 font's glyphs
  } else if (type1.isStream() && type1_encoding(type1, names)) {
  } else if (cff.isStream() && name_is(dict_key(cff.getDict(), "/Subtype"), "/Type1C") &&
             cff_encoding(cff, names)) {
  } else if (name_is(font.getKey("/BaseFont"), "/Symbol")) {
    fill_named(kEncodingSymbol, names);
  } else if (name_is(font.getKey("/Subtype"), "/TrueType")) {
    fill_named(kEncodingWinAnsi, names);  // as readers take a TrueType font without one
  } else {
    fill_named(kEncodingStandard, names);
  }
  QPDFObjectHandle diffs = dict_key(encoding, "/Differences");
  if (!diffs.isArray()) return names;
  long long code = 0;
  const int n = diffs.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    QPDFObjectHandle item = diffs.getArrayItem(i);
    if (item.isInteger()) {
      // The clamp keeps a huge integer just past the table, so counting on from it cannot
      // overflow. [65 /A /B 97 /a] names 65, 66 and 97.
      code = std::clamp<long long>(item.getIntValue(), -1, 256);
    } else if (item.isName()) {
      if (code >= 0 && code < 256) names[static_cast<size_t>(code)] = item.getName().substr(1);
      ++code;
    }
  }
  return names;
}

// Glyph space to text space of a Type 3 font: its FontMatrix's first entry.
double type3_scale(QPDFObjectHandle font) {
  QPDFObjectHandle m = font.getKey("/FontMatrix");
  return m.isArray() && m.getArrayNItems() == 6 ? number_or(m.getArrayItem(0), 0.001) : 0.001;
}

void read_type3(QPDFObjectHandle font, FontInfo& info) {
  info.type3 = true;
  QPDFObjectHandle m = font.getKey("/FontMatrix");
  if (m.isArray() && m.getArrayNItems() == 6) {
    // The determinant, by which the matrix scales areas: 0.001 0 0 0.001 gives 0.000001.
    info.type3_det = number_or(m.getArrayItem(0), 0) * number_or(m.getArrayItem(3), 0) -
                     number_or(m.getArrayItem(1), 0) * number_or(m.getArrayItem(2), 0);
  }
  info.resources = font.getKey("/Resources");
  info.resources_owner = font.getObjGen();
  QPDFObjectHandle procs = font.getKey("/CharProcs");
  // Codes are counted as in simple_names, so a code's procedure and its glyph name follow the same
  // entries. The slash stays on here because getKey wants it.
  QPDFObjectHandle diffs = dict_key(font.getKey("/Encoding"), "/Differences");
  if (!procs.isDictionary() || !diffs.isArray()) return;
  int code = 0;
  const int n = diffs.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    QPDFObjectHandle item = diffs.getArrayItem(i);
    if (item.isInteger()) {
      code = static_cast<int>(std::clamp<long long>(item.getIntValue(), -1, 256));
    } else if (item.isName()) {
      if (code >= 0 && code < 256) {
        QPDFObjectHandle proc = procs.getKey(item.getName());
        if (proc.isStream()) info.procs[static_cast<size_t>(code)] = proc;
      }
      ++code;
    }
  }
}

// The bits of a predefined CMap whose codes are Unicode (UCS2 and UTF16 are 16, UTF8 8,
// UTF32 32), or 0.
int unicode_cmap_bits(const std::string& name) {
  // /UniGB-UCS2-H gives 16 and /Identity-H gives 0, in which case only ToUnicode can supply text.
  if (name.compare(0, 4, "/Uni") != 0) return 0;
  if (name.find("-UCS2-") != std::string::npos || name.find("-UTF16-") != std::string::npos) return 16;
  if (name.find("-UTF8-") != std::string::npos) return 8;
  return name.find("-UTF32-") != std::string::npos ? 32 : 0;
}

// A simple font's Widths from FirstChar (else MissingWidth, else half an em); a Type 3
// font's are in glyph space, scaled by its FontMatrix. Without Widths (the standard fonts'
// metrics are not held here) the advances are guesses.
void read_widths(QPDFObjectHandle font, FontInfo& info, double scale) {
  // Advances are for a font size of 1: a width of 500 becomes 0.5 at a scale of 0.001.
  const double missing =
      number_or(dict_key(font.getKey("/FontDescriptor"), "/MissingWidth"), 500) * scale;
  info.advances.fill(missing);
  QPDFObjectHandle widths = font.getKey("/Widths");
  QPDFObjectHandle first = font.getKey("/FirstChar");
  info.known_advances = widths.isArray() && first.isInteger();
  if (!info.known_advances) return;
  const long long from = first.getIntValue();
  const int n = widths.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    const long long code = from + i;
    if (code >= 0 && code < 256) {
      info.advances[static_cast<size_t>(code)] = number_or(widths.getArrayItem(i), 0) * scale;
    }
  }
}

// A CID font's W array: "c [w1 w2 ...]" and "c_first c_last w", and its DW.
void read_cid_widths(QPDFObjectHandle descendant, FontInfo& info) {
  info.default_advance = number_or(dict_key(descendant, "/DW"), 1000) / 1000;
  QPDFObjectHandle w = dict_key(descendant, "/W");
  if (!w.isArray()) return;
  const int n = w.getArrayNItems();
  // 3 [500 600] 10 12 700 gives 0.5 for CID 3, 0.6 for CID 4 and 0.7 for CIDs 10 to 12. The first
  // malformed entry ends the reading, and what came before it stays.
  for (int i = 0; i + 1 < n && info.cid_advances.size() < 65536;) {
    QPDFObjectHandle a = w.getArrayItem(i), b = w.getArrayItem(i + 1);
    if (!a.isInteger() || a.getIntValue() < 0) break;
    // Capped so that adding k, at most 65535, still fits 32 bits.
    const uint32_t c = static_cast<uint32_t>(std::min<long long>(a.getIntValue(), 1 << 24));
    if (b.isArray()) {
      const int m = std::min(b.getArrayNItems(), 65536);
      for (int k = 0; k < m; ++k) info.cid_advances[c + static_cast<uint32_t>(k)] = number_or(b.getArrayItem(k), 0) / 1000;
      i += 2;
    } else if (b.isInteger() && i + 2 < n) {
      const long long last = std::min<long long>(b.getIntValue(), static_cast<long long>(c) + 65535);
      const double adv = number_or(w.getArrayItem(i + 2), 0) / 1000;
      for (long long k = c; k <= last && info.cid_advances.size() < 65536; ++k) {
        info.cid_advances[static_cast<uint32_t>(k)] = adv;
      }
      i += 3;
    } else {
      break;
    }
  }
}

// Code lengths come from the Encoding and texts from ToUnicode, whose own codespace ranges are not
// used. With a name such as /Identity-H, ranges stays empty and code_length falls back to two
// bytes.
void read_type0(QPDFObjectHandle font, FontInfo& info) {
  info.composite = true;
  QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
  if (descendants.isArray() && descendants.getArrayNItems() > 0) {
    read_cid_widths(descendants.getArrayItem(0), info);
  }
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  CMapText to_unicode = read_cmap(font.getKey("/ToUnicode"));
  if (encoding.isStream()) {
    info.ranges = read_cmap(encoding).ranges;
  } else if (encoding.isName()) {
    info.unicode_codes = unicode_cmap_bits(encoding.getName());
  }
  if (info.unicode_codes == 8) {
    // UTF-8 codes: the lead byte tells the length
    add_range(std::string("\x00", 1), "\x7f", info.ranges);
    add_range("\xc2\x80", "\xdf\xbf", info.ranges);
    add_range("\xe0\x80\x80", "\xef\xbf\xbf", info.ranges);
    add_range("\xf0\x80\x80\x80", "\xf4\xbf\xbf\xbf", info.ranges);
  } else if (info.unicode_codes == 16) {
    add_range(std::string("\x00\x00", 2), "\xd7\xff", info.ranges);
    add_range("\xd8\x00\xdc\x00", "\xdb\xff\xdf\xff", info.ranges);
    add_range("\xe0\x00", "\xff\xff", info.ranges);
  } else if (info.unicode_codes == 32) {
    add_range(std::string("\x00\x00\x00\x00", 4), "\x00\x10\xff\xff", info.ranges);
  }
  info.codes = std::move(to_unicode.codes);
}

}  // namespace

FontInfo read_font(QPDFObjectHandle font) {
  FontInfo info;
  if (!font.isDictionary()) return info;
  QPDFObjectHandle subtype = font.getKey("/Subtype");
  if (name_is(subtype, "/Type0")) {
    read_type0(font, info);
    return info;
  }
  if (name_is(subtype, "/Type3")) read_type3(font, info);
  // Must follow read_type3, because info.type3 chooses the scale.
  read_widths(font, info, info.type3 ? type3_scale(font) : 0.001);
  const Names names = simple_names(font);
  for (size_t c = 0; c < 256; ++c) {
    if (!names[c].empty()) info.simple[c] = glyph_name_text(names[c]);
  }
  CMapText to_unicode = read_cmap(font.getKey("/ToUnicode"));
  for (auto& [code, text] : to_unicode.codes) {
    // ToUnicode goes over the text from glyph names, but an empty mapping leaves that text in
    // place.
    if (code < 256 && !text.empty()) info.simple[code] = std::move(text);
  }
  return info;
}

// Tries the shortest length first. 81 20 misses a range of 8140 to 9FFC because its second byte is
// below 40. With no match it gives 1, so a walk over damaged text still advances. For left of 1 or
// more the result is at most left.
size_t code_length(const FontInfo& font, const uint8_t* p, size_t left) {
  if (!font.composite) return 1;
  if (font.ranges.empty()) return std::min<size_t>(2, left);
  for (int len = 1; len <= 4 && static_cast<size_t>(len) <= left; ++len) {
    for (const CodeRange& r : font.ranges) {
      if (r.bytes != len) continue;
      bool inside = true;
      for (int k = 0; k < len && inside; ++k) {
        inside = p[k] >= r.low[static_cast<size_t>(k)] && p[k] <= r.high[static_cast<size_t>(k)];
      }
      if (inside) return static_cast<size_t>(len);
    }
  }
  return 1;
}

namespace {

// The code point a Unicode CMap's code stands for, or 0.
char32_t unicode_code(int bits, const uint8_t* code, size_t len) {
  uint32_t v = 0;
  if (bits == 8) {
    // Indexed by length, it strips the length bits of the lead byte: E3 81 82 gives 3, then 0xC1,
    // then 0x3042.
    static const uint8_t kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    if (len < 1 || len > 4) return 0;
    v = code[0] & kLeadMask[len];
    for (size_t i = 1; i < len; ++i) v = (v << 6) | (code[i] & 0x3f);
  } else if (bits == 16 && len == 4) {
    const uint32_t hi = (code[0] << 8) | code[1], lo = (code[2] << 8) | code[3];
    // Joins two surrogate halves: D842 DFB7 gives 0x10000 + 0x10800 + 0x3B7 = 0x20BB7.
    v = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
  } else {
    for (size_t i = 0; i < len; ++i) v = (v << 8) | code[i];
  }
  // 0 stands for no text, so NUL, surrogate values and anything past 10FFFF are turned away.
  return v > 0 && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF) ? static_cast<char32_t>(v) : 0;
}

}  // namespace

// code must hold at least one byte. For a composite font the code's number is itself the key, so
// 00 03 looks up CID 3, and a CID without a width takes the default.
double code_advance(const FontInfo& font, const uint8_t* code, size_t len) {
  if (!font.composite) return font.advances[code[0]];
  uint32_t cid = 0;
  for (size_t i = 0; i < len && i < 4; ++i) cid = (cid << 8) | code[i];
  auto found = font.cid_advances.find(cid);
  return found != font.cid_advances.end() ? found->second : font.default_advance;
}

// Appends nothing when it returns false. In a composite font ToUnicode goes first, and the Unicode
// CMap is asked only when that has no text.
bool append_code_text(const FontInfo& font, const uint8_t* code, size_t len, std::u32string& out) {
  if (!font.composite) {
    const std::u32string& t = font.simple[code[0]];
    out += t;
    return !t.empty();
  }
  uint32_t v = 0;
  for (size_t i = 0; i < len && i < 4; ++i) v = (v << 8) | code[i];
  auto found = font.codes.find(v);
  if (found != font.codes.end() && !found->second.empty()) {
    out += found->second;
    return true;
  }
  const char32_t u = font.unicode_codes != 0 ? unicode_code(font.unicode_codes, code, len) : 0;
  if (u != 0) out.push_back(u);
  return u != 0;
}

}  // namespace pdf
