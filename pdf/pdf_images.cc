// pdf_images.cc - whether an image XObject has been rendered as nothing: near-uniform samples.
#include <qpdf/Pl_Function.hh>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "pdf/pdf_check_internal.h"

namespace pdf {

namespace {

// Judges whether an image's decoded samples are almost all one value in each colour component.
// image_look answers from the document's cache or has look_at_image check the dictionary and the
// byte budget, which the caller shares between images. The decoded bytes are then piped into
// SampleStats, which builds one histogram per component, and judge turns those into a verdict.
// Once the last row has arrived, an exception thrown from the pipe ends the decoding early. Images
// that cannot be read this way, or that would exceed the budget left, are reported as undecodable.
struct DecodeStopped : std::length_error {
  DecodeStopped() : std::length_error("image decoding stopped") {}
};

// Pipes the stream's data, fully decoded, to sink until sink returns false.
template <typename Sink>
void pipe_image(QPDFObjectHandle stream, bool* filtered, Sink sink) {
  bool stopped = false;
  Pl_Function pipe("pdf-check", nullptr, [&](unsigned char const* data, size_t len) {
    if (stopped || !sink(data, len)) {
      stopped = true;
      throw DecodeStopped();
    }
  });
  try {
    stream.pipeStreamData(&pipe, filtered, 0, qpdf_dl_all, true);
  } catch (const std::exception&) {
    // The flag is tested, not the exception's type: anything thrown after the sink has stopped is
    // the expected end, while an earlier failure goes on to the caller.
    if (!stopped) throw;
  }
}


// Gives the number of interleaved samples per pixel, or 0 for a colour space it does not
// recognise.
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
    // An Indexed pixel is a single palette index, however many components its base space has.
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
  // look_at_image fills these members by position, so their order must match its braces. in_row is
  // the byte offset in the current row and carries over between calls to feed, since a chunk may
  // end anywhere in a row.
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
      // The high byte of a 16-bit sample comes first and is the one counted; offset 4 is the high
      // byte of sample 2.
      if (in_row % 2 == 0 && in_row / 2 < samples_in_row) count(in_row / 2, b);
      return;
    }
    if (bpc == 8) {
      if (in_row < samples_in_row) count(in_row, b);
      return;
    }
    // Samples are packed from the high bits down. With bpc 2, the byte 0xB4 holds 2, 3, 1, 0,
    // which are counted as 170, 255, 85, 0, so one tolerance serves all depths.
    const int per_byte = 8 / bpc, mask = (1 << bpc) - 1;
    for (int k = 0; k < per_byte; ++k) {
      const size_t sample = in_row * static_cast<size_t>(per_byte) + static_cast<size_t>(k);
      // Rows end on a byte boundary. Ten 1-bit samples take two bytes, and the last six bits are
      // padding that must not be counted.
      if (sample >= samples_in_row) return;
      const int v = (b >> (8 - bpc * (k + 1))) & mask;
      count(sample, static_cast<uint8_t>(v * 255 / mask));
    }
  }

  // Components are interleaved: with three of them, sample 7 belongs to component 1.
  void count(size_t sample, uint8_t v) { ++hist[sample % static_cast<size_t>(comps)][v]; }
};

// Near-uniform: in every component, at most kUniformShare of the samples lie more than
// kUniformTolerance (of 255) from that component's most frequent value.
constexpr int kUniformTolerance = 24;
constexpr double kUniformShare = 0.001;

// One varied component is enough to make the image varied. Data that ends early without an
// exception is judged on the samples that did arrive.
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
      // With a mode of 200, values from 176 to 224 are within tolerance.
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
  // A stencil mask has one bit and one component, whatever the other keys say.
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
  // These limits, with at most 9 components of 16 bits, keep row_bytes * height far below the
  // 64-bit range, so the budget test below cannot be fooled by a wrapped product.
  if (width > (uint64_t{1} << 24) || height > (uint64_t{1} << 24)) return kUndecodable;
  const uint64_t row_bytes = (row_bits + 7) / 8;
  if (row_bytes * height > budget) return kUndecodable;
  bool filtered = false;
  // With a null pipeline qpdf writes no data and just reports whether it can undo the filters.
  // Without this test, still-encoded bytes could be counted as samples.
  image.pipeStreamData(nullptr, &filtered, 0, qpdf_dl_all, true);
  if (!filtered) return kUndecodable;
  // Charged before decoding, so an image that fails halfway still costs its full size, while one
  // refused above costs nothing.
  budget -= static_cast<size_t>(row_bytes * height);
  SampleStats st{comps, bpc, static_cast<size_t>(width), static_cast<size_t>(row_bytes),
                 static_cast<size_t>(height), 0,
                 std::vector<std::array<int64_t, 256>>(static_cast<size_t>(comps))};
  for (auto& hist : st.hist) hist.fill(0);
  pipe_image(image, &filtered, [&](unsigned char const* d, size_t len) { return st.feed(d, len); });
  return judge(st);
}

}  // namespace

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
  // Failures are cached too: an image refused for lack of budget stays undecodable for this
  // document, and no image is charged twice.
  doc.uniformity.emplace(og, look);
  return look;
}

}  // namespace pdf
