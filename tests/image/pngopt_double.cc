// pngopt_double.cc - a stand-in for the lossless PNG optimiser whose answer a test chooses.
#include "pngopt_double.h"

#include <cstdlib>
#include <cstring>

namespace pngopt_double {
// Until a test picks a mode, calls with valid arguments fail with -2.
Mode mode = Mode::kFail;
Call last;
int calls = 0;
}  // namespace pngopt_double

extern "C" int32_t optimize_png_buffer(const uint8_t* data, size_t len, uint8_t preset,
                                       int32_t strip, int32_t alpha_flag, uint8_t** out_data,
                                       size_t* out_len) {
  using namespace pngopt_double;
  // Counting and recording come before the argument checks, so rejected calls show up too.
  ++calls;
  last = Call{preset, strip, alpha_flag};
  if (data == nullptr || len == 0 || out_data == nullptr || out_len == nullptr) return -1;
  *out_data = nullptr;
  *out_len = 0;
  if (mode == Mode::kFail) return -2;
  // The caller gets its own heap copy, to be released through free_png_buffer, whose std::free
  // matches this malloc.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(len));
  std::memcpy(copy, data, len);
  *out_data = copy;
  *out_len = len;
  return 0;
}

extern "C" void free_png_buffer(uint8_t* data, size_t len) {
  if (data != nullptr && len != 0) std::free(data);
}
