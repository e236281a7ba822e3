// fake_jni.cc - recording JNI environment; see fake_jni.h.
#include "fake_jni.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <set>

#include "bridge/job_control.h"

// Answers JNI calls from a function table that the FakeJni constructor fills, with no virtual
// machine behind it. Each callback finds its Impl through the owner pointer stored beside the
// JNIEnv, and there it records events, counts references and rule breaks, and plays out scripted
// failures. A test arms cancel_when, throw_when or fail_strings, runs the library with env(), then
// reads the results. Object handles are addresses of Impl members that are compared but not read,
// while a jstring points at a real std::string. The mutex guards the events and the cancel
// settings.
struct FakeJni::Impl {
  struct Block {
    // Must stay the first member: of() casts the JNIEnv pointer straight to a Block pointer.
    JNIEnv_ env;
    Impl* owner;
  };
  // Entries the constructor does not fill stay null, so a library that calls one more JNI function
  // needs a callback here and an assignment there.
  JNINativeInterface_ table{};
  Block block{};
  mutable std::mutex mutex;
  std::vector<ProgressEvent> events;
  std::string cancel_prefix;
  // Zero means no cancel is armed.
  int cancel_nth = 0;
  int cancel_seen = 0;
  std::string throw_prefix;
  bool has_throw = false;
  bool strings_fail = false;
  bool pending = false;
  int violations = 0;
  int live_refs = 0;
  // Distinct addresses stand for the objects.
  char listener_obj = 0, plain_obj = 0, listener_cls = 0, plain_cls = 0, method = 0;
  // Held by pointer so that growth of the vector does not move a string whose address is already
  // out as a jstring. Nothing is erased before the Impl goes.
  std::vector<std::unique_ptr<std::string>> strings;  // jstrings: made by the test or the library

  static Impl* of(JNIEnv* env) { return reinterpret_cast<Block*>(env)->owner; }
  // Counts the breach but lets the call go on. The exception, delete and release callbacks skip
  // this check because JNI allows them while an exception is pending.
  void check_rules() {
    if (pending) ++violations;
  }
  jstring add_string(const std::string& s) {
    strings.push_back(std::make_unique<std::string>(s));
    return reinterpret_cast<jstring>(strings.back().get());
  }
};

namespace {
using Impl = FakeJni::Impl;

jclass JNICALL get_object_class(JNIEnv* env, jobject obj) {
  Impl* m = Impl::of(env);
  m->check_rules();
  ++m->live_refs;
  return reinterpret_cast<jclass>(obj == reinterpret_cast<jobject>(&m->listener_obj)
                                      ? &m->listener_cls
                                      : &m->plain_cls);
}

jmethodID JNICALL get_method_id(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  Impl* m = Impl::of(env);
  m->check_rules();
  if (cls == reinterpret_cast<jclass>(&m->listener_cls) && std::strcmp(name, "onProgress") == 0 &&
      std::strcmp(sig, "(ILjava/lang/String;)V") == 0) {
    return reinterpret_cast<jmethodID>(&m->method);
  }
  m->pending = true;  // NoSuchMethodError
  return nullptr;
}

jstring JNICALL new_string_utf(JNIEnv* env, const char* bytes) {
  Impl* m = Impl::of(env);
  m->check_rules();
  // Fails before the count goes up, so the caller owes no delete for a null result.
  if (m->strings_fail) {
    m->pending = true;
    return nullptr;
  }
  ++m->live_refs;
  return m->add_string(bytes);
}

// The C++ JNIEnv wrapper forwards CallVoidMethod to the va_list variant.
void JNICALL call_void_method_v(JNIEnv* env, jobject obj, jmethodID method, va_list ap) {
  Impl* m = Impl::of(env);
  m->check_rules();
  // The arguments must be read in the order and types of the signature accepted by get_method_id:
  // int, then String.
  jint percent = va_arg(ap, jint);
  jstring text = va_arg(ap, jstring);
  if (obj != reinterpret_cast<jobject>(&m->listener_obj) ||
      method != reinterpret_cast<jmethodID>(&m->method)) {
    ++m->violations;
    return;
  }
  std::string message = *reinterpret_cast<std::string*>(text);
  bool cancel = false;
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->events.push_back({percent, message});
    // Only messages with the prefix advance the count. With nth = 2, the first match makes
    // cancel_seen 1, the second makes it 2 and cancels, and the third makes it 3 and does nothing.
    if (m->cancel_nth > 0 && message.rfind(m->cancel_prefix, 0) == 0 &&
        ++m->cancel_seen == m->cancel_nth) {
      cancel = true;
    }
  }
  if (cancel) set_cancel_requested(true);
  // The event is already stored, so a message that throws still shows up in events().
  if (m->has_throw && message.rfind(m->throw_prefix, 0) == 0) m->pending = true;
}

