// pngopt_double.h - controls of the optimiser stand-in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pngopt_double {
enum class Mode { kFail, kEcho };  // -2, or the input bytes back (nothing smaller found)
struct Call {
  uint8_t preset = 0;
  int32_t strip = 0;
  int32_t alpha_flag = 0;
};
extern Mode mode;
extern Call last;
extern int calls;
}  // namespace pngopt_double
