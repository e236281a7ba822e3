// video.h - the video job: re-encode one input video into an MP4 file, and the pieces it is
// made of (descriptor I/O, geometry and rotation, encoder settings, audio path, encoding).
//
// Everything here runs on the job's own thread; nothing is locked and nothing survives a job
// except the bridge's cancel flag. Failures are negative FFmpeg error codes; nothing throws.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// ---- Result codes ------------------------------------------------------------------------
// The job returns 0 or one of these (or any other negative code of the FFmpeg call that
// failed, or -errno when a descriptor could not be prepared).
enum VideoResult : int {
  VIDEO_OK = 0,
  // Cancelled at one of the job's cancel points.
  VIDEO_CANCELED = AVERROR_EXIT,
  // No encoder of the requested name (a MediaCodec encoder on a build without it).
  VIDEO_ENCODER_NOT_FOUND = AVERROR_ENCODER_NOT_FOUND,
  // No decoder for the input's video codec.
  VIDEO_DECODER_NOT_FOUND = AVERROR_DECODER_NOT_FOUND,
  // A hardware encoder that takes no YUV 4:2:0 input.
  VIDEO_NO_YUV420P = -38,
  // Empty output path, source size below 1, scaler not created, null argument.
  VIDEO_INVALID = -22,
  // A context, stream, frame, packet or resampler could not be allocated.
  VIDEO_NO_MEMORY = -12,
  // A descriptor could not be prepared and errno said nothing.
  VIDEO_IO = -5,
};

// ---- Job entries -------------------------------------------------------------------------

// The job over a caller's input descriptor into a caller's output descriptor. The caller
// keeps both descriptors; the job works on duplicates, truncates the output file to 0 before
// writing and leaves whatever it wrote after a failure. Arguments arrive with the bridge's
// defaults and clamps applied and are not checked again. Returns 0 on success ("Done" at 100
// was the last report), VIDEO_CANCELED when cancelled ("Canceled" at 0), otherwise a negative
// FFmpeg error code ("Native error: <text>" at 0). Progress goes to listener (may be null)
// through env (may be null).
[[nodiscard]] int transcode_fd_to_fd(JNIEnv* env, int inFd, int outFd, int targetShortSide,
                                     int rotationDegrees, int crf, int videoBitrate,
                                     const std::string& encoder, const std::string& preset,
                                     const std::string& audioMode, int audioBitrate,
                                     jobject listener);

// The same job writing to a file path (created or truncated by FFmpeg; the index is moved to
// the front of the file). Returns as transcode_fd_to_fd, and -22 for an empty path.
[[nodiscard]] int transcode_fd_to_path(JNIEnv* env, int inFd, const std::string& outputPath,
                                       int targetShortSide, int rotationDegrees, int crf,
                                       int videoBitrate, const std::string& encoder,
                                       const std::string& preset, const std::string& audioMode,
                                       int audioBitrate, jobject listener);

// The whole job; the two entries above are its only callers. outputPath is read when usePath
// is true, outFd otherwise. Returns as transcode_fd_to_fd.
[[nodiscard]] int transcode_video(JNIEnv* env, int inFd, int outFd, const char* outputPath,
                                  bool usePath, int targetShortSide, int rotationDegrees, int crf,
                                  int videoBitrate, const std::string& encoder,
                                  const std::string& preset, const std::string& audioMode,
                                  int audioBitrate, jobject listener);

// ---- Descriptor-backed I/O ---------------------------------------------------------------

constexpr int FD_AVIO_BUFFER_SIZE = 65536;

// One custom FFmpeg I/O context over a private duplicate of a caller's descriptor. The
// duplicate shares the caller's file offset. Owned by the job; freed only by free_fd_avio.
struct FdAvio {
  int fd = -1;               // the duplicate; closed by free_fd_avio
  bool readable = false;     // whether the read callback is installed
  uint8_t* buffer = nullptr; // the buffer handed to avio_alloc_context
  AVIOContext* avio = nullptr;
};

