// fake_jni.h - a JNI environment without a virtual machine, for native tests of the jobs.
//
// It implements the handful of JNI functions the library calls (class and method look-up,
// string conversion, void calls, local references, exceptions) over a recording listener,
// and records every call the JNI rules forbid while an exception is pending.
#pragma once

#include <jni.h>

#include <mutex>
#include <string>
#include <vector>

struct ProgressEvent {
  int percent;
  std::string message;
  bool operator==(const ProgressEvent& o) const {
    return percent == o.percent && message == o.message;
  }
};

class FakeJni {
 public:
  FakeJni();
  ~FakeJni();
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;

  JNIEnv* env();
  // A listener that records onProgress calls.
  jobject listener();
  // An object whose class has no onProgress(int, String).
  jobject object_without_listener_method();

  std::vector<ProgressEvent> events() const;
  std::vector<std::string> messages() const;
  // Sets the cancel flag when a message starting with prefix arrives for the nth time.
  void cancel_when(const std::string& prefix, int nth = 1);
  // The listener throws (leaves an exception pending) on messages starting with prefix.
  void throw_when(const std::string& prefix);
  // GetStringUTFChars and NewStringUTF fail (return null, exception pending).
  void fail_strings(bool fail);

  // A Java string as the JNI would hand it in; owned by this object.
  jstring make_string(const std::string& bytes);

  int live_local_refs() const;       // created by the library and not deleted
  int rule_violations() const;       // JNI calls made while an exception was pending
  bool exception_pending() const;

  // For the C callbacks.
  struct Impl;
  Impl* impl() { return impl_; }

 private:
  Impl* impl_;
};
