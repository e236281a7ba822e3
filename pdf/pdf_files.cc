// pdf_files.cc - sizes, path tests and the block copies the PDF job moves its files with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bridge/job_control.h"
#include "pdf/pdf.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

// Measures files and copies them block by block. Both public copies check their arguments and the
// output's parent directory, allocate the buffer, get hold of the input before the output and then
// share copy_blocks, which polls for a cancel. A copy that yields no bytes counts as failed, and a
// failed copy can leave a partial output behind for the caller to remove.
constexpr const char* kTag = "MarlowQuintPDF";
constexpr size_t kBlockSize = 131072;
// O_TRUNC empties an existing output at open, before the first block is read, so input and output
// must be different files.
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t kWriteMode = 0600;

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Selects only the wording of the log lines; both kinds move bytes the same way.
enum class CopyKind { kFromFd, kFromPath };

// Moves blocks from in to out until the end of in. False after a cancel, a read or write
// error, or a write that returns 0. Only the fd copy names its output in the write error.
bool copy_blocks(int in, int out, CopyKind kind, const std::string& out_path,
                 std::vector<char>& buffer, int64_t* total) {
  const bool from_fd = kind == CopyKind::kFromFd;
  for (;;) {
    // Tested once per block, so at most 131072 bytes are moved between a cancel request and the
    // stop.
    if (is_cancel_requested()) return false;
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      __android_log_print(ANDROID_LOG_ERROR, kTag, "%s read failed errno=%d %s",
                          from_fd ? "copy_fd_to_path" : "copy_path_to_path", errno,
                          strerror(errno));
      return false;
    }
    int32_t done = 0;
    // write may take less than it was given: of 131072 bytes it could accept 100000, and the next
    // round offers the remaining 31072.
    while (done < n) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        if (from_fd) {
          __android_log_print(ANDROID_LOG_ERROR, kTag,
                              "copy_fd_to_path write failed path=%s errno=%d %s", out_path.c_str(),
                              e, strerror(e));
        } else {
          __android_log_print(ANDROID_LOG_ERROR, kTag, "copy_path_to_path write failed errno=%d %s",
                              e, strerror(e));
        }
        return false;
      }
      if (w == 0) {
        if (from_fd)
          __android_log_print(ANDROID_LOG_ERROR, kTag, "copy_fd_to_path write returned 0");
        return false;
      }
      done += static_cast<int32_t>(w);
      *total += w;
    }
  }
}

}  // namespace

// fstat answers for files with content. A size of 0 may also come from a special file, so the end
// offset is asked for instead: an empty regular file gives 0 here, where file_size gives -1, and a
// pipe cannot seek and gives -1.
int64_t fd_size(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (fstat(fd, &st) == 0 && st.st_size >= 1) return static_cast<int64_t>(st.st_size);
  // The offset is shared with every duplicate of fd, so it is noted here and put back after the
  // seek to the end.
  off_t current = lseek(fd, 0, SEEK_CUR);
  if (current < 0) return -1;
  off_t end = lseek(fd, 0, SEEK_END);
  (void)lseek(fd, current, SEEK_SET);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

// An empty file gives -1 like a missing one, so a result of at least 1 means that there is
// content.
int64_t file_size(const std::string& path) {
  if (path.empty()) return -1;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size < 1) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Any kind of entry counts, a directory included; a dangling link does not, as stat follows links.
bool file_exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

void unlink_if_set(const std::string& path) {
  if (!path.empty()) (void)unlink(path.c_str());
}

// "/a/b.pdf" gives "/a"; "b.pdf" and "/b.pdf" both give an empty string, which parent_dir_exists
// takes as present.
std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

bool parent_dir_exists(const std::string& path) {
  const std::string dir = parent_dir(path);
  if (dir.empty()) return true;
  struct stat st;
  errno = 0;
  bool found = stat(dir.c_str(), &st) == 0;
  if (found && S_ISDIR(st.st_mode)) return true;
  int e = found ? ENOTDIR : errno;  // stat worked: the parent is some other kind of file
  __android_log_print(ANDROID_LOG_ERROR, kTag, "parent dir does not exist: %s errno=%d %s",
                      dir.c_str(), e, strerror(e));
  return false;
}

// The caller keeps fd open and owns it; only the duplicate is closed here. The duplicate shares
// its file offset, so the rewind and the reads move the caller's position too.
bool copy_fd_to_path(int fd, const std::string& output_path) {
  if (fd < 0 || output_path.empty()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "copy_fd_to_path invalid input_fd=%d output_path_empty=%s", fd,
                        yes_no(output_path.empty()));
    return false;
  }
  if (!parent_dir_exists(output_path)) return false;
  std::vector<char> buffer(kBlockSize);  // before any descriptor, so a throw leaks none
  int in = dup(fd);
  if (in < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "copy_fd_to_path dup failed errno=%d %s", errno,
                        strerror(errno));
    return false;
  }
  // A pipe cannot seek: the copy then goes on from wherever the input stands.
  if (lseek(in, 0, SEEK_SET) < 0) {
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "copy_fd_to_path input fd not seekable at start: errno=%d %s", errno,
                        strerror(errno));
  }
  int out = open(output_path.c_str(), kWriteFlags, kWriteMode);
  if (out < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "copy_fd_to_path open output failed path=%s errno=%d %s",
                        output_path.c_str(), errno, strerror(errno));
    close(in);
    return false;
  }
  int64_t total = 0;
  bool ok = copy_blocks(in, out, CopyKind::kFromFd, output_path, buffer, &total);
  (void)fsync(out);
  close(out);
  close(in);
  // An empty input fails here even though copy_blocks returned true and the output was created.
  if (ok && total > 0) {
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "copy_fd_to_path success path=%s total=%lld size=%lld", output_path.c_str(),
                        static_cast<long long>(total),
                        static_cast<long long>(file_size(output_path)));
    return true;
  }
  __android_log_print(
      ANDROID_LOG_ERROR, kTag, "copy_fd_to_path failed path=%s total=%lld exists=%s size=%lld",
      output_path.c_str(), static_cast<long long>(total), yes_no(file_exists(output_path)),
      static_cast<long long>(file_size(output_path)));
  return false;
}

bool copy_path_to_path(const std::string& input_path, const std::string& output_path) {
  if (input_path.empty() || output_path.empty()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "copy_path_to_path invalid input=%s output=%s",
                        input_path.c_str(), output_path.c_str());
    return false;
  }
  if (!parent_dir_exists(output_path)) return false;
  std::vector<char> buffer(kBlockSize);
  // Input first: if it cannot be opened, an existing output has not been truncated yet.
  int in = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "copy_path_to_path open input failed path=%s errno=%d %s",
                        input_path.c_str(), errno, strerror(errno));
    return false;
  }
  int out = open(output_path.c_str(), kWriteFlags, kWriteMode);
  if (out < 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "copy_path_to_path open output failed path=%s errno=%d %s",
                        output_path.c_str(), errno, strerror(errno));
    close(in);
    return false;
  }
  int64_t total = 0;
  bool ok = copy_blocks(in, out, CopyKind::kFromPath, output_path, buffer, &total);
  (void)fsync(out);
  close(out);
  close(in);
  __android_log_print(
      ANDROID_LOG_INFO, kTag, "copy_path_to_path %s input=%s output=%s bytes=%lld output_size=%lld",
      ok ? "success" : "failed", input_path.c_str(), output_path.c_str(),
      static_cast<long long>(total), static_cast<long long>(file_size(output_path)));
  // The size is read back, so success needs bytes counted and also present at the path.
  return ok && total >= 1 && file_size(output_path) >= 1;
}

}  // namespace pdf
