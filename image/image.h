// image.h - the image job: decode one image, optionally downscale, encode it by format name.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

// Reads the whole input descriptor, decodes JPEG/PNG/WebP/AVIF, scales down to maxLongSide
// (0: no resize), encodes by format name and writes the output descriptor. The caller keeps
// both descriptors. Returns 0 on success, -1 bad descriptor, -2 read failed, -3 unsupported
// input, -4 encoding failed, -5 write failed, -125 cancelled.
[[nodiscard]] int32_t compress_image(JNIEnv* env, int inFd, int outFd,
                                     const std::string& mimeHint, const std::string& format,
                                     int quality, int maxLongSide, bool extreme,
                                     jobject listener);
