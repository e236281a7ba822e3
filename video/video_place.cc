// video_place.cc - each decoded picture into the output slot of its own time: pictures
// before the stream's start are left out, a gap repeats the picture before it, and a picture
// whose slot is taken is dropped.
#include "platform/android_log.h"
#include "video/video.h"

namespace {

const char kTag[] = "MarlowQuintNative";

int64_t picture_time(const AVFrame* f) {
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

bool clock_may_reset(const VideoJob& j) {
  return (j.inCtx->iformat->flags & AVFMT_TS_DISCONT) != 0;
}

// Whether t lies within the input's stated length (with a second to spare) from the origin.
bool within_length(const VideoJob& j, int64_t t) {
  if (j.inCtx->duration <= 0) return false;
  const int64_t us = av_rescale_q(av_sat_sub64(t, j.timeOrigin), j.inVideo->time_base,
                                  AV_TIME_BASE_Q);
  return us <= av_sat_add64(j.inCtx->duration, AV_TIME_BASE);
}

}  // namespace

bool skip_picture_before_start(const VideoJob& j) {
  const int64_t t = picture_time(j.decoded);
  // A clock that may reset (MPEG-TS) has later pictures before its first packets' time.
  const int64_t start = clock_may_reset(j) ? AV_NOPTS_VALUE : j.inVideo->start_time;
  if (!picture_before_start(t, start)) return false;
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "Picture before the stream's start left out: %lld",
                      static_cast<long long>(t));
  return true;
}

int place_picture(VideoJob& j, int64_t* slot) {
  const int64_t t = picture_time(j.decoded);
  bool jump = false;
  int64_t rel = AV_NOPTS_VALUE;
  if (t != AV_NOPTS_VALUE) {
    rel = av_sat_sub64(t, j.timeOrigin);
    if (j.lastPictureTime != AV_NOPTS_VALUE) {
      const int64_t step = av_rescale_q(av_sat_sub64(t, j.lastPictureTime), j.inVideo->time_base,
                                        AV_TIME_BASE_Q);
      jump = picture_time_jumps(step, clock_may_reset(j), within_length(j, t));
      if (jump) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "Picture time jumps by %lld us: placed in the next frame",
                            static_cast<long long>(step));
      }
    }
    j.lastPictureTime = t;
  }
  const int64_t first_free = j.videoFrameCounter;
  *slot = picture_slot(rel, j.inVideo->time_base, j.videoEnc->time_base, jump,
                       &j.videoFrameCounter, &j.videoSlotShift);
  if (*slot < 0) return 0;
  // The slots of a gap show the picture before it, which the output frame still holds.
  for (int64_t s = first_free; first_free > 0 && s < *slot; ++s) {
    j.output->pts = s;
    const int ret = encode_and_write_video(j.videoEnc, j.outCtx, j.outVideo, j.output);
    if (ret < 0) return ret;
  }
  return 0;
}
