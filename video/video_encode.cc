// video_encode.cc - frame encoding and packet writing, the AAC sample queue, audio
// resampling, progress and error texts.
#include <cstring>

#include "bridge/job_control.h"
#include "platform/android_log.h"
#include "video/video.h"

namespace {

// Turns raw frames into packets in the output file. Video and audio share one loop,
// encode_and_write, which sends a frame, drains the encoder and hands each packet to the
// interleaving muxer. Decoded audio first goes through the resampler into a sample queue, from
// which frames of the encoder's size are cut, since the two codecs need not agree on frame length.
// The caller keeps the queue and the running sample count between calls, and calls
// encode_remaining_audio once no more audio will come.
const char kTag[] = "MarlowQuintNative";

struct EncodeTexts {
  bool video;
  const char* send;
  const char* receive;
  const char* write;
};

const EncodeTexts kVideoTexts = {true, "avcodec_send_frame failed: %s",
                                 "avcodec_receive_packet failed: %s",
                                 "av_interleaved_write_frame video failed: %s"};
const EncodeTexts kAudioTexts = {false, "avcodec_send_frame audio failed: %s",
                                 "avcodec_receive_packet audio failed: %s",
                                 "av_interleaved_write_frame audio failed: %s"};

// fmt must hold exactly one %s, which takes the text for code. The code comes back so that a
// caller can log and return in one statement.
int log_error(int code, const char* fmt) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, fmt, av_error_text(code).c_str());
  return code;
}

// One frame in, every packet that is ready out. A null frame starts the encoder's flush, after
// which it takes no more frames. The frame stays the caller's.
int encode_and_write(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                     AVFrame* frame, const EncodeTexts& texts) {
  if (is_cancel_requested()) return AVERROR_EXIT;
  int ret = avcodec_send_frame(encoder, frame);
  if (ret < 0) return log_error(ret, texts.send);
  for (;;) {
    if (is_cancel_requested()) return AVERROR_EXIT;
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) return AVERROR(ENOMEM);
    ret = avcodec_receive_packet(encoder, pkt);
    // EAGAIN means the encoder wants another frame, EOF that its flush is done: both end the loop
    // normally. Draining this far is what keeps the next send from being refused.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
      av_packet_free(&pkt);
      return 0;
    }
    if (ret < 0) {
      av_packet_free(&pkt);
      return log_error(ret, texts.receive);
    }
    // Every picture lasts one tick of the constant frame rate. Without a duration the muxer
    // gives the last packet in decode order none, and with B-frames the track then ends
    // before the last picture, which players drop.
    if (texts.video && pkt->duration <= 0) pkt->duration = 1;
    // Runs after the duration is set, because that is counted in encoder ticks: from 1/30 to
    // 1/15360, pts 3 becomes 1536 and duration 1 becomes 512.
    av_packet_rescale_ts(pkt, encoder->time_base, stream->time_base);
    pkt->stream_index = stream->index;
    pkt->pos = -1;
    ret = av_interleaved_write_frame(output, pkt);
    // The muxer took over the packet's data, on failure too; this frees the empty shell.
    av_packet_free(&pkt);
    if (ret < 0) return log_error(ret, texts.write);
  }
}

// A frame in the encoder's sample format, rate and layout with room for n samples.
int alloc_encoder_frame(const AVCodecContext* encoder, int n, AVFrame** out) {
  *out = nullptr;
  AVFrame* f = av_frame_alloc();
  if (f == nullptr) return AVERROR(ENOMEM);
  f->format = encoder->sample_fmt;
  f->sample_rate = encoder->sample_rate;
  (void)av_channel_layout_copy(&f->ch_layout, &encoder->ch_layout);
  f->nb_samples = n;
  // Format, layout and sample count must be set by now: the buffer size comes from them.
  const int ret = av_frame_get_buffer(f, 0);
  if (ret < 0) {
    av_frame_free(&f);
    return ret;
  }
  *out = f;
  return 0;
}

// Creates the queue with the first samples. n can be 0 while the resampler holds its input back,
// which is no error.
int queue_append(AudioSampleQueue& q, const AVCodecContext* encoder, AVFrame* converted, int n) {
  if (n <= 0) return 0;
  if (q.fifo == nullptr) {
    // Only a starting size: the write below enlarges the queue when needed.
    q.fifo = av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels,
                                 encoder->frame_size > 0 ? encoder->frame_size : n);
    if (q.fifo == nullptr) return AVERROR(ENOMEM);
  }
  const int written =
      av_audio_fifo_write(q.fifo, reinterpret_cast<void**>(converted->extended_data), n);
  return written < n ? AVERROR(ENOMEM) : 0;
}