// Duplicates fd, rewinds the duplicate (an output is also truncated to 0; failures of either
// are logged at debug and ignored) and builds a context with a 64 KiB buffer whose seekable
// field says AVIO_SEEKABLE_NORMAL. An output gets the read callback only when fd_is_readable.
// Returns the record, or null with errno: EBADF for a negative fd, dup's error, or ENOMEM;
// whatever was acquired is released first. The caller's fd is never closed.
[[nodiscard]] FdAvio* create_fd_avio(int fd, bool isOutput);

// Frees the context and its current buffer (unflushed bytes are dropped), closes the
// duplicate and deletes the record. Null does nothing.
void free_fd_avio(FdAvio* record);

// True when one byte can be read through a duplicate of fd (0 bytes at the end counts);
// false for a negative fd, a descriptor that cannot tell its position (pipe, socket), or a
// failed read (write-only). The caller's offset is left where it was.
[[nodiscard]] bool fd_is_readable(int fd);

// avio read callback: one read() of up to size bytes; returns the count, AVERROR_EOF at the
// end (never 0), -22 for a null record/buffer, negative fd or size < 1, or -errno (EINTR is
// retried).
[[nodiscard]] int fd_avio_read(void* opaque, uint8_t* buf, int size);

// avio write callback: writes all size bytes; returns size, -22 as fd_avio_read, -5 when a
// write reports 0 bytes, or -errno (EINTR is retried). Bytes before a failure stay written.
[[nodiscard]] int fd_avio_write(void* opaque, const uint8_t* buf, int size);

// avio seek callback: whence exactly AVSEEK_SIZE answers the file size and leaves the offset;
// otherwise AVSEEK_FORCE is masked and 1/2/other map to SEEK_CUR/SEEK_END/SEEK_SET. Returns
// the new position or size, -22 for a null record or negative fd, or -errno (-29 on a pipe).
[[nodiscard]] int64_t fd_avio_seek(void* opaque, int64_t offset, int whence);

// ---- Geometry and rotation ---------------------------------------------------------------

// The nearest quarter turn, clockwise: 0, 90, 180 or 270 (NaN and infinities give 0).
[[nodiscard]] int normalize_rotation(double degrees);

// x with its lowest bit cleared, or 2 when x is below 2.
[[nodiscard]] int even_dimension(int x);

// Output sizes for a srcW x srcH picture (both >= 1), a normalised rotation and a target short
// side (0 keeps the size; never scales up). phys* is the encoded size in display orientation,
// conv* the scaler's output in the source's orientation; all four are even and >= 2.
void compute_output_size(int srcW, int srcH, int rotation, int targetShortSide, int* physW,
                         int* physH, int* convW, int* convH);

// Plane operations on width x height bytes of src (strides may exceed the width; bytes past
// a row are neither read nor written). 90/270 write a height x width plane. No checks.
void rotate_plane_90(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                     int height);
void rotate_plane_270(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                      int height);
void rotate_plane_180(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                      int height);
void copy_plane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                int height);

// Fills output (YUV 4:2:0 of the physical size) from converted (YUV 4:2:0 of the convert
// size) turned by rotation. Returns 0, -22 for a null frame, or av_frame_make_writable's code.
[[nodiscard]] int transform_yuv420p_for_output(const AVFrame* converted, AVFrame* output,
                                               int rotation);

// ---- Video encoder settings --------------------------------------------------------------

constexpr int64_t MEDIACODEC_MIN_BITRATE = 400000;
constexpr int64_t MEDIACODEC_MAX_BITRATE = 100000000;

// True when codec is null, lists no pixel formats, or lists fmt.
[[nodiscard]] bool encoder_supports_pix_fmt(const AVCodec* codec, AVPixelFormat fmt);

