// job_control.cc - the process-wide cancel flag and progress reports to the Java listener.
#include "job_control.h"

#include <atomic>

namespace {

// Zero-initialised static storage: false at load without any init code.
std::atomic<bool> cancel_requested;

void clear_pending_exception(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

}  // namespace

void set_cancel_requested(bool value) { cancel_requested.store(value, std::memory_order_release); }

void reset_cancel() { set_cancel_requested(false); }

bool is_cancel_requested() { return cancel_requested.load(std::memory_order_acquire); }

void report_progress(JNIEnv* env, jobject listener, int percent, const std::string& message) {
  if (env == nullptr || listener == nullptr) return;
  // Our own JNI calls may have left one (a failed string conversion); it must not be pending
  // while we call on.
  clear_pending_exception(env);
  jclass cls = env->GetObjectClass(listener);
  if (cls == nullptr) {
    clear_pending_exception(env);
    return;
  }
  jmethodID method = env->GetMethodID(cls, "onProgress", "(ILjava/lang/String;)V");
  if (method == nullptr) {
    clear_pending_exception(env);  // NoSuchMethodError
    env->DeleteLocalRef(cls);
    return;
  }
  // c_str() ends the text at its first NUL, as the listener is meant to see it.
  jstring text = env->NewStringUTF(message.c_str());
  if (text != nullptr) {
    env->CallVoidMethod(listener, method, static_cast<jint>(percent), text);
    // A throwing listener must neither end the job nor leave the exception pending.
    clear_pending_exception(env);
    env->DeleteLocalRef(text);
  } else {
    clear_pending_exception(env);
  }
  env->DeleteLocalRef(cls);
}

bool is_mediacodec_encoder(const std::string& name) {
  return name == "h264_mediacodec" || name == "hevc_mediacodec";
}
