// pdf_font_programs.cc - the built-in encoding of an embedded Type 1 or bare CFF program.
#include <algorithm>
#include <cstdlib>

#include "pdf/pdf_check_internal.h"

namespace pdf {

namespace {

// Fills a table of 256 glyph names, indexed by character code, from the encoding inside a font
// program. type1_encoding scans the PostScript cleartext as tokens. cff_encoding walks binary
// tables in file order, since an INDEX's position is known only once the one before it has been
// measured, and then joins charset, strings and encoding. Both leave names untouched when they
// return false, so the caller can go on to another source, and codes the program does not mention
// keep what names held before.
void fill_standard(GlyphNames& names) {
  for (int c = 0; c < 256; ++c) {
    names[static_cast<size_t>(c)] = encoding_glyph_name(kEncodingStandard, c);
  }
}

// Positions in the font data: offsets is where the offset array begins, and data is one byte
// before the first object, because CFF offsets count from 1. An empty INDEX sets only count and
// end.
struct CffIndex {
  size_t count = 0, off_size = 0, offsets = 0, data = 0, end = 0;
};

// Reads a CFF INDEX at pos; false when it does not fit in d.
bool cff_index(const std::string& d, size_t pos, CffIndex& ix) {
  auto u = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(d[at])); };
  if (pos + 2 > d.size()) return false;
  ix.count = (u(pos) << 8) | u(pos + 1);
  if (ix.count == 0) {
    ix.end = pos + 2;
    return true;
  }
  if (pos + 3 > d.size()) return false;
  ix.off_size = u(pos + 2);
  if (ix.off_size < 1 || ix.off_size > 4) return false;
  ix.offsets = pos + 3;
  // With pos 10, count 2 and off_size 1, the three offsets lie at 13 to 15 and data is 15, so
  // offset 1 leads to byte 16.
  ix.data = ix.offsets + (ix.count + 1) * ix.off_size - 1;
  if (ix.data >= d.size()) return false;
  size_t last = 0;
  for (size_t k = 0; k < ix.off_size; ++k) last = (last << 8) | u(ix.offsets + ix.count * ix.off_size + k);
  if (last > d.size() - ix.data) return false;  // also keeps the sum from wrapping on 32 bits
  ix.end = ix.data + last;
  return true;
}

// i may run up to count, as the extra last offset marks the end of the last object. cff_index must
// have accepted ix first, which puts the whole offset array inside d.
size_t cff_offset(const std::string& d, const CffIndex& ix, size_t i) {
  size_t v = 0;
  for (size_t k = 0; k < ix.off_size; ++k) {
    v = (v << 8) | static_cast<uint8_t>(d[ix.offsets + i * ix.off_size + k]);
  }
  return ix.data + v;
}

// The Top DICT's operators this reader needs: charset (15), Encoding (16), CharStrings (17),
// and whether it is a CID font (12 30).
struct CffTop {
  long long charset = 0, encoding = 0, charstrings = -1;
  bool cid = false;
};

// Operands come before their operator, so they gather in ops and the last one is taken when a byte
// of 21 or less arrives. A cut-off or unknown byte sequence ends the loop with what was found so
// far.
CffTop cff_top(const std::string& d, size_t from, size_t to) {
  CffTop top;
  to = std::min(to, d.size());  // the INDEX checked only its last offset
  std::vector<long long> ops;
  auto u = [&](size_t at) { return static_cast<long long>(static_cast<uint8_t>(d[at])); };
  for (size_t p = from; p < to;) {
    const long long b = u(p);
    if (b <= 21) {
      long long op = b;
      if (b == 12 && p + 1 < to) op = 1200 + u(++p);
      ++p;
      const long long v = ops.empty() ? 0 : ops.back();
      if (op == 15) top.charset = v;
      if (op == 16) top.encoding = v;
      if (op == 17) top.charstrings = v;
      if (op == 1230) top.cid = true;
      ops.clear();
    } else if (b == 28 && p + 2 < to) {
      ops.push_back(static_cast<int16_t>((u(p + 1) << 8) | u(p + 2)));
      p += 3;
    } else if (b == 29 && p + 4 < to) {
      ops.push_back(static_cast<int32_t>((u(p + 1) << 24) | (u(p + 2) << 16) | (u(p + 3) << 8) | u(p + 4)));
      p += 5;
    } else if (b == 30) {
      // A real number is packed in half bytes and ends at the first half that is 15; its value is
      // not needed, so 0 holds its place.
      for (++p; p < to && (u(p) & 0x0f) != 0x0f && (u(p) >> 4) != 0x0f; ++p) {
      }
      ++p;
      ops.push_back(0);
    } else if (b >= 32 && b <= 246) {
      ops.push_back(b - 139);
      ++p;
    } else if (b >= 247 && b <= 250 && p + 1 < to) {
      ops.push_back((b - 247) * 256 + u(p + 1) + 108);
      p += 2;
    } else if (b >= 251 && b <= 254 && p + 1 < to) {
      ops.push_back(-(b - 251) * 256 - u(p + 1) - 108);
      p += 2;
    } else {
      break;
    }
  }
  return top;
}

}  // namespace

