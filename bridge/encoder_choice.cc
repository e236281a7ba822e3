// encoder_choice.cc - which video encoder a job really gets.
#include "bridge.h"

const char* mediacodec_bsf_name(const std::string& name) {
  if (name == "h264_mediacodec") return "h264_mp4toannexb";
  if (name == "hevc_mediacodec") return "hevc_mp4toannexb";
  return nullptr;
}

bool mediacodec_bsf_available(const std::string& name) {
  const char* bsf = mediacodec_bsf_name(name);
  // A null name means the encoder needs no filter, so software names pass here without asking
  // FFmpeg.
  return bsf == nullptr || ffmpeg_has_bsf(bsf);
}

std::string cpu_fallback_encoder(const std::string& name) {
  if (name == "hevc_mediacodec" && ffmpeg_has_encoder("libx265")) return "libx265";
  // libx264 comes back without a lookup in the build, so the result is a name to try, not proof
  // that it exists.
  return "libx264";
}

bool video_encoder_available(const std::string& name) {
  if (name.empty() || !ffmpeg_has_encoder(name.c_str())) return false;
  return is_mediacodec_encoder(name) ? mediacodec_bsf_available(name) : true;
}
