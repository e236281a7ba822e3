// video_errors.cc - damaged input: decoding errors skipped within a bound, inputs that hold no
// picture, and audio clocks that cannot be right, replaced by counted ones.
#include "platform/android_log.h"
#include "video/video.h"

namespace {

// Lets a job go on through damaged input without hiding the damage. Decoder results go into a
// sliding window, and skip_decode_error turns a failure into success until the window holds too
// many. Two checks reject input whose video has no usable format or gave no picture. For audio,
// fix_audio_clock compares the step between two packets' timestamps with the length of the earlier
// one, and once they contradict each other it counts that stream's time from its samples.
const char kTag[] = "MarlowQuintNative";

}  // namespace

// The window is a ring: when it is full, the slot at next holds the oldest result, whose share is
// taken off before it is overwritten. So errors equals the failures among the last held results.
// Successes must be recorded too, or old failures would not leave. Exactly DECODE_ERRORS_ALLOWED
// errors still pass.
bool record_decode_result(DecodeErrorWindow& w, bool failed) {
  if (w.held == DECODE_WINDOW) {
    w.errors -= w.failed[w.next];
  } else {
    ++w.held;
  }
  w.failed[w.next] = failed ? 1 : 0;
  w.errors += failed ? 1 : 0;
  w.next = (w.next + 1) % DECODE_WINDOW;
  return w.errors > DECODE_ERRORS_ALLOWED;
}

int skip_decode_error(DecodeErrorWindow& w, int code, const char* text, const char* kind) {
  const std::string why = av_error_text(code);
  // Out of memory is no damage of the input: nothing later would decode either.
  if (code == AVERROR(ENOMEM)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, text, why.c_str());
    return code;
  }
  if (!record_decode_result(w, true)) {
    __android_log_print(ANDROID_LOG_WARN, kTag, text, why.c_str());
    return 0;
  }
  __android_log_print(ANDROID_LOG_ERROR, kTag, text, why.c_str());
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "Too many %s decoding errors: %d of the last %d results", kind, w.errors,
                      w.held);
  return code;
}

int check_picture_format(const AVCodecContext* dec) {
  if (dec->pix_fmt != AV_PIX_FMT_NONE && dec->width > 0 && dec->height > 0) return 0;
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "No picture in the video stream: no format or size found (%dx%d)",
                      dec->width, dec->height);
  return AVERROR_INVALIDDATA;
}

int check_pictures_decoded(const VideoJob& j) {
  if (j.picturesDecoded > 0) return 0;
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "No picture in the video stream: the decoder gave none");
  return AVERROR_INVALIDDATA;
}

// The bound is a quarter of the previous length: after 1024 ticks a step of 255 is broken and 256
// is not. Steps backwards are not judged here.
bool audio_clock_is_broken(int64_t step, int64_t previousLength) {
  return previousLength > 0 && step >= 0 && step < previousLength / 4;
}

// The codec's own rule for the packet size comes first, the container's duration second; 0 means
// unknown.
int64_t audio_packet_samples(const AVCodecParameters* par, AVRational tb, const AVPacket* pkt) {
  if (par == nullptr || pkt == nullptr) return 0;
  const int n = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par), pkt->size);
  if (n > 0) return n;
  if (pkt->duration <= 0 || par->sample_rate <= 0 || tb.num <= 0 || tb.den <= 0) return 0;
  return av_rescale_q(pkt->duration, tb, AVRational{1, par->sample_rate});
}

void fix_audio_clock(VideoJob& j) {
  AVPacket* pkt = j.packet;
  const int index = pkt->stream_index;
  // Sized with the stream map; a stream that appears later has no output stream either.
  if (index < 0 || static_cast<size_t>(index) >= j.audioClocks.size()) return;
  AudioClock& c = j.audioClocks[static_cast<size_t>(index)];
  const AVStream* s = j.inCtx->streams[index];
  const AVCodecParameters* par = s->codecpar;
  const int64_t samples = audio_packet_samples(par, s->time_base, pkt);
  const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  const AVRational rate{1, par->sample_rate > 0 ? par->sample_rate : 1};
  if (!c.counted && par->sample_rate > 0 && dts != AV_NOPTS_VALUE &&
      c.lastDts != AV_NOPTS_VALUE && c.lastSamples > 0) {
    const int64_t length = av_rescale_q(c.lastSamples, rate, s->time_base);
    const int64_t step = av_sat_sub64(dts, c.lastDts);
    if (audio_clock_is_broken(step, length)) {
      __android_log_print(ANDROID_LOG_WARN, kTag,
                          "Audio timestamps of stream %d step by %lld where a packet lasts "
                          "%lld: counted from the samples instead",
                          index, static_cast<long long>(step), static_cast<long long>(length));
      // The packet before stays where it was; the count starts from it.
      c.counted = true;
      // With a time base of 1/48000 at 48000 Hz, last dts 1000 and 1024 samples, a packet stamped
      // 1010 is moved to 2024; if it holds 1024 samples, the next goes to 3048.
      c.base = c.lastDts;
      c.samples = c.lastSamples;
    }
  }
  c.lastDts = dts;
  c.lastSamples = samples;
  if (!c.counted) return;
  // Computed from the base each time, so rounding between the time bases does not add up.
  const int64_t t = av_sat_add64(c.base, av_rescale_q(c.samples, rate, s->time_base));
  pkt->pts = t;
  pkt->dts = t;
  c.samples = av_sat_add64(c.samples, samples);
}

// nb_frames counts what the muxer has written, so the result means something only once writing is
// over.
void warn_silent_audio(const VideoJob& j) {
  for (unsigned i = 0; i < j.outCtx->nb_streams; ++i) {
    const AVStream* s = j.outCtx->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || s->nb_frames > 0) continue;
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "Audio stream %u of the output got no packet: the output has no sound "
                        "from it (all of it before the first picture, or none decoded)",
                        i);
  }
}
