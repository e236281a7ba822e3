// codec_lookup.cc - which encoders and bitstream filters this FFmpeg build has.
#include "bridge.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

bool ffmpeg_has_encoder(const char* name) { return avcodec_find_encoder_by_name(name) != nullptr; }

bool ffmpeg_has_bsf(const char* name) { return av_bsf_get_by_name(name) != nullptr; }
