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
