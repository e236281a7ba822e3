// pdf_helpers_test.cc - profiles, path and size helpers, block copies, argument lists, log
// masks and the small mappings of the PDF job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <qpdf/DLL.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "bridge/job_control.h"
#include "pdf/pdf.h"
#include "pdf_test_support.h"
#include "test_util.h"

namespace {

using namespace pdf;

// The rows run past both ends of the range, down to INT_MIN and up to INT_MAX, so a lookup that
// indexed a table with the raw level would fail here. Level 5 must give the level 4 profile, and
// -1 the level 0 one.
TEST(PdfProfile, LevelsAndClamp) {
  struct Row {
    int level;
    int expected_level;
    const char* name;
    bool gs;
    int color, gray, mono, q;
    // Kept as text because it goes into the Ghostscript arguments as written: "1.0" must not turn
    // into "1" or "1.00".
    const char* threshold;
  } rows[] = {
      {INT_MIN, 0, "lossless-qpdf-zlib9", false, 0, 0, 0, 0, "0"},
      {-1, 0, "lossless-qpdf-zlib9", false, 0, 0, 0, 0, "0"},
      {0, 0, "lossless-qpdf-zlib9", false, 0, 0, 0, 0, "0"},
      {1, 1, "safe-180dpi-q82", true, 180, 180, 450, 82, "1.25"},
      {2, 2, "balanced-110dpi-q68", true, 110, 110, 300, 68, "1.05"},
      {3, 3, "recommended-80dpi-q55", true, 80, 80, 200, 55, "1.0"},
      {4, 4, "smallest-72dpi-q50", true, 72, 72, 180, 50, "1.0"},
      {5, 4, "smallest-72dpi-q50", true, 72, 72, 180, 50, "1.0"},
      {INT_MAX, 4, "smallest-72dpi-q50", true, 72, 72, 180, 50, "1.0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    EXPECT_EQ(clamp_level(r.level), r.expected_level);
    // The profile is asked for with the raw level, so the lookup has to clamp by itself and store
    // the clamped number in the profile.
    PdfProfile p = pdf_profile_for_level(r.level);
    EXPECT_EQ(p.level, r.expected_level);
    EXPECT_STREQ(p.name, r.name);
    EXPECT_EQ(p.use_ghostscript, r.gs);
    EXPECT_EQ(p.color_dpi, r.color);
    EXPECT_EQ(p.gray_dpi, r.gray);
    EXPECT_EQ(p.mono_dpi, r.mono);
    EXPECT_EQ(p.jpeg_quality, r.q);
    EXPECT_STREQ(p.downsample_threshold, r.threshold);
  }
}

// The codes are compared with literal numbers, so renumbering a constant fails here even when all
// C++ callers still compile. Other tests also use the bare numbers, such as -10 for a canceled
// job.
TEST(PdfCodes, PinnedValues) {
  EXPECT_EQ(PDF_ERROR_INVALID_ARGUMENT, -1);
  EXPECT_EQ(PDF_ERROR_CANCELED, -10);
  EXPECT_EQ(PDF_ERROR_PASSWORD, -21);
  EXPECT_EQ(PDF_ERROR_UNREADABLE, -22);
  EXPECT_EQ(PDF_ERROR_KEEP_ORIGINAL, -23);
  EXPECT_EQ(PDF_ERROR_NO_OUTPUT_DIR, -30);
  EXPECT_EQ(PDF_ERROR_TEMP_INPUT, -31);
  EXPECT_EQ(PDF_ERROR_EMPTY_OUTPUT, -32);
  EXPECT_EQ(PDF_ERROR_UNREADABLE_OUTPUT, -33);
  EXPECT_EQ(GS_ERROR_NEW_INSTANCE, -9001);
  EXPECT_EQ(GS_ERROR_NO_OUTPUT, -9002);
  EXPECT_EQ(GS_ERROR_CANCELED, -9003);
  EXPECT_EQ(GS_ERROR_CHILD, -9004);
  EXPECT_EQ(GS_ERROR_CRASHED, -9005);
  EXPECT_EQ(GS_ERROR_TIMEOUT, -9006);
  EXPECT_EQ(GS_INSTANCE_BUSY, -100);
  EXPECT_EQ(GS_QUIT, -101);
}

// The parent is the text before the last slash, with no other tidying: "a//b" is cut at its second
// slash and leaves "a/". A file in the root and a bare name both give "", so callers cannot tell
// these two apart from the result.
TEST(PdfPaths, ParentDir) {
  struct {
    const char* path;
    const char* parent;
  } rows[] = {{"/data/x/out.pdf", "/data/x"},
              {"out.pdf", ""},
              {"/out.pdf", ""},
              {"a//b/", "a//b"},
              {"a//b", "a/"},
              {"", ""},
              {"dir/", "dir"}};
  for (const auto& r : rows) EXPECT_EQ(parent_dir(r.path), r.parent) << r.path;
  // Working names are built by appending to the whole output path, extension included. That puts
  // the working files in the output's own directory and gives different outputs different names.
  EXPECT_EQ(temp_input_path("/d/o.pdf"), "/d/o.pdf.input.pdf");
  EXPECT_EQ(temp_path_with_suffix("/d/o.pdf", ".gs.pdf"), "/d/o.pdf.gs.pdf");
}

// A path with an empty parent ("out.pdf", "/out.pdf") passes without a log line; a refused one
// logs exactly one line.
TEST(PdfPaths, ParentDirExists) {
  TempDir dir;
  write_file(dir.file("plain"), "x");
  LogCapture log;
  EXPECT_TRUE(parent_dir_exists("out.pdf"));
  EXPECT_TRUE(parent_dir_exists("/out.pdf"));
  EXPECT_TRUE(parent_dir_exists(dir.file("out.pdf")));
  // Checked before the first refusal, since the capture keeps collecting lines.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(parent_dir_exists(dir.file("missing/out.pdf")));
  EXPECT_TRUE(log.contains("E/MarlowQuintPDF: parent dir does not exist: " + dir.file("missing") +
                           " errno=2 No such file or directory"));
  // The parent exists here but is a regular file, so existence alone is not enough. The line count
  // of 2 shows that this refusal is logged as well.
  EXPECT_FALSE(parent_dir_exists(dir.file("plain/out.pdf")));
  EXPECT_EQ(log.lines().size(), 2u);
}

// A relative path that starts with '-', '@' or '%' could be taken for an option, an argument file
// or a device, so "./" is put in front of it. "/d/-x.pdf" starts with a slash and needs nothing.
TEST(PdfPaths, LibraryPathArgument) {
  EXPECT_EQ(pdf_path_arg("/d/-x.pdf"), "/d/-x.pdf");
  EXPECT_EQ(pdf_path_arg("-x.pdf"), "./-x.pdf");
  EXPECT_EQ(pdf_path_arg("@list"), "./@list");
  EXPECT_EQ(pdf_path_arg("%pipe%cmd"), "./%pipe%cmd");
  EXPECT_EQ(pdf_path_arg("out.pdf"), "out.pdf");
  // Empty stays empty; "./" would name the current directory instead.
  EXPECT_EQ(pdf_path_arg(""), "");
}

// An empty file, a missing one and an empty path all give -1, so a caller needs just one test,
// size > 0, to know that there is content. Whether the file is there at all is a question for
// file_exists, which is also true for empty files and directories.
TEST(PdfSizes, FileSizeNeverZero) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  write_file(dir.file("one"), "x");
  EXPECT_EQ(pdf::file_size(dir.file("empty")), -1);
  EXPECT_EQ(pdf::file_size(dir.file("missing")), -1);
  EXPECT_EQ(pdf::file_size(""), -1);
  EXPECT_EQ(pdf::file_size(dir.file("one")), 1);
  EXPECT_TRUE(pdf::file_exists(dir.file("empty")));
  EXPECT_TRUE(pdf::file_exists(dir.path()));
  EXPECT_FALSE(pdf::file_exists(""));
  EXPECT_FALSE(pdf::file_exists(dir.file("missing")));
  unlink_if_set(dir.file("one"));
  unlink_if_set(dir.file("one"));  // a missing file is no error
  unlink_if_set("");
  EXPECT_FALSE(pdf::file_exists(dir.file("one")));
}

// Unlike the path version, this one reports 0 for an empty file and keeps -1 for what has no size,
// such as a pipe or a bad descriptor.
TEST(PdfSizes, FdSize) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  write_bytes(dir.file("data"), 5000, 'd');
  int empty = open(dir.file("empty").c_str(), O_RDONLY);
  int data = open(dir.file("data").c_str(), O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(fd_size(empty), 0);
  // The offset is moved first to show two things: the size is that of the whole file (5000, not
  // the 3766 bytes left), and measuring does not move the caller's position.
  ASSERT_EQ(lseek(data, 1234, SEEK_SET), 1234);
  EXPECT_EQ(fd_size(data), 5000);
  EXPECT_EQ(lseek(data, 0, SEEK_CUR), 1234);
  EXPECT_EQ(fd_size(pipe_fds[0]), -1);
  EXPECT_EQ(fd_size(-1), -1);
  // A file whose fstat reports 0 is measured by seeking; its offset is left where it was.
  int proc = open("/proc/self/status", O_RDONLY);
  char buf[10];
  // Ten bytes read put the offset at 10, so a restore to the start instead of the old position
  // would be noticed. The size itself is ignored; just the offset matters here.
  ASSERT_EQ(read(proc, buf, sizeof buf), 10);
  (void)fd_size(proc);
  EXPECT_EQ(lseek(proc, 0, SEEK_CUR), 10);
  for (int fd : {empty, data, pipe_fds[0], pipe_fds[1], proc}) close(fd);
}

// The copy has to rewind its input by itself: it starts at offset 1000 and must still deliver all
// 300000 bytes. The input's offset is left at the end, so whoever reads the descriptor next must
// seek first.
TEST(PdfCopy, FdFromMiddleCopiesWholeFileAndLeavesOffsetAtEnd) {
  TempDir dir;
  std::string content(300000, '\0');
  // The pattern repeats every 256 bytes, and 1000 is no multiple of 256, so a copy that began at
  // the old offset would differ in its bytes as well as in its length.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(dir.file("in"), content);
  int fd = open(dir.file("in").c_str(), O_RDONLY);
  ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
  // Counted with the input already open, so an equal count afterwards means that the copy closed
  // its output and left the input open.
  int before = open_fd_count();
  // The cancel flag belongs to the process and the copies read it; one left set by an earlier test
  // would make this copy fail.
  reset_cancel();
  EXPECT_TRUE(copy_fd_to_path(fd, dir.file("out")));
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 300000);
  auto out = read_file(dir.file("out"));
  EXPECT_EQ(std::string(out.begin(), out.end()), content);
  struct stat st;
  ASSERT_EQ(stat(dir.file("out").c_str(), &st), 0);
  // 0077 covers the rights of group and others: the copy may be readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  close(fd);
}