// The first usable (both terms > 0) of the stream's avg_frame_rate, its r_frame_rate and the
// decoder's framerate; 30/1 otherwise. Either argument may be null.
[[nodiscard]] AVRational pick_frame_rate(const AVStream* stream, const AVCodecContext* decoder);

// A variable-rate input's output rate is at most this, unless its average rate is higher.
constexpr int MAX_VARIABLE_FRAME_RATE = 120;

// The rate of the fast stretches, from the sorted frame times in timeBase: the mean over the
// spans of four frames within 1/8 of the one that a tenth of them are shorter than; 0 when
// there are too few times or no span is above 0.
[[nodiscard]] double fast_frame_rate(const std::vector<int64_t>& times, AVRational timeBase);

// The output rate from the average (pick_frame_rate), FFmpeg's real base rate (r_frame_rate,
// may be unusable) and the fast rate (0 or less: unknown). The fast rate is taken as the real
// base rate or a common camera rate within 1 %, else as the nearest fraction. The average is
// kept when that is not more than 1 % above it (steady input); otherwise the fast rate,
// bounded to MAX_VARIABLE_FRAME_RATE unless the average is higher (then the average).
[[nodiscard]] AVRational choose_frame_rate(AVRational average, AVRational real, double fast);

// The job's output rate for its input video stream: choose_frame_rate with the fast rate
// from the stream's index when it holds every frame (MP4, MOV); otherwise, and for a null
// stream, pick_frame_rate's answer.
[[nodiscard]] AVRational pick_output_frame_rate(const AVStream* stream,
                                                const AVCodecContext* decoder);

// Key-frame interval: two seconds of frames at rate, never fewer than 30.
[[nodiscard]] int gop_size(AVRational rate);

// Hardware bit rate model in bit/s: area x fps (15..60) x codec factor x quality factor of
// crf, clamped to 400000..60000000.
[[nodiscard]] int64_t estimate_mediacodec_bitrate(int width, int height, AVRational rate, int crf,
                                                  const std::string& encoder);

// The hardware encoder's bit rate: videoBitrate when above 0 (*manual true), else the
// estimate (*manual false); then clamped to MEDIACODEC_MIN..MAX_BITRATE. manual may be null.
[[nodiscard]] int64_t mediacodec_bitrate(int videoBitrate, int width, int height, AVRational rate,
                                         int crf, const std::string& encoder, bool* manual);

// One private encoder option: a string option, or an integer one when isInt.
struct VideoEncoderOption {
  std::string name;
  std::string text;
  int64_t number = 0;
  bool isInt = false;
};

// The private options, in the order they are set: hardware "bitrate_mode"="vbr" and
// "ndk_codec"=1; software "preset", "crf" (decimal text), and for "libx265" "x265-params".
[[nodiscard]] std::vector<VideoEncoderOption> video_encoder_options(const std::string& encoder,
                                                                    const std::string& preset,
                                                                    int crf);

// A picture's colour description as FFmpeg tags it; unspecified means the stream says nothing.
struct VideoColor {
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
};

// True when the scaler reads pictures of fmt as full range: the J formats, grey, RGB and
// palette formats (it then writes limited-range YUV 4:2:0 from them). False for the other YUV
// formats, whose range the scaler leaves as it is, and for an unknown format.
[[nodiscard]] bool scaler_reads_full_range(AVPixelFormat fmt);

// The description the encoder states for pictures decoded as srcFmt and tagged in, once the
// scaler has made YUV 4:2:0 of them. Primaries and transfer are kept when stated. The matrix
// is kept when stated for a YUV or grey source; an RGB source that states one gets BT.601
// (SMPTE 170M), the scaler's own. The range is limited when the scaler read the source as full
// range and the source stated a range (a J format always does), otherwise the source's. An
// untagged source gives an untagged result; reserved or unnamed values count as unstated.
[[nodiscard]] VideoColor output_color(const VideoColor& in, AVPixelFormat srcFmt);

// ---- Audio path helpers ------------------------------------------------------------------

