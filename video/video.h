// video.h - the video job: re-encode one input video into an MP4 file.
#pragma once

#include <jni.h>

#include <string>

// The job over a caller's input descriptor into a caller's output descriptor. The caller
// keeps both descriptors; the job works on duplicates. Arguments arrive with the bridge's
// defaults and clamps applied. Returns 0 on success, AVERROR_EXIT when cancelled, otherwise
// a negative FFmpeg error code. Progress goes to listener (may be null) through env.
[[nodiscard]] int transcode_fd_to_fd(JNIEnv* env, int inFd, int outFd, int targetShortSide,
                                     int rotationDegrees, int crf, int videoBitrate,
                                     const std::string& encoder, const std::string& preset,
                                     const std::string& audioMode, int audioBitrate,
                                     jobject listener);

// The same job writing to a file path (created or truncated; fast start). Returns as
// transcode_fd_to_fd, and -22 for an empty path.
[[nodiscard]] int transcode_fd_to_path(JNIEnv* env, int inFd, const std::string& outputPath,
                                       int targetShortSide, int rotationDegrees, int crf,
                                       int videoBitrate, const std::string& encoder,
                                       const std::string& preset, const std::string& audioMode,
                                       int audioBitrate, jobject listener);
