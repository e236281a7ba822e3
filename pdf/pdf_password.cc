// pdf_password.cc - whether a PDF needs a password and whether the given one opens it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "pdf/pdf.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

// Asks qpdf whether a PDF needs a password and turns its exit code into one of the password
// statuses. The path and descriptor checks build the same arguments, run them through
// run_qpdf_stage and share map_password_status. A descriptor is first given a name under
// /proc/self/fd, because qpdf takes its input by path.
constexpr const char* kTag = "MarlowQuintPDF";

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Closes its descriptor on every way out of the scope. Do not copy it: each copy would close the
// same number again.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

// An empty password is never handed to qpdf.
std::vector<std::string> requires_password_args(const std::string& file,
                                                const std::string& password) {
  // The first entry is the program name, as in any argv. Keep the --password= spelling:
  // mask_password_arg matches that prefix to hide the value in the log. The file goes through
  // pdf_path_arg so that a name like -a.pdf becomes ./-a.pdf and is not read as an option.
  std::vector<std::string> args{"qpdf"};
  if (!password.empty()) args.push_back("--password=" + password);
  args.push_back("--requires-password");
  args.push_back(pdf_path_arg(file));
  return args;
}

}  // namespace

// With --requires-password, qpdf exits with 0 when a password is still needed, so 0 is not a
// success here: it means none was given or the given one failed. Code 3 with an empty password is
// an encrypted file that opens without one, also PASSWORD_OK.
int map_password_status(int qpdf_code, bool password_empty) {
  switch (qpdf_code) {
    case 0:
      return password_empty ? PASSWORD_REQUIRED : PASSWORD_WRONG;
    case 2:
      return NOT_ENCRYPTED;  // also every failure other than a wrong password
    case 3:
      return PASSWORD_OK;
    default:
      return password_empty ? PASSWORD_ERROR : PASSWORD_WRONG;
  }
}

const char* password_status_name(int status) {
  switch (status) {
    case NOT_ENCRYPTED:
      return "NOT_ENCRYPTED";
    case PASSWORD_REQUIRED:
      return "PASSWORD_REQUIRED";
    case PASSWORD_OK:
      return "PASSWORD_OK";
    case PASSWORD_WRONG:
      return "PASSWORD_WRONG";
    case PASSWORD_ERROR:
      return "PASSWORD_ERROR";
    default:
      return "UNKNOWN";
  }
}

std::string proc_self_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int check_pdf_password_path(const std::string& path, const std::string& password) {
  if (path.empty() || !file_exists(path)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "check password path invalid input_path=%s exists=%s", path.c_str(),
                        yes_no(file_exists(path)));
    return PASSWORD_ERROR;
  }
  const std::vector<std::string> args = requires_password_args(path, password);
  __android_log_print(ANDROID_LOG_INFO, kTag,
                      "check password path input=%s password_empty=%s size=%lld", path.c_str(),
                      yes_no(password.empty()), static_cast<long long>(file_size(path)));
  // The list only decides whether the stage is logged as expected or failed; the code comes back
  // either way.
  const int code = run_qpdf_stage("requires-password-path", args, {0, 2, 3});
  const int status = map_password_status(code, password.empty());
  __android_log_print(ANDROID_LOG_INFO, kTag, "check password path result code=%d status=%s(%d)",
                      code, password_status_name(status), status);
  return status;
}

}  // namespace pdf

int check_pdf_password_fd(JNIEnv*, int fd, const std::string& password) {
  using namespace pdf;
  if (fd < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "check password fd invalid input_fd=%d", fd);
    return PASSWORD_ERROR;
  }
  try {
    // Declared outside the block so that the result outlives the duplicate descriptor.
    int code;
    {
      OwnedFd owned{dup(fd)};
      if (owned.fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "check password dup failed errno=%d %s", errno,
                            strerror(errno));
        return PASSWORD_ERROR;
      }
      // A duplicate shares its file offset with the original, so this also rewinds the caller's
      // descriptor. Failure is only logged and the check goes on.
      if (lseek(owned.fd, 0, SEEK_SET) < 0) {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "input pdf fd not seekable for password check: errno=%d %s", errno,
                            strerror(errno));
      }
      // The name is valid only while the duplicate is open, so owned must outlive the qpdf run;
      // descriptor 57 gives /proc/self/fd/57.
      const std::string path = proc_self_fd_path(owned.fd);
      const std::vector<std::string> args = requires_password_args(path, password);
      __android_log_print(ANDROID_LOG_INFO, kTag,
                          "check password fd input_fd=%d owned_fd=%d input_path=%s "
                          "password_empty=%s fd_size=%lld",
                          fd, owned.fd, path.c_str(), yes_no(password.empty()),
                          static_cast<long long>(fd_size(owned.fd)));
      code = run_qpdf_stage("requires-password-fd", args, {0, 2, 3});
    }  // qpdf has reopened the file by name; the duplicate goes now
    const int status = map_password_status(code, password.empty());
    __android_log_print(ANDROID_LOG_INFO, kTag, "check password fd result code=%d status=%s(%d)",
                        code, password_status_name(status), status);
    return status;
  } catch (const std::exception&) {  // allocation failure: no check was made
    __android_log_print(ANDROID_LOG_ERROR, kTag, "check password fd failed: out of memory");
    return PASSWORD_ERROR;
  }
}
