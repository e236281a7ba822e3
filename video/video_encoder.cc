// video_encoder.cc - video encoder set-up: look-up, geometry, frame rate, hardware bit rate
// model or software constant quality, opening and the output stream's parameters.
#include <cmath>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "bridge/job_control.h"
#include "platform/android_log.h"
#include "video/video.h"

namespace {

// Chooses the settings of the video encoder and opens it. setup_video_encoder looks the encoder up
// by name, adds the output stream, works out size and frame rate, fills the context and its
// private options, opens it and copies the result into the stream. What it creates stays in the
// VideoJob, also after a failed step. Names that is_mediacodec_encoder accepts run on a bit rate,
// the others on crf. Around it stand small rules for colour tags, frame rate, GOP length and bit
// rate that depend on their arguments alone.
const char kTag[] = "MarlowQuintNative";
const AVRational kDefaultFrameRate = {30, 1};
constexpr int kMinGopSize = 30;
constexpr double kEstimateCeiling = 60000000.0;

bool usable(AVRational r) { return r.num > 0 && r.den > 0; }

// A value outside libavutil's tables has no name and counts as not stated.
bool stated(AVColorPrimaries p) {
  return p != AVCOL_PRI_UNSPECIFIED && p != AVCOL_PRI_RESERVED0 && p != AVCOL_PRI_RESERVED &&
         av_color_primaries_name(p) != nullptr;
}

bool stated(AVColorTransferCharacteristic t) {
  return t != AVCOL_TRC_UNSPECIFIED && t != AVCOL_TRC_RESERVED0 && t != AVCOL_TRC_RESERVED &&
         av_color_transfer_name(t) != nullptr;
}

bool stated(AVColorSpace m) {
  return m != AVCOL_SPC_UNSPECIFIED && m != AVCOL_SPC_RESERVED && av_color_space_name(m) != nullptr;
}

bool stated(AVColorRange r) { return r == AVCOL_RANGE_MPEG || r == AVCOL_RANGE_JPEG; }

// The J formats carry full range in the format itself, whatever the range field says.
bool is_j_format(AVPixelFormat f) {
  return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
         f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

// Formats the scaler turns into YUV through its own matrix (XYZ goes through RGB).
bool is_rgb_format(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  if (d == nullptr) return false;
  return (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0 ||
         f == AV_PIX_FMT_XYZ12LE || f == AV_PIX_FMT_XYZ12BE;
}

// Tags say what the encoded pixels are, so they are set only where the input stated them.
void set_color_fields(AVCodecContext* c, const AVCodecContext* decoder) {
  VideoColor in;
  in.primaries = decoder->color_primaries;
  in.transfer = decoder->color_trc;
  in.matrix = decoder->colorspace;
  in.range = decoder->color_range;
  const VideoColor out = output_color(in, decoder->pix_fmt);
  c->color_primaries = out.primaries;
  c->color_trc = out.transfer;
  c->colorspace = out.matrix;
  c->color_range = out.range;
  if (stated(out.primaries) || stated(out.transfer) || stated(out.matrix) || stated(out.range)) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag,
                        "Colour primaries=%s transfer=%s matrix=%s range=%s",
                        av_color_primaries_name(out.primaries),
                        av_color_transfer_name(out.transfer), av_color_space_name(out.matrix),
                        av_color_range_name(out.range));
  }
}

// Pixel formats the encoder lists, or null when it lists none.
const AVPixelFormat* listed_pix_fmts(const AVCodec* codec) {
  const void* list = nullptr;
  // Success with a null list means that the codec sets no limit, so a null result stands both for
  // that and for a failed query.
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &list,
                                   nullptr) < 0) {
    return nullptr;
  }
  return static_cast<const AVPixelFormat*>(list);
}

// Steps, not a curve: crf 22 gives 1.35 and crf 23 gives 1.0. A lower crf asks for better quality,
// hence more bits.
double quality_factor(int crf) {
  if (crf <= 22) return 1.35;
  if (crf <= 26) return 1.0;
  if (crf <= 30) return 0.78;
  return 0.58;
}

