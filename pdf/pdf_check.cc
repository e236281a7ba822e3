// pdf_check.cc - what each page of a document draws, and whether a rewrite still draws it.
//
// Both documents are read with libqpdf; content streams are tokenised here, so every bound
// (bytes decoded, operators run, nesting followed) is ours. Form XObjects and Type 3 glyph
// procedures are summarised once per (stream, resources) and scaled where they are used.
#include <qpdf/Pl_Function.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "pdf/pdf.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

constexpr const char* kTag = "MarlowQuintPDF";

// Bounds of one document's reading (see the header's contract).
constexpr size_t kMaxContentBytes = size_t{256} << 20;  // decoded content, all streams together
constexpr size_t kMaxStreamBytes = size_t{64} << 20;    // one decoded content stream
constexpr size_t kMaxFontBytes = size_t{16} << 20;      // one font program or CMap
constexpr int64_t kMaxOperators = 50'000'000;
constexpr int kMaxDepth = 12;  // Form XObjects and glyph procedures inside each other
constexpr size_t kMaxPairedImages = 4096;  // images per page whose order is kept for pairing
constexpr size_t kMaxStackDepth = 256;     // q nesting kept; deeper pairs are only counted
constexpr size_t kMaxImageBytes = size_t{512} << 20;  // decoded image samples, per check

// ---- Stream decoding ---------------------------------------------------------------------

struct StreamTooLarge : std::length_error {
  StreamTooLarge() : std::length_error("stream over the check's bound") {}
};

// Pipes the stream's data, decoded up to `level`, to sink; stops with false when sink throws.
// *filtered tells whether qpdf could apply every filter.
template <typename Sink>
bool pipe_stream(QPDFObjectHandle stream, qpdf_stream_decode_level_e level, bool* filtered,
                 Sink sink) {
  bool stopped = false;
  Pl_Function pipe("pdf-check", nullptr, [&](unsigned char const* data, size_t len) {
    if (stopped) throw StreamTooLarge();
    if (!sink(data, len)) {
      stopped = true;
      throw StreamTooLarge();
    }
  });
  try {
    stream.pipeStreamData(&pipe, filtered, 0, level, true);
  } catch (const std::exception&) {
    if (!stopped) throw;
  }
  return !stopped;
}

// The decoded bytes of a stream, at most cap; false when it holds more.
bool decode_stream(QPDFObjectHandle stream, size_t cap, std::string& out) {
  out.clear();
  bool filtered = false;
  return pipe_stream(stream, qpdf_dl_specialized, &filtered,
                     [&](unsigned char const* data, size_t len) {
                       if (len > cap - out.size()) return false;
                       out.append(reinterpret_cast<const char*>(data), len);
                       return true;
                     });
}

// ---- Content tokens ----------------------------------------------------------------------

// Byte classes of PDF syntax: 0 regular, 1 white space, 2 delimiter.
struct ByteClasses {
  uint8_t of[256] = {};
  ByteClasses() {
    for (uint8_t c : {0, 9, 10, 12, 13, 32}) of[c] = 1;
    for (uint8_t c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) of[c] = 2;
  }
};
const ByteClasses kClasses;

bool is_space(uint8_t c) { return kClasses.of[c] == 1; }
bool is_regular(uint8_t c) { return kClasses.of[c] == 0; }

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Operands are reused from one operator to the next, keeping their buffers.
struct Operand {
  enum Kind { kNumber, kName, kString, kArray } kind = kNumber;
  double number = 0;
  std::string text;         // a name's or a string's bytes; an array's strings one after another
  std::vector<size_t> ends;  // an array's strings: where each ends in text
};

struct Lexer {
  const uint8_t* p;
  const uint8_t* end;
};

void skip_space(Lexer& lx) {
  while (lx.p < lx.end) {
    if (is_space(*lx.p)) {
      ++lx.p;
    } else if (*lx.p == '%') {
      while (lx.p < lx.end && *lx.p != '\n' && *lx.p != '\r') ++lx.p;
    } else {
      return;
    }
  }
}

// A literal string from just after its '(' to just after its closing ')', escapes decoded,
// appended to out.
void read_literal(Lexer& lx, std::string& out) {
  int depth = 1;
  while (lx.p < lx.end) {
    uint8_t c = *lx.p++;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return;
    } else if (c == '\\' && lx.p < lx.end) {
      c = *lx.p++;
      if (c >= '0' && c <= '7') {
        int v = c - '0';
        for (int i = 0; i < 2 && lx.p < lx.end && *lx.p >= '0' && *lx.p <= '7'; ++i) {
          v = v * 8 + (*lx.p++ - '0');
        }
        c = static_cast<uint8_t>(v & 0xff);
      } else if (c == '\r' || c == '\n') {
        if (c == '\r' && lx.p < lx.end && *lx.p == '\n') ++lx.p;
        continue;  // a line continuation adds nothing
      } else {
        static const char kFrom[] = "nrtbf", kTo[] = "\n\r\t\b\f";
        const char* at = std::strchr(kFrom, c);
        if (at != nullptr && c != 0) c = static_cast<uint8_t>(kTo[at - kFrom]);
      }
    }
    out.push_back(static_cast<char>(c));
  }
}

