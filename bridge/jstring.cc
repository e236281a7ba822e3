// jstring.cc - Java strings as the byte strings the jobs take.
#include "bridge.h"

namespace {
void clear_pending_exception(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}
}  // namespace

std::string jstring_to_string(JNIEnv* env, jstring value, const char* fallback) {
  if (env == nullptr || value == nullptr) return std::string(fallback ? fallback : "");
  const char* chars = env->GetStringUTFChars(value, nullptr);
  if (chars == nullptr) {
    clear_pending_exception(env);
    return std::string(fallback ? fallback : "");
  }
  // Release even when the copy throws.
  struct Release {
    JNIEnv* env;
    jstring value;
    const char* chars;
    ~Release() { env->ReleaseStringUTFChars(value, chars); }
  } release{env, value, chars};
  return std::string(chars);
}