constexpr int DEFAULT_AUDIO_SAMPLE_RATE = 44100;
constexpr int DEFAULT_AUDIO_BITRATE = 128000;

// The first audio stream with codec parameters other than skipIndex; its index goes to
// *index (-1 when none; index may be null). Returns null when none or input is null.
[[nodiscard]] AVStream* find_audio_stream(const AVFormatContext* input, int skipIndex, int* index);

// True for AAC, MP3 and ALAC: the codecs copied into the MP4 unchanged.
[[nodiscard]] bool is_mp4_safe_audio_codec(AVCodecID id);

// Clears *dst and copies ctx's layout when it has channels (the default layout for that
// many channels when it has no channel order), else stereo. Null dst does
// nothing; ctx may be null. The caller uninitialises *dst.
void copy_or_default_channel_layout(AVChannelLayout* dst, const AVCodecContext* ctx);

// AV_SAMPLE_FMT_FLTP when codec is null, lists no formats or lists it; else its first format.
[[nodiscard]] AVSampleFormat pick_encoder_sample_format(const AVCodec* codec);

// True when pkt's DTS is not above *lastDts, the DTS of the last packet kept of its stream
// (AV_NOPTS_VALUE before the first): the caller drops it, since the muxer refuses a DTS that
// does not rise. Otherwise *lastDts takes pkt's DTS (a packet without one leaves it) and the
// answer is false. Both DTS are in the same time base. Null arguments answer false.
[[nodiscard]] bool dts_steps_back(const AVPacket* pkt, int64_t* lastDts);

// ---- One time origin for picture and sound -----------------------------------------------

// Audio held back until the first picture fixes the origin may take at most this many bytes;
// past it the origin is taken from the stream starts (pick_time_origin without a picture).
constexpr int64_t MAX_HELD_AUDIO_BYTES = 8 * 1024 * 1024;

// The input time that becomes the output's 0, in the input video stream's time base: the
// first picture's timestamp (the job counts it back from the first picture that has one);
// without one, the video stream's start time; without that, the first audio timestamp
// (rescaled to that time base), so that the sound starts with the picture; and 0 when every
// one is AV_NOPTS_VALUE.
[[nodiscard]] int64_t pick_time_origin(int64_t firstPicture, int64_t videoStart,
                                       int64_t firstAudio);

// True when a copied audio packet lies wholly before the first picture and is dropped. All
// three times are in the output stream's time base with the origin at 0; duration 0 or less
// means unknown (then only a start before 0 counts), streamStart AV_NOPTS_VALUE means unknown.
// When the stream starts at or after the picture, what lies before 0 is the encoder priming
// that the input's edit list hides: it is kept as the input has it. A packet that straddles 0
// is kept too, and the MP4 edit list cuts its early part. A packet without a timestamp is kept.
[[nodiscard]] bool copied_audio_before_picture(int64_t pts, int64_t duration,
                                               int64_t streamStart);

// Samples to cut from the front of a decoded audio frame of n samples whose first sample lies
// start samples after the first picture (negative: before it): 0 when start >= 0, n when the
// frame ends at or before the picture, else -start.
[[nodiscard]] int audio_samples_before_picture(int64_t start, int n);

// True when a picture at t (the stream's time base; AV_NOPTS_VALUE: unknown, false) lies
// before the stream's start: before streamStart when that is above 0, else before 0, where an
// edit list or a negative start puts the beginning. Such pictures are decoded, not shown.
[[nodiscard]] bool picture_before_start(int64_t t, int64_t streamStart);

// Steps between pictures that are clock jumps, after which a picture goes into the next free
// slot: in a container whose clock may reset (MPEG-TS), back by more than
// PICTURE_CLOCK_RESET_US or forward by more than PICTURE_TIME_JUMP_US; in others back by more
// than PICTURE_TIME_JUMP_US, or forward by more than that to a picture past the input's
// stated length (withinLength false; an unknown length counts as passed) or by more than
// PICTURE_MAX_STILL_US.
constexpr int64_t PICTURE_TIME_JUMP_US = 10 * 1000000LL;
constexpr int64_t PICTURE_CLOCK_RESET_US = 100000;
constexpr int64_t PICTURE_MAX_STILL_US = 600 * 1000000LL;

