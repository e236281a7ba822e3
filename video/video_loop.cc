// video_loop.cc - the job's read loop, the drain of decoders and encoders, and the trailer.
extern "C" {
#include <libavutil/opt.h>
}

#include "bridge/job_control.h"
#include "platform/android_log.h"
#include "video/video.h"

namespace {

const char kTag[] = "MarlowQuintNative";

int fail(int code, const char* fmt) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, fmt, av_error_text(code).c_str());
  return code;
}

bool is_again_or_eof(int ret) { return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF; }

bool transcodes_audio(const VideoJob& j) {
  return j.modeAac && j.audioDec != nullptr && j.audioEnc != nullptr;
}

int set_origin(VideoJob& j, int64_t origin);
int64_t fallback_origin(const VideoJob& j);

// The first picture with a timestamp fixes the origin: its time, counted back at the output
// frame rate by the pictures before it that had none.
int origin_from_picture(VideoJob& j) {
  if (j.originSet) return 0;
  int64_t t = j.decoded->best_effort_timestamp;
  if (t == AV_NOPTS_VALUE) t = j.decoded->pts;
  if (t == AV_NOPTS_VALUE) return 0;
  const int64_t before =
      av_rescale_q(j.videoFrameCounter, j.videoEnc->time_base, j.inVideo->time_base);
  return set_origin(j, av_sat_sub64(t, before));
}

// Place, scale, rotate and encode one decoded picture. The drain logs nothing of its own.
int picture_pipeline(VideoJob& j, bool log) {
  if (skip_picture_before_start(j)) {
    av_frame_unref(j.decoded);
    return 0;
  }
  int ret = origin_from_picture(j);
  int64_t slot = -1;
  if (ret >= 0) ret = place_picture(j, &slot);
  if (ret < 0 || slot < 0) {
    av_frame_unref(j.decoded);
    return ret;
  }
  ret = av_frame_make_writable(j.converted);
  if (ret < 0) {
    av_frame_unref(j.decoded);
    return log ? fail(ret, "av_frame_make_writable converted failed: %s") : ret;
  }
  // A stream may change its picture size or format midway: scale each picture as what it
  // is, into the same convert size, so the scaler never reads past the picture's rows.
  ret = ensure_scaler(j, j.decoded->width, j.decoded->height, j.decoded->format);
  if (ret < 0) {
    av_frame_unref(j.decoded);
    return ret;
  }
  (void)sws_scale(j.sws, j.decoded->data, j.decoded->linesize, 0, j.decoded->height,
                  j.converted->data, j.converted->linesize);
  ret = transform_yuv420p_for_output(j.converted, j.output, j.rotation);
  if (ret < 0) {
    av_frame_unref(j.decoded);
    return log ? fail(ret, "transform_yuv420p_for_output failed: %s") : ret;
  }
  j.output->pts = slot;
  ret = encode_and_write_video(j.videoEnc, j.outCtx, j.outVideo, j.output);
  if (ret < 0) {
    av_frame_unref(j.decoded);
    return ret;
  }
  report_transcode_progress(j.env, j.listener, j.inCtx, j.inVideo, j.decoded, &j.lastPercent);
  av_frame_unref(j.decoded);
  return 0;
}

// Every picture the video decoder has ready goes through the pipeline (logging its failures
// when log is set).
int receive_pictures(VideoJob& j, const char* receive_text, bool log) {
  for (;;) {
    if (is_cancel_requested()) return AVERROR_EXIT;
    int ret = avcodec_receive_frame(j.videoDec, j.decoded);
    if (is_again_or_eof(ret)) return 0;
    if (ret < 0) {
      if ((ret = skip_decode_error(j.videoErrors, ret, receive_text, "video")) < 0) return ret;
      continue;
    }
    ++j.picturesDecoded;
    if ((ret = picture_pipeline(j, log)) < 0) return ret;
  }
}

int video_packet(VideoJob& j) {
  int ret = avcodec_send_packet(j.videoDec, j.packet);
  av_packet_unref(j.packet);
  // A damaged packet is skipped, as players do; only many of them end the job.
  if (ret < 0) {
    return skip_decode_error(j.videoErrors, ret,
                             "Video packet skipped: avcodec_send_packet failed: %s", "video");
  }
  record_decode_result(j.videoErrors, false);
  return receive_pictures(j, "Video picture skipped: avcodec_receive_frame failed: %s", true);
}

