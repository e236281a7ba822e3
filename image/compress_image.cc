// compress_image.cc - the image job (not built yet: every call answers ENOSYS).
#include "image/image.h"

int32_t compress_image(JNIEnv*, int, int, const std::string&, const std::string&, int, int, bool,
                       jobject) {
  return -38;
}