// Copying nothing counts as a failure, yet the empty output file is created and stays. A caller
// that gets false therefore still has a file to remove.
TEST(PdfCopy, EmptyInputsFail) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  int fd = open(dir.file("empty").c_str(), O_RDONLY);
  reset_cancel();
  LogCapture log;
  EXPECT_FALSE(copy_fd_to_path(fd, dir.file("out1")));
  EXPECT_TRUE(log.contains("E/MarlowQuintPDF: copy_fd_to_path failed path=" + dir.file("out1") +
                           " total=0 exists=true size=-1"));
  // For an empty input the success line is logged with output_size=-1 and the call still returns
  // false, so the return value decides and not the log line.
  EXPECT_FALSE(copy_path_to_path(dir.file("empty"), dir.file("out2")));
  EXPECT_TRUE(
      log.contains("I/MarlowQuintPDF: copy_path_to_path success input=" + dir.file("empty") +
                   " output=" + dir.file("out2") + " bytes=0 output_size=-1"));
  EXPECT_TRUE(pdf::file_exists(dir.file("out1")));
  EXPECT_TRUE(pdf::file_exists(dir.file("out2")));
  close(fd);
}

TEST(PdfCopy, InvalidArgumentsAndMissingFiles) {
  TempDir dir;
  write_file(dir.file("in"), "abc");
  LogCapture log;
  int before = open_fd_count();
  EXPECT_FALSE(copy_fd_to_path(-1, dir.file("o")));
  EXPECT_TRUE(log.contains(
      "E/MarlowQuintPDF: copy_fd_to_path invalid input_fd=-1 output_path_empty=false"));
  // Descriptor 0 is a valid number, so the empty path alone must cause this refusal.
  EXPECT_FALSE(copy_fd_to_path(0, ""));
  EXPECT_FALSE(copy_path_to_path("", dir.file("o")));
  EXPECT_TRUE(
      log.contains("E/MarlowQuintPDF: copy_path_to_path invalid input= output=" + dir.file("o")));
  EXPECT_FALSE(copy_path_to_path(dir.file("missing"), dir.file("o")));
  EXPECT_FALSE(copy_path_to_path(dir.file("in"), dir.file("no/o")));
  EXPECT_FALSE(copy_path_to_path(dir.file("in"), dir.path()));  // output is a directory
  // No refusal may leak a descriptor, including those where the input was already open when the
  // output could not be opened. The missing input must not leave an empty "o" behind either.
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_FALSE(pdf::file_exists(dir.file("o")));
}

