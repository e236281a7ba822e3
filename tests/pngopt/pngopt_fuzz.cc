// pngopt_fuzz.cc - fuzz target: whatever the optimiser accepts decodes to the same pixels.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pngopt/pngopt.h"
#include "pngopt_fixtures.h"

namespace {

// Small declared sizes only: a few bytes of zlib can claim gigabytes of pixels.
bool small_enough(const uint8_t* data, size_t size) {
  if (size < 24) return true;
  auto be = [&](size_t at) {
    return (uint64_t(data[at]) << 24) | (uint64_t(data[at + 1]) << 16) |
           (uint64_t(data[at + 2]) << 8) | data[at + 3];
  };
  return be(16) * be(20) <= (1u << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!small_enough(data, size)) return 0;
  auto preset = static_cast<uint8_t>(size % 7);
  int32_t strip = static_cast<int32_t>((size / 7) % 3);
  uint8_t* out = nullptr;
  size_t len = 0;
  int32_t rc = 0;
  if ((size / 21) % 2 == 0) {
    rc = optimize_png_buffer(data, size, preset, strip, 0, &out, &len);
  } else {
    // Short stretches of rows, so that small inputs have their streams joined too.
    pngopt::OptimizerOptions o = pngopt::preset_options(preset, strip, 0);
    o.segment_bytes = size % 200;
    std::vector<uint8_t> r;
    rc = size == 0 ? -1 : pngopt::optimize(data, size, o, &r);
    if (rc == 0) {
      out = static_cast<uint8_t*>(std::malloc(r.size()));
      if (out == nullptr) return 0;
      std::memcpy(out, r.data(), r.size());
      len = r.size();
    }
  }
  if (rc != 0) {
    if (rc != (size == 0 ? -1 : -2) || out != nullptr || len != 0) std::abort();
    return 0;
  }
  if (out == nullptr || len == 0 || len > size) std::abort();
  std::vector<uint8_t> in(data, data + size), result(out, out + len);
  free_png_buffer(out, len);
  std::vector<uint8_t> a, b;
  unsigned wa = 0, ha = 0, wb = 0, hb = 0;
  bool in_ok = fixture::decode16(in, &a, &wa, &ha);
  if (!fixture::decode16(result, &b, &wb, &hb)) std::abort();
  if (in_ok && (wa != wb || ha != hb || a != b)) std::abort();
  return 0;
}
