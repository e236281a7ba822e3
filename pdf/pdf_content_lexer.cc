// pdf_content_lexer.cc - the tokens of a content stream, read in place.
//
// Not libqpdf's tokenizer: reading gnuplot's 311-page manual took 216 ms with it (it copies
// every token into strings of its own) and 98 ms with these loops, and with it the check
// cost a fifth of the Ghostscript stage on text documents. CMaps and font programs, read
// once per font, do use it.
#include <cmath>
#include <cstring>

#include "pdf/pdf_check_internal.h"

namespace pdf {

namespace {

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

void skip_space(ContentLexer& lx) {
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
void read_literal(ContentLexer& lx, std::string& out) {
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
void read_hex(ContentLexer& lx, std::string& out) {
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

void read_name(ContentLexer& lx, std::string& out) {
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


}  // namespace

bool next_content_token(ContentLexer& lx, ContentToken& t) {
  skip_space(lx);
  t.text.clear();
  if (lx.p >= lx.end) return false;
  const uint8_t c = *lx.p;
  if (c == '(' || (c == '<' && (lx.p + 1 == lx.end || lx.p[1] != '<'))) {
    ++lx.p;
    t.kind = ContentToken::kString;
    if (c == '(') {
      read_literal(lx, t.text);
    } else {
      read_hex(lx, t.text);
    }
  } else if (c == '/') {
    ++lx.p;
    t.kind = ContentToken::kName;
    t.text.push_back('/');
    read_name(lx, t.text);
  } else if (c == '[' || c == ']') {
    ++lx.p;
    t.kind = c == '[' ? ContentToken::kArrayOpen : ContentToken::kArrayClose;
  } else if (!is_regular(c)) {
    lx.p += (c == '<' || c == '>') && lx.p + 1 < lx.end && lx.p[1] == c ? 2 : 1;
    t.kind = ContentToken::kOther;  // dictionaries of marked content, braces, stray bytes
  } else {
    const uint8_t* start = lx.p;
    while (lx.p < lx.end && is_regular(*lx.p)) ++lx.p;
    if (parse_number(start, lx.p, &t.number)) {
      t.kind = ContentToken::kNumber;
    } else {
      t.kind = ContentToken::kWord;
      t.text.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(lx.p - start));
    }
  }
  return true;
}

void skip_inline_image(ContentLexer& lx) {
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
}

}  // namespace pdf