void JNICALL call_void_method(JNIEnv* env, jobject obj, jmethodID method, ...) {
  va_list ap;
  va_start(ap, method);
  call_void_method_v(env, obj, method, ap);
  va_end(ap);
}

// Only the count changes; a deleted jstring's text stays readable.
void JNICALL delete_local_ref(JNIEnv* env, jobject) { --Impl::of(env)->live_refs; }

jboolean JNICALL exception_check(JNIEnv* env) { return Impl::of(env)->pending ? JNI_TRUE : JNI_FALSE; }

void JNICALL exception_clear(JNIEnv* env) { Impl::of(env)->pending = false; }

const char* JNICALL get_string_utf_chars(JNIEnv* env, jstring s, jboolean* is_copy) {
  Impl* m = Impl::of(env);
  m->check_rules();
  if (is_copy) *is_copy = JNI_FALSE;
  if (m->strings_fail) {
    m->pending = true;
    return nullptr;
  }
  ++m->live_refs;  // the buffer counts as a reference until released
  return reinterpret_cast<std::string*>(s)->c_str();
}

void JNICALL release_string_utf_chars(JNIEnv* env, jstring, const char*) {
  --Impl::of(env)->live_refs;
}

}  // namespace

FakeJni::FakeJni() : impl_(new Impl) {
  JNINativeInterface_& t = impl_->table;
  t.GetObjectClass = get_object_class;
  t.GetMethodID = get_method_id;
  t.NewStringUTF = new_string_utf;
  t.CallVoidMethod = call_void_method;
  t.CallVoidMethodV = call_void_method_v;
  t.DeleteLocalRef = delete_local_ref;
  t.ExceptionCheck = exception_check;
  t.ExceptionClear = exception_clear;
  t.GetStringUTFChars = get_string_utf_chars;
  t.ReleaseStringUTFChars = release_string_utf_chars;
  impl_->block.env.functions = &impl_->table;
  impl_->block.owner = impl_;
}

FakeJni::~FakeJni() { delete impl_; }

JNIEnv* FakeJni::env() { return &impl_->block.env; }
jobject FakeJni::listener() { return reinterpret_cast<jobject>(&impl_->listener_obj); }
jobject FakeJni::object_without_listener_method() {
  return reinterpret_cast<jobject>(&impl_->plain_obj);
}

std::vector<ProgressEvent> FakeJni::events() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->events;
}

std::vector<std::string> FakeJni::messages() const {
  std::vector<std::string> out;
  for (const ProgressEvent& e : events()) out.push_back(e.message);
  return out;
}

void FakeJni::cancel_when(const std::string& prefix, int nth) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->cancel_prefix = prefix;
  impl_->cancel_nth = nth;
  // Arming again starts a fresh count, even with the same prefix.
  impl_->cancel_seen = 0;
}

void FakeJni::throw_when(const std::string& prefix) {
  impl_->throw_prefix = prefix;
  impl_->has_throw = true;
}

void FakeJni::fail_strings(bool fail) { impl_->strings_fail = fail; }

// Goes round new_string_utf, so it adds no live reference and works even while fail_strings is on.
jstring FakeJni::make_string(const std::string& bytes) { return impl_->add_string(bytes); }

int FakeJni::live_local_refs() const { return impl_->live_refs; }
int FakeJni::rule_violations() const { return impl_->violations; }
bool FakeJni::exception_pending() const { return impl_->pending; }
