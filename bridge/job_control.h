// job_control.h - what every job uses of the bridge: the cancel flag, progress reports and
// the test for a hardware video encoder.
#pragma once

#include <jni.h>

#include <string>

// ---- Cancel flag -------------------------------------------------------------------------
// One flag for the whole process, false at load. Never blocks, never fails; safe from any
// thread. A cancel stops every job that polls it; each job start clears it.

// Stores the value with release ordering.
void set_cancel_requested(bool value);
// set_cancel_requested(false).
void reset_cancel();
// Loads the flag with acquire ordering.
[[nodiscard]] bool is_cancel_requested();

// ---- Progress ----------------------------------------------------------------------------
// Calls listener.onProgress(int, String) on the calling thread through env, which must belong
// to that thread. The message is sent up to its first NUL byte. A null env or listener, a
// listener without onProgress(ILjava/lang/String;)V, or a string that cannot be made skips
// the report. A Java exception pending on entry or thrown by the listener is cleared, so the
// job may go on calling the JNI; the caller cannot tell whether the report arrived.
void report_progress(JNIEnv* env, jobject listener, int percent, const std::string& message);

// ---- Encoder kind ------------------------------------------------------------------------
// True exactly for "h264_mediacodec" and "hevc_mediacodec".
[[nodiscard]] bool is_mediacodec_encoder(const std::string& name);
