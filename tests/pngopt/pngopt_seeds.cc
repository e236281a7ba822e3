// pngopt_seeds.cc - writes the fuzz seeds: small PNGs of every colour type and layout.
#include <cstdio>
#include <string>
#include <vector>

#include "pngopt_fixtures.h"

// Writes 27 small PNGs, nine formats in three variants each, to the folder given as the sole
// argument; it returns 2 for a wrong argument count and 1 when a file cannot be opened.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct Format {
    int ct, depth;
  };
  const Format formats[] = {{0, 1}, {0, 4}, {0, 16}, {2, 8}, {3, 2}, {3, 8}, {4, 8}, {6, 8},
                            {6, 16}};
  int n = 0;
  for (const Format& f : formats)
    for (int variant = 0; variant < 3; ++variant) {
      // Variant 0 has two levels, 1 is interlaced, and 2 gets 16-byte IDAT pieces with extra
      // chunks around them.
      fixture::Picture s = fixture::make(9 + variant, 7, f.ct, f.depth, variant == 0 ? 2 : 300, 3);
      s.interlace = variant == 1;
      std::vector<uint8_t> png = fixture::encode(s);
      if (variant == 2) {
        png = fixture::split_idat(png, 16);
        png = fixture::insert_chunk(png, {"gAMA", {0, 0, 0xB1, 0x8F}}, true);
        png = fixture::insert_chunk(png, {"tEXt", {'k', 0, 'v'}}, false);
      }
      std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".png";
      FILE* fp = std::fopen(path.c_str(), "wb");
      if (fp == nullptr) return 1;
      std::fwrite(png.data(), 1, png.size(), fp);
      std::fclose(fp);
    }
  return 0;
}
