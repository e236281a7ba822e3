// android_log.cc - host stand-in for the Android log: standard error plus an optional capture.
#include "android_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Guards the sink and its user pointer as a pair, so a logging thread can't call one sink with
// another's pointer.
std::mutex g_sink_mutex;
LogSink g_sink = nullptr;
void* g_sink_user = nullptr;

// Read once: a later getenv could race with the PDF job's setenv on another thread.
const char* capture_file() {
  static const std::string path = [] {
    const char* p = std::getenv("MARLOWQUINT_LOG_FILE");
    return std::string(p ? p : "");
  }();
  // Unset and empty both mean no file; the pointer stays valid because the string is static.
  return path.empty() ? nullptr : path.c_str();
}

char priority_letter(int prio) {
  switch (prio) {
    case 2: return 'V';
    case 3: return 'D';
    case 4: return 'I';
    case 5: return 'W';
    case 6: return 'E';
    case 7: return 'F';
    default: return '?';
  }
}

// Loops because write may accept only part of the data; an error or zero return drops the rest
// silently.
void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

void set_log_sink(LogSink sink, void* user) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_sink_user = user;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (tag == nullptr) tag = "";

  char line[4096 + 300];
  int len = snprintf(line, sizeof line, "%c/%s: %s\n", priority_letter(prio), tag, text);
  if (len < 0) return len;
  // snprintf returns the untruncated length: a 400-character tag with 4095 of text gives 4500, so
  // n becomes 4395 and the newline is cut.
  size_t n = static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
  write_all(2, line, n);

  if (const char* path = capture_file()) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, line, n);
      close(fd);
    }
  }
  // Held during the callback, so the sink must not log or call set_log_sink: this mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) g_sink(prio, tag, text, g_sink_user);
  return len;
}