// Needs physW, physH and frameRate filled in, and must run before avcodec_open2, which reads these
// fields.
void set_encoder_fields(VideoJob& j, const AVCodec* codec) {
  AVCodecContext* c = j.videoEnc;
  c->codec_id = codec->id;
  c->codec_type = AVMEDIA_TYPE_VIDEO;
  c->width = j.physW;
  c->height = j.physH;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick per picture: 30000/1001 fps gives 1001/30000. encode_and_write relies on this when it
  // sets a missing duration to 1.
  c->time_base = AVRational{j.frameRate.den, j.frameRate.num};
  c->framerate = j.frameRate;
  c->gop_size = gop_size(j.frameRate);
  c->max_b_frames = j.mediacodec ? 0 : 2;
  if (j.mediacodec) {
    bool manual = false;
    c->bit_rate = mediacodec_bitrate(j.videoBitrate, j.physW, j.physH, j.frameRate, j.crf,
                                     *j.encoder, &manual);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "MediaCodec encoder=%s bitrate=%lld mode=%s",
                        j.encoder->c_str(), static_cast<long long>(c->bit_rate),
                        manual ? "manual" : "auto");
  } else {
    // No target rate, so that the crf option governs.
    c->bit_rate = 0;
  }
  const AVRational sar = j.inVideo->sample_aspect_ratio;
  if (sar.num > 0 && sar.den > 0) c->sample_aspect_ratio = sar;
  set_color_fields(c, j.videoDec);
  // Containers such as MP4 keep the codec headers once in the file header, not with the key
  // frames. The flag has to be set before the encoder is opened.
  if (j.outCtx->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

// Option results are ignored: an encoder without the option runs on its defaults.
void apply_encoder_options(AVCodecContext* c, const std::vector<VideoEncoderOption>& options) {
  if (c->priv_data == nullptr) return;
  for (const VideoEncoderOption& o : options) {
    if (o.isInt) {
      (void)av_opt_set_int(c->priv_data, o.name.c_str(), o.number, 0);
    } else {
      (void)av_opt_set(c->priv_data, o.name.c_str(), o.text.c_str(), 0);
    }
  }
}

int fail(int code, const char* fmt, const std::string& what) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, fmt, what.c_str());
  return code;
}

}  // namespace

// True where nothing is known: a missing codec or list is not a refusal. A list ends with
// AV_PIX_FMT_NONE.
bool encoder_supports_pix_fmt(const AVCodec* codec, AVPixelFormat fmt) {
  if (codec == nullptr) return true;
  const AVPixelFormat* list = listed_pix_fmts(codec);
  if (list == nullptr) return true;
  for (; *list != AV_PIX_FMT_NONE; ++list) {
    if (*list == fmt) return true;
  }
  return false;
}

// The average rate goes first, as r_frame_rate is FFmpeg's guess at a base rate and can be a
// multiple of the real one. The default serves input that states no rate at all.
AVRational pick_frame_rate(const AVStream* stream, const AVCodecContext* decoder) {
  if (stream != nullptr) {
    if (usable(stream->avg_frame_rate)) return stream->avg_frame_rate;
    if (usable(stream->r_frame_rate)) return stream->r_frame_rate;
  }
  if (decoder != nullptr && usable(decoder->framerate)) return decoder->framerate;
  return kDefaultFrameRate;
}

// About two seconds between key frames, but at least 30 pictures: 30000/1001 gives 59.94, rounded
// to 60; 10 fps gives 20, raised to 30.
int gop_size(AVRational rate) {
  if (!usable(rate)) return kMinGopSize;
  const long long two_seconds = std::llround(av_q2d(rate) * 2.0);
  return two_seconds > kMinGopSize ? static_cast<int>(two_seconds) : kMinGopSize;
}

bool scaler_reads_full_range(AVPixelFormat fmt) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  if (d == nullptr) return false;
  // Integer grey is read as full range, floating-point grey is not.
  const bool grey = d->nb_components < 3 && (d->flags & AV_PIX_FMT_FLAG_FLOAT) == 0;
  return is_j_format(fmt) || is_rgb_format(fmt) || grey;
}

VideoColor output_color(const VideoColor& in, AVPixelFormat srcFmt) {
  VideoColor out;
  if (stated(in.primaries)) out.primaries = in.primaries;
  if (stated(in.transfer)) out.transfer = in.transfer;
  // The output is YUV, so the matrix tag of an RGB input would not describe it. Its pixels come
  // from the scaler's own matrix, tagged SMPTE170M.
  if (stated(in.matrix)) out.matrix = is_rgb_format(srcFmt) ? AVCOL_SPC_SMPTE170M : in.matrix;
  // Sources that the scaler reads as full range come out in limited range. J formats are tagged so
  // even with no range stated; RGB or grey without one stays untagged. Other input keeps the range
  // it stated.
  if (scaler_reads_full_range(srcFmt)) {
    if (stated(in.range) || is_j_format(srcFmt)) out.range = AVCOL_RANGE_MPEG;
  } else if (stated(in.range)) {
    out.range = in.range;
  }
  return out;
}

// 1920x1080 at 30 fps with crf 24 gives 1920 * 1080 * 30 * 0.075 * 1.0 = 4665600 bits per second
// before the limits; hevc_mediacodec, with 0.055, gives 3421440.
int64_t estimate_mediacodec_bitrate(int width, int height, AVRational rate, int crf,
                                    const std::string& encoder) {
  double fps = 30.0;
  if (usable(rate)) fps = static_cast<double>(rate.num) / static_cast<double>(rate.den);
  // Extreme rates stay bounded: 240 fps is counted as 60, 5 fps as 15.
  if (fps < 15.0) fps = 15.0;
  if (fps > 60.0) fps = 60.0;
  const double codec_factor = encoder == "hevc_mediacodec" ? 0.055 : 0.075;
  double bits = static_cast<double>(width) * static_cast<double>(height) * fps * codec_factor *
                quality_factor(crf);
  if (bits < static_cast<double>(MEDIACODEC_MIN_BITRATE)) {
    bits = static_cast<double>(MEDIACODEC_MIN_BITRATE);
  }
  if (bits > kEstimateCeiling) bits = kEstimateCeiling;
  return static_cast<int64_t>(bits);
}

