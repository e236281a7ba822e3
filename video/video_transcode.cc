// video_transcode.cc - the video job: set-up, read loop, drain, trailer, report and cleanup.
#include <cerrno>
#include <new>

extern "C" {
#include <libavutil/opt.h>
}

#include "bridge/job_control.h"
#include "platform/android_log.h"
#include "video/video.h"

namespace {

// Runs one video job from its arguments to a result code, with a VideoJob as the state that its
// steps share. transcode_video fills that object, then run_job opens the input, prepares the
// output, sets up encoder, scaler and audio, writes the header and enters the read loop, in that
// order, since later steps use what earlier ones left there. A step that fails returns a negative
// code and leaves its partial work in the job, because release_video_job frees whatever exists at
// that point. usePath decides whether the output is a file opened here or a caller's descriptor
// behind an FdAvio.
const char kTag[] = "MarlowQuintNative";

// fmt must hold exactly one %s, which takes the text of code. The code comes back unchanged, so a
// caller can log and return in one statement.
int fail(int code, const char* fmt) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, fmt, av_error_text(code).c_str());
  return code;
}

// A null FdAvio leaves errno telling why; a silent errno still must not read as success.
int errno_code() { return errno != 0 ? -errno : AVERROR(EIO); }

// Steps up to an open video decoder.
int open_input(VideoJob& j) {
  j.inAvio = create_fd_avio(j.inFd, false);
  if (j.inAvio == nullptr) return fail(errno_code(), "create_fd_avio input failed: %s");
  j.inCtx = avformat_alloc_context();
  if (j.inCtx == nullptr) return AVERROR(ENOMEM);
  // The I/O context must be in place before avformat_open_input, which would otherwise try to open
  // the label "input_from_fd" as a file.
  j.inCtx->pb = j.inAvio->avio;
  j.inCtx->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure this call frees the context and sets j.inCtx to null, so release_video_job skips
  // it; the FdAvio is still released there.
  int ret = avformat_open_input(&j.inCtx, "input_from_fd", nullptr, nullptr);
  if (ret < 0) return fail(ret, "avformat_open_input failed: %s");
  ret = avformat_find_stream_info(j.inCtx, nullptr);
  if (ret < 0) return fail(ret, "avformat_find_stream_info failed: %s");
  ret = av_find_best_stream(j.inCtx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (ret < 0) return fail(ret, "No video stream found: %s");
  // A non-negative ret is the index of the chosen stream, which route_packet later compares with
  // each packet's stream_index.
  j.videoStreamIndex = ret;
  j.inVideo = j.inCtx->streams[ret];
  const AVCodec* dec = avcodec_find_decoder(j.inVideo->codecpar->codec_id);
  if (dec == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Decoder not found for codec id: %d",
                        static_cast<int>(j.inVideo->codecpar->codec_id));
    return AVERROR_DECODER_NOT_FOUND;
  }
  j.videoDec = avcodec_alloc_context3(dec);
  if (j.videoDec == nullptr) return AVERROR(ENOMEM);
  ret = avcodec_parameters_to_context(j.videoDec, j.inVideo->codecpar);
  if (ret < 0) return fail(ret, "avcodec_parameters_to_context failed: %s");
  ret = avcodec_open2(j.videoDec, dec, nullptr);
  if (ret < 0) return fail(ret, "avcodec_open2 decoder failed: %s");
  // Probing found no picture (an initialisation segment): fail before the output is touched.
  return check_picture_format(j.videoDec);
}

int prepare_output(VideoJob& j) {
  // The format name is fixed, so the extension of the output path does not choose the container.
  int ret = avformat_alloc_output_context2(&j.outCtx, nullptr, "mp4",
                                           j.usePath ? j.outputPath : nullptr);
  if (ret < 0) return fail(ret, "avformat_alloc_output_context2 failed: %s");
  if (j.usePath) {
    if (j.outputPath == nullptr || j.outputPath[0] == '\0') {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "output path is empty");
      return AVERROR(EINVAL);
    }
    ret = avio_open(&j.outCtx->pb, j.outputPath, AVIO_FLAG_WRITE);
    if (ret < 0) return fail(ret, "avio_open output path failed: %s");
    __android_log_print(ANDROID_LOG_DEBUG, kTag,
                        "Output uses normal file path, faststart is safe: %s", j.outputPath);
  } else {
    j.outAvio = create_fd_avio(j.outFd, true);
    if (j.outAvio == nullptr) return fail(errno_code(), "create_fd_avio output failed: %s");
    j.outCtx->pb = j.outAvio->avio;
    j.outCtx->flags |= AVFMT_FLAG_CUSTOM_IO;
    __android_log_print(ANDROID_LOG_DEBUG, kTag,
                        "Output uses custom FD AVIO, faststart will be disabled");
  }
  // The three tables are indexed by input stream number. -1 means no output: with three input
  // streams the map starts as {-1, -1, -1}, and route_packet drops packets whose entry stays so.
  // assign replaces the whole table, so entries written before this point would be lost.
  j.streamMap.assign(j.inCtx->nb_streams, -1);
  j.lastAudioDts.assign(j.inCtx->nb_streams, AV_NOPTS_VALUE);
  j.audioClocks.assign(j.inCtx->nb_streams, {});
  return 0;
}

