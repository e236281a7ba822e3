// video_audio.cc - the job's audio path: copy MP4-safe streams, transcode to AAC, or mute.
#include "bridge/job_control.h"
#include "platform/android_log.h"
#include "video/video.h"

namespace {

// Sets up audio for a job before packets flow. setup_audio follows at most one mode, and both the
// copy and AAC branches add output streams and record in streamMap which output index an input
// stream feeds. Copy can map several audio streams, while AAC handles a single one and also opens
// the decoder, encoder and resampler kept in the VideoJob. The job needs its input, output and
// video stream index set beforehand, with a streamMap slot for each input stream. A negative
// return is an error, and objects already allocated stay in the job.
const char kTag[] = "MarlowQuintNative";

bool is_audio_stream(const AVStream* s) {
  return s != nullptr && s->codecpar != nullptr && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// Null means either that the query failed or that the codec states no restriction. The array
// belongs to FFmpeg and must not be freed.
const AVSampleFormat* listed_sample_fmts(const AVCodec* codec) {
  const void* list = nullptr;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &list,
                                   nullptr) < 0) {
    return nullptr;
  }
  return static_cast<const AVSampleFormat*>(list);
}

// fmt needs exactly one %s, which receives the error text. Handing code back lets callers log and
// return in one statement.
int fail(int code, const char* fmt) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, fmt, av_error_text(code).c_str());
  return code;
}

// The first audio stream decides: one that MP4 cannot carry turns "copy" into "aac".
void check_copy_safety(VideoJob& j) {
  const AVStream* s = find_audio_stream(j.inCtx, j.videoStreamIndex, nullptr);
  // With AAC first and Opus second, copy mode stays and setup_copy drops the Opus; with Opus
  // first, that stream is transcoded and the AAC one is left out.
  if (s == nullptr || is_mp4_safe_audio_codec(s->codecpar->codec_id)) return;
  __android_log_print(ANDROID_LOG_DEBUG, kTag,
                      "Audio copy not safe for MP4 codec_id=%d, auto transcode to AAC",
                      static_cast<int>(s->codecpar->codec_id));
  report_progress(j.env, j.listener, 0, "Audio original tidak kompatibel MP4, otomatis AAC...");
  j.modeCopy = false;
  j.modeAac = true;
}

// Call between opening the decoder, whose rate and layout are read here, and opening the encoder,
// which fixes these settings.
void set_aac_fields(VideoJob& j, const AVCodec* aac) {
  AVCodecContext* e = j.audioEnc;
  e->codec_id = AV_CODEC_ID_AAC;
  e->codec_type = AVMEDIA_TYPE_AUDIO;
  e->sample_rate = j.audioDec->sample_rate > 0 ? j.audioDec->sample_rate : DEFAULT_AUDIO_SAMPLE_RATE;
  copy_or_default_channel_layout(&e->ch_layout, j.audioDec);
  e->sample_fmt = pick_encoder_sample_format(aac);
  e->bit_rate = j.audioBitrate > 0 ? j.audioBitrate : DEFAULT_AUDIO_BITRATE;
  // One tick is one sample: at 48000 Hz, a pts of 1024 is about 21.3 ms.
  e->time_base = AVRational{1, e->sample_rate};
  // Such containers keep codec setup data in their header, so the encoder must put it in extradata
  // instead of the stream.
  if (j.outCtx->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

// Same rate in and out: the resampler only converts format and layout, holding nothing back.
int make_resampler(VideoJob& j) {
  AVChannelLayout in_layout;
  copy_or_default_channel_layout(&in_layout, j.audioDec);
  // An unknown decoder rate falls back to the encoder's, keeping both sides equal.
  const int in_rate = j.audioDec->sample_rate > 0 ? j.audioDec->sample_rate : j.audioEnc->sample_rate;
  int ret = swr_alloc_set_opts2(&j.swr, &j.audioEnc->ch_layout, j.audioEnc->sample_fmt,
                                j.audioEnc->sample_rate, &in_layout, j.audioDec->sample_fmt,
                                in_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  if (ret >= 0 && j.swr == nullptr) ret = AVERROR(ENOMEM);
  if (ret < 0) return fail(ret, "swr_alloc_set_opts2 failed: %s");
  ret = swr_init(j.swr);
  if (ret < 0) return fail(ret, "swr_init failed: %s");
  return 0;
}

// No audio stream or no usable codec still returns 0, so the job goes on without sound.
int setup_aac(VideoJob& j) {
  AVStream* s = find_audio_stream(j.inCtx, j.videoStreamIndex, &j.audioStreamIndex);
  if (s == nullptr) return 0;
  const AVCodec* dec = avcodec_find_decoder(s->codecpar->codec_id);
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (dec == nullptr || aac == nullptr) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "AAC transcode unavailable, audio will be skipped");
    // The search already stored a valid index; -1 restores the "no audio" state.
    j.audioStreamIndex = -1;
    return 0;
  }
  j.inAudio = s;
  j.audioDec = avcodec_alloc_context3(dec);
  if (j.audioDec == nullptr) return AVERROR(ENOMEM);
  j.audioEnc = avcodec_alloc_context3(aac);
  if (j.audioEnc == nullptr) return AVERROR(ENOMEM);
  int ret = avcodec_parameters_to_context(j.audioDec, s->codecpar);
  if (ret < 0) return fail(ret, "audio avcodec_parameters_to_context failed: %s");
  // Decoded frames then carry the time of their first sample also when the decoder skips
  // priming samples, which places the sound against the picture.
  j.audioDec->pkt_timebase = s->time_base;
  ret = avcodec_open2(j.audioDec, dec, nullptr);
  if (ret < 0) return fail(ret, "audio decoder open failed: %s");
  j.outAudio = avformat_new_stream(j.outCtx, nullptr);
  if (j.outAudio == nullptr) return AVERROR(ENOMEM);
  set_aac_fields(j, aac);
  ret = avcodec_open2(j.audioEnc, aac, nullptr);
  if (ret < 0) return fail(ret, "audio encoder open failed: %s");
  // Must follow the encoder's opening, which produces the extradata that the muxer needs.
  ret = avcodec_parameters_from_context(j.outAudio->codecpar, j.audioEnc);
  if (ret < 0) return fail(ret, "audio avcodec_parameters_from_context failed: %s");
  j.outAudio->time_base = j.audioEnc->time_base;
  j.streamMap[static_cast<size_t>(j.audioStreamIndex)] = j.outAudio->index;
  return make_resampler(j);
}

int setup_copy(VideoJob& j) {
  for (unsigned i = 0; i < j.inCtx->nb_streams; ++i) {
    const AVStream* in = j.inCtx->streams[i];
    if (static_cast<int>(i) == j.videoStreamIndex || !is_audio_stream(in)) continue;
    if (!is_mp4_safe_audio_codec(in->codecpar->codec_id)) {
      __android_log_print(ANDROID_LOG_DEBUG, kTag, "Skip unsupported audio codec for MP4: %d",
                          static_cast<int>(in->codecpar->codec_id));
      continue;
    }
    AVStream* out = avformat_new_stream(j.outCtx, nullptr);
    if (out == nullptr) return AVERROR(ENOMEM);
    const int ret = avcodec_parameters_copy(out->codecpar, in->codecpar);
    if (ret < 0) return fail(ret, "avcodec_parameters_copy audio failed: %s");
    // A tag from the source container may be invalid in MP4; 0 lets the muxer choose.
    out->codecpar->codec_tag = 0;
    // Only a hint: the muxer may change it when writing the header.
    out->time_base = in->time_base;
    j.streamMap[i] = out->index;
  }
  return 0;
}

}  // namespace