// A positive videoBitrate replaces the estimate, but the limits apply to it as well, and manual
// still reports true then. manual may be null.
int64_t mediacodec_bitrate(int videoBitrate, int width, int height, AVRational rate, int crf,
                           const std::string& encoder, bool* manual) {
  const bool is_manual = videoBitrate > 0;
  if (manual != nullptr) *manual = is_manual;
  int64_t bits = is_manual ? videoBitrate
                           : estimate_mediacodec_bitrate(width, height, rate, crf, encoder);
  if (bits < MEDIACODEC_MIN_BITRATE) bits = MEDIACODEC_MIN_BITRATE;
  if (bits > MEDIACODEC_MAX_BITRATE) bits = MEDIACODEC_MAX_BITRATE;
  return bits;
}

// isInt tells which of text and number counts. crf travels as text, which av_opt_set parses.
std::vector<VideoEncoderOption> video_encoder_options(const std::string& encoder,
                                                      const std::string& preset, int crf) {
  std::vector<VideoEncoderOption> options;
  if (is_mediacodec_encoder(encoder)) {
    options.push_back({"bitrate_mode", "vbr", 0, false});
    options.push_back({"ndk_codec", "", 1, true});
    return options;
  }
  options.push_back({"preset", preset, 0, false});
  options.push_back({"crf", std::to_string(crf), 0, false});
  if (encoder == "libx265") options.push_back({"x265-params", "log-level=error", 0, false});
  return options;
}

int setup_video_encoder(VideoJob& j) {
  const std::string& name = *j.encoder;
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  // Set before the look-up result is tested, because the error branch reads it.
  j.mediacodec = is_mediacodec_encoder(name);
  if (codec == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Encoder not found: %s", name.c_str());
    if (j.mediacodec) {
      report_progress(j.env, j.listener, 0,
                      "GPU encoder tidak tersedia. Build FFmpeg harus enable MediaCodec.");
    }
    return AVERROR_ENCODER_NOT_FOUND;
  }
  if (j.mediacodec && !encoder_supports_pix_fmt(codec, AV_PIX_FMT_YUV420P)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "GPU MediaCodec encoder tidak support input YUV420P pada build/device "
                        "ini: %s",
                        name.c_str());
    report_progress(j.env, j.listener, 0, "GPU encoder tidak support input YUV420P. Gunakan CPU.");
    return VIDEO_NO_YUV420P;
  }
  j.outVideo = avformat_new_stream(j.outCtx, nullptr);
  if (j.outVideo == nullptr) return AVERROR(ENOMEM);
  j.videoEnc = avcodec_alloc_context3(codec);
  if (j.videoEnc == nullptr) return AVERROR(ENOMEM);

  const int srcW = j.videoDec->width;
  const int srcH = j.videoDec->height;
  // even_dimension would turn a size of 0 into 2 and hide the bad input, so it is refused here.
  if (srcW < 1 || srcH < 1) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Invalid source size: %dx%d", srcW, srcH);
    return AVERROR(EINVAL);
  }
  j.rotation = normalize_rotation(static_cast<double>(j.rotationDegrees));
  compute_output_size(srcW, srcH, j.rotation, j.targetShortSide, &j.physW, &j.physH, &j.convW,
                      &j.convH);
  __android_log_print(ANDROID_LOG_DEBUG, kTag,
                      "Input coded=%dx%d rotation=%d target_short=%d convert=%dx%d output "
                      "physical=%dx%d",
                      srcW, srcH, j.rotation, j.targetShortSide, j.convW, j.convH, j.physW,
                      j.physH);
  // Must precede set_encoder_fields, which derives time base, GOP length and bit rate from it.
  j.frameRate = pick_output_frame_rate(j.inVideo, j.videoDec);
  set_encoder_fields(j, codec);
  apply_encoder_options(j.videoEnc, video_encoder_options(name, *j.preset, j.crf));

  int ret = avcodec_open2(j.videoEnc, codec, nullptr);
  if (ret < 0) {
    fail(ret, "avcodec_open2 encoder failed: %s", av_error_text(ret));
    if (j.mediacodec) {
      report_progress(j.env, j.listener, 0,
                      "GPU encoder gagal dibuka. Device/build mungkin tidak support.");
    }
    return ret;
  }
  // Comes after opening, since that is when the encoder fills in the codec headers copied here.
  ret = avcodec_parameters_from_context(j.outVideo->codecpar, j.videoEnc);
  if (ret < 0) return fail(ret, "avcodec_parameters_from_context failed: %s", av_error_text(ret));
  // 0 lets the muxer pick the tag that suits the container.
  j.outVideo->codecpar->codec_tag = 0;
  // Only a proposal: the muxer may change it when the header is written, which is why packets are
  // rescaled to the stream's own time base.
  j.outVideo->time_base = j.videoEnc->time_base;
  // Mapped last, so a failed set-up leaves the input stream's entry as it was.
  j.streamMap[static_cast<size_t>(j.videoStreamIndex)] = j.outVideo->index;
  return 0;
}