// A hex string from just after its '<' to just after its '>', appended to out.
void read_hex(Lexer& lx, std::string& out) {
  int high = -1;
  while (lx.p < lx.end) {
    const uint8_t c = *lx.p++;
    if (c == '>') break;
    const int v = hex_value(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<char>(high * 16));
}

void read_name(Lexer& lx, std::string& out) {
  while (lx.p < lx.end && is_regular(*lx.p)) {
    uint8_t c = *lx.p++;
    if (c == '#' && lx.end - lx.p >= 2 && hex_value(lx.p[0]) >= 0 && hex_value(lx.p[1]) >= 0) {
      c = static_cast<uint8_t>(hex_value(lx.p[0]) * 16 + hex_value(lx.p[1]));
      lx.p += 2;
    }
    out.push_back(static_cast<char>(c));
  }
}

// A number in PDF syntax; false for any other run of regular characters.
bool parse_number(const uint8_t* p, const uint8_t* end, double* value) {
  bool negative = false, digits = false, point = false;
  double v = 0, scale = 1;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  for (; p < end; ++p) {
    if (*p >= '0' && *p <= '9') {
      digits = true;
      if (point) {
        scale /= 10;
        v += (*p - '0') * scale;
      } else {
        v = v * 10 + (*p - '0');
      }
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits || !std::isfinite(v)) return false;
  *value = negative ? -v : v;
  return true;
}

// ---- Fonts -------------------------------------------------------------------------------

struct CodeRange {
  int bytes;
  std::array<uint8_t, 4> low, high;
};

struct FontInfo {
  bool extractable = false;
  bool two_byte = false;           // a Type 0 font without codespace ranges of its own
  std::vector<CodeRange> ranges;   // a Type 0 font's codespace, from its embedded CMap
  bool type3 = false;
  double type3_det = 0;            // determinant of a Type 3 font's FontMatrix
  std::array<QPDFObjectHandle, 256> procs;  // a Type 3 font's glyph procedure per code
  QPDFObjectHandle resources;      // a Type 3 font's own resources, when it has them
  QPDFObjGen resources_owner;
};

bool name_is(QPDFObjectHandle h, const char* name) { return h.isName() && h.getName() == name; }

QPDFObjectHandle dict_key(QPDFObjectHandle h, const char* key) {
  return h.isDictionary() ? h.getKey(key) : QPDFObjectHandle::newNull();
}

double number_or(QPDFObjectHandle h, double fallback) {
  return h.isNumber() ? h.getNumericValue() : fallback;
}

uint32_t be16(const std::string& d, size_t at) {
  return (static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]);
}

// Whether an sfnt font program has a cmap subtable that maps to Unicode: (0, any), (3, 1) or
// (3, 10). A (3, 0) symbol or (1, 0) Macintosh table maps codes to glyphs, not to text.
bool sfnt_has_unicode_cmap(const std::string& d) {
  if (d.size() < 12) return false;
  const size_t tables = be16(d, 4);
  for (size_t i = 0; i < tables && 12 + 16 * (i + 1) <= d.size(); ++i) {
    const size_t rec = 12 + 16 * i;
    if (d.compare(rec, 4, "cmap") != 0) continue;
    const size_t off = (be16(d, rec + 8) << 16) | be16(d, rec + 10);
    if (off > d.size() || d.size() - off < 4) return false;
    const size_t subtables = be16(d, off + 2);
    for (size_t s = 0; s < subtables && off + 4 + 8 * (s + 1) <= d.size(); ++s) {
      const uint32_t platform = be16(d, off + 4 + 8 * s), encoding = be16(d, off + 6 + 8 * s);
      if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) return true;
    }
    return false;
  }
  return false;
}

bool truetype_has_unicode_cmap(QPDFObjectHandle descriptor) {
  QPDFObjectHandle file = dict_key(descriptor, "/FontFile2");
  if (!file.isStream()) return false;
  std::string data;
  return decode_stream(file, kMaxFontBytes, data) && sfnt_has_unicode_cmap(data);
}

// The codespace ranges of an embedded CMap ("begincodespacerange <lo> <hi> ...").
std::vector<CodeRange> cmap_codespace(QPDFObjectHandle cmap) {
  std::vector<CodeRange> ranges;
  std::string data;
  if (!decode_stream(cmap, kMaxFontBytes, data)) return ranges;
  const size_t begin = data.find("begincodespacerange");
  if (begin == std::string::npos) return ranges;
  Lexer lx{reinterpret_cast<const uint8_t*>(data.data()) + begin + 19,
           reinterpret_cast<const uint8_t*>(data.data()) + data.size()};
  std::vector<std::string> bounds;
  for (skip_space(lx); lx.p < lx.end && *lx.p == '<' && bounds.size() < 512; skip_space(lx)) {
    ++lx.p;
    bounds.emplace_back();
    read_hex(lx, bounds.back());
  }
  for (size_t i = 0; i + 1 < bounds.size(); i += 2) {
    const std::string &lo = bounds[i], &hi = bounds[i + 1];
    if (lo.size() != hi.size() || lo.empty() || lo.size() > 4) continue;
    CodeRange r{static_cast<int>(lo.size()), {}, {}};
    for (size_t k = 0; k < r.low.size() && k < lo.size(); ++k) {
      r.low[k] = static_cast<uint8_t>(lo[k]);
      r.high[k] = static_cast<uint8_t>(hi[k]);
    }
    ranges.push_back(r);
  }
  return ranges;
}

