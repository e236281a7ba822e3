// write_damaged_png_seeds.cc - writes the damaged PNGs of the tests into a folder, as seeds
// for the decode fuzz targets.
#include <cstdio>
#include <string>

#include "image_fixtures.h"
#include "test_util.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_damaged_png_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const auto& table : {fixture::damaged_ancillary_pngs(), fixture::damaged_critical_pngs()}) {
    for (const fixture::DamagedPng& d : table) {
      write_file(dir + "/damaged_" + d.name + ".png", d.file);
    }
  }
  return 0;
}
