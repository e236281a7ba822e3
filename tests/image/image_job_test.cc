// image_job_test.cc - the image job from descriptor to descriptor: progress, codes, cancel,
// descriptors and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bridge/job_control.h"
#include "fake_jni.h"
#include "image/image.h"
#include "image_fixtures.h"
#include "test_util.h"

namespace {

using fixture::Bytes;

// Expected events as percent and message, compared whole and in order. A successful job goes 0,
// 15, 35, 60, 92, 100; the 82 step comes between encode and write only when extreme mode meets a
// PNG format. Cancel and every failure tested here end the list with percent 0 and their own text.
const ProgressEvent kRead{0, "Membaca gambar..."};
const ProgressEvent kDecode{15, "Decode gambar..."};
const ProgressEvent kResize{35, "Resize gambar..."};
const ProgressEvent kEncode{60, "Encode gambar..."};
const ProgressEvent kExtreme{82, "Extreme PNG compression aktif, proses bisa lebih lama..."};
const ProgressEvent kWrite{92, "Menyimpan gambar..."};
const ProgressEvent kDone{100, "Done"};
const ProgressEvent kCanceled{0, "Canceled"};

// The 64 x 48 size is relied on by the tests that check decoded dimensions, such as 32 x 24 after
// downscaling, so changing it means changing those numbers too.
Bytes small_png() { return fixture::png_of(fixture::gradient(64, 48, true)); }

// One job over files in a temporary folder; the output starts with `initial` bytes.
struct JobRun {
  TempDir dir;
  FakeJni jni;
  int32_t result = 0;
  Bytes output;

