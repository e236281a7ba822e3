// codec_lookup_double.cc - FFmpeg's answers, except for the names listed (comma-separated)
// in the environment variable MQ_TEST_HIDE, which count as missing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/bridge.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

namespace {
bool hidden(const char* name) {
  const char* list = std::getenv("MQ_TEST_HIDE");
  if (list == nullptr) return false;
  std::string all = std::string(",") + list + ",";
  return all.find(std::string(",") + name + ",") != std::string::npos;
}
}  // namespace

bool ffmpeg_has_encoder(const char* name) {
  return !hidden(name) && avcodec_find_encoder_by_name(name) != nullptr;
}

bool ffmpeg_has_bsf(const char* name) { return !hidden(name) && av_bsf_get_by_name(name) != nullptr; }
