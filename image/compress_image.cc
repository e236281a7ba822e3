// compress_image.cc - the image job from descriptor to descriptor, and its descriptor I/O.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bridge/job_control.h"
#include "image/image.h"
#include "platform/android_log.h"

namespace {

constexpr const char* kTag = "MarlowQuintImage";
constexpr size_t kReadBlock = 65536;
// Limits only the up-front reservation, just under 1 GiB; a larger file is still read, with the
// vector growing as blocks arrive.
constexpr int64_t kMaxReserve = 0x3FFFFFFF;

// A duplicate of the caller's descriptor, closed on every exit.
struct DupFd {
  // The duplicate shares its file offset with the caller's descriptor, so seeks and reads here
  // move the caller's position too. A failed dup leaves -1, which users of the struct must test
  // before going on.
  explicit DupFd(int fd) : fd(::dup(fd)) {}
  ~DupFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice, and by then the number might belong to
  // another file.
  DupFd(const DupFd&) = delete;
  DupFd& operator=(const DupFd&) = delete;
  int fd;
};

// Call it directly after the failed system call, before anything else can change errno; format
// must hold exactly one %s.
void log_debug_errno(const char* format) {
  __android_log_print(ANDROID_LOG_DEBUG, kTag, format, std::strerror(errno));
}

// Only A to Z change ('P' 0x50 becomes 'p' 0x70), so the result does not depend on the locale.
std::string ascii_lower(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return lowered;
}

bool is_png_format(const std::string& lowered) {
  return lowered == "png" || lowered == "png_lossless" || lowered == "png_lossy";
}

// The steps after the argument checks; may throw std::bad_alloc and length errors, which the
// entry turns into the code of the step that met them.
int32_t run_image_job(JNIEnv* env, int inFd, int outFd, const std::string& mimeHint,
                      const std::string& format, int quality, int maxLongSide, bool extreme,
                      jobject listener, int32_t* step_code) {
  auto canceled = [&] {
    report_progress(env, listener, 0, "Canceled");
    return IMAGE_ERROR_CANCELED;
  };
  // Repeated here because compress_image can be called without run_image_export and its clamping.
  quality = clamp_int(quality, 1, 100);
  if (maxLongSide < 0) maxLongSide = 0;

  report_progress(env, listener, 0, "Membaca gambar...");
  *step_code = IMAGE_ERROR_READ;
  std::vector<uint8_t> input;
  if (!read_fd_fully(inFd, input)) {
    // read_fd_fully returns false for a cancel as well as for an error; only the flag tells them
    // apart.
    if (is_cancel_requested()) return canceled();
    report_progress(env, listener, 0, "Gagal membaca gambar");
    return IMAGE_ERROR_READ;
  }

  if (is_cancel_requested()) return canceled();
  report_progress(env, listener, 15, "Decode gambar...");
  *step_code = IMAGE_ERROR_UNSUPPORTED_FORMAT;
  DecodedImage image;
  if (!decode_input_rgba(input, mimeHint, image)) {
    report_progress(env, listener, 0, "Format gambar tidak didukung");
    return IMAGE_ERROR_UNSUPPORTED_FORMAT;
  }
  // Swapping with an empty vector really frees the memory, where clear() would keep the capacity.
  std::vector<uint8_t>().swap(input);  // the encoded input is not needed any more

  if (is_cancel_requested()) return canceled();
  report_progress(env, listener, 35, "Resize gambar...");
  *step_code = IMAGE_ERROR_ENCODE;
  // Without a resize the decoded image itself goes on: a copy would double the peak memory.
  DecodedImage resized = resize_is_due(image, maxLongSide)
                             ? resize_to_max_side(image, maxLongSide)
                             : std::move(image);
  // After a resize this frees the full-size pixels before encoding starts; 4000 x 3000 RGBA is
  // 48,000,000 bytes.
  image = DecodedImage();

  if (is_cancel_requested()) return canceled();
  report_progress(env, listener, 60, "Encode gambar...");
  // Both lossless and lossy PNG names qualify, in any letter case; for other formats extreme has
  // no effect.
  const bool extreme_png = extreme && is_png_format(ascii_lower(format));
  if (extreme_png) {
    report_progress(env, listener, 82, "Extreme PNG compression aktif, proses bisa lebih lama...");
  }
  std::vector<uint8_t> output;
  if (!encode_image(resized, format, quality, extreme_png, &output)) {
    report_progress(env, listener, 0, "Gagal encode gambar");
    return IMAGE_ERROR_ENCODE;
  }
  resized = DecodedImage();

  if (is_cancel_requested()) return canceled();
  report_progress(env, listener, 92, "Menyimpan gambar...");
  *step_code = IMAGE_ERROR_WRITE;
  if (!write_fd_fully(outFd, output)) {
    if (is_cancel_requested()) return canceled();
    report_progress(env, listener, 0, "Gagal menulis output gambar");
    return IMAGE_ERROR_WRITE;
  }

  // A cancel that arrives after the last write still wins: the result is IMAGE_ERROR_CANCELED
  // although the output has been written whole.
  if (is_cancel_requested()) return canceled();
  report_progress(env, listener, 100, "Done");
  return IMAGE_OK;
}

// The failure text of the step whose code an exception interrupted.
const char* failure_text(int32_t code) {
  switch (code) {
    case IMAGE_ERROR_READ: return "Gagal membaca gambar";
    case IMAGE_ERROR_UNSUPPORTED_FORMAT: return "Format gambar tidak didukung";
    case IMAGE_ERROR_WRITE: return "Gagal menulis output gambar";
    // IMAGE_ERROR_ENCODE lands here, the one other code that step_code can hold.
    default: return "Gagal encode gambar";
  }
}

}  // namespace