// True when a step of stepUs microseconds from the previous picture is a clock jump.
[[nodiscard]] bool picture_time_jumps(int64_t stepUs, bool clockMayReset, bool withinLength);

// The output slot (frame number) of a picture t after the origin (inTimeBase; AV_NOPTS_VALUE
// takes the next free slot): the nearest slot of outTimeBase plus *shift, or -1 when that
// slot is below *next, taken already (the picture is dropped). jump first sets *shift so that
// the picture lands on *next. A placed picture moves *next past its slot.
[[nodiscard]] int64_t picture_slot(int64_t t, AVRational inTimeBase, AVRational outTimeBase,
                                   bool jump, int64_t* next, int64_t* shift);

// ---- Encoding, audio queue and progress --------------------------------------------------

// An FFmpeg error code as text (at most 63 bytes).
[[nodiscard]] std::string av_error_text(int code);

// Converted audio samples waiting for a whole encoder frame, oldest first, in the encoder's
// sample format and layout. Owns its FFmpeg sample FIFO (made on first use).
struct AudioSampleQueue {
  AVAudioFifo* fifo = nullptr;
  AudioSampleQueue() = default;
  ~AudioSampleQueue();
  AudioSampleQueue(const AudioSampleQueue&) = delete;
  AudioSampleQueue& operator=(const AudioSampleQueue&) = delete;
};

// Samples per channel now waiting in the queue.
[[nodiscard]] int audio_queue_size(const AudioSampleQueue& queue);

// Hands frame (null: drain) to the encoder and writes every packet it has ready, retimed to
// the stream. Polls the cancel flag before sending and before each packet. Returns 0 when the
// encoder wants more (or has nothing left), VIDEO_CANCELED, -12, or the failing call's code
// (logged). Packets written before a failure stay written.
[[nodiscard]] int encode_and_write_video(AVCodecContext* encoder, AVFormatContext* output,
                                         AVStream* stream, AVFrame* frame);
// The same for the AAC encoder, with the audio log texts.
[[nodiscard]] int encode_and_write_audio(AVCodecContext* encoder, AVFormatContext* output,
                                         AVStream* stream, AVFrame* frame);

// Reports "Memproses video..." at the frame's share of the input's duration (3..99) when it
// exceeds *last, and stores it there. Does nothing for null arguments, no duration or no time.
void report_transcode_progress(JNIEnv* env, jobject listener, const AVFormatContext* input,
                               const AVStream* stream, const AVFrame* frame, int* last);

// Converts one decoded frame to the encoder's format, queues it and encodes every whole
// encoder frame (pts from *count, which advances). Returns 0, -22 for a null pointer, -12, or
// the failing call's code; samples not yet sent stay queued.
[[nodiscard]] int resample_and_encode_audio(SwrContext* resampler, AVCodecContext* decoder,
                                            AVCodecContext* encoder, AVFormatContext* output,
                                            AVStream* stream, const AVFrame* decoded,
                                            int64_t* count, AudioSampleQueue& queue);

// Sends what is left in the queue as one last, shorter frame (nothing when empty) and empties
// it. Returns 0, -12, or the encode routine's code.
[[nodiscard]] int encode_remaining_audio(AVCodecContext* encoder, AVFormatContext* output,
                                         AVStream* stream, int64_t* count,
                                         AudioSampleQueue& queue);

// ---- Damaged input: skipped decoding errors, inputs without a picture, broken audio clocks

// A decoder's errors are skipped until more than DECODE_ERRORS_ALLOWED of its last
// DECODE_WINDOW results are errors; a result is a packet it took, or an error it reported.
constexpr int DECODE_WINDOW = 100;
constexpr int DECODE_ERRORS_ALLOWED = 50;