// The first decoded audio frame starts the sample counter at its offset from the first
// picture; samples before the picture are cut, so the sound starts at 0 at the earliest.
// Returns the samples to cut from the front of this frame (all of them: drop it).
int place_audio_frame(VideoJob& j, const AVFrame* f) {
  if (j.audioPlaced || f->nb_samples <= 0) return 0;
  int64_t t = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
  if (t == AV_NOPTS_VALUE) {
    // Nothing tells where this sound lies: it starts with the picture.
    j.audioPlaced = true;
    return 0;
  }
  const AVRational rate{1, j.audioEnc->sample_rate};
  const int64_t start = av_sat_sub64(av_rescale_q(t, j.inAudio->time_base, rate),
                                     av_rescale_q(j.timeOrigin, j.inVideo->time_base, rate));
  const int cut = audio_samples_before_picture(start, f->nb_samples);
  if (cut == f->nb_samples) return cut;
  j.audioSampleCounter = start > 0 ? start : 0;
  j.audioPlaced = true;
  return cut;
}

// The frame without its first cut samples, sharing its buffers.
int trimmed_audio_frame(const AVFrame* f, int cut, AVFrame** out) {
  *out = av_frame_alloc();
  if (*out == nullptr) return AVERROR(ENOMEM);
  int ret = av_frame_ref(*out, f);
  if (ret < 0) {
    av_frame_free(out);
    return ret;
  }
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(f->format);
  const int channels = f->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const int planes = planar ? channels : 1;
  const size_t step = static_cast<size_t>(cut) *
                      static_cast<size_t>(av_get_bytes_per_sample(fmt)) *
                      static_cast<size_t>(planar ? 1 : channels);
  AVFrame* rest = *out;
  for (int p = 0; p < planes; ++p) {
    rest->extended_data[p] += step;
    if (rest->extended_data != rest->data && p < AV_NUM_DATA_POINTERS) rest->data[p] += step;
  }
  rest->nb_samples -= cut;
  return 0;
}

// MP3 and other streams may switch between mono and stereo, or change sample format, from
// one frame to the next: the resampler is set up again for what the frame holds, since it
// would read planes the frame does not have. The rate stays the one the job set up (1: go
// on, 0: a frame without channels, dropped, negative: error).
int fit_resampler(VideoJob& j, const AVFrame* f) {
  int64_t rate = 0;
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  AVChannelLayout layout{};
  if (av_opt_get_int(j.swr, "in_sample_rate", 0, &rate) < 0 ||
      av_opt_get_sample_fmt(j.swr, "in_sample_fmt", 0, &fmt) < 0 ||
      av_opt_get_chlayout(j.swr, "in_chlayout", 0, &layout) < 0) {
    return fail(AVERROR(EINVAL), "audio resampler settings unreadable: %s");
  }
  // A layout without named channels stands for the default one of its count, as at set-up.
  const bool unnamed =
      layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC;
  const bool same_layout = av_channel_layout_compare(&layout, &f->ch_layout) == 0 ||
                           (unnamed && layout.nb_channels == f->ch_layout.nb_channels);
  av_channel_layout_uninit(&layout);
  if (f->ch_layout.nb_channels <= 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Audio frame without channels dropped");
    return 0;
  }
  if (same_layout && f->format == fmt) return 1;
  AVChannelLayout in{};
  int ret = f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC
                ? (av_channel_layout_default(&in, f->ch_layout.nb_channels), 0)
                : av_channel_layout_copy(&in, &f->ch_layout);
  SwrContext* fresh = nullptr;
  if (ret >= 0) {
    ret = swr_alloc_set_opts2(&fresh, &j.audioEnc->ch_layout, j.audioEnc->sample_fmt,
                              j.audioEnc->sample_rate, &in,
                              static_cast<AVSampleFormat>(f->format), rate, 0, nullptr);
  }
  av_channel_layout_uninit(&in);
  if (ret >= 0 && fresh == nullptr) ret = AVERROR(ENOMEM);
  if (ret >= 0) ret = swr_init(fresh);
  if (ret < 0) {
    swr_free(&fresh);
    return fail(ret, "audio resampler for a changed layout failed: %s");
  }
  // Same rate in and out: the old resampler holds no samples back.
  swr_free(&j.swr);
  j.swr = fresh;
  return 1;
}