// A Type 0 font's text maps to Unicode through a ToUnicode map (tested by the caller), a
// predefined CMap of a registered character collection, or an embedded TrueType with a
// Unicode cmap.
bool type0_extractable(QPDFObjectHandle font, QPDFObjectHandle descendant) {
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  if (encoding.isName() && encoding.getName() != "/Identity-H" &&
      encoding.getName() != "/Identity-V") {
    return true;
  }
  QPDFObjectHandle info = dict_key(descendant, "/CIDSystemInfo");
  QPDFObjectHandle ordering = dict_key(info, "/Ordering");
  if (ordering.isString()) {
    const std::string o = ordering.getStringValue();
    if (o == "Japan1" || o == "GB1" || o == "CNS1" || o == "Korea1" || o == "KR") return true;
  }
  return name_is(dict_key(descendant, "/Subtype"), "/CIDFontType2") &&
         truetype_has_unicode_cmap(dict_key(descendant, "/FontDescriptor"));
}

// A simple font's text maps to Unicode through a named or Differences encoding, the standard
// encoding a Type 1 font without one implies, a non-symbolic TrueType font's implied encoding,
// or an embedded TrueType with a Unicode cmap.
bool simple_extractable(QPDFObjectHandle font) {
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  if (encoding.isName()) {
    const std::string e = encoding.getName();
    return e == "/WinAnsiEncoding" || e == "/MacRomanEncoding" || e == "/MacExpertEncoding" ||
           e == "/StandardEncoding";
  }
  if (encoding.isDictionary()) {
    return encoding.getKey("/Differences").isArray() || encoding.getKey("/BaseEncoding").isName();
  }
  QPDFObjectHandle subtype = font.getKey("/Subtype");
  if (name_is(subtype, "/Type1") || name_is(subtype, "/MMType1")) return true;
  if (!name_is(subtype, "/TrueType")) return false;
  QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
  const long long flags =
      dict_key(descriptor, "/Flags").isInteger() ? descriptor.getKey("/Flags").getIntValue() : 0;
  if ((flags & 32) != 0 && (flags & 4) == 0) return true;
  return truetype_has_unicode_cmap(descriptor);
}