// A Type 1 program's cleartext: "/Encoding StandardEncoding def" or "dup <code> /<name> put".
bool type1_encoding(QPDFObjectHandle file, GlyphNames& names) {
  std::string data;
  if (!decode_stream(file, kMaxFontBytes, data)) return false;
  const size_t eexec = data.find("eexec");
  // What follows eexec is encrypted and would only yield stray tokens.
  if (eexec != std::string::npos) data.resize(eexec);
  const size_t at = data.find("/Encoding");
  if (at == std::string::npos) return false;
  data.erase(0, at + 9);
  TokenSource source(data);
  QPDFTokenizer::Token t = next_token(source);
  if (t.isWord("StandardEncoding")) {
    fill_standard(names);
    return true;
  }
  std::vector<QPDFTokenizer::Token> last;
  for (int i = 0; i < 100000; ++i) {
    t = next_token(source);
    if (t.getType() == QPDFTokenizer::tt_eof || t.isWord("readonly") || t.isWord("def")) break;
    last.push_back(t);
    if (last.size() > 4) last.erase(last.begin());
    // The window holds the last four tokens, so at put it must read dup, code, name, put: dup 65
    // /A put sets names[65] to A.
    if (t.isWord("put") && last.size() == 4 && last[0].isWord("dup") && last[1].isInteger() &&
        last[2].getType() == QPDFTokenizer::tt_name) {
      const long long code = std::atoll(last[1].getValue().c_str());
      if (code >= 0 && code < 256) names[static_cast<size_t>(code)] = last[2].getValue().substr(1);
    }
  }
  return true;
}

// A bare CFF program's encoding through its charset's glyph names.
bool cff_encoding(QPDFObjectHandle file, GlyphNames& names) {
  std::string d;
  if (!decode_stream(file, kMaxFontBytes, d) || d.size() < 4) return false;
  // Reads past the end give 0, so the table walks below need no bounds test on each byte.
  auto u = [&](size_t at) { return at < d.size() ? static_cast<size_t>(static_cast<uint8_t>(d[at])) : 0; };
  CffIndex name_ix, top_ix, string_ix;
  if (!cff_index(d, u(2), name_ix) || !cff_index(d, name_ix.end, top_ix) || top_ix.count < 1 ||
      !cff_index(d, top_ix.end, string_ix)) {
    return false;
  }
  const CffTop top = cff_top(d, cff_offset(d, top_ix, 0), cff_offset(d, top_ix, 1));
  CffIndex glyphs_ix;
  if (top.cid || top.charstrings <= 0 || !cff_index(d, static_cast<size_t>(top.charstrings), glyphs_ix)) {
    return false;
  }
  if (top.encoding == 0) {
    fill_standard(names);
    return true;
  }
  if (top.encoding == 1) return false;  // the expert encoding: not read
  auto sid_name = [&](size_t sid) {
    if (sid < 391) return cff_standard_string(static_cast<int>(sid));
    if (sid - 391 >= string_ix.count) return std::string();
    // The font's own strings start at SID 391, so SID 393 is entry 2 and lies between offsets 2
    // and 3.
    const size_t a = cff_offset(d, string_ix, sid - 391), b = cff_offset(d, string_ix, sid - 390);
    return b >= a && b <= d.size() ? d.substr(a, b - a) : std::string();
  };
  // Glyph names by glyph index, from the charset (0: ISOAdobe, where glyph = SID).
  const size_t n = std::min<size_t>(glyphs_ix.count, 65536);
  std::vector<size_t> sids(n, 0);
  if (top.charset == 0) {
    for (size_t g = 0; g < n && g < 229; ++g) sids[g] = g;
  } else if (top.charset > 2) {
    size_t p = static_cast<size_t>(top.charset);
    const size_t format = u(p++);
    for (size_t g = 1; g < n && p < d.size();) {
      if (format == 0) {
        sids[g++] = (u(p) << 8) | u(p + 1);
        p += 2;
        continue;
      }
      // A range covers left + 1 glyphs: first 34 with left 2 gives SIDs 34, 35 and 36.
      size_t first = (u(p) << 8) | u(p + 1), left = format == 1 ? u(p + 2) : (u(p + 2) << 8) | u(p + 3);
      p += format == 1 ? 3 : 4;
      for (size_t k = 0; k <= left && g < n; ++k) sids[g++] = first + k;
    }
  }
  size_t p = static_cast<size_t>(top.encoding);
  const size_t format = u(p++);
  if ((format & 0x7f) == 0) {
    const size_t codes = u(p++);
    // Glyph 0 is .notdef and has no entry, so the code at index i belongs to glyph i + 1.
    for (size_t i = 0; i < codes && i + 1 < n; ++i) names[u(p + i)] = sid_name(sids[i + 1]);
    p += codes;
  } else if ((format & 0x7f) == 1) {
    const size_t ranges = u(p++);
    size_t g = 1;
    // p moves over all ranges even when the glyphs run out, so that it ends at the supplements.
    for (size_t r = 0; r < ranges; ++r, p += 2) {
      for (size_t k = 0; k <= u(p + 1) && g < n && u(p) + k < 256; ++k) names[u(p) + k] = sid_name(sids[g++]);
    }
  }
  // The top bit of format announces extra codes, three bytes each: a code and a two-byte SID. They
  // come last and so replace a name set above.
  if ((format & 0x80) != 0) {
    const size_t sups = u(p++);
    for (size_t s = 0; s < sups; ++s, p += 3) names[u(p)] = sid_name((u(p + 1) << 8) | u(p + 2));
  }
  return true;
}

}  // namespace pdf
