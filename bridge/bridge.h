// bridge.h - what the JNI export file uses: Java string conversion, the video encoder choice,
// the argument records with their clamps, and the export bodies. The jobs never include it.
#pragma once

#include <jni.h>

#include <string>

#include "job_control.h"

// ---- Strings -----------------------------------------------------------------------------
// The modified UTF-8 bytes of a Java string. A null env or value, or a string the JNI cannot
// hand out, gives the fallback (the empty string for a null fallback); the exception the JNI
// leaves pending in that case is cleared. Throws std::bad_alloc like any std::string.
[[nodiscard]] std::string jstring_to_string(JNIEnv* env, jstring value, const char* fallback);

// ---- Video encoder choice ----------------------------------------------------------------
// "h264_mp4toannexb" / "hevc_mp4toannexb" for the two MediaCodec names, null for any other.
[[nodiscard]] const char* mediacodec_bsf_name(const std::string& name);
// True when the name needs no filter or FFmpeg has the filter it needs.
[[nodiscard]] bool mediacodec_bsf_available(const std::string& name);
// "libx265" for "hevc_mediacodec" when FFmpeg has "libx265"; "libx264" otherwise.
[[nodiscard]] std::string cpu_fallback_encoder(const std::string& name);

// Look-up seam: whether FFmpeg has an encoder / a bitstream filter of that name. The library
// links the FFmpeg version (codec_lookup.cc); the bridge tests link a double.
[[nodiscard]] bool ffmpeg_has_encoder(const char* name);
[[nodiscard]] bool ffmpeg_has_bsf(const char* name);

// ---- Export bodies -----------------------------------------------------------------------
// Arguments of a video export after string conversion; defaults are the null-string ones.
struct VideoArgs {
  int in_fd = -1;
  int out_fd = -1;               // compressFd only
  std::string output_path;       // compressFdToPath only
  int target_short_side = 0;
  int rotation_degrees = 0;
  int crf = 26;
  int video_bitrate = 0;
  std::string encoder = "libx264";
  std::string preset = "medium";
  std::string audio_mode = "copy";
  int audio_bitrate = 128000;
};

// Arguments of compressImageFd after string conversion.
struct ImageArgs {
  int in_fd = -1;
  int out_fd = -1;
  std::string mime_type;
  std::string format = "jpeg";
  int quality = 1;
  int max_long_side = 0;
  bool extreme = false;
};

// Replaces names outside their sets and clamps the numbers, one rule per field. The filter
// check (which reports progress) is not part of it.
void clamp_video_args(VideoArgs& args);
void clamp_image_args(ImageArgs& args);

// The bodies of compressFd (use_path false) and compressFdToPath (use_path true): filter
// check, clamps, reset_cancel, the job, and the one retry in software after a failed
// hardware run with no cancel pending. Returns the video job's result; -22 for an empty path.
[[nodiscard]] int run_video_export(JNIEnv* env, VideoArgs args, bool use_path, jobject listener);
// The body of compressImageFd: clamps, reset_cancel, the job; returns its result.
[[nodiscard]] int run_image_export(JNIEnv* env, ImageArgs args, jobject listener);
// The body of isVideoEncoderAvailable.
[[nodiscard]] bool video_encoder_available(const std::string& name);
