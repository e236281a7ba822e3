// export_bodies.cc - what the video and image exports do between string conversion and job.
#include "bridge.h"

#include <algorithm>

#include "image/image.h"
#include "video/video.h"

namespace {

bool is_known_encoder(const std::string& name) {
  return name == "libx264" || name == "libx265" || is_mediacodec_encoder(name);
}

bool is_known_audio_mode(const std::string& mode) {
  return mode == "copy" || mode == "aac" || mode == "mute";
}

int run_video_job(JNIEnv* env, const VideoArgs& a, bool use_path, jobject listener) {
  if (use_path) {
    return transcode_fd_to_path(env, a.in_fd, a.output_path, a.target_short_side,
                                a.rotation_degrees, a.crf, a.video_bitrate, a.encoder, a.preset,
                                a.audio_mode, a.audio_bitrate, listener);
  }
  return transcode_fd_to_fd(env, a.in_fd, a.out_fd, a.target_short_side, a.rotation_degrees,
                            a.crf, a.video_bitrate, a.encoder, a.preset, a.audio_mode,
                            a.audio_bitrate, listener);
}

// A hardware name whose mp4toannexb filter is missing runs in software from the start.
void apply_filter_check(JNIEnv* env, VideoArgs& a, bool use_path, jobject listener) {
  // Software names leave here, so mediacodec_bsf_name(requested) below cannot be null: both
  // hardware names map to a filter.
  if (!is_mediacodec_encoder(a.encoder) || mediacodec_bsf_available(a.encoder)) return;
  // Kept because the next line overwrites a.encoder, while the message still needs the filter of
  // the hardware name.
  const std::string requested = a.encoder;
  a.encoder = cpu_fallback_encoder(requested);
  if (use_path) {
    report_progress(env, listener, 0,
                    "Hardware GPU tidak lengkap di build FFmpeg. Fallback ke " + a.encoder + ".");
  } else {
    report_progress(env, listener, 0,
                    std::string("Hardware GPU tidak aktif: FFmpeg build belum menyertakan "
                                "bitstream filter ") +
                        mediacodec_bsf_name(requested) + ". Fallback ke CPU.");
  }
}

}  // namespace

void clamp_video_args(VideoArgs& a) {
  if (!is_known_encoder(a.encoder)) a.encoder = "libx264";
  a.target_short_side = std::max(a.target_short_side, 0);
  // A negative crf stands for "not set" and becomes 26, while 0 is kept; the next line caps the
  // top, so -1 gives 26 and 60 gives 51.
  if (a.crf < 0) a.crf = 26;
  a.crf = std::min(a.crf, 51);
  a.video_bitrate = std::max(a.video_bitrate, 0);
  if (!is_known_audio_mode(a.audio_mode)) a.audio_mode = "copy";
  // Unlike video_bitrate, where 0 is a value the job receives, 0 is replaced here as well.
  if (a.audio_bitrate <= 0) a.audio_bitrate = 128000;
}

void clamp_image_args(ImageArgs& a) {
  a.quality = std::clamp(a.quality, 1, 100);
  a.max_long_side = std::max(a.max_long_side, 0);
}

// args is a copy, so the fallbacks below can rewrite encoder and bitrate without the caller seeing
// it.
int run_video_export(JNIEnv* env, VideoArgs args, bool use_path, jobject listener) {
  if (use_path && args.output_path.empty()) {
    report_progress(env, listener, 0, "Output temp path kosong");
    return -22;
  }
  if (!is_known_encoder(args.encoder)) args.encoder = "libx264";
  apply_filter_check(env, args, use_path, listener);
  clamp_video_args(args);
  // Read after apply_filter_check: a job that was already moved to software counts as software and
  // gets no second run.
  const bool hardware = is_mediacodec_encoder(args.encoder);
  const std::string hardware_name = args.encoder;

  reset_cancel();
  int result = run_video_job(env, args, use_path, listener);
  // A negative result also comes with a cancel, and the flag keeps that from starting a software
  // run the user did not want. Software failures are final, so there is at most one retry.
  if (result < 0 && hardware && !is_cancel_requested()) {
    args.encoder = cpu_fallback_encoder(hardware_name);
    // The retry drops the requested video bitrate but keeps the clamped crf, preset, size and
    // audio settings.
    args.video_bitrate = 0;
    report_progress(env, listener, 0,
                    "Hardware GPU gagal. Fallback otomatis ke " + args.encoder + ".");
    reset_cancel();
    result = run_video_job(env, args, use_path, listener);
  }
  return result;
}

int run_image_export(JNIEnv* env, ImageArgs args, jobject listener) {
  // Quality 0 becomes 1 and 250 becomes 100; a negative side becomes 0, which means no resize.
  clamp_image_args(args);
  reset_cancel();
  return compress_image(env, args.in_fd, args.out_fd, args.mime_type, args.format, args.quality,
                        args.max_long_side, args.extreme, listener);
}
