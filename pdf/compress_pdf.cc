// compress_pdf.cc - the PDF job (not built yet: every call answers ENOSYS).
#include "pdf/pdf.h"

int check_pdf_password_fd(JNIEnv*, int, const std::string&) { return 4; }

int compress_pdf(JNIEnv*, int, const std::string&, const std::string&, int, bool, jobject) {
  return -38;
}