// Moves the n oldest queued samples into a fresh encoder frame and encodes it.
int encode_from_queue(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                      int64_t* count, AudioSampleQueue& q, int n) {
  AVFrame* f = nullptr;
  int ret = alloc_encoder_frame(encoder, n, &f);
  if (ret < 0) return ret;
  if (av_audio_fifo_read(q.fifo, reinterpret_cast<void**>(f->extended_data), n) < n) {
    av_frame_free(&f);
    return AVERROR(EINVAL);
  }
  // The timestamp is the number of samples sent before this frame, so from 0 with 1024 per frame
  // it runs 0, 1024, 2048. This needs an encoder time base of one sample.
  f->pts = *count;
  *count += n;
  ret = encode_and_write_audio(encoder, output, stream, f);
  av_frame_free(&f);
  return ret;
}

}  // namespace

std::string av_error_text(int code) {
  char buf[64];
  std::memset(buf, 0, sizeof(buf));
  (void)av_strerror(code, buf, sizeof(buf));
  buf[sizeof(buf) - 1] = '\0';
  return std::string(buf);
}

AudioSampleQueue::~AudioSampleQueue() {
  if (fifo != nullptr) av_audio_fifo_free(fifo);
}

int audio_queue_size(const AudioSampleQueue& queue) {
  return queue.fifo == nullptr ? 0 : av_audio_fifo_size(queue.fifo);
}

int encode_and_write_video(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                           AVFrame* frame) {
  return encode_and_write(encoder, output, stream, frame, kVideoTexts);
}

int encode_and_write_audio(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                           AVFrame* frame) {
  return encode_and_write(encoder, output, stream, frame, kAudioTexts);
}

void report_transcode_progress(JNIEnv* env, jobject listener, const AVFormatContext* input,
                               const AVStream* stream, const AVFrame* frame, int* last) {
  if (env == nullptr || listener == nullptr || input == nullptr || stream == nullptr ||
      frame == nullptr || last == nullptr) {
    return;
  }
  if (input->duration <= 0) return;
  int64_t t = frame->best_effort_timestamp;
  if (t == AV_NOPTS_VALUE) t = frame->pts;
  if (t == AV_NOPTS_VALUE) return;
  const int64_t us = av_rescale_q(t, stream->time_base, AVRational{1, 1000000});
  // Both values are in microseconds: 5 s into a 20 s input gives 25.
  int p = static_cast<int>((us * 100) / input->duration);
  if (p < 3) p = 3;
  if (p > 99) p = 99;
  // Reports only a rise, so the listener is not called for each frame and the bar does not run
  // backwards.
  if (p <= *last) return;
  *last = p;
  report_progress(env, listener, p, "Memproses video...");
}

int resample_and_encode_audio(SwrContext* resampler, AVCodecContext* decoder,
                              AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                              const AVFrame* decoded, int64_t* count, AudioSampleQueue& queue) {
  if (resampler == nullptr || decoder == nullptr || encoder == nullptr || output == nullptr ||
      stream == nullptr || decoded == nullptr || count == nullptr) {
    return AVERROR(EINVAL);
  }
  const int64_t delay = swr_get_delay(resampler, decoder->sample_rate);
  // Samples held back from earlier calls come out too, so they count. From 44100 to 48000 Hz, 16
  // delayed and 1024 new samples give 1131.97, rounded up to 1132.
  int capacity = static_cast<int>(av_rescale_rnd(delay + decoded->nb_samples, encoder->sample_rate,
                                                 decoder->sample_rate, AV_ROUND_UP));
  if (capacity <= 0) capacity = decoded->nb_samples;
  AVFrame* conv = nullptr;
  int ret = alloc_encoder_frame(encoder, capacity, &conv);
  if (ret < 0) return ret;
  const int n = swr_convert(resampler, conv->extended_data, capacity,
                            const_cast<const uint8_t**>(decoded->extended_data),
                            decoded->nb_samples);
  if (n < 0) {
    av_frame_free(&conv);
    return log_error(n, "swr_convert failed: %s");
  }
  ret = queue_append(queue, encoder, conv, n);
  av_frame_free(&conv);
  if (ret < 0) return ret;
  const int frame_size = encoder->frame_size;
  if (frame_size <= 0) {
    // An encoder without a fixed frame size takes whatever was converted.
    const int queued = audio_queue_size(queue);
    return queued > 0 ? encode_from_queue(encoder, output, stream, count, queue, queued) : 0;
  }
  // One call may fill several frames or none: 2500 queued samples with a frame size of 1024 give
  // two frames and leave 452 for the next call.
  while (audio_queue_size(queue) >= frame_size) {
    ret = encode_from_queue(encoder, output, stream, count, queue, frame_size);
    if (ret < 0) return ret;
  }
  return 0;
}

// Sends what is left as one last frame, usually a short one. Encoders with a fixed frame size
// accept that only at the end, so no audio may follow.
int encode_remaining_audio(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                           int64_t* count, AudioSampleQueue& queue) {
  const int k = audio_queue_size(queue);
  if (k == 0) return 0;
  return encode_from_queue(encoder, output, stream, count, queue, k);
}