  // Returns void because gtest's ASSERT macros can only leave a void function; the outcome is
  // therefore kept in result and output for the caller to check.
  void run(const Bytes& input, const std::string& format, int quality = 80, int max_side = 0,
           bool extreme = false, const Bytes& initial = {}, const std::string& mime = "") {
    reset_cancel();  // the export's duty, done here between runs
    write_file(dir.file("in"), input);
    write_file(dir.file("out"), initial);
    const int in = ::open(dir.file("in").c_str(), O_RDONLY);
    // Opened without O_TRUNC, so the bytes in `initial` are still there when the job starts.
    // Whether they survive shows if the job touched the output.
    const int out = ::open(dir.file("out").c_str(), O_RDWR);
    // A failed ASSERT leaves only this function: the calling test goes on with result still 0 and
    // output empty.
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    // Counted after both files are open, so the later comparison catches a job that leaves a
    // descriptor open as well as one that closes a descriptor owned by the caller.
    const int fds = open_fd_count();
    result = compress_image(jni.env(), in, out, mime, format, quality, max_side, extreme,
                            jni.listener());
    EXPECT_EQ(open_fd_count(), fds) << "descriptor leaked";
    ::close(in);
    ::close(out);
    output = read_file(dir.file("out"));
    EXPECT_EQ(jni.rule_violations(), 0);
  }
};

// Pins the numbers themselves, since the tests below compare against plain values such as -3 and
// -125 rather than the constants.
TEST(ImageJob, ResultCodesHaveTheirValues) {
  EXPECT_EQ(IMAGE_OK, 0);
  EXPECT_EQ(IMAGE_ERROR_INVALID_FD, -1);
  EXPECT_EQ(IMAGE_ERROR_READ, -2);
  EXPECT_EQ(IMAGE_ERROR_UNSUPPORTED_FORMAT, -3);
  EXPECT_EQ(IMAGE_ERROR_ENCODE, -4);
  EXPECT_EQ(IMAGE_ERROR_WRITE, -5);
  EXPECT_EQ(IMAGE_ERROR_CANCELED, -125);
}

TEST(ImageJob, SuccessReportsEveryStepAndWritesTheImage) {
  JobRun job;
  job.run(small_png(), "jpeg");
  EXPECT_EQ(job.result, 0);
  EXPECT_EQ(job.jni.events(),
            (std::vector<ProgressEvent>{kRead, kDecode, kResize, kEncode, kWrite, kDone}));
  fixture::Pixels decoded;
  ASSERT_TRUE(fixture::decode(job.output, &decoded));
  EXPECT_EQ(decoded.width, 64);
  EXPECT_EQ(decoded.height, 48);
}

TEST(ImageJob, ExtremeWarnsOnlyForPngFormatsInAnyCase) {
  for (const std::string format : {"PNG", "Png_Lossy", "png_lossless"}) {
    JobRun job;
    job.run(small_png(), format, 80, 0, true);
    EXPECT_EQ(job.result, 0) << format;
    EXPECT_EQ(job.jni.events(), (std::vector<ProgressEvent>{kRead, kDecode, kResize, kEncode,
                                                           kExtreme, kWrite, kDone}))
        << format;
  }
  // The same extreme flag with a non-PNG format must leave the event list without the 82 percent
  // step.
  JobRun webp;
  webp.run(small_png(), "webp", 80, 0, true);
  EXPECT_EQ(webp.jni.events(),
            (std::vector<ProgressEvent>{kRead, kDecode, kResize, kEncode, kWrite, kDone}));
}

TEST(ImageJob, NegativeDescriptorTouchesNothing) {
  // The non-negative halves are 0 and 1, open descriptors in a normal process. The error must be
  // the first and only event, so the check comes before the read step is even announced.
  for (auto [in, out] : {std::pair{-1, 1}, std::pair{0, -1}, std::pair{-5, -5}}) {
    FakeJni jni;
    EXPECT_EQ(compress_image(jni.env(), in, out, "", "jpeg", 80, 0, false, jni.listener()), -1);
    EXPECT_EQ(jni.events(), (std::vector<ProgressEvent>{{0, "FD gambar tidak valid"}}));
  }
}

TEST(ImageJob, EmptyInputFailsTheRead) {
  JobRun job;
  job.run({}, "jpeg", 80, 0, false, Bytes{'k', 'e', 'e', 'p'});
  EXPECT_EQ(job.result, -2);
  EXPECT_EQ(job.jni.events(), (std::vector<ProgressEvent>{kRead, {0, "Gagal membaca gambar"}}));
  EXPECT_EQ(job.output, (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(ImageJob, UnknownFormatFailsAfterDecodeWithOutputUntouched) {
  // "jpeg " and " png" show that the name is not trimmed, and "jpeg2000" that a known name as a
  // prefix is not enough. The format is rejected only at the encode step, hence the four progress
  // events before the failure.
  for (const std::string format : {"gif", "", "jpeg ", " png", "jpeg2000"}) {
    JobRun job;
    job.run(small_png(), format, 80, 0, false, Bytes{'k', 'e', 'e', 'p'});
    EXPECT_EQ(job.result, -4) << "[" << format << "]";
    EXPECT_EQ(job.jni.events(), (std::vector<ProgressEvent>{kRead, kDecode, kResize, kEncode,
                                                           {0, "Gagal encode gambar"}}));
    EXPECT_EQ(job.output, (Bytes{'k', 'e', 'e', 'p'}));
  }
}

// The fake listener requests cancel while a step is being reported, and the job must notice it
// before reporting the next one. Up to the write step the old output survives; at the write step
// the file has already been cut to zero length, so it ends up empty instead of holding "keep".
TEST(ImageJob, CancelStopsAtEachStep) {
  struct Case {
    std::string at;
    std::vector<ProgressEvent> events;
    bool output_untouched;  // writing truncates first
  } cases[] = {
      {"Membaca gambar...", {kRead, kCanceled}, true},
      {"Decode gambar...", {kRead, kDecode, kCanceled}, true},
      {"Resize gambar...", {kRead, kDecode, kResize, kCanceled}, true},
      {"Encode gambar...", {kRead, kDecode, kResize, kEncode, kCanceled}, true},
      {"Extreme PNG", {kRead, kDecode, kResize, kEncode, kExtreme, kCanceled}, true},
      {"Menyimpan gambar...", {kRead, kDecode, kResize, kEncode, kWrite, kCanceled}, false},
  };
  for (const Case& c : cases) {
    JobRun job;
    // The text need only be part of the message: "Extreme PNG" is just the start of the 82 percent
    // one. That case also needs the png format and the extreme flag, or the step would never be
    // reported.
    job.jni.cancel_when(c.at);
    job.run(small_png(), c.at == "Extreme PNG" ? "png" : "jpeg", 80, 0, c.at == "Extreme PNG",
            Bytes{'k', 'e', 'e', 'p'});
    EXPECT_EQ(job.result, -125) << c.at;
    EXPECT_EQ(job.jni.events(), c.events) << c.at;
    const Bytes expected = c.output_untouched ? Bytes{'k', 'e', 'e', 'p'} : Bytes{};
    EXPECT_EQ(job.output, expected) << c.at;
  }
  // The cancel flag outlives the job. Tests that call compress_image directly, without
  // JobRun::run, do not clear it and would otherwise start canceled.
  reset_cancel();
}

// Cancel is already requested when decoding 100 bytes of 0x42 fails. The decode failure wins: the
// result is -3, not -125, and no "Canceled" event follows.
TEST(ImageJob, CancelDuringAFailingDecodeKeepsTheFailure) {
  JobRun job;
  job.jni.cancel_when("Decode gambar...");
  job.run(Bytes(100, 0x42), "jpeg");
  EXPECT_EQ(job.result, -3);
  EXPECT_EQ(job.jni.events(),
            (std::vector<ProgressEvent>{kRead, kDecode, {0, "Format gambar tidak didukung"}}));
  reset_cancel();
}

TEST(ImageJob, ReadsAPipeFromItsPosition) {
  LogCapture log;
  TempDir dir;
  const Bytes input = small_png();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The whole image is written before anyone reads, so it must fit in the pipe's buffer or this
  // call would block. Even raw, the pixels are only 64 * 48 * 4 = 12288 bytes. Closing the write
  // end afterwards gives the job its end of file.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  write_file(dir.file("out"), std::string());
  const int out = ::open(dir.file("out").c_str(), O_RDWR);
  FakeJni jni;
  EXPECT_EQ(compress_image(jni.env(), fds[0], out, "", "png", 80, 0, false, jni.listener()), 0);
  ::close(fds[0]);
  ::close(out);
  // A failed seek on the input is only logged; the job goes on reading from where the pipe stands.
  EXPECT_TRUE(log.contains("D/MarlowQuintImage: input image fd is not seekable at start: "
                           "Illegal seek"));
  fixture::Pixels a, b;
  ASSERT_TRUE(fixture::decode(read_file(dir.file("out")), &a));
  ASSERT_TRUE(fixture::decode(input, &b));
  // PNG output at the original size must keep the pixels exactly, so equality also shows that no
  // input byte was lost or reordered.
  EXPECT_EQ(a.rgba, b.rgba);
}

TEST(ImageJob, LongerOutputEndsExactlyAtTheNewImage) {
  JobRun fresh, reused;
  fresh.run(small_png(), "webp");
  // Starts with 1 MiB of old data, far longer than the new image. Equal output proves the tail was
  // cut off, and relies on the encoder giving the same bytes for the same input.
  reused.run(small_png(), "webp", 80, 0, false, Bytes(1 << 20, 0xAB));
  ASSERT_EQ(reused.result, 0);
  EXPECT_EQ(reused.output, fresh.output);
}

TEST(ImageJob, ClampsQualityAndSideAgain) {
  JobRun q0, q1, q500, q100, side;
  q0.run(small_png(), "jpeg", 0);
  q1.run(small_png(), "jpeg", 1);
  q500.run(small_png(), "jpeg", 500);
  q100.run(small_png(), "jpeg", 100);
  EXPECT_EQ(q0.output, q1.output);
  EXPECT_EQ(q500.output, q100.output);
  // Guards the two checks above: if quality had no effect, they would pass without any clamping.
  EXPECT_NE(q1.output, q100.output);
  // A negative side counts as no limit, so the width stays 64.
  side.run(small_png(), "png", 80, -7);
  fixture::Pixels decoded;
  ASSERT_TRUE(fixture::decode(side.output, &decoded));
  EXPECT_EQ(decoded.width, 64);
}

TEST(ImageJob, DownscalesToTheMaximumSide) {
  JobRun job;
  job.run(small_png(), "png", 80, 32);
  fixture::Pixels decoded;
  ASSERT_TRUE(fixture::decode(job.output, &decoded));
  // The longer side, 64, is brought to 32, a factor of one half, and the height follows from 48 to
  // 24.
  EXPECT_EQ(decoded.width, 32);
  EXPECT_EQ(decoded.height, 24);
}

// Files whose header claims a size no 32-bit process can hold.
Bytes huge_jpeg() {
  TempDir dir;
  Bytes jpeg = fixture::jpeg_tool(dir.path(), 16, 16, "baseline");
  // Looks for the SOF0 marker, starting after the two SOI bytes. Behind the marker come two length
  // bytes and one precision byte, so height sits at i + 5 and width at i + 7, both big-endian; all
  // 0xFF makes 65535 x 65535. The loop bound keeps i + 8 inside the file.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFF;
      break;
    }
  }
  return jpeg;
}

Bytes huge_png() {
  Bytes png = small_png();
  Bytes out(png.begin(), png.begin() + 8);
  // The 13 IHDR data bytes follow the 8-byte signature, 4-byte length and 4-byte type; the chunk's
  // CRC ends at byte 33, where the rest is copied from. Width and height become 0x0000FFFF, or
  // 65535. The chunk is rebuilt through put_chunk so that its CRC matches the new size.
  Bytes ihdr(png.begin() + 16, png.begin() + 29);
  ihdr[0] = ihdr[1] = ihdr[4] = ihdr[5] = 0;
  ihdr[2] = ihdr[3] = ihdr[6] = ihdr[7] = 0xFF;
  fixture::put_chunk(&out, "IHDR", ihdr);
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// A lossless WebP header of 16384 x 16384 followed by garbage.
Bytes huge_webp() {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L',
             64, 0, 0, 0, 0x2F, 0xFF, 0xFF, 0xFF, 0x0F};
  b.resize(b.size() + 50, 0x55);
  // The RIFF size leaves out the first 8 bytes: 25 + 50 = 75 bytes in all, so 67 is stored. One
  // byte is enough for it.
  b[4] = static_cast<uint8_t>(b.size() - 8);
  return b;
}

// A real AVIF whose ispe box claims 65535 x 65535.
Bytes huge_avif(const Bytes& avif) {
  Bytes b = avif;
  const Bytes tag = {'i', 's', 'p', 'e'};
  auto at = std::search(b.begin(), b.end(), tag.begin(), tag.end());
  // The box type is followed by 4 version and flag bytes, then 4 bytes each of width and height,
  // so 16 bytes must be there from the tag on. An empty result makes the caller's ASSERT_FALSE
  // fail instead of testing an unchanged file.
  if (at == b.end() || b.end() - at < 16) return {};
  std::fill(at + 8, at + 8 + 8, 0);
  at[10] = at[11] = at[14] = at[15] = 0xFF;
  return b;
}

// A fixed seed and 32-bit wraparound give the same tail on every run, so a failure can be
// repeated. The top byte is used because the low bits of such a generator have short periods.
Bytes with_random_tail(Bytes head, size_t n) {
  uint32_t s = 99;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    head.push_back(static_cast<uint8_t>(s >> 24));
  }
  return head;
}

Bytes truncated(Bytes b, size_t keep) {
  // The minimum keeps resize from padding a short file with zeros.
  b.resize(std::min(b.size(), keep));
  return b;
}

// Changes every third byte beginning at `from`; XOR with a nonzero value always alters the byte.
// Callers pick `from` beyond the leading magic bytes, so the file still looks like its format.
Bytes flipped(Bytes b, size_t from) {
  for (size_t i = from; i < b.size(); i += 3) b[i] ^= 0x5A;
  return b;
}

TEST(ImageJob, BadInputFailsAsUnsupported) {
  TempDir dir;
  const Bytes jpeg = fixture::jpeg_tool(dir.path(), 64, 48, "baseline");
  const Bytes png = small_png();
  const Bytes webp = fixture::webp_tool(dir.path(), 64, 48, false, false);
  const Bytes avif = fixture::avif_tool(dir.path(), 16, 16, 8);
  const std::pair<const char*, Bytes> cases[] = {
      {"truncated jpeg", truncated(jpeg, 40)},
      {"corrupt jpeg header", flipped(jpeg, 2)},
      {"truncated png", truncated(png, png.size() / 2)},
      {"corrupt png", flipped(png, 40)},
      {"truncated webp", truncated(webp, 30)},
      {"corrupt webp", flipped(webp, 20)},
      {"truncated avif", truncated(avif, avif.size() / 2)},
      {"corrupt avif", flipped(avif, 40)},
      {"jpeg magic", with_random_tail({0xFF, 0xD8}, 300)},
      {"png magic", with_random_tail({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 300)},
      {"webp magic", with_random_tail({'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'E', 'B', 'P'}, 300)},
      {"avif magic", with_random_tail({0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'}, 300)},
      {"huge jpeg", huge_jpeg()},
      {"huge png", huge_png()},
      {"huge webp", huge_webp()},
      {"huge avif", huge_avif(avif)},
  };
  for (const auto& [name, input] : cases) {
    ASSERT_FALSE(input.empty()) << name;
    LogCapture log;
    JobRun job;
    // The mime type is left at its empty default, which is why the expected log line has nothing
    // after "mime=".
    job.run(input, "png", 80, 0, false, Bytes{'k', 'e', 'e', 'p'});
    EXPECT_EQ(job.result, -3) << name;
    EXPECT_EQ(job.jni.events().back(), (ProgressEvent{0, "Format gambar tidak didukung"})) << name;
    EXPECT_EQ(job.output, (Bytes{'k', 'e', 'e', 'p'})) << name;
    EXPECT_TRUE(log.contains("E/MarlowQuintImage: decode_input_rgba failed mime= size=" +
                             std::to_string(input.size())))
        << name;
  }
}

TEST(DescriptorIo, ReadFailsOnEmptyAndNegative) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(read_fd_fully(-1, out));
  TempDir dir;
  write_file(dir.file("empty"), std::string());
  const int fd = ::open(dir.file("empty").c_str(), O_RDONLY);
  EXPECT_FALSE(read_fd_fully(fd, out));
  ::close(fd);
}

TEST(DescriptorIo, ReadRewindsAndLeavesOffsetAtTheEnd) {
  TempDir dir;
  const std::string text(200000, 'x');
  write_file(dir.file("in"), text);
  const int fd = ::open(dir.file("in").c_str(), O_RDONLY);
  // Moving the offset to 1000 first shows the rewind: without it only 199000 of the 200000 bytes
  // would be read.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  std::vector<uint8_t> out;
  EXPECT_TRUE(read_fd_fully(fd, out));
  EXPECT_EQ(out.size(), text.size());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
  ::close(fd);
}

TEST(DescriptorIo, ReadInterruptedBySignalGoesOn) {
  struct sigaction action = {};
  // An empty handler is needed because SIGUSR1 by default ends the process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked read returns EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    // Gives the main thread time to block in read on the empty pipe; the second pause keeps the
    // pipe empty until the signal has been handled. If the signal came too early the test would
    // still pass, but without exercising EINTR.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Aimed at the reading thread, since a signal sent to the whole process could be handled by
    // another thread and leave the read undisturbed.
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(::write(fds[1], data, 3), 3);
    ::close(fds[1]);
  });
  std::vector<uint8_t> out;
  EXPECT_TRUE(read_fd_fully(fds[0], out));
  writer.join();
  ::close(fds[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DescriptorIo, WriteRefusesEmptyDataAndBadDescriptors) {
  EXPECT_FALSE(write_fd_fully(-1, {1, 2}));
  TempDir dir;
  write_file(dir.file("out"), std::string("keep"));
  const int fd = ::open(dir.file("out").c_str(), O_RDWR);
  EXPECT_FALSE(write_fd_fully(fd, {}));
  ::close(fd);
  // Still the 4 bytes of "keep": empty data is refused before the file is truncated.
  EXPECT_EQ(file_size(dir.file("out")), 4);
  // A read-only descriptor: the write itself fails.
  const int ro = ::open(dir.file("out").c_str(), O_RDONLY);
  EXPECT_FALSE(write_fd_fully(ro, {1, 2, 3}));
  ::close(ro);
}

TEST(DescriptorIo, WriteToAPipeLogsAndSucceeds) {
  LogCapture log;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Neither seek nor ftruncate works on a pipe; both failures are only logged and the bytes are
  // still delivered. Three bytes fit in the pipe's buffer, so no reader has to be running yet.
  EXPECT_TRUE(write_fd_fully(fds[1], {1, 2, 3}));
  ::close(fds[1]);
  uint8_t buf[8];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 3);
  ::close(fds[0]);
  EXPECT_TRUE(log.contains("D/MarlowQuintImage: output image fd is not seekable at start: "
                           "Illegal seek"));
  EXPECT_TRUE(log.contains("D/MarlowQuintImage: ftruncate image output failed or unsupported: "
                           "Invalid argument"));
}

}  // namespace
