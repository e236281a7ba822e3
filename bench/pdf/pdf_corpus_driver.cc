// pdf_corpus_driver.cc - calibration of the result check on real documents. For each PDF it
// runs the library's Ghostscript stage (level 3 unless -l says otherwise) in this process,
// keeps Ghostscript's file in OUTDIR, asks the check the job consults for its verdict, and
// compares what `pdftotext` extracts from the input and from Ghostscript's file, page by page
// with white space left out. One tab-separated line per document, in the order given, then a
// summary in lines that start with '#'; the library's log goes to standard error:
//
//   file pages in_bytes gs_bytes gs_ms check_ms verdict loss page in_value result_value
//   text kept class detail
//
// verdict: pass, reject or gs-failed (loss then holds Ghostscript's code). text: equal,
// differs or n/a (pdftotext failed on a side). kept: the lowest share, over the pages that
// differ, of the input's characters the result keeps in order (a longest common
// subsequence, in content order; "-" when no page differs or a page was too long to measure).
// Text counts as equal when it is equal in content order (pdftotext -raw) or in pdftotext's
// reading order. class: TN (passed, equal), FN (passed, differs), TP (rejected, differs), FP
// (rejected, equal), "-" otherwise.
#include <ghostscript/iapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pdf/pdf.h"

namespace {

// Pages longer than this (in code points) are compared for equality only.
constexpr size_t kMaxLcsChars = 40000;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// pdftotext's pages, each as code points without white space; false when it fails.
bool pdftotext_pages(const std::string& path, bool raw, std::vector<std::u32string>& pages) {
  const std::string command = std::string("pdftotext -q -enc UTF-8 ") + (raw ? "-raw " : "") +
                              shell_quote(path) + " - 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (status != 0) return false;
  pages.assign(1, std::u32string());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 7u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
           (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0xFu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    if (cp == U'\f') {
      pages.emplace_back();
    } else if (cp != U' ' && cp != U'\n' && cp != U'\r' && cp != U'\t' && cp != 0xA0) {
      pages.back().push_back(cp);
    }
  }
  // pdftotext ends every page with a form feed, so the last entry is empty.
  if (!pages.empty() && pages.back().empty()) pages.pop_back();
  return true;
}

// Length of the longest common subsequence, bit-parallel (Hyyro) over b's positions.
size_t lcs_length(const std::u32string& a, const std::u32string& b) {
  if (a.empty() || b.empty()) return 0;
  const size_t words = (b.size() + 63) / 64;
  std::unordered_map<char32_t, std::vector<uint64_t>> match;
  for (size_t j = 0; j < b.size(); ++j) {
    auto& m = match[b[j]];
    if (m.empty()) m.assign(words, 0);
    m[j / 64] |= uint64_t{1} << (j % 64);
  }
  std::vector<uint64_t> v(words, ~uint64_t{0});
  const std::vector<uint64_t> none(words, 0);
  for (char32_t c : a) {
    auto it = match.find(c);
    const std::vector<uint64_t>& m = it == match.end() ? none : it->second;
    uint64_t carry = 0;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t u = v[w] & m[w];
      const uint64_t sum = v[w] + u + carry;
      carry = (sum < v[w] || (carry && sum == v[w])) ? 1 : 0;
      v[w] = sum | (v[w] - u);
    }
  }
  size_t zeros = 0;
  for (size_t w = 0; w < words; ++w) {
    uint64_t x = ~v[w];
    if (w == words - 1 && b.size() % 64 != 0) x &= (uint64_t{1} << (b.size() % 64)) - 1;
    zeros += static_cast<size_t>(__builtin_popcountll(x));
  }
  return zeros;
}

