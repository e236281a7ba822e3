// jvm_harness.cc - see jvm_harness.h.
#include "jvm_harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#ifndef MQ_TEST_CLASSPATH
#error "MQ_TEST_CLASSPATH must name the compiled Java classes"
#endif
#ifndef MQ_TEST_LIBPATH
#error "MQ_TEST_LIBPATH must name the folder of the libmarlowquint.so under test"
#endif

namespace jvm {
namespace {

// Runs one Java VM inside the test process and turns C++ calls into calls on Java classes. The
// first env() call creates the VM and fills these globals; later calls only find or attach the
// calling thread. A wrapper takes its environment from env(), looks up the Java method by name and
// signature, converts its strings, makes the call and hands any Java exception to check_exception,
// which reports it as a test failure. The log file chosen in create_vm carries the library's
// output back to log_lines().
JavaVM* g_vm = nullptr;
// The two classes and the plain object are global references, because a local one is valid only on
// the thread that made it. They are kept until the process ends.
jclass g_compressor = nullptr;
jclass g_listener = nullptr;
jobject g_plain = nullptr;
std::string g_log_path;

// Clears the exception because most JNI calls are forbidden while one is pending. The failure is
// not fatal: the caller carries on and returns whatever value the call gave.
void check_exception(JNIEnv* e, const char* what) {
  if (e->ExceptionCheck()) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    ADD_FAILURE() << "Java exception after " << what;
  }
}

// FindClass leaves an exception pending when it fails, so check_exception prints the cause before
// the abort. No wrapper could work without these classes, hence the abort instead of a test
// failure.
jclass global_class(JNIEnv* e, const char* name) {
  jclass local = e->FindClass(name);
  check_exception(e, name);
  if (local == nullptr) {
    std::fprintf(stderr, "class not found: %s\n", name);
    std::abort();
  }
  auto global = static_cast<jclass>(e->NewGlobalRef(local));
  e->DeleteLocalRef(local);
  return global;
}

// Runs once, under call_once in env(). The order matters: log path and environment variable first,
// then the VM, then the classes that are looked up in it.
void create_vm() {
  // The process id keeps test programs that run side by side out of each other's log. The remove
  // drops a file left by an earlier process with the same id.
  g_log_path = "/tmp/mq-jvm-log-" + std::to_string(getpid()) + ".txt";
  std::remove(g_log_path.c_str());
  // Read by the library's log layer at its first line, so it must be set before the load.
  setenv("MARLOWQUINT_LOG_FILE", g_log_path.c_str(), 1);
  // Only this process removes it: a forked child that calls exit() runs this handler too.
  static const pid_t owner = getpid();
  // atexit takes a plain function pointer, so the lambda cannot capture; it can read owner only
  // because that is static.
  std::atexit([] {
    if (getpid() == owner) std::remove(g_log_path.c_str());
  });

  std::string cp = std::string("-Djava.class.path=") + MQ_TEST_CLASSPATH;
  std::string lp = std::string("-Djava.library.path=") + MQ_TEST_LIBPATH;
  // The options hold bare pointers into cp and lp, so both strings must live until
  // JNI_CreateJavaVM returns.
  JavaVMOption options[] = {
      {const_cast<char*>(cp.c_str()), nullptr},
      {const_cast<char*>(lp.c_str()), nullptr},
      {const_cast<char*>("-Xcheck:jni"), nullptr},
      {const_cast<char*>("-Xmx256m"), nullptr},
  };
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = sizeof options / sizeof options[0];
  args.options = options;
  // An option the VM does not know makes its creation fail instead of being dropped silently.
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* e = nullptr;
  if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&e), &args) != JNI_OK) {
    std::fprintf(stderr, "JNI_CreateJavaVM failed\n");
    std::abort();
  }
  g_compressor = global_class(e, "com/tolmek/marlowquint/NativeCompressor");
  g_listener = global_class(e, "com/tolmek/marlowquint/test/RecordingListener");
  jclass object_class = e->FindClass("java/lang/Object");
  // AllocObject skips the constructor, so no method id is needed for a bare Object.
  jobject plain = e->AllocObject(object_class);
  g_plain = e->NewGlobalRef(plain);
  e->DeleteLocalRef(plain);
  e->DeleteLocalRef(object_class);
}

// Detaches a thread that the harness attached when it ends.
struct Attachment {
  // Stays false on the thread that created the VM and on threads Java attached itself, so those
  // are not detached here.
  bool attached = false;
  ~Attachment() {
    if (attached && g_vm) g_vm->DetachCurrentThread();
  }
};
// Being thread_local, its destructor runs as the thread ends, which is when an attached native
// thread has to detach.
thread_local Attachment t_attachment;

jstring to_java(JNIEnv* e, const char* s) { return s ? e->NewStringUTF(s) : nullptr; }

jmethodID static_method(JNIEnv* e, const char* name, const char* sig) {
  jmethodID m = e->GetStaticMethodID(g_compressor, name, sig);
  check_exception(e, name);
  return m;
}

