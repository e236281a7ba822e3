// sanitizer_defaults.cc - the sanitizer settings every test executable starts with, compiled
// in so they hold however the test is started (ctest, by hand, a debugger).
#if defined(__has_feature)
#define MQ_HAS_FEATURE(x) __has_feature(x)
#else
#define MQ_HAS_FEATURE(x) 0
#endif

#define MQ_SANITIZER_HOOK extern "C" __attribute__((used, visibility("default"))) const char*

MQ_SANITIZER_HOOK __asan_default_options() {
  return "detect_leaks=1:abort_on_error=0:detect_odr_violation=0";
}

MQ_SANITIZER_HOOK __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// Leaks inside system libraries that the tests load but do not own: x265 keeps a few buffers
// of each encoder it opens; x264 drops its copied settings when it refuses to open (a picture
// too large for it); fontconfig (through Ghostscript) caches for the process.
MQ_SANITIZER_HOOK __lsan_default_suppressions() {
  return "leak:libx265\n"
         "leak:libx264\n"
         "leak:libfontconfig\n";
}