int encode_audio_frame(VideoJob& j) {
  const int fit = fit_resampler(j, j.audioFrame);
  if (fit <= 0) return fit;
  const int cut = place_audio_frame(j, j.audioFrame);
  if (cut == 0) {
    return resample_and_encode_audio(j.swr, j.audioDec, j.audioEnc, j.outCtx, j.outAudio,
                                     j.audioFrame, &j.audioSampleCounter, j.audioQueue);
  }
  if (cut >= j.audioFrame->nb_samples) return 0;
  AVFrame* rest = nullptr;
  int ret = trimmed_audio_frame(j.audioFrame, cut, &rest);
  if (ret < 0) return ret;
  ret = resample_and_encode_audio(j.swr, j.audioDec, j.audioEnc, j.outCtx, j.outAudio, rest,
                                  &j.audioSampleCounter, j.audioQueue);
  av_frame_free(&rest);
  return ret;
}

// Every frame the audio decoder has ready goes through the resampler into the AAC path.
int receive_audio(VideoJob& j, const char* receive_text) {
  for (;;) {
    int ret = avcodec_receive_frame(j.audioDec, j.audioFrame);
    if (is_again_or_eof(ret)) return 0;
    if (ret < 0) {
      if ((ret = skip_decode_error(j.audioErrors, ret, receive_text, "audio")) < 0) return ret;
      continue;
    }
    ret = encode_audio_frame(j);
    av_frame_unref(j.audioFrame);
    if (ret < 0) return ret;
  }
}

// Recordings joined end to end overlap at the joint: the first one's last audio packets
// already cover the time of the second one's first. Those of the second are dropped, so the
// audio neither repeats that stretch nor gets stamps the muxer refuses.
bool drop_stepping_back(VideoJob& j, int index) {
  if (!dts_steps_back(j.packet, &j.lastAudioDts[static_cast<size_t>(index)])) return false;
  __android_log_print(ANDROID_LOG_DEBUG, kTag,
                      "Audio packet dropped in stream %d: dts %lld not above %lld", index,
                      static_cast<long long>(j.packet->dts),
                      static_cast<long long>(j.lastAudioDts[static_cast<size_t>(index)]));
  av_packet_unref(j.packet);
  return true;
}

int audio_packet(VideoJob& j) {
  if (drop_stepping_back(j, j.audioStreamIndex)) return 0;
  const int ret = avcodec_send_packet(j.audioDec, j.packet);
  av_packet_unref(j.packet);
  if (ret < 0) {
    return skip_decode_error(j.audioErrors, ret,
                             "Audio packet skipped: audio avcodec_send_packet failed: %s", "audio");
  }
  record_decode_result(j.audioErrors, false);
  return receive_audio(j, "Audio frame skipped: audio avcodec_receive_frame failed: %s");
}

int output_index(const VideoJob& j, int in_index) {
  if (in_index < 0 || static_cast<size_t>(in_index) >= j.streamMap.size()) return -1;
  return j.streamMap[static_cast<size_t>(in_index)];
}

// A copied packet, retimed to its output stream with the first picture at 0.
int copy_packet(VideoJob& j) {
  const int in_index = j.packet->stream_index;
  const int out_index = output_index(j, in_index);
  const AVStream* in = j.inCtx->streams[in_index];
  const AVRational out_tb = j.outCtx->streams[out_index]->time_base;
  av_packet_rescale_ts(j.packet, in->time_base, out_tb);
  const int64_t shift = av_rescale_q(j.timeOrigin, j.inVideo->time_base, out_tb);
  if (j.packet->pts != AV_NOPTS_VALUE) j.packet->pts = av_sat_sub64(j.packet->pts, shift);
  if (j.packet->dts != AV_NOPTS_VALUE) j.packet->dts = av_sat_sub64(j.packet->dts, shift);
  int64_t start = AV_NOPTS_VALUE;
  if (in->start_time != AV_NOPTS_VALUE) {
    start = av_sat_sub64(av_rescale_q(in->start_time, in->time_base, out_tb), shift);
  }
  if (copied_audio_before_picture(j.packet->pts, j.packet->duration, start) ||
      drop_stepping_back(j, in_index)) {
    av_packet_unref(j.packet);
    return 0;
  }
  j.packet->stream_index = out_index;
  j.packet->pos = -1;
  const int ret = av_interleaved_write_frame(j.outCtx, j.packet);
  av_packet_unref(j.packet);
  if (ret < 0) return fail(ret, "audio copy write failed: %s");
  return 0;
}

// An audio packet once the origin is known: decoded for AAC, or copied.
int audio_out(VideoJob& j) {
  if (transcodes_audio(j) && j.packet->stream_index == j.audioStreamIndex) return audio_packet(j);
  return copy_packet(j);
}