std::string utf8(const std::u32string& s, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < s.size() && i < from + count; ++i) {
    const char32_t c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct TextCompare {
  const char* text = "n/a";
  double kept = -1;  // lowest share kept over the differing pages; -1 unmeasured
  std::string detail;
};

// The pages of both sides, in one pdftotext mode: equal, or how they differ.
TextCompare compare_mode(const std::string& input, const std::string& result, bool raw) {
  TextCompare out;
  std::vector<std::u32string> a, b;
  if (!pdftotext_pages(input, raw, a) || !pdftotext_pages(result, raw, b)) return out;
  if (a.size() != b.size()) {
    out.text = "differs";
    out.kept = 0;
    out.detail = "pages " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    return out;
  }
  int differing = 0;
  bool measured = true;
  double lowest = 1;
  for (size_t p = 0; p < a.size(); ++p) {
    if (a[p] == b[p]) continue;
    ++differing;
    if (a[p].size() <= kMaxLcsChars && b[p].size() <= kMaxLcsChars) {
      const double kept =
          a[p].empty() ? 1.0 : static_cast<double>(lcs_length(a[p], b[p])) / a[p].size();
      lowest = std::min(lowest, kept);
    } else {
      measured = false;
    }
    if (differing == 1) {
      size_t at = 0;
      while (at < a[p].size() && at < b[p].size() && a[p][at] == b[p][at]) ++at;
      const size_t from = at > 8 ? at - 8 : 0;
      out.detail = "page " + std::to_string(p + 1) + " chars " + std::to_string(a[p].size()) +
                   " vs " + std::to_string(b[p].size()) + " at " + std::to_string(at) + ": [" +
                   utf8(a[p], from, 24) + "] vs [" + utf8(b[p], from, 24) + "]";
    }
  }
  out.text = differing == 0 ? "equal" : "differs";
  if (differing > 0) {
    out.detail = std::to_string(differing) + " page(s) differ; first " + out.detail;
    if (measured) out.kept = lowest;
  }
  return out;
}

// Equal when the text is the same in content order (-raw) or in pdftotext's reading order: a
// reader who copies or searches gets the same either way. Otherwise the content order's
// difference.
TextCompare compare_text(const std::string& input, const std::string& result) {
  TextCompare raw = compare_mode(input, result, true);
  if (std::strcmp(raw.text, "differs") != 0) return raw;
  TextCompare layout = compare_mode(input, result, false);
  return std::strcmp(layout.text, "equal") == 0 ? layout : raw;
}

struct DocLine {
  std::string line;
  std::string verdict;
  std::string loss;
  std::string cls;
  bool text_equal = false;
  bool lost_much = false;  // some page keeps under 98 % of its characters
  long long gs_ms = 0;
  long long check_ms = 0;
};

long long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t)
      .count();
}

