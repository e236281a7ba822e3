// exports_native_test.cc - the export symbols themselves, loaded from the shared library
// built over the job doubles and called with a JNI environment without a VM: what no Java
// caller can pass (a boolean byte other than 0 and 1).
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "fake_jni.h"

#ifndef MQ_DOUBLES_LIBRARY
#error "MQ_DOUBLES_LIBRARY must name the shared library over the job doubles"
#endif

namespace {

using ImageExport = jint (*)(JNIEnv*, jclass, jint, jint, jstring, jstring, jint, jint, jboolean,
                             jobject);

TEST(Exports, BooleanIsTrueOnlyForByteOne) {
  void* lib = dlopen(MQ_DOUBLES_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto image = reinterpret_cast<ImageExport>(
      dlsym(lib, "Java_com_tolmek_marlowquint_NativeCompressor_compressImageFd"));
  ASSERT_NE(image, nullptr);
  const struct {
    jboolean value;
    const char* want;
  } cases[] = {{0, "extreme=0"}, {1, "extreme=1"}, {2, "extreme=0"}, {255, "extreme=0"}};
  for (const auto& c : cases) {
    FakeJni jni;
    EXPECT_EQ(image(jni.env(), nullptr, 3, 4, nullptr, jni.make_string("webp"), 80, 0, c.value,
                    jni.listener()),
              0);
    ASSERT_EQ(jni.events().size(), 1u);
    EXPECT_NE(jni.events()[0].message.find(c.want), std::string::npos)
        << static_cast<int>(c.value) << ": " << jni.events()[0].message;
    EXPECT_EQ(jni.live_local_refs(), 0);
  }
  // Not closed: the libraries it pulled in keep their static allocations for the process.
}

}  // namespace