int clamp_int(int value, int lo, int hi) { return value < lo ? lo : (value > hi ? hi : value); }

bool image_byte_count(int64_t width, int64_t height, unsigned channels, size_t* bytes) {
  if (width <= 0 || height <= 0 || channels == 0 || channels > 8) return false;
  if (width > int64_t{INT32_MAX} || height > int64_t{INT32_MAX}) return false;
  // Both sides are below 2^31 by now, so the product stays under 2^62 and cannot wrap. 4000 x 3000
  // passes with 12,000,000 pixels, while 20000 x 10000 exceeds the limit of 134,217,728.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > kMaxImagePixels) return false;
  // At most 2^27 pixels times 8 channels, 2^30 bytes, so this cannot wrap either. *bytes is
  // written only on success.
  const uint64_t total = pixels * channels;
  if (total > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
  *bytes = static_cast<size_t>(total);
  return true;
}

int32_t compress_image(JNIEnv* env, int inFd, int outFd, const std::string& mimeHint,
                       const std::string& format, int quality, int maxLongSide, bool extreme,
                       jobject listener) {
  if (inFd < 0 || outFd < 0) {
    report_progress(env, listener, 0, "FD gambar tidak valid");
    return IMAGE_ERROR_INVALID_FD;
  }
  // Shared with run_image_job, which updates it before each step so that the handler knows which
  // step threw.
  int32_t step_code = IMAGE_ERROR_READ;
  try {
    return run_image_job(env, inFd, outFd, mimeHint, format, quality, maxLongSide, extreme,
                         listener, &step_code);
  } catch (...) {
    // Out of memory (or a size the containers refuse) fails the step that met it.
    report_progress(env, listener, 0, failure_text(step_code));
    return step_code;
  }
}

bool read_fd_fully(int fd, std::vector<uint8_t>& out) {
  if (fd < 0) return false;
  DupFd dup_fd(fd);
  if (dup_fd.fd < 0) return false;
  // A pipe cannot seek; it is then read from where it stands, so the failure is only logged.
  if (::lseek64(dup_fd.fd, 0, SEEK_SET) < 0) {
    log_debug_errno("input image fd is not seekable at start: %s");
  }
  struct stat st;
  std::memset(&st, 0, sizeof st);
  // The reported size is just a hint to avoid regrowth; the read loop alone decides how much data
  // there is.
  if (::fstat(dup_fd.fd, &st) == 0 && st.st_size >= 1 &&
      static_cast<int64_t>(st.st_size) <= kMaxReserve) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t block[kReadBlock];
  for (;;) {
    if (is_cancel_requested()) return false;
    const ssize_t n = ::read(dup_fd.fd, block, sizeof block);
    // End of input is a success only if out holds something. Since out is not cleared first,
    // callers must pass it empty for this test to detect an empty input.
    if (n == 0) return !out.empty();
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so it can simply be repeated.
      if (errno == EINTR) continue;
      return false;
    }
    out.insert(out.end(), block, block + n);
  }
}

bool write_fd_fully(int fd, const std::vector<uint8_t>& data) {
  if (fd < 0 || data.empty()) return false;
  DupFd dup_fd(fd);
  if (dup_fd.fd < 0) return false;
  // ftruncate does not move the offset, so without this rewind the data would start at the old
  // position, behind a gap of zeros.
  if (::lseek64(dup_fd.fd, 0, SEEK_SET) < 0) {
    log_debug_errno("output image fd is not seekable at start: %s");
  }
  // Without the cut, a new image shorter than the old content would be followed by leftover old
  // bytes.
  if (::ftruncate(dup_fd.fd, 0) < 0) {
    log_debug_errno("ftruncate image output failed or unsupported: %s");
  }
  size_t written = 0;
  while (written < data.size()) {
    if (is_cancel_requested()) return false;
    // One call may take only part of the data: if 65,536 of 100,000 bytes are accepted, the next
    // call starts at offset 65,536 with 34,464 left.
    const ssize_t n = ::write(dup_fd.fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress and no error; trying again could loop forever.
    if (n == 0) return false;
    written += static_cast<size_t>(n);
  }
  (void)::fsync(dup_fd.fd);
  return true;
}
