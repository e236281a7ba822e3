// android_log.h - the Android log interface: the real one on Android, our own host stand-in elsewhere.
//
// On the host every call writes one line "P/TAG: message" to standard error, and also hands
// the line to the capture sink when one is installed, so tests can assert on exact lines.
#pragma once

#ifdef __ANDROID__
#include <android/log.h>
#else

// Priorities as the Android log numbers them; only these four are used.
enum {
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
};

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Capture sink for tests (host only). The sink receives every line after formatting; it may
// be called from any thread that logs, so it must be thread-safe. Pass null to remove it.
// When the environment variable MARLOWQUINT_LOG_FILE names a file at the first log call,
// every line is also appended to that file as "P/TAG: message\n" (for tests that reach the
// library only through the JVM).
using LogSink = void (*)(int prio, const char* tag, const char* text, void* user);
void set_log_sink(LogSink sink, void* user);

#endif