// Deletes the local references of the string arguments of one call.
struct LocalStrings {
  // Use it only on the thread this environment belongs to. A native thread has no Java frame that
  // frees local references on return, so they would pile up over many calls without the
  // destructor.
  JNIEnv* e;
  std::vector<jstring> refs;
  jstring add(const char* s) {
    jstring j = to_java(e, s);
    refs.push_back(j);
    return j;
  }
  ~LocalStrings() {
    for (jstring j : refs) {
      if (j) e->DeleteLocalRef(j);
    }
  }
};

}  // namespace

bool started() { return g_vm != nullptr; }

JNIEnv* env() {
  static std::once_flag once;
  // Threads that arrive during creation wait here, so g_vm and the other globals are set before
  // they go on.
  std::call_once(once, create_vm);
  JNIEnv* e = nullptr;
  // Succeeds for the creating thread and for one attached earlier; otherwise the thread is
  // attached below and marked for detaching.
  if (g_vm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_8) == JNI_OK) return e;
  g_vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr);
  t_attachment.attached = true;
  return e;
}

Listener::Listener() {
  JNIEnv* e = env();
  jmethodID ctor = e->GetMethodID(g_listener, "<init>", "()V");
  jobject local = e->NewObject(g_listener, ctor);
  ref_ = e->NewGlobalRef(local);
  e->DeleteLocalRef(local);
}

// Uses the destroying thread's environment, which need not be the one that built the listener.
Listener::~Listener() { env()->DeleteGlobalRef(ref_); }

std::vector<ProgressEvent> Listener::events() const {
  JNIEnv* e = env();
  jmethodID size = e->GetMethodID(g_listener, "size", "()I");
  jmethodID percent_at = e->GetMethodID(g_listener, "percentAt", "(I)I");
  jmethodID message_at = e->GetMethodID(g_listener, "messageAt", "(I)Ljava/lang/String;");
  std::vector<ProgressEvent> out;
  // The size is read once, so events that arrive during the loop are left out.
  jint n = e->CallIntMethod(ref_, size);
  check_exception(e, "size");
  for (jint i = 0; i < n; ++i) {
    int p = e->CallIntMethod(ref_, percent_at, i);
    check_exception(e, "percentAt");
    auto s = static_cast<jstring>(e->CallObjectMethod(ref_, message_at, i));
    check_exception(e, "messageAt");
    const char* chars = e->GetStringUTFChars(s, nullptr);
    // The text is copied into the event before the characters are released. Releasing and deleting
    // in each round keeps the number of local references flat however many events there are.
    out.push_back({p, chars ? chars : ""});
    if (chars) e->ReleaseStringUTFChars(s, chars);
    e->DeleteLocalRef(s);
  }
  check_exception(e, "reading the listener");
  return out;
}

std::vector<std::string> Listener::messages() const {
  std::vector<std::string> out;
  for (const ProgressEvent& ev : events()) out.push_back(ev.message);
  return out;
}

void Listener::cancel_when(const std::string& prefix, int nth, bool other_thread) {
  JNIEnv* e = env();
  jmethodID m = e->GetMethodID(g_listener, "cancelWhen", "(Ljava/lang/String;IZ)V");
  jstring p = e->NewStringUTF(prefix.c_str());
  e->CallVoidMethod(ref_, m, p, static_cast<jint>(nth), other_thread ? JNI_TRUE : JNI_FALSE);
  // Deleting a local reference is allowed while an exception is pending, so this may come before
  // the check.
  e->DeleteLocalRef(p);
  check_exception(e, "cancelWhen");
}

void Listener::throw_when(const std::string& prefix) {
  JNIEnv* e = env();
  jmethodID m = e->GetMethodID(g_listener, "throwWhen", "(Ljava/lang/String;)V");
  jstring p = e->NewStringUTF(prefix.c_str());
  e->CallVoidMethod(ref_, m, p);
  e->DeleteLocalRef(p);
  check_exception(e, "throwWhen");
}

jobject plain_object() {
  // Called for its effect: g_plain is null until the VM exists.
  env();
  return g_plain;
}

bool is_video_encoder_available(const char* name) {
  JNIEnv* e = env();
  LocalStrings s{e, {}};
  jmethodID m = static_method(e, "isVideoEncoderAvailable", "(Ljava/lang/String;)Z");
  jboolean r = e->CallStaticBooleanMethod(g_compressor, m, s.add(name));
  check_exception(e, "isVideoEncoderAvailable");
  return r == JNI_TRUE;
}

void cancel_current_job() {
  JNIEnv* e = env();
  e->CallStaticVoidMethod(g_compressor, static_method(e, "cancelCurrentJob", "()V"));
  check_exception(e, "cancelCurrentJob");
}