// The origin is fixed: what waited goes out in read order.
int set_origin(VideoJob& j, int64_t origin) {
  j.originSet = true;
  j.timeOrigin = origin;
  for (size_t i = 0; i < j.heldAudio.size(); ++i) {
    av_packet_move_ref(j.packet, j.heldAudio[i]);
    av_packet_free(&j.heldAudio[i]);
    const int ret = audio_out(j);
    if (ret < 0) return ret;
  }
  j.heldAudio.clear();
  j.heldAudioBytes = 0;
  return 0;
}

// No picture gave the origin: the video stream's start, else the first audio held.
int64_t fallback_origin(const VideoJob& j) {
  int64_t audio = AV_NOPTS_VALUE;
  for (const AVPacket* p : j.heldAudio) {
    const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if (t == AV_NOPTS_VALUE) continue;
    audio = av_rescale_q(t, j.inCtx->streams[p->stream_index]->time_base, j.inVideo->time_base);
    break;
  }
  return pick_time_origin(AV_NOPTS_VALUE, j.inVideo->start_time, audio);
}

// Audio read before the first picture waits for it, up to MAX_HELD_AUDIO_BYTES.
int hold_audio(VideoJob& j) {
  j.heldAudio.push_back(nullptr);
  AVPacket*& held = j.heldAudio.back();
  held = av_packet_alloc();
  if (held == nullptr) {
    j.heldAudio.pop_back();
    av_packet_unref(j.packet);
    return AVERROR(ENOMEM);
  }
  av_packet_move_ref(held, j.packet);
  j.heldAudioBytes += held->size + static_cast<int64_t>(sizeof(AVPacket));
  if (j.heldAudioBytes <= MAX_HELD_AUDIO_BYTES) return 0;
  __android_log_print(ANDROID_LOG_DEBUG, kTag,
                      "No picture within %lld bytes of audio: audio placed by stream start",
                      static_cast<long long>(j.heldAudioBytes));
  return set_origin(j, fallback_origin(j));
}

int route_packet(VideoJob& j) {
  const int index = j.packet->stream_index;
  if (index == j.videoStreamIndex) return video_packet(j);
  if (output_index(j, index) < 0) {
    // Streams without an output: other video, data, subtitles, audio not kept.
    av_packet_unref(j.packet);
    return 0;
  }
  fix_audio_clock(j);
  return j.originSet ? audio_out(j) : hold_audio(j);
}

int drain_video_decoder(VideoJob& j) {
  int ret = avcodec_send_packet(j.videoDec, nullptr);
  if (ret < 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "decoder flush send returned: %s",
                        av_error_text(ret).c_str());
    return 0;
  }
  return receive_pictures(j, "Video picture skipped: flush decoder receive failed: %s", false);
}

int drain_audio(VideoJob& j) {
  if (!transcodes_audio(j)) return 0;
  int ret = 0;
  if (avcodec_send_packet(j.audioDec, nullptr) >= 0) {
    ret = receive_audio(j, "Audio frame skipped: audio flush receive failed: %s");
    if (ret < 0) return ret;
  }
  ret = encode_remaining_audio(j.audioEnc, j.outCtx, j.outAudio, &j.audioSampleCounter,
                               j.audioQueue);
  if (ret < 0) return ret;
  return encode_and_write_audio(j.audioEnc, j.outCtx, j.outAudio, nullptr);
}

int drain_and_finish(VideoJob& j) {
  int ret = drain_video_decoder(j);
  if (ret < 0) return ret;
  if ((ret = check_pictures_decoded(j)) < 0) return ret;
  if (!j.originSet && (ret = set_origin(j, fallback_origin(j))) < 0) return ret;
  if ((ret = drain_audio(j)) < 0) return ret;
  if ((ret = encode_and_write_video(j.videoEnc, j.outCtx, j.outVideo, nullptr)) < 0) return ret;
  ret = av_write_trailer(j.outCtx);
  if (ret < 0) return fail(ret, "av_write_trailer failed: %s");
  warn_silent_audio(j);
  report_progress(j.env, j.listener, 100, "Done");
  return 0;
}

}  // namespace

int run_transcode_loop(VideoJob& j) {
  for (;;) {
    int ret = av_read_frame(j.inCtx, j.packet);
    if (ret == AVERROR_EOF) break;
    if (ret < 0) return ret;
    if (is_cancel_requested()) {
      av_packet_unref(j.packet);
      return AVERROR_EXIT;
    }
    if ((ret = route_packet(j)) < 0) return ret;
  }
  return drain_and_finish(j);
}