// The last DECODE_WINDOW results of one decoder, as a ring.
struct DecodeErrorWindow {
  uint8_t failed[DECODE_WINDOW] = {};
  int next = 0;    // slot of the next result
  int held = 0;    // results in the ring (at most DECODE_WINDOW)
  int errors = 0;  // failed results in the ring
};

// Adds one result, dropping the oldest once the ring is full. Returns true when the ring then
// holds more than DECODE_ERRORS_ALLOWED errors.
bool record_decode_result(DecodeErrorWindow& window, bool failed);

// True when an audio packet that follows its predecessor by step (DTS difference) shows a
// clock that cannot be right: previousLength (the predecessor's length, > 0, same time base)
// is known and the step goes forward by less than a quarter of it. A step back is a joint of
// two recordings, not a broken clock.
[[nodiscard]] bool audio_clock_is_broken(int64_t step, int64_t previousLength);

// Per input audio stream: the check of its clock, and the clock counted from the packets'
// sample counts that replaces it once it was found broken.
struct AudioClock {
  int64_t lastDts = AV_NOPTS_VALUE;  // the previous packet, as read (AV_NOPTS_VALUE: none)
  int64_t lastSamples = 0;           // its samples (0: unknown)
  bool counted = false;
  int64_t base = 0;     // stream time of the first counted sample
  int64_t samples = 0;  // samples counted since base
};

// Samples per channel in pkt: the codec's count for its size, else its duration at the
// stream's sample rate; 0 when neither is known. Null arguments give 0.
[[nodiscard]] int64_t audio_packet_samples(const AVCodecParameters* par, AVRational timeBase,
                                           const AVPacket* pkt);

// ---- The job's working state and its sections (used by transcode_video) ------------------

// Everything one job holds; released by release_video_job on every path.
struct VideoJob {
  // Arguments.
  JNIEnv* env = nullptr;
  jobject listener = nullptr;
  int inFd = -1;
  int outFd = -1;
  const char* outputPath = nullptr;
  bool usePath = false;
  int targetShortSide = 0;
  int rotationDegrees = 0;
  int crf = 26;
  int videoBitrate = 0;
  const std::string* encoder = nullptr;
  const std::string* preset = nullptr;
  int audioBitrate = 0;

  int ret = 0;
  int videoStreamIndex = -1;
  int audioStreamIndex = -1;
  int lastPercent = 2;
  // The next free output slot; the shift that clock resets add to slots; the last picture's
  // time (input video time base).
  int64_t videoFrameCounter = 0;
  int64_t videoSlotShift = 0;
  int64_t lastPictureTime = AV_NOPTS_VALUE;
  int64_t audioSampleCounter = 0;
  // The output's 0 in the input video time base (pick_time_origin), fixed by the first
  // picture; audio packets read before it wait in heldAudio, in read order, owned here.
  bool originSet = false;
  int64_t timeOrigin = 0;
  std::vector<AVPacket*> heldAudio;
  int64_t heldAudioBytes = 0;
  // Whether the AAC sample counter has been started at the audio's offset from the picture.
  bool audioPlaced = false;
  AudioSampleQueue audioQueue;
  std::vector<int> streamMap;
  // Per input stream, the DTS of the last audio packet kept: in the output time base for a
  // copied stream, in the input one for the transcoded stream.
  std::vector<int64_t> lastAudioDts;
  bool modeAac = false;
  bool modeCopy = false;
  bool modeMute = false;
  bool mediacodec = false;
  // Damaged input: the decoders' recent results, the pictures the video decoder gave, and
  // per input stream its audio clock (sized with the stream map).
  DecodeErrorWindow videoErrors;
  DecodeErrorWindow audioErrors;
  int64_t picturesDecoded = 0;
  std::vector<AudioClock> audioClocks;