int compress_fd(int in_fd, int out_fd, int target_short_side, int rotation, int crf,
                int video_bitrate, const char* encoder, const char* preset,
                const char* audio_mode, int audio_bitrate, jobject listener) {
  JNIEnv* e = env();
  LocalStrings s{e, {}};
  // The variadic call below has no type checking, so its arguments must follow this signature by
  // hand: six ints from in_fd to video_bitrate, three strings (encoder, preset, audio mode), the
  // int audio bitrate, then the listener.
  jmethodID m = static_method(
      e, "compressFd",
      "(IIIIIILjava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Object;)I");
  // C++ does not fix the order in which the add() calls run; that changes only the order of refs,
  // not which string goes where.
  jint r = e->CallStaticIntMethod(g_compressor, m, in_fd, out_fd, target_short_side, rotation,
                                  crf, video_bitrate, s.add(encoder), s.add(preset),
                                  s.add(audio_mode), audio_bitrate, listener);
  check_exception(e, "compressFd");
  return r;
}

int compress_fd_to_path(int in_fd, const char* output_path, int target_short_side, int rotation,
                        int crf, int video_bitrate, const char* encoder, const char* preset,
                        const char* audio_mode, int audio_bitrate, jobject listener) {
  JNIEnv* e = env();
  LocalStrings s{e, {}};
  // Differs from compressFd in its second argument, a path string in place of the output
  // descriptor, which leaves four ints before the encoder.
  jmethodID m = static_method(e, "compressFdToPath",
                              "(ILjava/lang/String;IIIILjava/lang/String;Ljava/lang/String;"
                              "Ljava/lang/String;ILjava/lang/Object;)I");
  jstring path = s.add(output_path);
  jint r = e->CallStaticIntMethod(g_compressor, m, in_fd, path, target_short_side, rotation, crf,
                                  video_bitrate, s.add(encoder), s.add(preset),
                                  s.add(audio_mode), audio_bitrate, listener);
  check_exception(e, "compressFdToPath");
  return r;
}

int compress_image_fd(int in_fd, int out_fd, const char* mime_type, const char* format,
                      int quality, int max_long_side, bool extreme, jobject listener) {
  JNIEnv* e = env();
  LocalStrings s{e, {}};
  // The listener is declared as Object, so a test can also pass plain_object(), whose class has no
  // onProgress.
  jmethodID m = static_method(e, "compressImageFd",
                              "(IILjava/lang/String;Ljava/lang/String;IIZLjava/lang/Object;)I");
  jstring mime = s.add(mime_type);
  jint r = e->CallStaticIntMethod(g_compressor, m, in_fd, out_fd, mime, s.add(format), quality,
                                  max_long_side, extreme ? JNI_TRUE : JNI_FALSE, listener);
  check_exception(e, "compressImageFd");
  return r;
}

int check_pdf_password_status(int fd, const char* password) {
  JNIEnv* e = env();
  LocalStrings s{e, {}};
  jmethodID m = static_method(e, "checkPdfPasswordStatus", "(ILjava/lang/String;)I");
  // A null password reaches Java as null and an empty one as an empty string, so tests can tell
  // the two cases apart.
  jint r = e->CallStaticIntMethod(g_compressor, m, fd, s.add(password));
  check_exception(e, "checkPdfPasswordStatus");
  return r;
}

int compress_pdf_fd_to_path_with_level(int in_fd, const char* output_path, const char* password,
                                       int level, bool extreme, jobject listener) {
  JNIEnv* e = env();
  LocalStrings s{e, {}};
  jmethodID m = static_method(e, "compressPdfFdToPathWithLevel",
                              "(ILjava/lang/String;Ljava/lang/String;IZLjava/lang/Object;)I");
  jstring path = s.add(output_path);
  jint r = e->CallStaticIntMethod(g_compressor, m, in_fd, path, s.add(password), level,
                                  extreme ? JNI_TRUE : JNI_FALSE, listener);
  check_exception(e, "compressPdfFdToPathWithLevel");
  return r;
}

int compress_pdf_fd_to_path(int in_fd, const char* output_path, const char* password,
                            bool extreme, jobject listener) {
  JNIEnv* e = env();
  LocalStrings s{e, {}};
  // A Java method of its own name, not an overload: same arguments as the one above but without
  // the level.
  jmethodID m = static_method(e, "compressPdfFdToPath",
                              "(ILjava/lang/String;Ljava/lang/String;ZLjava/lang/Object;)I");
  jstring path = s.add(output_path);
  jint r = e->CallStaticIntMethod(g_compressor, m, in_fd, path, s.add(password),
                                  extreme ? JNI_TRUE : JNI_FALSE, listener);
  check_exception(e, "compressPdfFdToPath");
  return r;
}

std::vector<std::string> log_lines() {
  // Makes sure g_log_path is set. If the file does not exist yet, the result is simply empty.
  env();
  std::vector<std::string> out;
  std::ifstream in(g_log_path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

void clear_log() {
  env();
  // The temporary stream empties the file, or creates it, and closes it at the end of the
  // statement.
  std::ofstream(g_log_path, std::ios::trunc);
}

std::vector<std::string> pdf_log_lines() {
  std::vector<std::string> out;
  for (const std::string& l : log_lines()) {
    // The slash and colon belong to the search, so a line such as "I/MarlowQuint: x" is not taken.
    if (l.find("/MarlowQuintPDF: ") != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace jvm