// Faststart moves the index to the front once the trailer is written, for which the muxer opens
// the finished file again by name; output through a descriptor has no such name. An option that is
// refused is only logged, and the job goes on.
void set_faststart(VideoJob& j) {
  if (!j.usePath) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag,
                        "movflags +faststart skipped: output is custom FD AVIO");
    return;
  }
  if (j.outCtx->priv_data == nullptr) return;
  const int ret = av_opt_set(j.outCtx->priv_data, "movflags", "+faststart", 0);
  if (ret < 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "movflags +faststart not applied: %s",
                        av_error_text(ret).c_str());
  } else {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "movflags +faststart enabled");
  }
}

int write_header_and_frames(VideoJob& j) {
  // The muxer may change the time bases of its streams here, so copy_packet reads the output time
  // base afterwards, for each packet.
  int ret = avformat_write_header(j.outCtx, nullptr);
  if (ret < 0) return fail(ret, "avformat_write_header failed: %s");
  j.decoded = av_frame_alloc();
  j.converted = av_frame_alloc();
  j.output = av_frame_alloc();
  j.audioFrame = av_frame_alloc();
  j.packet = av_packet_alloc();
  if (!j.decoded || !j.converted || !j.output || !j.audioFrame || !j.packet) {
    return AVERROR(ENOMEM);
  }
  // Format and size must be set before av_frame_get_buffer, which works out the planes from them.
  // converted receives the scaler's picture at convW by convH; output has the encoder's size and
  // receives the rotated picture.
  j.converted->format = AV_PIX_FMT_YUV420P;
  j.converted->width = j.convW;
  j.converted->height = j.convH;
  j.output->format = j.videoEnc->pix_fmt;
  j.output->width = j.videoEnc->width;
  j.output->height = j.videoEnc->height;
  ret = av_frame_get_buffer(j.converted, 32);
  if (ret < 0) return fail(ret, "av_frame_get_buffer converted failed: %s");
  ret = av_frame_get_buffer(j.output, 32);
  if (ret < 0) return fail(ret, "av_frame_get_buffer scaled failed: %s");
  return 0;
}

// Steps 3 to 21 of the job; the first failure wins and ends it.
int run_job(VideoJob& j) {
  if (is_cancel_requested()) return AVERROR_EXIT;
  int ret = open_input(j);
  if (ret < 0) return ret;
  report_progress(j.env, j.listener, 2, "Prepare output");
  if ((ret = prepare_output(j)) < 0) return ret;
  if ((ret = setup_video_encoder(j)) < 0) return ret;
  // Building the scaler now lets an unusable picture format end the job before the header is
  // written. convW and convH must be set by this point, as they are the scaler's target size.
  if ((ret = ensure_scaler(j, j.videoDec->width, j.videoDec->height, j.videoDec->pix_fmt)) < 0) {
    return ret;
  }
  if ((ret = setup_audio(j)) < 0) return ret;
  // The option must be set before the header is written, because the muxer reads it then.
  set_faststart(j);
  if ((ret = write_header_and_frames(j)) < 0) return ret;
  report_progress(j.env, j.listener, 3, "Start transcode");
  return run_transcode_loop(j);
}

// The final report of a cancelled or failed job; nothing may escape from here.
void report_end(JNIEnv* env, jobject listener, int ret) noexcept {
  try {
    // Cancellation is tested first, since AVERROR_EXIT is negative too. A successful job reports
    // nothing here: drain_and_finish has already sent 100.
    if (ret == AVERROR_EXIT) {
      __android_log_print(ANDROID_LOG_DEBUG, kTag, "Native compression canceled");
      report_progress(env, listener, 0, "Canceled");
    } else if (ret < 0) {
      const std::string text = av_error_text(ret);
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Native error: %s", text.c_str());
      report_progress(env, listener, 0, "Native error: " + text);
    }
  } catch (...) {
    // Out of memory for the text: the result code still tells the caller.
  }
}

}  // namespace

// Called for each picture, so an unchanged source returns at once: a run of 1920x1080 pictures
// shares one scaler, and a switch to 1280x720 builds a new one. After a failure j.sws is null, so
// the next call tries again even for the same source.
int ensure_scaler(VideoJob& j, int w, int h, int fmt) {
  if (j.sws != nullptr && w == j.swsSrcW && h == j.swsSrcH && fmt == j.swsSrcFmt) return 0;
  sws_freeContext(j.sws);
  j.sws = nullptr;
  // This libswscale aborts the process on a format it does not know (an unknown decoder
  // format is -1) instead of failing, and its x86 set-up also aborts on an assertion for
  // grey-with-alpha float pictures (EXR): refuse such a picture as a failed scaler.
  if (w > 0 && h > 0 && fmt > AV_PIX_FMT_NONE && fmt < AV_PIX_FMT_NB &&
      fmt != AV_PIX_FMT_YAF32BE && fmt != AV_PIX_FMT_YAF32LE &&
      sws_isSupportedInput(static_cast<AVPixelFormat>(fmt))) {
    j.sws = sws_getContext(w, h, static_cast<AVPixelFormat>(fmt), j.convW, j.convH,
                           AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  }
  if (j.sws == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "sws_getContext failed");
    return AVERROR(EINVAL);
  }
  j.swsSrcW = w;
  j.swsSrcH = h;
  j.swsSrcFmt = fmt;
  return 0;
}