// The flag is looked at after the output has been opened and emptied: out1 appears with no bytes
// and out2 loses its 5000. Canceling a copy therefore does not preserve what was at the output
// path.
TEST(PdfCopy, CancelSetBeforeCopyReadsNothing) {
  TempDir dir;
  write_bytes(dir.file("in"), 1000, 'a');
  write_bytes(dir.file("out2"), 5000, 'z');
  int fd = open(dir.file("in").c_str(), O_RDONLY);
  set_cancel_requested(true);
  EXPECT_FALSE(copy_fd_to_path(fd, dir.file("out1")));
  EXPECT_FALSE(copy_path_to_path(dir.file("in"), dir.file("out2")));
  EXPECT_TRUE(is_cancel_requested());  // the copies only read the flag
  reset_cancel();
  EXPECT_TRUE(pdf::file_exists(dir.file("out1")));
  EXPECT_EQ(pdf::file_size(dir.file("out1")), -1);
  EXPECT_EQ(pdf::file_size(dir.file("out2")), -1);  // emptied
  close(fd);
}

// Without truncation the last 200000 'z' bytes of the old output would remain behind the new
// content.
TEST(PdfCopy, PathOntoLongerFileReplacesIt) {
  TempDir dir;
  write_bytes(dir.file("in"), 200000, 'a');
  write_bytes(dir.file("out"), 400000, 'z');
  reset_cancel();
  EXPECT_TRUE(copy_path_to_path(dir.file("in"), dir.file("out")));
  EXPECT_EQ(read_file(dir.file("out")), read_file(dir.file("in")));
}

