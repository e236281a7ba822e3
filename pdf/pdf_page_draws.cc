// pdf_page_draws.cc - what each page draws: content streams, forms, glyph procedures, images.
//
// The bounds on bytes decoded, operators run and nesting followed are ours. Form XObjects and
// Type 3 glyph procedures are summarised once per (stream, resources) and scaled where they
// are used; what text shows is in pdf_page_text.cc.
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
// Compared with doc.operators, which counts across the whole document, forms and glyph procedures
// included.
constexpr int64_t kMaxOperators = 50'000'000;
constexpr size_t kMaxPairedImages = 4096;  // images per page whose order is kept for pairing
constexpr size_t kMaxStackDepth = 256;     // q nesting kept; deeper pairs are only counted
constexpr size_t kMaxCachedText = size_t{16} << 20;  // code points kept in form summaries

void add_text(Doc& doc, std::u32string& to, const std::u32string& from) {
  // The inner min keeps the unsigned subtraction from wrapping when the text is already at or over
  // the limit. Text is added whole or not at all, and too_large then stops every running interpret
  // loop.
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
  // bounded takes the magnitude, so a mirrored form still adds area: an area of 2 at scale -3 adds
  // 6.
  to.image_area = bounded(to.image_area + bounded(from.image_area * scale));
  if (with_text) add_text(doc, to.text, from.text);
  for (const QPDFObjGen& og : from.order) {
    if (to.order.size() >= kMaxPairedImages) {
      // Marks the list as cut short; the image count above still covers them all.
      to.order_full = true;
      break;
    }
    to.order.push_back(og);
  }
  to.order_full = to.order_full || from.order_full;
}

void add_image(Summary& s, QPDFObjGen og, double det) {
  s.images += 1;
  // An image fills the unit square of user space, so the determinant is its area: a matrix scaling
  // by 200 and 100 gives 20000.
  s.image_area = bounded(s.image_area + bounded(det));
  if (s.order.size() < kMaxPairedImages) {
    s.order.push_back(og);
  } else {
    s.order_full = true;
  }
}

Operand& push_operand(Interp& in, Operand::Kind kind) {
  // Slots are reused after count returns to 0, which keeps their buffers. Each field must
  // therefore be reset below, or an operand would inherit old contents.
  if (in.count == in.pool.size()) in.pool.emplace_back();
  Operand& o = in.pool[in.count++];
  o.kind = kind;
  o.text.clear();
  o.ends.clear();
  o.moves.clear();
  o.number = 0;
  return o;
}

// The cached summary itself (no copy for a form or glyph drawn again), or `scratch` filled.
const Summary& summarise_stream(Doc& doc, QPDFObjectHandle stream, QPDFObjectHandle resources,
                                QPDFObjGen owner, int depth, const PagePlace* place,
                                Summary& scratch);

void do_xobject(Interp& in, const std::string& name) {
  QPDFObjectHandle x = dict_key(dict_key(in.resources, "/XObject"), name);
  if (!x.isStream()) return;
  QPDFObjectHandle dict = x.getDict();
  QPDFObjectHandle subtype = dict.getKey("/Subtype");
  if (name_is(subtype, "/Image")) {
    add_image(in.out, x.getObjGen(), in.gs.ctm_det);
    return;
  }
  // Nesting beyond kMaxDepth is ignored without marking the document too large.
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
  // A form without its own resources draws with those of its user. The owner passed on must follow
  // the same choice, because it is part of the cache key: the same form under two sets of
  // resources can show different things.
  const bool has_own = own.isDictionary();
  // The form's matrix applies first, then the current one. The box is passed unchanged.
  const PagePlace place{in.box, times(matrix, in.gs.ctm)};
  Summary scratch;
  const Summary& form =
      summarise_stream(in.doc, x, has_own ? own : in.resources, has_own ? x.getObjGen() : in.owner,
                       in.depth + 1, in.bounded_page ? &place : nullptr, scratch);
  // run_content takes the matrix from the place but not the determinant, so the form's areas come
  // back in its own units and are scaled once, here. An area of 100, a form determinant of 4 and a
  // ctm_det of 9 give 3600.
  add_scaled(in.doc, in.out, form, det * in.gs.ctm_det, in.actual_level == 0);
}

