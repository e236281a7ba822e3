// transcode.cc - the video job (not built yet: every call answers ENOSYS).
#include "video/video.h"

int transcode_fd_to_fd(JNIEnv*, int, int, int, int, int, int, const std::string&,
                       const std::string&, const std::string&, int, jobject) {
  return -38;
}

int transcode_fd_to_path(JNIEnv*, int, const std::string&, int, int, int, int,
                         const std::string&, const std::string&, const std::string&, int,
                         jobject) {
  return -38;
}
