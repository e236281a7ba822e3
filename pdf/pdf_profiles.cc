// pdf_profiles.cc - the five fixed compression levels.
#include "pdf/pdf.h"

namespace pdf {

namespace {

// Maps a compression level to its fixed settings. The level is the index into this table, so the
// rows must stay in level order.
constexpr PdfProfile kProfiles[] = {
    {0, "lossless-qpdf-zlib9", false, 0, 0, 0, 0, "0"},
    {1, "safe-180dpi-q82", true, 180, 180, 450, 82, "1.25"},
    {2, "balanced-110dpi-q68", true, 110, 110, 300, 68, "1.05"},
    {3, "recommended-80dpi-q55", true, 80, 80, 200, 55, "1.0"},
    {4, "smallest-72dpi-q50", true, 72, 72, 180, 50, "1.0"},
};

}  // namespace

// Levels outside the table take the nearest end: -3 gives 0 and 9 gives 4, the last row's index.
int clamp_level(int level) {
  if (level < 0) return 0;
  if (level > 4) return 4;
  return level;
}

PdfProfile pdf_profile_for_level(int level) { return kProfiles[clamp_level(level)]; }

}  // namespace pdf
