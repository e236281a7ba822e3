// video_fd_avio.cc - FFmpeg custom I/O over a duplicate of a caller's file descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/android_log.h"
#include "video/video.h"

namespace {

// Lets FFmpeg read and write through a file descriptor that stays the caller's. create_fd_avio
// duplicates it, rewinds it, empties an output and wraps it in an AVIOContext whose callbacks get
// the FdAvio record as opaque; free_fd_avio undoes this and closes the duplicate alone. A
// duplicate shares its file offset with the original, so the caller's position moves along with
// the job.
const char kTag[] = "MarlowQuintNative";

FdAvio* as_record(void* opaque) { return static_cast<FdAvio*>(opaque); }

int fd_avio_write_cb(void* opaque, const uint8_t* buf, int size) {
  return fd_avio_write(opaque, buf, size);
}

// Rewinds (and for an output truncates) the duplicate; the job goes on whatever happens,
// the demuxer or muxer decides later whether an unseekable descriptor will do.
void position_duplicate(int fd, bool isOutput) {
  if (lseek64(fd, 0, SEEK_SET) < 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s fd is not seekable at start: %s",
                        isOutput ? "output" : "input", strerror(errno));
  }
  if (isOutput && ftruncate(fd, 0) < 0) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "ftruncate output failed or unsupported: %s",
                        strerror(errno));
  }
}

}  // namespace

// Tests by reading one byte, since a descriptor may be open for writing only. The offset is shared
// with fd, so it is put back afterwards. An empty file gives 0 bytes and counts as readable; a
// descriptor that cannot seek does not.
bool fd_is_readable(int fd) {
  if (fd < 0) return false;
  const int dup_fd = dup(fd);
  if (dup_fd < 0) return false;
  const off64_t pos = lseek64(dup_fd, 0, SEEK_CUR);
  if (pos < 0) {
    close(dup_fd);
    return false;
  }
  errno = 0;
  unsigned char byte;
  const ssize_t n = read(dup_fd, &byte, 1);
  (void)lseek64(dup_fd, pos, SEEK_SET);
  close(dup_fd);
  return n >= 0;
}

FdAvio* create_fd_avio(int fd, bool isOutput) {
  if (fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  // An output that can be read back gets the read callback too; an input gets it untested.
  const bool readable = isOutput ? fd_is_readable(fd) : true;
  const int dup_fd = dup(fd);
  if (dup_fd < 0) return nullptr;
  position_duplicate(dup_fd, isOutput);

  FdAvio* record = new (std::nothrow) FdAvio();
  if (record == nullptr) {
    close(dup_fd);
    // Set after close(), which can overwrite errno, so that a null return still carries its
    // reason.
    errno = ENOMEM;
    return nullptr;
  }
  record->fd = dup_fd;
  record->readable = readable;
  record->buffer = static_cast<uint8_t*>(av_malloc(FD_AVIO_BUFFER_SIZE));
  if (record->buffer == nullptr) {
    close(dup_fd);
    delete record;
    errno = ENOMEM;
    return nullptr;
  }
  record->avio = avio_alloc_context(record->buffer, FD_AVIO_BUFFER_SIZE, isOutput ? 1 : 0, record,
                                    readable ? fd_avio_read : nullptr,
                                    isOutput ? fd_avio_write_cb : nullptr, fd_avio_seek);
  if (record->avio == nullptr) {
    av_free(record->buffer);
    close(dup_fd);
    delete record;
    errno = ENOMEM;
    return nullptr;
  }
  record->avio->seekable = AVIO_SEEKABLE_NORMAL;
  return record;
}

// Bytes still waiting in the context's buffer are dropped here, so an output has to be flushed
// before.
void free_fd_avio(FdAvio* record) {
  if (record == nullptr) return;
  if (record->avio != nullptr) {
    // FFmpeg may have replaced the buffer: the context's field names the live one.
    av_freep(&record->avio->buffer);
    avio_context_free(&record->avio);
    record->buffer = nullptr;
  } else if (record->buffer != nullptr) {
    av_free(record->buffer);
    record->buffer = nullptr;
  }
  if (record->fd >= 0) {
    close(record->fd);
    record->fd = -1;
  }
  delete record;
}

int fd_avio_read(void* opaque, uint8_t* buf, int size) {
  FdAvio* record = as_record(opaque);
  if (record == nullptr || record->fd < 0 || buf == nullptr || size <= 0) return AVERROR(EINVAL);
  for (;;) {
    const ssize_t n = read(record->fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    // FFmpeg expects AVERROR_EOF at the end of the data, not 0.
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// write() may take only part of the buffer, so the loop goes on from done until all size bytes are
// out.
int fd_avio_write(void* opaque, const uint8_t* buf, int size) {
  FdAvio* record = as_record(opaque);
  if (record == nullptr || record->fd < 0 || buf == nullptr || size < 1) return AVERROR(EINVAL);
  int done = 0;
  while (done < size) {
    const ssize_t n = write(record->fd, buf + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    if (n == 0) return AVERROR(EIO);
    done += static_cast<int>(n);
  }
  return done;
}

int64_t fd_avio_seek(void* opaque, int64_t offset, int whence) {
  FdAvio* record = as_record(opaque);
  if (record == nullptr || record->fd < 0) return AVERROR(EINVAL);
  // A size query must not move the position: it notes the offset, goes to the end and comes back.
  if (whence == AVSEEK_SIZE) {
    const off64_t pos = lseek64(record->fd, 0, SEEK_CUR);
    if (pos < 0) return AVERROR(errno);
    const off64_t end = lseek64(record->fd, 0, SEEK_END);
    if (end < 0) return AVERROR(errno);
    if (lseek64(record->fd, pos, SEEK_SET) < 0) return AVERROR(errno);
    return end;
  }
  whence &= ~AVSEEK_FORCE;
  // 1 and 2 are the values of SEEK_CUR and SEEK_END; anything else counts from the start.
  const int origin = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  const off64_t pos = lseek64(record->fd, offset, origin);
  if (pos < 0) return AVERROR(errno);
  return pos;
}