  FdAvio* inAvio = nullptr;
  FdAvio* outAvio = nullptr;
  AVFormatContext* inCtx = nullptr;
  AVFormatContext* outCtx = nullptr;
  AVCodecContext* videoDec = nullptr;
  AVCodecContext* videoEnc = nullptr;
  AVCodecContext* audioDec = nullptr;
  AVCodecContext* audioEnc = nullptr;
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  AVFrame* decoded = nullptr;
  AVFrame* converted = nullptr;
  AVFrame* output = nullptr;
  AVFrame* audioFrame = nullptr;
  AVPacket* packet = nullptr;
  AVStream* inVideo = nullptr;   // borrowed from inCtx
  AVStream* outVideo = nullptr;  // borrowed from outCtx
  AVStream* inAudio = nullptr;
  AVStream* outAudio = nullptr;

  int rotation = 0;
  int physW = 0, physH = 0, convW = 0, convH = 0;
  AVRational frameRate{30, 1};
  // The picture the scaler was made for; a frame of another size or format remakes it.
  int swsSrcW = 0, swsSrcH = 0, swsSrcFmt = -1;
};

// Encoder look-up and checks, output video stream, geometry, frame rate, fields, options,
// opening and stream parameters. Returns 0 or the failure code (logged and reported).
[[nodiscard]] int setup_video_encoder(VideoJob& job);

// Copy, AAC transcode or mute, with the copy-to-AAC switch. Returns 0 or the failure code.
[[nodiscard]] int setup_audio(VideoJob& job);

// (Re)makes the scaler from a w x h picture of format fmt to the convert size in YUV 4:2:0,
// keeping it while the picture stays the same. Returns 0, or -22 ("sws_getContext failed")
// also for a size below 1 or a format the scaler does not take (unknown is -1, and the
// grey-with-alpha float formats, on which it aborts).
[[nodiscard]] int ensure_scaler(VideoJob& job, int w, int h, int fmt);

// True when the decoded picture lies before the stream's start (picture_before_start with
// the stream's start time, or before 0 in a container whose clock may reset).
[[nodiscard]] bool skip_picture_before_start(const VideoJob& job);

// The decoded picture's output slot into *slot (-1: its slot is taken, drop it). The slots of
// a gap before it are filled first with the output frame, which still holds the picture
// before. Returns 0 or the encode routine's code.
[[nodiscard]] int place_picture(VideoJob& job, int64_t* slot);

// Read loop, drain, trailer and "Done" at 100. Returns 0 or the failure or cancel code.
[[nodiscard]] int run_transcode_loop(VideoJob& job);

// A decoding error of code: logged as a warning (text: a format with one %s for the error)
// and skipped, so the job goes on, while the window stays within its bound; past it, or for
// -12, logged as an error and returned. kind names the decoder ("video", "audio") in the log.
// Returns 0 or code.
[[nodiscard]] int skip_decode_error(DecodeErrorWindow& window, int code, const char* text,
                                    const char* kind);

// AVERROR_INVALIDDATA with its log line when the opened video decoder knows no picture
// format or size (probing found no picture: an initialisation segment without samples),
// else 0.
[[nodiscard]] int check_picture_format(const AVCodecContext* decoder);

// AVERROR_INVALIDDATA with its log line when the video decoder gave no picture up to the
// end of the input, else 0.
[[nodiscard]] int check_pictures_decoded(const VideoJob& job);

// Checks the clock of the job's packet, an audio packet with an output, against the
// previous one of its stream, and once that clock was found broken (logged once per
// stream) stamps the packet with the time counted from the samples before it.
void fix_audio_clock(VideoJob& job);

// After the trailer: a warning for each output audio stream that received no packet (the
// muxer then leaves its track out), so that sound is never lost without a word.
void warn_silent_audio(const VideoJob& job);

// Frees every handle that exists, in the job's cleanup order. Safe on a partly built job.
void release_video_job(VideoJob& job);