// Signals without SA_RESTART make blocking pipe reads and writes fail with EINTR.
std::atomic<int> g_signals{0};
// An atomic add is all it does, as little else is allowed inside a signal handler.
void count_signal(int) { g_signals.fetch_add(1); }

// Opening a fifo is interruptible too, so the storm starts only once `start` is set (after
// both ends are open).
struct SignalStorm {
  // The memset leaves sa_flags at 0, so SA_RESTART is off. The handler is installed before the
  // thread starts, because the default action of SIGUSR1 ends the process.
  SignalStorm(pthread_t target, const std::atomic<bool>& start) : target_(target), start_(start) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      while (!stop_ && !start_) std::this_thread::sleep_for(std::chrono::microseconds(100));
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  // The order matters: stop, join, then put the old handler back. With the handler restored first,
  // a signal still sent by the thread could meet the default action and end the test program.
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  pthread_t target_;
  // A reference, so the caller's flag must outlive the storm; the tests declare it outside the
  // block that holds the storm.
  const std::atomic<bool>& start_;
  struct sigaction old_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PdfCopy, InterruptedReadsAndWritesAreRepeated) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int in[2];
  // A pipe cannot seek, so the copy must also accept an input that it cannot rewind.
  ASSERT_EQ(pipe(in), 0);
  std::string content(700000, 'p');
  // The period of 251 is prime, so a lost or repeated block of 4096 or 8192 bytes shifts the
  // pattern and shows up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  // A slow writer into the input pipe and a slow reader of the output fifo keep both ends of
  // the copy blocked while signals arrive.
  std::thread writer([&] {
    // Fourteen writes of 50000 bytes with a pause of 2 ms before each keep the copy waiting in
    // read for much of the run.
    for (size_t off = 0; off < content.size(); off += 50000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ssize_t n = write(in[1], content.data() + off, std::min<size_t>(50000, content.size() - off));
      (void)n;
    }
    // Closing the write end is what gives the copy its end of file; without it the copy would wait
    // forever.
    close(in[1]);
  });
  std::string received;
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY);
    // Opening a fifo for reading returns once the other side has opened it for writing, so by now
    // the copy is past its own open.
    opened = true;
    char buf[8192];
    ssize_t n;
    // Just 0, the end of file, ends the loop, and it comes when the copy has closed the fifo.
    while ((n = read(fd, buf, sizeof buf)) != 0) {
      if (n > 0) received.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    close(fd);
  });
  reset_cancel();
  bool ok;
  {
    // The target is this thread, the one that runs the copy. The inner block ends the storm before
    // the joins below.
    SignalStorm storm(pthread_self(), opened);
    ok = copy_fd_to_path(in[0], fifo);
  }
  writer.join();
  reader.join();
  close(in[0]);
  EXPECT_TRUE(ok);
  // The counter is shared by the storm tests and never reset, so it is compared with zero and not
  // with an exact number.
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_EQ(received.size(), content.size());
  // Compared as a bool so that a failure does not print 700000 bytes.
  EXPECT_TRUE(received == content);
}