void read_type3(QPDFObjectHandle font, FontInfo& info) {
  info.type3 = true;
  QPDFObjectHandle m = font.getKey("/FontMatrix");
  if (m.isArray() && m.getArrayNItems() == 6) {
    info.type3_det = number_or(m.getArrayItem(0), 0) * number_or(m.getArrayItem(3), 0) -
                     number_or(m.getArrayItem(1), 0) * number_or(m.getArrayItem(2), 0);
  }
  info.resources = font.getKey("/Resources");
  info.resources_owner = font.getObjGen();
  QPDFObjectHandle procs = font.getKey("/CharProcs");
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

FontInfo read_font(QPDFObjectHandle font) {
  FontInfo info;
  if (!font.isDictionary()) return info;
  const bool to_unicode = font.getKey("/ToUnicode").isStream();
  QPDFObjectHandle subtype = font.getKey("/Subtype");
  if (name_is(subtype, "/Type0")) {
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    QPDFObjectHandle descendant = descendants.isArray() && descendants.getArrayNItems() > 0
                                      ? descendants.getArrayItem(0)
                                      : QPDFObjectHandle::newNull();
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    if (encoding.isStream()) info.ranges = cmap_codespace(encoding);
    info.two_byte = info.ranges.empty();
    info.extractable = to_unicode || type0_extractable(font, descendant);
    return info;
  }
  if (name_is(subtype, "/Type3")) {
    read_type3(font, info);
    info.extractable = to_unicode || dict_key(font.getKey("/Encoding"), "/Differences").isArray();
    return info;
  }
  info.extractable = to_unicode || simple_extractable(font);
  return info;
}

bool range_matches(const CodeRange& r, const uint8_t* p) {
  for (int k = 0; k < r.bytes; ++k) {
    if (p[k] < r.low[static_cast<size_t>(k)] || p[k] > r.high[static_cast<size_t>(k)]) {
      return false;
    }
  }
  return true;
}

// The length of the code at p: the shortest codespace range that holds it, else one byte.
size_t code_length(const FontInfo& font, const uint8_t* p, size_t left) {
  for (int len = 1; len <= 4 && static_cast<size_t>(len) <= left; ++len) {
    for (const CodeRange& r : font.ranges) {
      if (r.bytes == len && range_matches(r, p)) return static_cast<size_t>(len);
    }
  }
  return 1;
}

// ---- Interpreting content ----------------------------------------------------------------

struct Summary {
  int64_t glyphs = 0;
  int64_t extractable_glyphs = 0;
  int64_t images = 0;
  double image_area = 0;
  std::vector<QPDFObjGen> order;  // images in drawing order; a null one for inline images
  bool order_full = false;        // more images than kMaxPairedImages
};

struct Doc {
  std::unique_ptr<QPDF> pdf;
  size_t content_bytes = 0;
  int64_t operators = 0;
  bool too_large = false;
  std::map<QPDFObjGen, std::shared_ptr<FontInfo>> fonts;
  std::map<std::pair<QPDFObjGen, QPDFObjGen>, Summary> summaries;
  std::set<std::pair<QPDFObjGen, QPDFObjGen>> running;  // summaries being made (cycles)
  std::map<QPDFObjGen, int> uniformity;                 // per image: see ImageLook
};

// Contributions are kept finite so that sums compare; a scale past the bound counts as the
// bound on both sides.
double bounded(double v) {
  v = std::fabs(v);
  return std::isfinite(v) ? std::min(v, 1e18) : 1e18;
}

void add_scaled(Summary& to, const Summary& from, double scale) {
  to.glyphs += from.glyphs;
  to.extractable_glyphs += from.extractable_glyphs;
  to.images += from.images;
  to.image_area = bounded(to.image_area + bounded(from.image_area * scale));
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

struct GraphicsState {
  double ctm_det = 1;
  std::shared_ptr<FontInfo> font;
  double font_size = 1;
  double h_scale = 1;
};

struct Interp {
  Doc& doc;
  QPDFObjectHandle resources;
  QPDFObjGen owner;  // whose resources these are: the key of the summaries made here
  int depth;
  Summary& out;
  GraphicsState gs;
  std::vector<GraphicsState> stack;
  size_t lost_saves = 0;  // q beyond kMaxStackDepth
  double tm_det = 1;
  std::vector<Operand> pool;  // operands[0..count) of the coming operator
  size_t count = 0;
  std::map<std::string, std::shared_ptr<FontInfo>> font_names;  // Tf lookups in these resources
};

Operand& push_operand(Interp& in, Operand::Kind kind) {
  if (in.count == in.pool.size()) in.pool.emplace_back();
  Operand& o = in.pool[in.count++];
  o.kind = kind;
  o.text.clear();
  o.ends.clear();
  return o;
}

Summary summarise_stream(Doc& doc, QPDFObjectHandle stream, QPDFObjectHandle resources,
                         QPDFObjGen owner, int depth);

std::shared_ptr<FontInfo> font_of(Interp& in, const std::string& name) {
  QPDFObjectHandle font = dict_key(dict_key(in.resources, "/Font"), ("/" + name).c_str());
  if (!font.isDictionary()) return nullptr;
  if (!font.isIndirect()) return std::make_shared<FontInfo>(read_font(font));
  auto& slot = in.doc.fonts[font.getObjGen()];
  if (!slot) slot = std::make_shared<FontInfo>(read_font(font));
  return slot;
}

std::shared_ptr<FontInfo> font_named(Interp& in, const std::string& name) {
  auto found = in.font_names.find(name);
  if (found != in.font_names.end()) return found->second;
  std::shared_ptr<FontInfo> font = font_of(in, name);
  if (in.font_names.size() < 1024) in.font_names.emplace(name, font);
  return font;
}

void show_type3(Interp& in, FontInfo& font, const char* codes, size_t len) {
  const double scale = font.type3_det * in.gs.font_size * in.gs.font_size * in.gs.h_scale *
                       in.tm_det * in.gs.ctm_det;
  QPDFObjectHandle resources = font.resources.isDictionary() ? font.resources : in.resources;
  const QPDFObjGen owner = font.resources.isDictionary() ? font.resources_owner : in.owner;
  for (size_t i = 0; i < len; ++i) {
    QPDFObjectHandle proc = font.procs[static_cast<uint8_t>(codes[i])];
    if (!proc.isStream()) continue;
    add_scaled(in.out, summarise_stream(in.doc, proc, resources, owner, in.depth + 1), scale);
  }
}

void show_text(Interp& in, const char* codes, size_t len) {
  FontInfo* font = in.gs.font.get();
  int64_t n = static_cast<int64_t>(len);
  if (font != nullptr && font->two_byte) n = (n + 1) / 2;
  if (font != nullptr && !font->ranges.empty()) {
    n = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(codes);
    for (size_t at = 0; at < len; ++n) at += code_length(*font, p + at, len - at);
  }
  in.out.glyphs += n;
  if (font != nullptr && font->extractable) in.out.extractable_glyphs += n;
  if (font != nullptr && font->type3 && in.depth < kMaxDepth) show_type3(in, *font, codes, len);
}

void do_xobject(Interp& in, const std::string& name) {
  QPDFObjectHandle x = dict_key(dict_key(in.resources, "/XObject"), ("/" + name).c_str());
  if (!x.isStream()) return;
  QPDFObjectHandle dict = x.getDict();
  QPDFObjectHandle subtype = dict.getKey("/Subtype");
  if (name_is(subtype, "/Image")) {
    add_image(in.out, x.getObjGen(), in.gs.ctm_det);
    return;
  }
  if (!name_is(subtype, "/Form") || in.depth >= kMaxDepth) return;
  double det = 1;
  QPDFObjectHandle m = dict.getKey("/Matrix");
  if (m.isArray() && m.getArrayNItems() == 6) {
    det = number_or(m.getArrayItem(0), 1) * number_or(m.getArrayItem(3), 1) -
          number_or(m.getArrayItem(1), 0) * number_or(m.getArrayItem(2), 0);
  }
  QPDFObjectHandle own = dict.getKey("/Resources");
  const bool has_own = own.isDictionary();
  const Summary form = summarise_stream(in.doc, x, has_own ? own : in.resources,
                                        has_own ? x.getObjGen() : in.owner, in.depth + 1);
  add_scaled(in.out, form, det * in.gs.ctm_det);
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

void run_state_operator(Interp& in, const std::string& op) {
  double v[6];
  if (op == "q") {
    if (in.stack.size() < kMaxStackDepth) {
      in.stack.push_back(in.gs);
    } else {
      ++in.lost_saves;
    }
  } else if (op == "Q") {
    if (in.lost_saves > 0) {
      --in.lost_saves;
    } else if (!in.stack.empty()) {
      in.gs = in.stack.back();
      in.stack.pop_back();
    }
  } else if (op == "cm" && numbers(in, 6, v)) {
    in.gs.ctm_det = bounded(in.gs.ctm_det * (v[0] * v[3] - v[1] * v[2]));
  } else if (op == "BT") {
    in.tm_det = 1;
  } else if (op == "Tm" && numbers(in, 6, v)) {
    in.tm_det = bounded(v[0] * v[3] - v[1] * v[2]);
  } else if (op == "Tz" && numbers(in, 1, v)) {
    in.gs.h_scale = bounded(v[0] / 100);
  } else if (op == "Tf" && numbers(in, 1, v) && in.count >= 2 &&
             in.pool[in.count - 2].kind == Operand::kName) {
    in.gs.font_size = bounded(v[0]);
    in.gs.font = font_named(in, in.pool[in.count - 2].text);
  }
}

void run_operator(Interp& in, const std::string& op) {
  if (op == "Tj" || op == "'" || op == "\"") {
    if (const Operand* s = last(in, Operand::kString)) {
      show_text(in, s->text.data(), s->text.size());
    }
  } else if (op == "TJ") {
    if (const Operand* a = last(in, Operand::kArray)) {
      size_t from = 0;
      for (size_t to : a->ends) {
        show_text(in, a->text.data() + from, to - from);
        from = to;
      }
    }
  } else if (op == "Do") {
    if (const Operand* n = last(in, Operand::kName)) do_xobject(in, n->text);
  } else {
    run_state_operator(in, op);
  }
}

// Skips an inline image from just after "BI" to just after its "EI" and counts it.
void skip_inline_image(Interp& in, Lexer& lx) {
  const uint8_t* start = lx.p;
  while (lx.p + 1 < lx.end) {  // "ID" as a token of its own ends the dictionary
    if (lx.p[0] == 'I' && lx.p[1] == 'D' && (lx.p == start || !is_regular(lx.p[-1])) &&
        (lx.p + 2 == lx.end || !is_regular(lx.p[2]))) {
      break;
    }
    ++lx.p;
  }
  lx.p = std::min(lx.p + 3, lx.end);  // "ID" and the one white-space byte after it
  const uint8_t* data = lx.p;
  while (lx.p + 1 < lx.end) {
    if (lx.p[0] == 'E' && lx.p[1] == 'I' && (lx.p == data || is_space(lx.p[-1])) &&
        (lx.p + 2 == lx.end || !is_regular(lx.p[2]))) {
      break;
    }
    ++lx.p;
  }
  lx.p = std::min(lx.p + 2, lx.end);
  add_image(in.out, QPDFObjGen(), in.gs.ctm_det);
}

// One token into the operands (or into the array being read); an operator is run.
void next_token(Interp& in, Lexer& lx, int& array_depth) {
  const uint8_t c = *lx.p;
  Operand* array = array_depth > 0 && in.count > 0 && in.pool[in.count - 1].kind == Operand::kArray
                       ? &in.pool[in.count - 1]
                       : nullptr;
  if (c == '(' || (c == '<' && (lx.p + 1 == lx.end || lx.p[1] != '<'))) {
    ++lx.p;
    std::string& to = array != nullptr ? array->text : push_operand(in, Operand::kString).text;
    if (c == '(') {
      read_literal(lx, to);
    } else {
      read_hex(lx, to);
    }
    if (array != nullptr) array->ends.push_back(to.size());
  } else if (c == '/') {
    ++lx.p;
    static thread_local std::string ignored;
    ignored.clear();
    read_name(lx, array != nullptr ? ignored : push_operand(in, Operand::kName).text);
  } else if (c == '[') {
    ++lx.p;
    if (array_depth++ == 0) push_operand(in, Operand::kArray);
  } else if (c == ']') {
    ++lx.p;
    array_depth = std::max(0, array_depth - 1);
  } else if (!is_regular(c)) {
    lx.p += (c == '<' || c == '>') && lx.p + 1 < lx.end && lx.p[1] == c ? 2 : 1;
  } else {
    const uint8_t* start = lx.p;
    while (lx.p < lx.end && is_regular(*lx.p)) ++lx.p;
    double v = 0;
    if (parse_number(start, lx.p, &v)) {
      if (array == nullptr) push_operand(in, Operand::kNumber).number = v;
      return;
    }
    if (array != nullptr) return;  // true, false, null inside an array
    const std::string op(reinterpret_cast<const char*>(start), static_cast<size_t>(lx.p - start));
    ++in.doc.operators;
    if (op == "BI") {
      skip_inline_image(in, lx);
    } else {
      run_operator(in, op);
    }
    in.count = 0;
  }
  if (in.count > 64) in.count = 0;
}

void interpret(Interp& in, const std::string& content) {
  Lexer lx{reinterpret_cast<const uint8_t*>(content.data()),
           reinterpret_cast<const uint8_t*>(content.data()) + content.size()};
  int array_depth = 0;
  for (skip_space(lx); lx.p < lx.end; skip_space(lx)) {
    if (in.doc.operators > kMaxOperators) {
      in.doc.too_large = true;
      return;
    }
    next_token(in, lx, array_depth);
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

Summary run_content(Doc& doc, QPDFObjectHandle contents, QPDFObjectHandle resources,
                    QPDFObjGen owner, int depth) {
  Summary out;
  std::string content;
  if (doc.too_large || !read_content(doc, contents, content)) return out;
  Interp in{doc, resources, owner, depth, out, {}, {}, 0, 1, {}, 0, {}};
  interpret(in, content);
  return out;
}

Summary summarise_stream(Doc& doc, QPDFObjectHandle stream, QPDFObjectHandle resources,
                         QPDFObjGen owner, int depth) {
  const auto key = std::make_pair(stream.getObjGen(), owner);
  auto found = doc.summaries.find(key);
  if (found != doc.summaries.end()) return found->second;
  if (!doc.running.insert(key).second) return Summary{};  // it draws itself: nothing more
  Summary s = run_content(doc, stream, resources, owner, depth);
  doc.running.erase(key);
  doc.summaries.emplace(key, s);
  return s;
}

// ---- Opening documents -------------------------------------------------------------------

bool open_doc(Doc& doc, const std::string& path, const std::string& password) {
  doc.pdf = std::make_unique<QPDF>();
  doc.pdf->setSuppressWarnings(true);
  doc.pdf->processFile(path.c_str(), password.empty() ? nullptr : password.c_str());
  return !doc.pdf->getAllPages().empty();
}

// Every page's summary; false when the document cannot be read or is over the bounds.
bool read_pages(Doc& doc, const std::string& path, const std::string& password,
                std::vector<Summary>& pages) {
  if (!open_doc(doc, path, password)) return false;
  for (QPDFObjectHandle page : doc.pdf->getAllPages()) {
    QPDFPageObjectHelper helper(page);
    pages.push_back(run_content(doc, page.getKey("/Contents"),
                                helper.getAttribute("/Resources", false), page.getObjGen(), 0));
    if (doc.too_large) return false;
  }
  return true;
}

// ---- Image content -----------------------------------------------------------------------

enum ImageLook { kUndecodable = 0, kNearUniform = 1, kVaried = 2 };

int colour_components(QPDFObjectHandle cs) {
  if (cs.isArray() && cs.getArrayNItems() > 0) {
    QPDFObjectHandle family = cs.getArrayItem(0);
    if (name_is(family, "/ICCBased") && cs.getArrayNItems() > 1) {
      QPDFObjectHandle n = dict_key(cs.getArrayItem(1).isStream() ? cs.getArrayItem(1).getDict()
                                                                  : QPDFObjectHandle::newNull(),
                                    "/N");
      return n.isInteger() ? static_cast<int>(std::clamp<long long>(n.getIntValue(), 0, 9)) : 0;
    }
    if (name_is(family, "/DeviceN") && cs.getArrayNItems() > 1 &&
        cs.getArrayItem(1).isArray()) {
      return std::min(cs.getArrayItem(1).getArrayNItems(), 9);
    }
    if (name_is(family, "/Indexed") || name_is(family, "/Separation") ||
        name_is(family, "/CalGray")) {
      return 1;
    }
    return name_is(family, "/CalRGB") || name_is(family, "/Lab") ? 3 : 0;
  }
  if (!cs.isName()) return 0;
  const std::string n = cs.getName();
  if (n == "/DeviceGray" || n == "/G") return 1;
  if (n == "/DeviceRGB" || n == "/RGB") return 3;
  return n == "/DeviceCMYK" || n == "/CMYK" ? 4 : 0;
}

// Per-component histograms of an image's samples, fed as qpdf decodes it.
struct SampleStats {
  int comps, bpc;
  size_t width, row_bytes, rows_left, in_row = 0;
  std::vector<std::array<int64_t, 256>> hist;

  bool feed(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len && rows_left > 0; ++i) {
      add_byte(data[i]);
      if (++in_row == row_bytes) {
        in_row = 0;
        --rows_left;
      }
    }
    return rows_left > 0;  // once every row is in, decoding may stop
  }

  void add_byte(uint8_t b) {
    const size_t samples_in_row = width * static_cast<size_t>(comps);
    if (bpc == 16) {
      if (in_row % 2 == 0 && in_row / 2 < samples_in_row) count(in_row / 2, b);
      return;
    }
    if (bpc == 8) {
      if (in_row < samples_in_row) count(in_row, b);
      return;
    }
    const int per_byte = 8 / bpc, mask = (1 << bpc) - 1;
    for (int k = 0; k < per_byte; ++k) {
      const size_t sample = in_row * static_cast<size_t>(per_byte) + static_cast<size_t>(k);
      if (sample >= samples_in_row) return;
      const int v = (b >> (8 - bpc * (k + 1))) & mask;
      count(sample, static_cast<uint8_t>(v * 255 / mask));
    }
  }

  void count(size_t sample, uint8_t v) { ++hist[sample % static_cast<size_t>(comps)][v]; }
};

// Near-uniform: in every component, at most kUniformShare of the samples lie more than
// kUniformTolerance (of 255) from that component's most frequent value.
constexpr int kUniformTolerance = 24;
constexpr double kUniformShare = 0.001;

int judge(const SampleStats& st) {
  for (const auto& h : st.hist) {
    int64_t total = 0;
    size_t mode = 0;
    for (size_t v = 0; v < 256; ++v) {
      total += h[v];
      if (h[v] > h[mode]) mode = v;
    }
    if (total == 0) return kUndecodable;
    int64_t off = 0;
    for (size_t v = 0; v < 256; ++v) {
      if (std::abs(static_cast<int>(v) - static_cast<int>(mode)) > kUniformTolerance) off += h[v];
    }
    if (static_cast<double>(off) > kUniformShare * static_cast<double>(total)) return kVaried;
  }
  return kNearUniform;
}

int look_at_image(QPDFObjectHandle image, size_t& budget) {
  QPDFObjectHandle dict = image.getDict();
  QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
  if (!w.isInteger() || !h.isInteger() || w.getIntValue() < 1 || h.getIntValue() < 1) {
    return kUndecodable;
  }
  const bool mask = dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue();
  const int bpc = mask ? 1 : static_cast<int>(number_or(dict.getKey("/BitsPerComponent"), 8));
  int comps = mask ? 1 : colour_components(dict.getKey("/ColorSpace"));
  if (comps == 0 && name_is(dict.getKey("/Filter"), "/DCTDecode")) comps = 1;
  if (comps < 1 || (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)) {
    return kUndecodable;
  }
  const uint64_t width = static_cast<uint64_t>(w.getIntValue());
  const uint64_t height = static_cast<uint64_t>(h.getIntValue());
  const uint64_t row_bits = width * static_cast<uint64_t>(comps) * static_cast<uint64_t>(bpc);
  if (width > (uint64_t{1} << 24) || height > (uint64_t{1} << 24)) return kUndecodable;
  const uint64_t row_bytes = (row_bits + 7) / 8;
  if (row_bytes * height > budget) return kUndecodable;
  bool filtered = false;
  image.pipeStreamData(nullptr, &filtered, 0, qpdf_dl_all, true);
  if (!filtered) return kUndecodable;
  budget -= static_cast<size_t>(row_bytes * height);
  SampleStats st{comps, bpc, static_cast<size_t>(width), static_cast<size_t>(row_bytes),
                 static_cast<size_t>(height), 0,
                 std::vector<std::array<int64_t, 256>>(static_cast<size_t>(comps))};
  for (auto& hist : st.hist) hist.fill(0);
  pipe_stream(image, qpdf_dl_all, &filtered,
              [&](unsigned char const* d, size_t len) { return st.feed(d, len); });
  return judge(st);
}

int image_look(Doc& doc, QPDFObjGen og, size_t& budget) {
  auto found = doc.uniformity.find(og);
  if (found != doc.uniformity.end()) return found->second;
  int look = kUndecodable;
  try {
    QPDFObjectHandle image = doc.pdf->getObjectByObjGen(og);
    if (image.isStream()) look = look_at_image(image, budget);
  } catch (const std::exception&) {
    look = kUndecodable;
  }
  doc.uniformity.emplace(og, look);
  return look;
}

// ---- Comparing ---------------------------------------------------------------------------

// A page of the result shows less when it has fewer than kKeepShare of the input's glyphs,
// extractable glyphs, images or image area, with a little slack for tiny counts.
constexpr double kKeepShare = 0.98;
constexpr int64_t kCountSlack = 2;

bool kept(double in, double out, double slack) { return out + slack >= in * kKeepShare; }

// page: 1-based, 0 for the whole document.
PdfCheckResult loss_at(int loss, size_t page, double in, double out) {
  PdfCheckResult r;
  r.loss = loss;
  r.page = static_cast<int64_t>(page);
  r.input_value = in;
  r.result_value = out;
  return r;
}

PdfCheckResult compare_counts(const Summary& in, const Summary& out, size_t page) {
  if (!kept(static_cast<double>(in.glyphs), static_cast<double>(out.glyphs), kCountSlack)) {
    return loss_at(PDF_LOSS_GLYPHS, page + 1, static_cast<double>(in.glyphs),
                   static_cast<double>(out.glyphs));
  }
  if (!kept(static_cast<double>(in.extractable_glyphs), static_cast<double>(out.extractable_glyphs),
            kCountSlack)) {
    return loss_at(PDF_LOSS_TEXT, page + 1, static_cast<double>(in.extractable_glyphs),
                   static_cast<double>(out.extractable_glyphs));
  }
  if (out.images < in.images) {
    return loss_at(PDF_LOSS_IMAGES, page + 1, static_cast<double>(in.images),
                   static_cast<double>(out.images));
  }
  if (!kept(in.image_area, out.image_area, 0)) {
    return loss_at(PDF_LOSS_IMAGE_AREA, page + 1, in.image_area, out.image_area);
  }
  return PdfCheckResult{};
}

// Images drawn in the same order on both sides are paired; a result image that became
// near-uniform where its input was not is lost content.
PdfCheckResult compare_images(Doc& in_doc, const Summary& in, Doc& out_doc, const Summary& out,
                              size_t page, size_t& budget) {
  if (in.order.size() != out.order.size() || in.order_full || out.order_full) return {};
  for (size_t k = 0; k < in.order.size(); ++k) {
    if (!in.order[k].isIndirect() || !out.order[k].isIndirect()) continue;
    if (image_look(out_doc, out.order[k], budget) != kNearUniform) continue;
    if (image_look(in_doc, in.order[k], budget) == kVaried) {
      return loss_at(PDF_LOSS_IMAGE_CONTENT, page + 1, static_cast<double>(k + 1),
                     static_cast<double>(k + 1));
    }
  }
  return {};
}

PdfCheckResult compare_docs(const std::string& input_path, const std::string& password,
                            const std::string& result_path) {
  Doc in_doc, out_doc;
  std::vector<Summary> in_pages, out_pages;
  try {
    if (!read_pages(in_doc, input_path, password, in_pages)) {
      return loss_at(in_doc.too_large ? PDF_LOSS_TOO_LARGE : PDF_LOSS_UNREADABLE_INPUT, 0, 0, 0);
    }
  } catch (const std::exception& e) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "pdf check cannot read input: %s", e.what());
    return loss_at(PDF_LOSS_UNREADABLE_INPUT, 0, 0, 0);
  }
  try {
    if (!read_pages(out_doc, result_path, std::string(), out_pages)) {
      return loss_at(out_doc.too_large ? PDF_LOSS_TOO_LARGE : PDF_LOSS_UNREADABLE_RESULT, 0, 0, 0);
    }
    if (out_pages.size() != in_pages.size()) {
      return loss_at(PDF_LOSS_PAGES, std::min(in_pages.size(), out_pages.size()) + 1,
                     static_cast<double>(in_pages.size()), static_cast<double>(out_pages.size()));
    }
    size_t budget = kMaxImageBytes;
    for (size_t p = 0; p < in_pages.size(); ++p) {
      PdfCheckResult r = compare_counts(in_pages[p], out_pages[p], p);
      if (r.loss == PDF_LOSS_NONE) {
        r = compare_images(in_doc, in_pages[p], out_doc, out_pages[p], p, budget);
      }
      if (r.loss != PDF_LOSS_NONE) return r;
    }
    PdfCheckResult ok;
    ok.pages = static_cast<int64_t>(in_pages.size());
    return ok;
  } catch (const std::exception& e) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "pdf check cannot read result: %s", e.what());
    return loss_at(PDF_LOSS_UNREADABLE_RESULT, 0, 0, 0);
  }
}

}  // namespace

