// pngopt_bench.cc - benchmark driver for the PNG optimiser: corpus runs, generated files, memory.
//   pngopt_bench run PRESET OUTDIR FILE...  optimise each file, check pixels, print totals
//   pngopt_bench gen DIR                    write the generated part of the corpus
//   pngopt_bench big FILE                   write a 24-megapixel RGBA photo-like PNG
//   pngopt_bench mem PRESET FILE            one optimisation; print peak RSS and raw size
#include <lodepng.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pngopt/pngopt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty buffer, just as an empty file does, so a caller
// learns of it only from what the optimiser or LodePNG makes of zero bytes.
Bytes read_all(const std::string& path) {
  Bytes b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

void write_all(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

std::string base_name(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Pixel-exact check against LodePNG, as the tests do.
bool same_pixels(const Bytes& a, const Bytes& b) {
  // Both sides are decoded to 16-bit RGBA, so files of different colour types or depths can
  // compare equal and no 16-bit sample is narrowed first. A decode error on either side counts as
  // a difference, and the sizes are read only after both decodes succeed.
  std::vector<unsigned char> pa, pb;
  unsigned wa, ha, wb, hb;
  if (lodepng::decode(pa, wa, ha, a, LCT_RGBA, 16) || lodepng::decode(pb, wb, hb, b, LCT_RGBA, 16))
    return false;
  return wa == wb && ha == hb && pa == pb;
}

// Prints input bytes, output bytes, seconds and the number of bad files; a single bad file makes
// the exit status 1.
int run(int preset, const std::string& outdir, int argc, char** argv) {
  uint64_t in_total = 0, out_total = 0;
  double seconds = 0;
  int bad = 0;
  for (int i = 0; i < argc; ++i) {
    Bytes in = read_all(argv[i]);
    uint8_t* out = nullptr;
    size_t len = 0;
    auto t0 = std::chrono::steady_clock::now();
    // The clock spans this call alone; reading, the pixel check and writing stay outside the
    // total.
    int rc = optimize_png_buffer(in.data(), in.size(), uint8_t(preset), 1, 0, &out, &len);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    in_total += in.size();
    if (rc != 0) {
      std::fprintf(stderr, "%s: code %d\n", argv[i], rc);
      // A failed file adds its input size to both totals. With one file going from 100 to 80 bytes
      // and a failed one of 50, the totals are 150 and 130.
      out_total += in.size();
      ++bad;
      continue;
    }
    // The result is copied so that the optimiser's buffer can go back through free_png_buffer at
    // once, with the length it was returned with.
    Bytes result(out, out + len);
    free_png_buffer(out, len);
    if (!same_pixels(in, result)) {
      std::fprintf(stderr, "%s: PIXELS DIFFER\n", argv[i]);
      ++bad;
    }
    out_total += result.size();
    // Output is written even when the pixels differ. Inputs from different directories that share
    // a base name overwrite each other here.
    write_all(outdir + "/" + base_name(argv[i]), result);
  }
  std::printf("%llu %llu %.3f %d\n", (unsigned long long)in_total, (unsigned long long)out_total,
              seconds, bad);
  return bad ? 1 : 0;
}

Bytes encode_rgba(const std::vector<unsigned char>& px, unsigned w, unsigned h, LodePNGColorType ct,
                  unsigned depth, int filter) {
  lodepng::State st;
  // With auto_convert on, LodePNG may choose a smaller colour type itself, for instance a palette
  // for the four-colour screenshot. Turning it off and giving the raw and PNG sides the same type
  // and depth keeps the stored form the caller asked for.
  st.encoder.auto_convert = 0;
  st.info_raw.colortype = ct, st.info_raw.bitdepth = depth;
  st.info_png.color.colortype = ct, st.info_png.color.bitdepth = depth;
  st.encoder.filter_strategy = static_cast<LodePNGFilterStrategy>(filter);
  st.encoder.zlibsettings.windowsize = 2048;  // a quick, ordinary encoder
  Bytes out;
  if (lodepng::encode(out, px, w, h, st)) std::exit(2);
  return out;
}

// Smooth colour fields with grain: the kind of content photos and renders have.
std::vector<unsigned char> photo(unsigned w, unsigned h, int channels, uint32_t seed) {
  std::vector<unsigned char> px(size_t(w) * h * channels);
  uint32_t x = seed;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned i = 0; i < w; ++i) {
      // Xorshift step: a zero state would stay zero and give no grain, so seeds must be nonzero.
      // The same seed repeats the same image.
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      double fx = double(i) / w, fy = double(y) / h;
      unsigned char* p = &px[(size_t(y) * w + i) * channels];
      // The wave spans 7 to 247 and the grain adds 0 to 3, so the largest value is 250 and the
      // cast never wraps.
      p[0] = uint8_t(127 + 120 * std::sin(6 * fx + 2 * fy) + (x & 3));
      if (channels >= 3) {
        p[1] = uint8_t(127 + 120 * std::sin(4 * fy + 1) + ((x >> 2) & 3));
        p[2] = uint8_t(127 + 120 * std::cos(5 * fx * fy) + ((x >> 4) & 3));
      }
      // The left tenth is fully transparent but keeps its varying colours; at width 800 that is
      // columns 0 to 79. same_pixels compares those hidden colours too.
      if (channels == 4) p[3] = uint8_t(fx < 0.1 ? 0 : 255);
    }
  return px;
}

int gen(const std::string& dir) {
  write_all(dir + "/gen-photo-rgb.png", encode_rgba(photo(1600, 1000, 3, 1), 1600, 1000, LCT_RGB, 8, 0));
  write_all(dir + "/gen-photo-rgba.png", encode_rgba(photo(800, 600, 4, 2), 800, 600, LCT_RGBA, 8, 4));
  // A screenshot: flat panels and text-like strokes in a handful of colours, stored as RGBA.
  unsigned w = 1280, h = 800;
  std::vector<unsigned char> ui(size_t(w) * h * 4);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned i = 0; i < w; ++i) {
      unsigned char* p = &ui[(size_t(y) * w + i) * 4];
      // The tests run in order, so the top bar wins over the side panel where they meet. Strokes
      // fall in one 12-row band out of three: at y = 40, i = 202 gives 1454 % 11 = 2, a stroke,
      // while i = 200 gives 10, background.
      int c = (y < 40) ? 0 : (i < 200) ? 1 : ((y / 12) % 3 == 0 && (i * 7 + y) % 11 < 5) ? 2 : 3;
      const unsigned char pal[4][3] = {{40, 44, 52}, {230, 230, 230}, {20, 20, 20}, {255, 255, 255}};
      p[0] = pal[c][0], p[1] = pal[c][1], p[2] = pal[c][2], p[3] = 255;
    }
  write_all(dir + "/gen-screenshot.png", encode_rgba(ui, w, h, LCT_RGBA, 8, 0));
  // 16-bit grey whose samples have equal bytes (a scan saved at too many bits).
  std::vector<unsigned char> g = photo(700, 500, 1, 3), g16;
  // Doubling a byte multiplies it by 257, so 200 becomes 51400, and the two bytes being equal
  // makes their order irrelevant.
  for (unsigned char v : g) g16.push_back(v), g16.push_back(v);
  write_all(dir + "/gen-grey16.png", encode_rgba(g16, 700, 500, LCT_GREY, 16, 0));
  return 0;
}

int big(const std::string& path) {
  unsigned w = 6000, h = 4000;
  write_all(path, encode_rgba(photo(w, h, 4, 9), w, h, LCT_RGBA, 8, 0));
  return 0;
}

int mem(int preset, const std::string& path) {
  Bytes in = read_all(path);
  unsigned w = 0, h = 0;
  lodepng::State st;
  // This reads just the header; a full decode here would raise the process's peak memory and spoil
  // the figure printed below.
  lodepng_inspect(&w, &h, &st, in.data(), in.size());
  // Multiplying before the division by 8 keeps depths under one byte from rounding to zero. A 6000
  // x 4000 RGBA file at 8 bits gives 96,000,000 bytes.
  uint64_t raw = uint64_t(w) * h * lodepng_get_bpp(&st.info_png.color) / 8;
  uint8_t* out = nullptr;
  size_t len = 0;
  auto t0 = std::chrono::steady_clock::now();
  int rc = optimize_png_buffer(in.data(), in.size(), uint8_t(preset), 1, 0, &out, &len);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  free_png_buffer(out, len);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB. It is the high-water mark of the whole process, input buffer
  // included, which is why this mode handles one file per run.
  double peak = double(ru.ru_maxrss) * 1024;
  std::printf("%ux%u raw %.1f MB, input %.1f MB, output %.1f MB (code %d, %.1f s), peak RSS %.1f MB = %.2f x raw\n",
              w, h, raw / 1e6, in.size() / 1e6, len / 1e6, rc, s, peak / 1e6, peak / double(raw));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && !std::strcmp(argv[1], "run")) return run(std::atoi(argv[2]), argv[3], argc - 4, argv + 4);
  if (argc == 3 && !std::strcmp(argv[1], "gen")) return gen(argv[2]);
  if (argc == 3 && !std::strcmp(argv[1], "big")) return big(argv[2]);
  if (argc == 4 && !std::strcmp(argv[1], "mem")) return mem(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: see the top of pngopt_bench.cc\n");
  return 2;
}
