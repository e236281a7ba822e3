// video_timeline.cc - one time origin for picture and sound: where the output's 0 lies in the
// input, and which audio lies before the first picture.
#include "video/video.h"

int64_t pick_time_origin(int64_t firstPicture, int64_t videoStart, int64_t firstAudio) {
  if (firstPicture != AV_NOPTS_VALUE) return firstPicture;
  if (videoStart != AV_NOPTS_VALUE) return videoStart;
  if (firstAudio != AV_NOPTS_VALUE) return firstAudio;
  return 0;
}

bool copied_audio_before_picture(int64_t pts, int64_t duration, int64_t streamStart) {
  if (pts == AV_NOPTS_VALUE || pts >= 0) return false;
  if (streamStart != AV_NOPTS_VALUE && streamStart >= 0) return false;
  return duration <= 0 || duration <= -pts;
}

int audio_samples_before_picture(int64_t start, int n) {
  if (start >= 0 || n <= 0) return 0;
  return start <= -static_cast<int64_t>(n) ? n : static_cast<int>(-start);
}

bool picture_before_start(int64_t t, int64_t streamStart) {
  if (t == AV_NOPTS_VALUE) return false;
  // Time 0 is where an edit list or a negative start puts the beginning of the stream.
  const int64_t start = streamStart != AV_NOPTS_VALUE && streamStart > 0 ? streamStart : 0;
  return t < start;
}

bool picture_time_jumps(int64_t stepUs, bool clockMayReset, bool withinLength) {
  // As the FFmpeg command line takes it: a clock that may reset does so when it steps back by
  // more than a tenth of a second.
  if (clockMayReset) return stepUs < -PICTURE_CLOCK_RESET_US || stepUs > PICTURE_TIME_JUMP_US;
  if (stepUs < -PICTURE_TIME_JUMP_US) return true;
  // A still longer than PICTURE_MAX_STILL_US is a broken time (one bad sample duration in an
  // MP4 stretches its stated length too), not hours of repeated pictures to encode.
  return stepUs > PICTURE_TIME_JUMP_US && (!withinLength || stepUs > PICTURE_MAX_STILL_US);
}

int64_t picture_slot(int64_t t, AVRational inTimeBase, AVRational outTimeBase, bool jump,
                     int64_t* next, int64_t* shift) {
  if (t == AV_NOPTS_VALUE) return (*next)++;
  // Nearest slot: timestamps rounded to milliseconds still land on their own frame.
  const int64_t raw = av_rescale_q_rnd(t, inTimeBase, outTimeBase,
                                       static_cast<AVRounding>(AV_ROUND_NEAR_INF |
                                                               AV_ROUND_PASS_MINMAX));
  if (jump) *shift = av_sat_sub64(*next, raw);
  const int64_t slot = av_sat_add64(raw, *shift);
  if (slot < *next) return -1;
  *next = av_sat_add64(slot, 1);
  return slot;
}