void run_state_operator(Interp& in, int op) {
  double v[6];
  if (op == op_key("q")) {
    if (in.stack.size() < kMaxStackDepth) {
      in.stack.push_back(in.gs);
    } else {
      // Saves beyond the limit are the innermost ones, so their Q operators come first and must be
      // used up before the stack is popped. After 258 q, the first two Q just lower this counter
      // and the third restores a state; otherwise outer states would come back too early.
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
    // The new matrix goes on the left, so it acts before the existing one; swapping the arguments
    // would misplace everything after a scale or rotation.
    in.gs.ctm = times(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}, in.gs.ctm);
  } else {
    run_text_operator(in, op);
  }
}

void run_operator(Interp& in, int op) {
  if (op == op_key("Tj") || op == op_key("'") || op == op_key("\"")) {
    // These two operators also change the text state, moving to the next line, and that has to
    // happen before the string is shown.
    if (op != op_key("Tj")) run_text_operator(in, op);
    if (const Operand* s = last(in, Operand::kString)) {
      show_text(in, s->text.data(), s->text.size());
    }
  } else if (op == op_key("TJ")) {
    if (const Operand* a = last(in, Operand::kArray)) {
      size_t from = 0;
      for (size_t i = 0; i < a->ends.size(); ++i) {
        // moves[i] is the sum of the numbers before string i, in thousandths of the font size, and
        // positive numbers move back. For [(A) -250 (B)] at size 12 with h_scale 1, B is moved 3
        // units forward.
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

// One token into the operands (or into the array being read); an operator is run.
void take_token(Interp& in, ContentLexer& lx, ContentToken& t) {
  // While an array is open and is the last operand, strings and numbers are gathered into it
  // instead of becoming operands of their own.
  Operand* array = in.array_depth > 0 && in.count > 0 && in.pool[in.count - 1].kind == Operand::kArray
                       ? &in.pool[in.count - 1]
                       : nullptr;
  switch (t.kind) {
    case ContentToken::kString:
      if (array != nullptr) {
        array->text += t.text;
        // The strings are joined and told apart by their end offsets: (AB) and (C) give the ends 2
        // and 3.
        array->ends.push_back(array->text.size());
        array->moves.push_back(array->number);  // the numbers since the last string
        array->number = 0;
      } else {
        // Swapping avoids a copy and hands the slot's old buffer to the token for reuse.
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
      // Only the outermost bracket makes an operand, so nested arrays are flattened into it.
      if (in.array_depth++ == 0) push_operand(in, Operand::kArray);
      break;
    case ContentToken::kArrayClose:
      // A stray closing bracket must not take the depth below zero, or the next array would not be
      // recognised.
      in.array_depth = std::max(0, in.array_depth - 1);
      break;
    case ContentToken::kWord:
      if (array != nullptr) break;  // true, false, null inside an array
      // Unknown words count as well, so a stream of junk also reaches the limit.
      ++in.doc.operators;
      if (t.text == "BI") {
        // The lexer has to be moved past the image data first, or its raw bytes would be read as
        // tokens.
        skip_inline_image(lx);
        // An inline image is not an object of its own, so an empty id keeps its place in the
        // order.
        add_image(in.out, QPDFObjGen(), in.gs.ctm_det);
      } else if (t.text == "BDC" || t.text == "BMC" || t.text == "EMC") {
        marked_content(in, t.text);
      } else if (const int op = op_key(t.text)) {
        run_operator(in, op);
      }
      // Operands belong to one operator, known or not, and must not leak into the next.
      in.count = 0;
      break;
    case ContentToken::kOther:
      break;
  }
  // Operands that pile up with no operator are dropped, which bounds the pool.
  if (in.count > 64) in.count = 0;
}

void interpret(Interp& in, const std::string& content) {
  // The lexer points into content, which must stay unchanged until the loop ends.
  ContentLexer lx{reinterpret_cast<const uint8_t*>(content.data()),
                  reinterpret_cast<const uint8_t*>(content.data()) + content.size()};
  ContentToken t;
  // Testing too_large at each token lets a limit hit inside a nested form stop the enclosing
  // streams too.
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
    // The smaller of the per-stream limit and what the document has left: after 250 MiB of
    // content, 6 MiB.
    const size_t cap = std::min(kMaxStreamBytes, kMaxContentBytes - doc.content_bytes);
    // The parts of a page's array are also held to kMaxStreamBytes together, not just one by one.
    if (!decode_stream(s, cap, part) || part.size() > kMaxStreamBytes - std::min(kMaxStreamBytes, out.size())) {
      doc.too_large = true;
      return false;
    }
    doc.content_bytes += part.size();
    out += part;
    // Keeps the last token of one stream from joining the first of the next, as "Q" and "q" would
    // into "Qq".
    out += '\n';
  }
  return true;
}

// A summary made without a place is kept for every use; one that shows glyphs where the place
// matters is made again at each use, since another place may drop other glyphs.
const Summary& summarise_stream(Doc& doc, QPDFObjectHandle stream, QPDFObjectHandle resources,
                                QPDFObjGen owner, int depth, const PagePlace* place,
                                Summary& scratch) {
  const auto key = std::make_pair(stream.getObjGen(), owner);
  auto found = doc.summaries.find(key);
  const auto place_free = [](const Summary& s) { return s.glyphs == 0 && s.dropped == 0; };
  // Image counts and areas do not depend on the place, so a cached summary with no glyphs shown or
  // dropped serves there too.
  if (found != doc.summaries.end() && (place == nullptr || place_free(found->second))) {
    return found->second;
  }
  scratch = Summary{};
  // running holds the streams being summarised at this moment. A stream that reaches itself
  // through nested forms or glyphs finds its key here and gets an empty summary, which ends the
  // recursion.
  if (!doc.running.insert(key).second) return scratch;  // it draws itself: nothing more
  scratch = run_content(doc, stream, resources, owner, depth, place);
  // Without this, the next ordinary use of the stream would look like recursion and draw nothing.
  doc.running.erase(key);
  if (place != nullptr && !place_free(scratch)) return scratch;
  // When the cache has no room for the text, the result is still returned, but it is worked out
  // again at the next use.
  if (scratch.text.size() <= kMaxCachedText - std::min(kMaxCachedText, doc.cached_text)) {
    doc.cached_text += scratch.text.size();
    return doc.summaries.emplace(key, std::move(scratch)).first->second;
  }
  return scratch;
}

}  // namespace

double bounded(double v) {
  v = std::fabs(v);
  // NaN and infinity become 1e18 too, so sums and comparisons of areas stay finite.
  return std::isfinite(v) ? std::min(v, 1e18) : 1e18;
}

// Reads the last n operands in the order written and ignores any before them. On failure v may be
// partly filled.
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

int op_key(const std::string& op) {
  // Zero means not an operator, so longer words are ignored by take_token unless it tests for them
  // by name.
  if (op.empty() || op.size() > 2) return 0;
  // "Tj" gives 84 * 256 + 106 = 21610. One-letter keys stay below 256, so they do not clash with
  // two-letter ones.
  return op.size() == 1 ? static_cast<uint8_t>(op[0])
                        : static_cast<uint8_t>(op[0]) * 256 + static_cast<uint8_t>(op[1]);
}

// Text state and positioning operators.
void show_type3(Interp& in, FontInfo& font, const char* codes, size_t len) {
  // Font size scales both directions and so is squared, while h_scale acts on the width alone.
  // With type3_det 0.000001, size 10 and the other factors 1, an area of 1,000,000 in glyph space
  // becomes 100.
  const double scale = font.type3_det * in.gs.font_size * in.gs.font_size * in.gs.h_scale *
                       in.tm_det * in.gs.ctm_det;
  QPDFObjectHandle resources = font.resources.isDictionary() ? font.resources : in.resources;
  // Must follow the same choice as resources, since the owner is part of the cache key.
  const QPDFObjGen owner = font.resources.isDictionary() ? font.resources_owner : in.owner;
  // Refilled at each pass; add_scaled has already added the previous contents to in.out by then.
  Summary scratch;
  for (size_t i = 0; i < len; ++i) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    QPDFObjectHandle proc = font.procs[static_cast<uint8_t>(codes[i])];
    if (!proc.isStream()) continue;
    add_scaled(in.doc, in.out,
               summarise_stream(in.doc, proc, resources, owner, in.depth + 1, nullptr, scratch),
               scale, false);
  }
}

Summary run_content(Doc& doc, QPDFObjectHandle contents, QPDFObjectHandle resources,
                    QPDFObjGen owner, int depth, const PagePlace* place) {
  Summary out;
  std::string content;
  // Past a limit the summary is empty, and too_large tells the caller why.
  if (doc.too_large || !read_content(doc, contents, content)) return out;
  Interp in(doc, resources, owner, depth, out);
  if (place != nullptr) {
    in.bounded_page = true;
    in.box = place->box;
    // Only ctm is set here, not ctm_det, because do_xobject scales the finished areas itself;
    // setting both would count the scale twice.
    in.gs.ctm = place->ctm;
  }
  interpret(in, content);
  return out;
}

}  // namespace pdf