// The same for copy_path_to_path, which opens its input itself. The writer sends ten chunks of
// 30000 bytes, 3 ms apart, so its reads block between them; the output size shows whether a chunk
// was lost.
TEST(PdfCopy, InterruptedPathReadsAreRepeated) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string content(300000, 'q');
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    opened = true;
    for (size_t off = 0; off < content.size(); off += 30000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      ssize_t n = write(fd, content.data() + off, 30000);
      (void)n;
    }
    close(fd);
  });
  reset_cancel();
  bool ok;
  {
    SignalStorm storm(pthread_self(), opened);
    ok = copy_path_to_path(fifo, dir.file("out"));
  }
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(pdf::file_size(dir.file("out")), 300000);
}

// The whole list is pinned in order, with the input next to last and the output last. The qpdf
// double of the job tests finds its files by these two positions.
TEST(PdfArgs, QpdfCleanupLists) {
  auto plain = qpdf_cleanup_args("/d/in.pdf", "/d/out.pdf", "", false);
  const std::vector<std::string> expected = {"qpdf",
                                             "--warning-exit-0",
                                             "--compress-streams=y",
                                             "--decode-level=generalized",
                                             "--recompress-flate",
                                             "--compression-level=9",
                                             "--object-streams=generate",
                                             "--remove-unreferenced-resources=auto",
                                             "/d/in.pdf",
                                             "/d/out.pdf"};
  EXPECT_EQ(plain, expected);

  auto full = qpdf_cleanup_args("/d/in.pdf", "/d/out.pdf", "s3cret", true);
  std::vector<std::string> images = {"--optimize-images", "--jpeg-quality=88", "--oi-min-width=256",
                                     "--oi-min-height=256", "--oi-min-area=65536"};
  std::vector<std::string> want = {"qpdf", "--password=s3cret"};
  // Elements 1 to 7 are the options shared with the plain list. The password comes before them and
  // the image options after them: 1 + 1 + 7 + 5 + 2 gives the 16 below.
  want.insert(want.end(), expected.begin() + 1, expected.begin() + 8);
  want.insert(want.end(), images.begin(), images.end());
  want.insert(want.end(), {"/d/in.pdf", "/d/out.pdf"});
  EXPECT_EQ(full, want);
  EXPECT_EQ(full.size(), 16u);
  EXPECT_EQ(qpdf_cleanup_args("-in", "@out", "", false).back(), "./@out");
}

// The file whose encryption is copied stands behind "--copy-encryption=", so a leading '-' there
// cannot be read as an option, and "-in" stays as it is. The two bare paths do get the "./".
TEST(PdfArgs, QpdfReencryptLists) {
  EXPECT_EQ(qpdf_reencrypt_args("/d/plain.pdf", "/d/out.pdf", "/d/in.pdf", "s3cret"),
            (std::vector<std::string>{"qpdf", "--warning-exit-0", "--copy-encryption=/d/in.pdf",
                                      "--encryption-file-password=s3cret", "/d/plain.pdf",
                                      "/d/out.pdf"}));
  // An empty password is never handed over; paths keep their guard.
  EXPECT_EQ(qpdf_reencrypt_args("-plain", "@out", "-in", ""),
            (std::vector<std::string>{"qpdf", "--warning-exit-0", "--copy-encryption=-in",
                                      "./-plain", "./@out"}));
}