// Works on a job stopped at any step: the FFmpeg free calls used here accept null pointers. The
// FdAvio objects go last, after the format contexts that used them.
void release_video_job(VideoJob& j) {
  av_packet_free(&j.packet);
  av_frame_free(&j.decoded);
  av_frame_free(&j.converted);
  av_frame_free(&j.output);
  av_frame_free(&j.audioFrame);
  swr_free(&j.swr);
  sws_freeContext(j.sws);
  j.sws = nullptr;
  // Packets remain here when the job ends before the origin is fixed. If set_origin stopped
  // midway, the entries it had already sent are null.
  for (AVPacket*& held : j.heldAudio) av_packet_free(&held);
  j.heldAudio.clear();
  if (j.audioQueue.fifo != nullptr) {
    av_audio_fifo_free(j.audioQueue.fifo);
    j.audioQueue.fifo = nullptr;
  }
  avcodec_free_context(&j.audioDec);
  avcodec_free_context(&j.audioEnc);
  avcodec_free_context(&j.videoDec);
  avcodec_free_context(&j.videoEnc);
  if (j.outCtx != nullptr) {
    if (j.usePath) {
      // avformat_free_context does not close pb, so the file is flushed and closed first. pb is
      // null when avio_open failed or the path was empty.
      if (j.outCtx->pb != nullptr) avio_closep(&j.outCtx->pb);
    } else {
      j.outCtx->pb = nullptr;  // belongs to the output FdAvio
    }
    avformat_free_context(j.outCtx);
    j.outCtx = nullptr;
  }
  if (j.inCtx != nullptr) {
    j.inCtx->pb = nullptr;  // belongs to the input FdAvio
    avformat_close_input(&j.inCtx);
  }
  free_fd_avio(j.outAvio);
  j.outAvio = nullptr;
  free_fd_avio(j.inAvio);
  j.inAvio = nullptr;
}

int transcode_video(JNIEnv* env, int inFd, int outFd, const char* outputPath, bool usePath,
                    int targetShortSide, int rotationDegrees, int crf, int videoBitrate,
                    const std::string& encoder, const std::string& preset,
                    const std::string& audioMode, int audioBitrate, jobject listener) {
  VideoJob* job = new (std::nothrow) VideoJob();
  if (job == nullptr) return AVERROR(ENOMEM);
  VideoJob& j = *job;
  j.env = env;
  j.listener = listener;
  j.inFd = inFd;
  j.outFd = outFd;
  j.outputPath = outputPath;
  j.usePath = usePath;
  j.targetShortSide = targetShortSide;
  j.rotationDegrees = rotationDegrees;
  j.crf = crf;
  j.videoBitrate = videoBitrate;
  // The job keeps pointers to the caller's strings, not copies; they stay valid because the job is
  // deleted before this function returns.
  j.encoder = &encoder;
  j.preset = &preset;
  j.audioBitrate = audioBitrate;
  // The comparison is exact, so "AAC" or an unknown word leaves all three flags false.
  j.modeAac = audioMode == "aac";
  j.modeCopy = audioMode == "copy";
  j.modeMute = audioMode == "mute";

  int ret;
  // Catching here keeps C++ exceptions away from the caller and lets the report and the release
  // below run after an allocation failure as well.
  try {
    report_progress(env, listener, 0, "Open input");
    ret = run_job(j);
  } catch (...) {
    // Only the standard containers can throw here (allocation or length failures).
    ret = AVERROR(ENOMEM);
  }
  report_end(env, listener, ret);
  release_video_job(j);
  delete job;
  return ret < 0 ? ret : 0;
}

int transcode_fd_to_fd(JNIEnv* env, int inFd, int outFd, int targetShortSide, int rotationDegrees,
                       int crf, int videoBitrate, const std::string& encoder,
                       const std::string& preset, const std::string& audioMode, int audioBitrate,
                       jobject listener) {
  return transcode_video(env, inFd, outFd, nullptr, false, targetShortSide, rotationDegrees, crf,
                         videoBitrate, encoder, preset, audioMode, audioBitrate, listener);
}

int transcode_fd_to_path(JNIEnv* env, int inFd, const std::string& outputPath,
                         int targetShortSide, int rotationDegrees, int crf, int videoBitrate,
                         const std::string& encoder, const std::string& preset,
                         const std::string& audioMode, int audioBitrate, jobject listener) {
  // With usePath true prepare_output opens the path and does not use outFd, hence -1. The c_str()
  // pointer lasts long enough because the whole job runs within this call.
  return transcode_video(env, inFd, -1, outputPath.c_str(), true, targetShortSide,
                         rotationDegrees, crf, videoBitrate, encoder, preset, audioMode,
                         audioBitrate, listener);
}