// A non-null result always has codecpar set. A negative skipIndex excludes nothing.
AVStream* find_audio_stream(const AVFormatContext* input, int skipIndex, int* index) {
  if (index != nullptr) *index = -1;
  if (input == nullptr) return nullptr;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) == skipIndex || !is_audio_stream(input->streams[i])) continue;
    if (index != nullptr) *index = static_cast<int>(i);
    return input->streams[i];
  }
  return nullptr;
}

bool is_mp4_safe_audio_codec(AVCodecID id) {
  return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_ALAC;
}

// dst is overwritten without being released, so it must not own a layout yet.
void copy_or_default_channel_layout(AVChannelLayout* dst, const AVCodecContext* ctx) {
  if (dst == nullptr) return;
  *dst = AVChannelLayout{};
  if (ctx != nullptr && ctx->ch_layout.nb_channels > 0) {
    // A layout without a channel order (PCM in AVI, for one) would make the AAC encoder
    // refuse to open: take the usual layout for that many channels instead.
    if (ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(dst, ctx->ch_layout.nb_channels);
      return;
    }
    if (av_channel_layout_copy(dst, &ctx->ch_layout) >= 0) return;
  }
  // Stereo covers a null context, an unknown channel count and a failed copy.
  av_channel_layout_default(dst, 2);
}

AVSampleFormat pick_encoder_sample_format(const AVCodec* codec) {
  if (codec == nullptr) return AV_SAMPLE_FMT_FLTP;
  const AVSampleFormat* list = listed_sample_fmts(codec);
  if (list == nullptr) return AV_SAMPLE_FMT_FLTP;
  for (const AVSampleFormat* f = list; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_FLTP) return AV_SAMPLE_FMT_FLTP;
  }
  return list[0];
}

// Equal counts as stepping back, and lastDts moves only on accepted packets: for 10, 20, 15, 20,
// 30 the 15 and the second 20 return true, and 30 is compared with 20.
bool dts_steps_back(const AVPacket* pkt, int64_t* lastDts) {
  if (pkt == nullptr || lastDts == nullptr || pkt->dts == AV_NOPTS_VALUE) return false;
  if (*lastDts != AV_NOPTS_VALUE && pkt->dts <= *lastDts) return true;
  *lastDts = pkt->dts;
  return false;
}

int setup_audio(VideoJob& j) {
  // Runs first because it may swap copy for AAC, which the tests below then see; mute still wins
  // over both.
  if (j.modeCopy) check_copy_safety(j);
  if (j.modeMute) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Audio mode: mute");
    return 0;
  }
  if (j.modeAac) return setup_aac(j);
  if (j.modeCopy) return setup_copy(j);
  return 0;
}
