// video_loop.cc - the job's read loop, the drain of decoders and encoders, and the trailer.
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

// Scale, rotate, number and encode one decoded picture. The drain logs nothing of its own.
int picture_pipeline(VideoJob& j, bool log) {
  int ret = av_frame_make_writable(j.converted);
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
  j.output->pts = j.videoFrameCounter++;
  ret = encode_and_write_video(j.videoEnc, j.outCtx, j.outVideo, j.output);
  if (ret < 0) {
    av_frame_unref(j.decoded);
    return ret;
  }
  report_transcode_progress(j.env, j.listener, j.inCtx, j.inVideo, j.decoded, &j.lastPercent);
  av_frame_unref(j.decoded);
  return 0;
}

int video_packet(VideoJob& j) {
  int ret = avcodec_send_packet(j.videoDec, j.packet);
  av_packet_unref(j.packet);
  if (ret < 0) return fail(ret, "avcodec_send_packet failed: %s");
  for (;;) {
    if (is_cancel_requested()) return AVERROR_EXIT;
    ret = avcodec_receive_frame(j.videoDec, j.decoded);
    if (is_again_or_eof(ret)) return 0;
    if (ret < 0) return fail(ret, "avcodec_receive_frame failed: %s");
    if ((ret = picture_pipeline(j, true)) < 0) return ret;
  }
}

// Every frame the audio decoder has ready goes through the resampler into the AAC path.
int receive_audio(VideoJob& j, const char* receive_text) {
  for (;;) {
    int ret = avcodec_receive_frame(j.audioDec, j.audioFrame);
    if (is_again_or_eof(ret)) return 0;
    if (ret < 0) return fail(ret, receive_text);
    ret = resample_and_encode_audio(j.swr, j.audioDec, j.audioEnc, j.outCtx, j.outAudio,
                                    j.audioFrame, &j.audioSampleCounter, j.audioQueue);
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
  if (ret < 0) return fail(ret, "audio avcodec_send_packet failed: %s");
  return receive_audio(j, "audio avcodec_receive_frame failed: %s");
}

int other_packet(VideoJob& j) {
  const int in_index = j.packet->stream_index;
  int out_index = -1;
  if (in_index >= 0 && static_cast<size_t>(in_index) < j.streamMap.size()) {
    out_index = j.streamMap[static_cast<size_t>(in_index)];
  }
  if (out_index < 0) {
    av_packet_unref(j.packet);
    return 0;
  }
  av_packet_rescale_ts(j.packet, j.inCtx->streams[in_index]->time_base,
                       j.outCtx->streams[out_index]->time_base);
  if (drop_stepping_back(j, in_index)) return 0;
  j.packet->stream_index = out_index;
  j.packet->pos = -1;
  const int ret = av_interleaved_write_frame(j.outCtx, j.packet);
  av_packet_unref(j.packet);
  if (ret < 0) return fail(ret, "audio copy write failed: %s");
  return 0;
}

int route_packet(VideoJob& j) {
  const int index = j.packet->stream_index;
  if (index == j.videoStreamIndex) return video_packet(j);
  if (transcodes_audio(j) && index == j.audioStreamIndex) return audio_packet(j);
  return other_packet(j);
}

int drain_video_decoder(VideoJob& j) {
  int ret = avcodec_send_packet(j.videoDec, nullptr);
  if (ret < 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "decoder flush send returned: %s",
                        av_error_text(ret).c_str());
    return 0;
  }
  for (;;) {
    if (is_cancel_requested()) return AVERROR_EXIT;
    ret = avcodec_receive_frame(j.videoDec, j.decoded);
    if (is_again_or_eof(ret)) return 0;
    if (ret < 0) return fail(ret, "flush decoder receive failed: %s");
    if ((ret = picture_pipeline(j, false)) < 0) return ret;
  }
}

int drain_audio(VideoJob& j) {
  if (!transcodes_audio(j)) return 0;
  int ret = 0;
  if (avcodec_send_packet(j.audioDec, nullptr) >= 0) {
    ret = receive_audio(j, "audio flush receive failed: %s");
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
  if ((ret = drain_audio(j)) < 0) return ret;
  if ((ret = encode_and_write_video(j.videoEnc, j.outCtx, j.outVideo, nullptr)) < 0) return ret;
  ret = av_write_trailer(j.outCtx);
  if (ret < 0) return fail(ret, "av_write_trailer failed: %s");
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