// The fixed positions tie each resolution to its image kind, so color and gray cannot be swapped
// with mono unnoticed. Level 3 gives 80, 80 and 200.
TEST(PdfArgs, GhostscriptList) {
  const PdfProfile level3 = pdf_profile_for_level(3);
  auto args = ghostscript_pdfwrite_args("/d/in.pdf", "/d/out.pdf", "", level3);
  ASSERT_EQ(args.size(), 33u);
  EXPECT_EQ(args[0], "gs");
  EXPECT_EQ(args[7], "-sDEVICE=pdfwrite");
  EXPECT_EQ(args[18], "-dColorImageResolution=80");
  EXPECT_EQ(args[19], "-dColorImageDownsampleThreshold=1.0");
  EXPECT_EQ(args[22], "-dGrayImageResolution=80");
  EXPECT_EQ(args[23], "-dGrayImageDownsampleThreshold=1.0");
  EXPECT_EQ(args[26], "-dMonoImageResolution=200");
  EXPECT_EQ(args[27], "-dMonoImageDownsampleThreshold=1.0");
  EXPECT_EQ(args[30], "-dJPEGQ=55");
  EXPECT_EQ(args[31], "-sOutputFile=/d/out.pdf");
  EXPECT_EQ(args[32], "/d/in.pdf");

  auto with_pw =
      ghostscript_pdfwrite_args("/d/in.pdf", "/d/50% off.pdf", "pw", pdf_profile_for_level(1));
  // The password is inserted just before the output argument: everything up to index 30 keeps its
  // place, the output moves from 31 to 32 and the input to 33.
  ASSERT_EQ(with_pw.size(), 34u);
  EXPECT_EQ(with_pw[19], "-dColorImageDownsampleThreshold=1.25");
  EXPECT_EQ(with_pw[31], "-sPDFPassword=pw");
  // '%' would start a page-number format or a device name in Ghostscript's OutputFile.
  EXPECT_EQ(with_pw[32], "-sOutputFile=/d/50%% off.pdf");
  // The input gets the leading "./", but its percent signs are not doubled; doubling belongs to
  // OutputFile alone.
  EXPECT_EQ(ghostscript_pdfwrite_args("%pipe%x", "o", "", level3).back(), "./%pipe%x");
}

// Masking needs the complete prefix, '=' included, at the very start of the argument. An empty
// value is masked too, so the log does not show that the password was empty.
TEST(PdfArgs, MasksAndJoins) {
  EXPECT_EQ(mask_password_arg("--password=abc"), "--password=***");
  EXPECT_EQ(mask_password_arg("--password="), "--password=***");
  EXPECT_EQ(mask_password_arg("x--password=abc"), "x--password=abc");
  EXPECT_EQ(mask_password_arg("--passwordx"), "--passwordx");
  EXPECT_EQ(mask_password_arg("--encryption-file-password=abc"), "--encryption-file-password=***");
  EXPECT_EQ(mask_password_arg("--encryption-file-password="), "--encryption-file-password=***");
  EXPECT_EQ(mask_password_arg("x--encryption-file-password=abc"),
            "x--encryption-file-password=abc");
  EXPECT_EQ(mask_gs_password_arg("-sPDFPassword=abc"), "-sPDFPassword=***");
  EXPECT_EQ(mask_gs_password_arg("-sPDFPassword="), "-sPDFPassword=***");
  EXPECT_EQ(mask_gs_password_arg("-dPDFPassword=abc"), "-dPDFPassword=abc");
  EXPECT_EQ(join_args_masked({}), "");
  // Arguments are joined by single spaces without quotes, so "a b" looks like two in the log. The
  // text is for reading, not for running again.
  EXPECT_EQ(join_args_masked({"qpdf", "--password=pw", "a b"}), "qpdf --password=*** a b");
  // Each join masks the options of its own library only; a qpdf option in a Ghostscript list
  // passes unchanged.
  EXPECT_EQ(join_gs_args_masked({"gs", "-sPDFPassword=pw", "--password=pw"}),
            "gs -sPDFPassword=*** --password=pw");
}