const char* pdf_loss_name(int loss) {
  switch (loss) {
    case PDF_LOSS_NONE: return "none";
    case PDF_LOSS_UNREADABLE_INPUT: return "unreadable-input";
    case PDF_LOSS_UNREADABLE_RESULT: return "unreadable-result";
    case PDF_LOSS_TOO_LARGE: return "too-large-to-check";
    case PDF_LOSS_PAGES: return "pages";
    case PDF_LOSS_GLYPHS: return "glyphs";
    case PDF_LOSS_TEXT: return "extractable-text";
    case PDF_LOSS_IMAGES: return "images";
    case PDF_LOSS_IMAGE_AREA: return "image-area";
    case PDF_LOSS_IMAGE_CONTENT: return "image-content";
    default: return "unknown";
  }
}

PdfCheckResult check_pdf_result(const std::string& input_path, const std::string& password,
                                const std::string& result_path) {
  const auto start = std::chrono::steady_clock::now();
  PdfCheckResult r;
  try {
    r = compare_docs(input_path, password, result_path);
  } catch (const std::exception&) {  // allocation failure: nothing can be vouched for
    r = PdfCheckResult{};
    r.loss = PDF_LOSS_TOO_LARGE;
  }
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return r;
}

PdfPageDraws read_pdf_page_draws(const std::string& path, const std::string& password) {
  PdfPageDraws draws;
  try {
    Doc doc;
    std::vector<Summary> pages;
    draws.readable = read_pages(doc, path, password, pages);
    draws.too_large = doc.too_large;
    for (const Summary& s : pages) {
      draws.pages.push_back(PdfPageDraw{s.glyphs, s.extractable_glyphs, s.images, s.image_area});
    }
  } catch (const std::exception&) {
    draws = PdfPageDraws{};
  }
  if (!draws.readable) draws.pages.clear();
  return draws;
}

bool pdf_pages_readable(const std::string& path, const std::string& password) {
  try {
    Doc doc;
    if (!open_doc(doc, path, password)) return false;
    for (QPDFObjectHandle page : doc.pdf->getAllPages()) {
      QPDFObjectHandle contents = page.getKey("/Contents");
      if (!page.isDictionary() ||
          !(contents.isNull() || contents.isStream() || contents.isArray())) {
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "pdf_pages_readable failed: %s", e.what());
    return false;
  }
}

}  // namespace pdf
