// pdf.h - the PDF job and the PDF password check.
#pragma once

#include <jni.h>

#include <string>

// Whether the PDF behind fd needs a password and whether password opens it: 0 NOT_ENCRYPTED,
// 1 PASSWORD_REQUIRED, 2 PASSWORD_OK, 3 PASSWORD_WRONG, 4 PASSWORD_ERROR. The caller keeps fd.
// Neither clears nor polls the cancel flag.
[[nodiscard]] int check_pdf_password_fd(JNIEnv* env, int fd, const std::string& password);

// Compresses the PDF behind inFd into outputPath at level 0..4 (clamped here). Returns 0 on
// success, -10 when cancelled, a negative failure code, or qpdf's positive exit code.
[[nodiscard]] int compress_pdf(JNIEnv* env, int inFd, const std::string& outputPath,
                               const std::string& password, int level, bool extreme,
                               jobject listener);