// An empty list accepts no code, not even 0. For Ghostscript 0 and -101 (GS_QUIT) count as
// success, while its neighbour -100 (GS_INSTANCE_BUSY) does not.
TEST(PdfArgs, CodeInList) {
  EXPECT_TRUE(code_in_list(0, {0}));
  EXPECT_TRUE(code_in_list(3, {0, 2, 3}));
  EXPECT_TRUE(code_in_list(2, {2, 2}));
  EXPECT_FALSE(code_in_list(1, {0, 2, 3}));
  EXPECT_FALSE(code_in_list(0, {}));
  EXPECT_TRUE(gs_code_ok(0));
  EXPECT_TRUE(gs_code_ok(-101));
  EXPECT_FALSE(gs_code_ok(-100));
  EXPECT_FALSE(gs_code_ok(1));
}

// Codes 2 and 3 decide alone. With 0 or an unexpected code the password matters: if one was given
// the status is PASSWORD_WRONG; if none was, 0 means PASSWORD_REQUIRED and anything else
// PASSWORD_ERROR.
TEST(PdfPassword, StatusMappingAndNames) {
  struct {
    int code;
    bool empty;
    int status;
  } rows[] = {{0, true, PASSWORD_REQUIRED}, {0, false, PASSWORD_WRONG}, {2, true, NOT_ENCRYPTED},
              {2, false, NOT_ENCRYPTED},    {3, true, PASSWORD_OK},     {3, false, PASSWORD_OK},
              {1, true, PASSWORD_ERROR},    {1, false, PASSWORD_WRONG}, {-5, true, PASSWORD_ERROR},
              {99, false, PASSWORD_WRONG}};
  for (const auto& r : rows) {
    EXPECT_EQ(map_password_status(r.code, r.empty), r.status) << r.code << " " << r.empty;
  }
  const char* names[] = {"NOT_ENCRYPTED", "PASSWORD_REQUIRED", "PASSWORD_OK", "PASSWORD_WRONG",
                         "PASSWORD_ERROR"};
  // The index is the status number, so this also pins the numbers 0 to 4; outside them the name is
  // "UNKNOWN".
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(password_status_name(i), names[i]);
  EXPECT_STREQ(password_status_name(5), "UNKNOWN");
  EXPECT_STREQ(password_status_name(-1), "UNKNOWN");
  EXPECT_EQ(proc_self_fd_path(17), "/proc/self/fd/17");
}

// The text looks at the disk at the moment of the call, so a job has to build it before it removes
// its working files, or it would report both as missing.
TEST(PdfJobText, FailureMessage) {
  TempDir dir;
  write_file(dir.file("in"), "x");
  EXPECT_EQ(pdf_failure_message(2, dir.file("in"), dir.file("out")),
            "Proses kompresi PDF gagal. Code: 2. Input ada: ya, output ada: tidak");
  EXPECT_EQ(pdf_failure_message(-32, dir.file("none"), dir.file("in")),
            "Proses kompresi PDF gagal. Code: -32. Input ada: tidak, output ada: ya");
}

// The output callbacks return the full length whatever they log, because a smaller number would
// tell Ghostscript that its output failed. Trailing line ends are dropped, inner ones stay, and a
// chunk of nothing but line ends logs nothing.
TEST(GhostscriptCallbacks, LogChunks) {
  LogCapture log;
  char buf[4] = {'x', 'y', 'z', 'w'};
  // 0 means end of input, and the buffer must stay untouched.
  EXPECT_EQ(gs_stdin_callback(nullptr, buf, 4), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(gs_stdout_callback(nullptr, "hello\r\n\n\r", 9), 9);
  EXPECT_EQ(gs_stdout_callback(nullptr, "\n\r\n", 3), 3);
  EXPECT_EQ(gs_stdout_callback(nullptr, nullptr, 5), 5);
  EXPECT_EQ(gs_stdout_callback(nullptr, "a", 0), 0);
  EXPECT_EQ(gs_stderr_callback(nullptr, "line1\nline2\n", 12), 12);
  std::string big(2000, 'b');
  // The logged text is cut at 900 bytes while the return value is still 2000.
  EXPECT_EQ(gs_stdout_callback(nullptr, big.data(), 2000), 2000);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"I/MarlowQuintPDF: ghostscript: hello",
                                      "W/MarlowQuintPDF: ghostscript: line1\nline2",
                                      "I/MarlowQuintPDF: ghostscript: " + std::string(900, 'b')}));
}

}  // namespace