std::string base_name(const std::string& path) {
  const size_t at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

DocLine run_one(const std::string& input, const std::string& out_dir, int level) {
  DocLine doc;
  const std::string out = out_dir + "/" + base_name(input) + ".gs.pdf";
  const long long pages = static_cast<long long>(pdf::count_pdf_pages(input, ""));
  auto t = std::chrono::steady_clock::now();
  const int gs = pdf::run_ghostscript_pdfwrite(input, out, "", pdf::pdf_profile_for_level(level));
  doc.gs_ms = ms_since(t);
  char head[1024];
  std::snprintf(head, sizeof head, "%s\t%lld\t%lld\t%lld\t%lld", base_name(input).c_str(), pages,
                static_cast<long long>(pdf::file_size(input)),
                static_cast<long long>(pdf::file_size(out)), doc.gs_ms);
  if (gs != 0) {
    doc.verdict = "gs-failed";
    doc.loss = std::to_string(gs);
    doc.cls = "-";
    doc.line = std::string(head) + "\t0\tgs-failed\t" + doc.loss + "\t0\t0\t0\tn/a\t-\t-\t";
    return doc;
  }
  t = std::chrono::steady_clock::now();
  const pdf::PdfCheckResult check = pdf::real_pdf_engines().check_result(input, "", out);
  doc.check_ms = ms_since(t);
  const bool pass = check.loss == pdf::PDF_LOSS_NONE;
  doc.verdict = pass ? "pass" : "reject";
  doc.loss = pass ? "-" : pdf::pdf_loss_name(check.loss);
  if (check.loss == pdf::PDF_LOSS_ANNOTATIONS) {
    // The kind that went missing, as the job's log line names it.
    doc.loss = "annotations";
    const pdf::PdfAnnotations a = pdf::read_pdf_annotations(input, "");
    const pdf::PdfAnnotations b = pdf::read_pdf_annotations(out, "");
    const size_t p = static_cast<size_t>(check.page - 1);
    if (p < a.pages.size() && p < b.pages.size()) {
      for (const auto& kind : a.pages[p].shown) {
        const auto it = b.pages[p].shown.find(kind.first);
        if (it == b.pages[p].shown.end() || it->second < kind.second) {
          doc.loss += ":" + kind.first;
          break;
        }
      }
    }
  }
  const TextCompare text = compare_text(input, out);
  doc.text_equal = std::strcmp(text.text, "equal") == 0;
  doc.lost_much = text.kept >= 0 && text.kept < 0.98;
  const bool differs = std::strcmp(text.text, "differs") == 0;
  doc.cls = doc.text_equal ? (pass ? "TN" : "FP") : differs ? (pass ? "FN" : "TP") : "-";
  char kept[32] = "-";
  if (text.kept >= 0) std::snprintf(kept, sizeof kept, "%.4f", text.kept);
  char tail[512];
  std::snprintf(tail, sizeof tail, "\t%lld\t%s\t%s\t%lld\t%.0f\t%.0f\t%s\t%s\t%s\t", doc.check_ms,
                doc.verdict.c_str(), doc.loss.c_str(), static_cast<long long>(check.page),
                check.input_value, check.result_value, text.text, kept, doc.cls.c_str());
  doc.line = std::string(head) + tail + text.detail;
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  int level = 3;
  int at = 1;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    if (std::strcmp(argv[at], "-j") == 0 && at + 1 < argc) {
      threads = std::atoi(argv[++at]);
    } else if (std::strcmp(argv[at], "-l") == 0 && at + 1 < argc) {
      level = std::atoi(argv[++at]);
    } else {
      break;
    }
  }
  if (argc - at < 2 || threads < 1) {
    std::fprintf(stderr, "usage: %s [-j THREADS] [-l LEVEL] OUTDIR FILE...\n",
                 argv[0]);
    return 2;
  }
  gsapi_revision_t revision{};
  if (gsapi_revision(&revision, sizeof revision) == 0) {
    std::printf("# libgs %s %ld\n", revision.product, revision.revision);
  }
  const std::string out_dir = argv[at];
  std::vector<std::string> files(argv + at + 1, argv + argc);
  std::vector<DocLine> docs(files.size());
  std::vector<bool> done(files.size(), false);
  size_t printed = 0;
  std::mutex print_mutex;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      DocLine d = run_one(files[i], out_dir, level);
      std::lock_guard<std::mutex> lock(print_mutex);
      docs[i] = std::move(d);
      done[i] = true;
      while (printed < files.size() && done[printed]) {
        std::printf("%s\n", docs[printed].line.c_str());
        std::fflush(stdout);
        ++printed;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();

  std::map<std::string, int> classes;
  std::map<std::string, std::pair<int, int>> reasons;  // loss -> (rejected, of them text equal)
  int gs_failed = 0, fn_much = 0, fp_annotations = 0;
  long long gs_ms = 0, check_ms = 0;
  for (const DocLine& d : docs) {
    gs_ms += d.gs_ms;
    check_ms += d.check_ms;
    if (d.verdict == "gs-failed") {
      ++gs_failed;
      continue;
    }
    ++classes[d.cls];
    if (d.verdict == "reject") {
      auto& r = reasons[d.loss];
      ++r.first;
      r.second += d.text_equal;
    }
    if (d.cls == "FN" && d.lost_much) ++fn_much;
    if (d.cls == "FP" && d.loss.compare(0, 11, "annotations") == 0) ++fp_annotations;
  }
  std::printf("# documents %zu, ghostscript failed %d, checked %zu\n", docs.size(),
               gs_failed, docs.size() - static_cast<size_t>(gs_failed));
  std::printf("# passed: TN %d (text equal), FN %d (text differs; %d keep under 98%% on "
               "a page)\n",
               classes["TN"], classes["FN"], fn_much);
  std::printf("# rejected: FP %d (text equal; %d of them for annotations, a loss of their own), "
              "TP %d (text differs)\n",
              classes["FP"], fp_annotations, classes["TP"]);
  std::printf("# pdftotext failed on a side: %d\n", classes["-"]);
  for (const auto& r : reasons) {
    std::printf("#   rejected for %-20s %4d (text equal in %d)\n", r.first.c_str(),
                 r.second.first, r.second.second);
  }
  std::printf("# time: ghostscript stage %lld ms, check %lld ms (%.3f of the stage)\n",
               gs_ms, check_ms, gs_ms > 0 ? static_cast<double>(check_ms) / gs_ms : 0.0);
  return 0;
}
