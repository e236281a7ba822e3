// pdf_text_compare.cc - how much of a page's text a rewrite keeps in order, and whether it
// shows other characters where the input showed some.
//
// The longest common subsequence of the two texts, from Myers' O((N+M)D) difference: pages
// kept whole cost a pass over their common prefix, and the number of differences D followed
// is capped at what a page that keeps enough could have, so a garbled page costs at most
// (N+M) times that cap, within the caller's work budget.
#include <algorithm>
#include <cstdint>
#include <set>

#include "pdf/pdf_check_internal.h"

namespace pdf {

namespace {

// Past this many differences the path back is not kept (memory grows with its square: 16 MB
// of positions at this cap).
constexpr int64_t kMaxTracedDifferences = 2000;
// A position in a page's text, which holds at most kMaxPageText characters.
using Pos = int32_t;

// A coarse script of a code point: 0 for what every script shares (digits, punctuation,
// symbols, combining marks), else one value per script or block.
int script_of(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? 1 : 0;
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return 0;
  if (c < 0x2B0 || (c >= 0x1E00 && c <= 0x1EFF) || (c >= 0xFB00 && c <= 0xFB06)) return 1;
  if (c < 0x370) return 0;  // modifier letters and combining marks
  if (c < 0x400 || (c >= 0x1F00 && c <= 0x1FFF)) return 2;                        // Greek
  if (c < 0x530 || (c >= 0x2DE0 && c <= 0x2DFF) || (c >= 0xA640 && c <= 0xA69F)) return 3;
  if ((c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F) || (c >= 0x8A0 && c <= 0x8FF) ||
      (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)) {
    return 4;  // Arabic
  }
  if ((c >= 0x590 && c <= 0x5FF) || (c >= 0xFB1D && c <= 0xFB4F)) return 5;  // Hebrew
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF)) {
    return 6;  // Hangul
  }
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0x20000 && c <= 0x3FFFF)) {
    return 7;  // Han and kana
  }
  if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE00 && c <= 0xFE6F) ||
      (c >= 0xFF00 && c <= 0xFF20) || (c >= 0x1F000 && c <= 0x1FAFF)) {
    return 0;  // punctuation, symbols, arrows, mathematics, emoji
  }
  return 16 + static_cast<int>(c >> 7);  // any other block is a script of its own
}

// Characters no reader shows as text: replacement, private use, controls.
bool is_garbage(char32_t c) {
  return c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || c < 0x20 ||
         (c >= 0x7F && c < 0xA0);
}

// One stretch between kept characters: what the input showed there and what the result shows.
struct Hunk {
  std::set<int> deleted, inserted;  // scripts
  bool any_deleted = false, any_inserted = false, garbage = false;

  void remove(char32_t c) {
    if (c == kUnmapped) return;
    any_deleted = true;
    deleted.insert(script_of(c));
  }
  void insert(char32_t c) {
    if (c == kUnmapped) return;
    any_inserted = true;
    garbage = garbage || is_garbage(c);
    inserted.insert(script_of(c));
  }
  // The result shows other characters in place of some the input showed.
  bool changed() const {
    if (!any_deleted || !any_inserted) return false;
    if (garbage) return true;
    for (int s : inserted) {
      if (s != 0 && deleted.count(s) == 0) return true;
    }
    for (int s : deleted) {
      if (s != 0 && inserted.count(s) == 0) return true;
    }
    return false;
  }
  void close(bool& changed_out) {
    if (!any_deleted && !any_inserted && deleted.empty() && inserted.empty()) return;
    changed_out = changed_out || changed();
    *this = Hunk{};
  }
};

int64_t real_chars(const char32_t* p, size_t n) {
  return static_cast<int64_t>(n - static_cast<size_t>(std::count(p, p + n, kUnmapped)));
}

}  // namespace

TextVerdict compare_text(const std::u32string& in, const std::u32string& out, int64_t& work) {
  TextVerdict v;
  v.input_chars = real_chars(in.data(), in.size());
  // Common prefix and suffix: kept as they are.
  size_t pre = 0;
  while (pre < in.size() && pre < out.size() && in[pre] == out[pre]) ++pre;
  size_t suf = 0;
  while (suf < in.size() - pre && suf < out.size() - pre &&
         in[in.size() - 1 - suf] == out[out.size() - 1 - suf]) {
    ++suf;
  }
  work -= static_cast<int64_t>(pre + suf);
  v.kept_chars = real_chars(in.data(), pre) + real_chars(in.data() + in.size() - suf, suf);
  const char32_t* a = in.data() + pre;
  const char32_t* b = out.data() + pre;
  const int64_t n = static_cast<int64_t>(in.size() - pre - suf);
  const int64_t m = static_cast<int64_t>(out.size() - pre - suf);
  const int64_t allowed = v.input_chars / 50 + 2;
  if (n > INT32_MAX || m > INT32_MAX) {
    v.over_budget = true;
    return v;
  }
  v.enough = true;
  if (n == 0 && m == 0) return v;
  v.enough = false;
  // A page keeps enough when at most `allowed` of its characters go; with LCS L over these
  // middles (markers included), D = n + m - 2L, so D past the cap proves a loss.
  const int64_t markers = n - real_chars(a, static_cast<size_t>(n));
  const int64_t cap = std::min(n + m, (m - n) + 2 * (allowed + markers));
  if (cap < 0) return v;  // the result shows too little to have kept enough
  const int64_t traced = std::min(cap, kMaxTracedDifferences);
  std::vector<Pos> V(static_cast<size_t>(2 * traced + 3), 0);
  const int64_t off = traced + 1;
  std::vector<std::vector<Pos>> trace;  // V over k in [1-d, d-1], before step d
  int64_t found = -1;
  for (int64_t d = 0; d <= traced && found < 0; ++d) {
    if (d > 0) trace.emplace_back(V.begin() + (off - d + 1), V.begin() + (off + d));
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x = (k == -d || (k != d && V[off + k - 1] < V[off + k + 1])) ? V[off + k + 1]
                                                                         : V[off + k - 1] + 1;
      int64_t y = x - k;
      const int64_t x0 = x;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      work -= 1 + (x - x0);
      V[off + k] = static_cast<Pos>(x);
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
    if (work < 0) {
      v.over_budget = true;
      return v;
    }
  }
  if (found < 0) {
    if (traced < cap) v.over_budget = true;  // else: past the cap, too little was kept
    return v;
  }
  // Back from the end: matches between the edits, and the stretches they bound.
  int64_t x = n, y = m;
  Hunk hunk;
  for (int64_t d = found; d >= 0; --d) {
    int64_t prev_x = 0, prev_y = 0;
    if (d > 0) {
      const std::vector<Pos>& T = trace[static_cast<size_t>(d - 1)];
      auto at = [&](int64_t k) { return static_cast<int64_t>(T[static_cast<size_t>(k + d - 1)]); };
      const int64_t k = x - y;
      const int64_t pk = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
      prev_x = at(pk);
      prev_y = prev_x - pk;
    }
    while (x > prev_x && y > prev_y) {
      --x, --y;
      if (a[x] != kUnmapped) ++v.kept_chars;
      hunk.close(v.changed);
    }
    if (d == 0) break;
    if (x == prev_x) {
      hunk.insert(b[prev_y]);
    } else {
      hunk.remove(a[prev_x]);
    }
    x = prev_x;
    y = prev_y;
  }
  hunk.close(v.changed);
  v.enough = v.input_chars - v.kept_chars <= allowed;
  return v;
}

}  // namespace pdf
