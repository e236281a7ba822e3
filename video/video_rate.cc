// video_rate.cc - the output frame rate: the input's average rate for a steady input, the rate
// of its fast stretches for a variable-rate one.
#include <algorithm>
#include <cmath>

#include "platform/android_log.h"
#include "video/video.h"

namespace {

const char kTag[] = "MarlowQuintNative";

// Frames per window: spans of a few frames average out timestamps rounded to milliseconds.
constexpr size_t kWindow = 4;

bool usable(AVRational r) { return r.num > 0 && r.den > 0; }

bool near(double a, double b, double tolerance) { return std::fabs(a / b - 1.0) <= tolerance; }

// Rates that cameras and screen recorders use; an estimate close to one is taken as it.
const AVRational kCommonRates[] = {{24000, 1001}, {24, 1},  {25, 1},  {30000, 1001}, {30, 1},
                                   {48, 1},       {50, 1},  {60000, 1001}, {60, 1}, {90, 1},
                                   {100, 1},      {120000, 1001}, {120, 1}};

// The presentation order of an MP4's samples is not in its index, but the decode times step
// by the same intervals.
std::vector<int64_t> indexed_times(const AVStream* st) {
  std::vector<int64_t> times;
  const int n = avformat_index_get_entries_count(st);
  // Only an index of every frame tells the intervals; Matroska and FLV index key frames only.
  if (n < 2 || st->nb_frames <= 0 || n < st->nb_frames) return times;
  times.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(st), i);
    if (e == nullptr || (e->flags & AVINDEX_DISCARD_FRAME) != 0) continue;
    times.push_back(e->timestamp);
  }
  std::sort(times.begin(), times.end());
  return times;
}

}  // namespace

double fast_frame_rate(const std::vector<int64_t>& times, AVRational timeBase) {
  if (times.size() <= kWindow || !usable(timeBase)) return 0;
  std::vector<int64_t> spans;
  spans.reserve(times.size() - kWindow);
  for (size_t i = 0; i + kWindow < times.size(); ++i) {
    const int64_t span = times[i + kWindow] - times[i];
    if (span > 0) spans.push_back(span);
  }
  if (spans.empty()) return 0;
  // The tenth of the spans that are shortest: the fast stretches, whatever their share of
  // the clip, with single bursts of jitter left out. The spans within 1/8 of that one are
  // averaged, so that times rounded to milliseconds do not make the rate look faster.
  const size_t k = spans.size() / 10;
  std::nth_element(spans.begin(), spans.begin() + static_cast<long>(k), spans.end());
  const int64_t fast = spans[k];
  double sum = 0;
  size_t n = 0;
  for (const int64_t span : spans) {
    if (span > fast + fast / 8 || span < fast - fast / 8) continue;
    sum += static_cast<double>(span);
    ++n;
  }
  return static_cast<double>(kWindow) * static_cast<double>(n) / (sum * av_q2d(timeBase));
}

AVRational choose_frame_rate(AVRational average, AVRational real, double fast) {
  if (!usable(average)) return AVRational{30, 1};
  if (!(fast > 0) || !std::isfinite(fast)) return average;
  AVRational rate = av_d2q(fast, 120120);
  bool snapped = false;
  if (usable(real) && near(fast, av_q2d(real), 0.01)) {
    rate = real;
    snapped = true;
  }
  // The nearest common rate: 30 and 29.97 both lie within 1 % of 30.05.
  double best = 0.01;
  for (size_t i = 0; !snapped && i < sizeof(kCommonRates) / sizeof(kCommonRates[0]); ++i) {
    const double off = std::fabs(fast / av_q2d(kCommonRates[i]) - 1.0);
    if (off <= best) {
      best = off;
      rate = kCommonRates[i];
    }
  }
  const double avg = av_q2d(average);
  // Steady, or the fast stretches no faster than the average: the average, as always.
  if (!usable(rate) || av_q2d(rate) <= avg * 1.01) return average;
  if (av_q2d(rate) > MAX_VARIABLE_FRAME_RATE) {
    return avg > MAX_VARIABLE_FRAME_RATE ? average : AVRational{MAX_VARIABLE_FRAME_RATE, 1};
  }
  return rate;
}

AVRational pick_output_frame_rate(const AVStream* stream, const AVCodecContext* decoder) {
  const AVRational average = pick_frame_rate(stream, decoder);
  if (stream == nullptr) return average;
  // Without every timestamp the average stands: for these containers FFmpeg takes it from the
  // first packets it reads, while its real base rate may be a multiple (48 for 12 fps in
  // MPEG-TS) that would repeat every picture.
  const std::vector<int64_t> times = indexed_times(stream);
  if (times.empty()) return average;
  const double fast = fast_frame_rate(times, stream->time_base);
  const AVRational rate = choose_frame_rate(average, stream->r_frame_rate, fast);
  if (av_cmp_q(rate, average) != 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag,
                        "Variable frame rate: average %d/%d, output %d/%d", average.num,
                        average.den, rate.num, rate.den);
  }
  return rate;
}
