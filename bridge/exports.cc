// exports.cc - the eight JNI exports of com.tolmek.marlowquint.NativeCompressor.
//
// Each export converts its strings in parameter order, hands over to its body and turns any
// C++ exception (an allocation failure) into a failure code of its job's kind: nothing may
// unwind into the virtual machine.
#include <new>

#include "bridge.h"
#include "pdf/pdf.h"

// The virtual machine finds these functions by symbol name, so extern "C" must keep the name
// unmangled and the prefix must match the Java package and class. MQ_EXPORT(jint, compressFd)
// gives Java_com_tolmek_marlowquint_NativeCompressor_compressFd; the parameter list follows the
// macro call.
#define MQ_EXPORT(ret, name) \
  extern "C" JNIEXPORT ret JNICALL Java_com_tolmek_marlowquint_NativeCompressor_##name

namespace {
constexpr jint kVideoOutOfMemory = -12;  // AVERROR(ENOMEM)
constexpr jint kImageFailure = -4;       // the image job's "could not produce output"
constexpr jint kPdfFailure = -1;
constexpr jint kPasswordError = 4;       // PASSWORD_ERROR

// Exactly JNI_TRUE counts as true; any other byte, even a non-zero one, gives false.
bool to_bool(jboolean value) { return value == JNI_TRUE; }

// The arguments both video exports share, strings first.
void fill_video_args(JNIEnv* env, VideoArgs& a, jint in_fd, jint target_short_side,
                     jint rotation_degrees, jint crf, jint video_bitrate, jstring encoder,
                     jstring preset, jstring audio_mode, jint audio_bitrate) {
  // The third argument is the value used when the Java string is null or cannot be converted. A
  // converted but unknown encoder or audio mode passes through here and is replaced later by
  // clamp_video_args.
  a.encoder = jstring_to_string(env, encoder, "libx264");
  a.preset = jstring_to_string(env, preset, "medium");
  a.audio_mode = jstring_to_string(env, audio_mode, "copy");
  a.in_fd = in_fd;
  a.target_short_side = target_short_side;
  a.rotation_degrees = rotation_degrees;
  a.crf = crf;
  a.video_bitrate = video_bitrate;
  a.audio_bitrate = audio_bitrate;
}

int compress_pdf_export(JNIEnv* env, jint in_fd, jstring output_path, jstring password,
                        jint level, jboolean extreme, jobject listener) {
  // Named locals fix the conversion order, path before password; as arguments of one call, their
  // order would be unspecified in C++.
  const std::string path = jstring_to_string(env, output_path, "");
  const std::string pass = jstring_to_string(env, password, "");
  return compress_pdf(env, in_fd, path, pass, level, to_bool(extreme), listener);
}
}  // namespace

MQ_EXPORT(jboolean, isVideoEncoderAvailable)(JNIEnv* env, jclass, jstring encoder_name) {
  try {
    return video_encoder_available(jstring_to_string(env, encoder_name, "")) ? JNI_TRUE
                                                                             : JNI_FALSE;
  } catch (...) {
    return JNI_FALSE;
  }
}

// This only sets the flag and returns at once; the running job stops at its next poll, on its own
// thread. Since each video and image export clears the flag when it starts, a cancel sent before
// that has no effect on it.
MQ_EXPORT(void, cancelCurrentJob)(JNIEnv*, jclass) { set_cancel_requested(true); }

MQ_EXPORT(jint, compressFd)
(JNIEnv* env, jclass, jint in_fd, jint out_fd, jint target_short_side, jint rotation_degrees,
 jint crf, jint video_bitrate, jstring encoder, jstring preset, jstring audio_mode,
 jint audio_bitrate, jobject listener) {
  try {
    VideoArgs a;
    fill_video_args(env, a, in_fd, target_short_side, rotation_degrees, crf, video_bitrate,
                    encoder, preset, audio_mode, audio_bitrate);
    // Set here because fill_video_args covers only what both exports share; the false below
    // selects the descriptor output, so output_path stays unused.
    a.out_fd = out_fd;
    // The body takes its arguments by value, so the move hands over the strings instead of copying
    // them.
    return run_video_export(env, std::move(a), false, listener);
  } catch (...) {
    return kVideoOutOfMemory;
  }
}

MQ_EXPORT(jint, compressFdToPath)
(JNIEnv* env, jclass, jint in_fd, jstring output_path, jint target_short_side,
 jint rotation_degrees, jint crf, jint video_bitrate, jstring encoder, jstring preset,
 jstring audio_mode, jint audio_bitrate, jobject listener) {
  try {
    VideoArgs a;
    a.output_path = jstring_to_string(env, output_path, "");  // strings in parameter order
    fill_video_args(env, a, in_fd, target_short_side, rotation_degrees, crf, video_bitrate,
                    encoder, preset, audio_mode, audio_bitrate);
    // true selects the path output, so run_video_export checks output_path before starting and
    // out_fd plays no part.
    return run_video_export(env, std::move(a), true, listener);
  } catch (...) {
    return kVideoOutOfMemory;
  }
}

MQ_EXPORT(jint, compressImageFd)
(JNIEnv* env, jclass, jint in_fd, jint out_fd, jstring mime_type, jstring format, jint quality,
 jint max_long_side, jboolean extreme, jobject listener) {
  try {
    ImageArgs a;
    a.mime_type = jstring_to_string(env, mime_type, "");
    // Only a null or unconvertible format turns into "jpeg"; an unknown name goes on unchanged and
    // makes encode_image fail.
    a.format = jstring_to_string(env, format, "jpeg");
    a.in_fd = in_fd;
    a.out_fd = out_fd;
    a.quality = quality;
    a.max_long_side = max_long_side;
    a.extreme = to_bool(extreme);
    return run_image_export(env, std::move(a), listener);
  } catch (...) {
    // compress_image turns its own exceptions into step codes, so this catches failures around it,
    // such as the string conversions above.
    return kImageFailure;
  }
}

MQ_EXPORT(jint, checkPdfPasswordStatus)(JNIEnv* env, jclass, jint fd, jstring password) {
  try {
    return check_pdf_password_fd(env, fd, jstring_to_string(env, password, ""));
  } catch (...) {
    // The answer is a status like the other results of this check, so an exception must be
    // reported as the error status, not as a negative job code.
    return kPasswordError;
  }
}

MQ_EXPORT(jint, compressPdfFdToPathWithLevel)
(JNIEnv* env, jclass, jint in_fd, jstring output_path, jstring password, jint level,
 jboolean extreme, jobject listener) {
  try {
    return compress_pdf_export(env, in_fd, output_path, password, level, extreme, listener);
  } catch (...) {
    return kPdfFailure;
  }
}

MQ_EXPORT(jint, compressPdfFdToPath)
(JNIEnv* env, jclass, jint in_fd, jstring output_path, jstring password, jboolean extreme,
 jobject listener) {
  try {
    // This export has no level parameter and fixes it at 3; otherwise it behaves as
    // compressPdfFdToPathWithLevel does.
    return compress_pdf_export(env, in_fd, output_path, password, 3, extreme, listener);
  } catch (...) {
    return kPdfFailure;
  }
}
