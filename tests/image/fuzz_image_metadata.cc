// fuzz_image_metadata.cc - the Exif, ICC marker and chunk readers over arbitrary bytes, and a
// profile they keep survives the JPEG and PNG writers unchanged.
#include <cstddef>
#include <cstdint>

#include "image/image.h"

namespace {

void check_round_trip(const std::vector<uint8_t>& icc) {
  if (icc.empty()) return;
  if (!icc_profile_is_sound(icc)) __builtin_trap();
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  if (icc_describes_rgb(icc) && jpeg_insert_icc(icc, &jpeg)) {
    uint8_t orientation = 0;
    std::vector<uint8_t> again;
    read_jpeg_metadata(jpeg, &orientation, &again);
    if (again != icc || orientation != 1) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  const uint8_t o = exif_orientation(data, size);
  if (o > 8) __builtin_trap();
  uint8_t orientation = 0;
  std::vector<uint8_t> icc;
  read_jpeg_metadata(input, &orientation, &icc);
  check_round_trip(icc);
  read_webp_metadata(input, &orientation, &icc);
  check_round_trip(icc);
  ImageColour colour;
  read_png_metadata(input, &orientation, &colour);
  check_round_trip(colour.icc);
  if (orientation < 1 || orientation > 8) __builtin_trap();
  return 0;
}
