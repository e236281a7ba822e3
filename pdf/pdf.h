// pdf.h - the PDF job, the PDF password check, and the pieces they are built from.
//
// Everything here runs synchronously on the calling thread and logs under "MarlowQuintPDF".
// qpdf runs in-process; Ghostscript runs in a forked child process of the job. Paths are byte
// strings used as given (relative ones against the working directory); sizes are signed 64-bit, -1
// meaning "no usable size".
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// ---- Result codes of compress_pdf ---------------------------------------------------------
enum PdfResult : int {
  PDF_OK = 0,
  // inFd negative or outputPath empty; nothing on disk was touched.
  PDF_ERROR_INVALID_ARGUMENT = -1,
  // The cancel flag was seen at one of the job's cancel points.
  PDF_ERROR_CANCELED = -10,
  // The document needs a password and none, or a wrong one, was given.
  PDF_ERROR_PASSWORD = -21,
  // The password check could not be made.
  PDF_ERROR_UNREADABLE = -22,
  // The input had to be kept, and copying it to the output failed (or met a cancel).
  PDF_ERROR_KEEP_ORIGINAL = -23,
  // The output's directory does not exist; nothing on disk was touched.
  PDF_ERROR_NO_OUTPUT_DIR = -30,
  // The temporary copy of the input could not be made (empty input, I/O error, cancel).
  PDF_ERROR_TEMP_INPUT = -31,
  // A final qpdf stage reported success but left no (or an empty) output.
  PDF_ERROR_EMPTY_OUTPUT = -32,
  // A final qpdf stage reported success but its result does not open in qpdf with at least
  // one readable page, and nothing else could be delivered (the input is unreadable too).
  PDF_ERROR_UNREADABLE_OUTPUT = -33,
};
// A final qpdf stage that fails makes the job return qpdf's exit status (positive).

// ---- Password status ----------------------------------------------------------------------
enum PdfPasswordStatus : int {
  NOT_ENCRYPTED = 0,      // not encrypted, or qpdf could not read the file at all
  PASSWORD_REQUIRED = 1,  // no password given and the file needs one
  PASSWORD_OK = 2,        // encrypted and opens with the given (or no) password
  PASSWORD_WRONG = 3,     // a password was given and does not open the file
  PASSWORD_ERROR = 4,     // the check could not be made
};

// ---- Ghostscript codes --------------------------------------------------------------------
enum GhostscriptCode : int {
  GS_QUIT = -101,                 // Ghostscript's quit code; counts as success
  GS_INSTANCE_BUSY = -100,        // gsapi_new_instance while another instance lives
  GS_ERROR_NEW_INSTANCE = -9001,  // gsapi_new_instance reported 0 but gave no instance
  GS_ERROR_NO_OUTPUT = -9002,     // success codes, but the output is missing or empty
  GS_ERROR_CANCELED = -9003,      // the cancel flag was seen while Ghostscript ran: killed
  GS_ERROR_CHILD = -9004,         // no child could be started, or it ended without a result
  GS_ERROR_CRASHED = -9005,       // the child died of a signal (a crash, or its memory cap)
  GS_ERROR_TIMEOUT = -9006,       // the child outran the watchdog and was killed
};

// ---- Entry points (the JNI bridge calls these) --------------------------------------------

// Whether the PDF behind fd needs a password and whether password opens it (a
// PdfPasswordStatus). The caller keeps fd; it is rewound to offset 0 through a duplicate, so
// the caller's offset stands at 0 afterwards when the descriptor can seek. env is unused.
// Neither clears nor polls the cancel flag; changes no environment variable.
[[nodiscard]] int check_pdf_password_fd(JNIEnv* env, int fd, const std::string& password);

// Compresses the PDF behind inFd into outputPath at level 0..4 (clamped here). Clears the
// cancel flag first. Returns 0 on success (outputPath holds the result), PDF_ERROR_CANCELED,
// another PdfResult code, or a final qpdf stage's positive exit status. After -1 and -30
// nothing on disk was touched; after any other failure or a cancel neither outputPath nor its
// temporaries (outputPath + ".input.pdf", ".gs.pdf", ".qpdf.pdf") exist. The caller keeps
// inFd; its offset ends where the input copy stopped reading. Reports progress to listener
// through env on this thread. Concurrent jobs need different output paths; each runs its own
// Ghostscript process. At levels 1 to 4 a Ghostscript result is delivered only when
// judge_pdf_result finds nothing lost against the input; otherwise, and when it is not
// smaller, the job takes the qpdf-only route, whose result must open in qpdf
// (pdf_pages_readable); when that route fails the input is delivered unchanged if qpdf reads
// it. At level 0 a result that qpdf cannot read back is made again without object streams;
// when that is unreadable too (or fails), the input is delivered unchanged if qpdf reads its
// pages, and otherwise the job fails with PDF_ERROR_UNREADABLE_OUTPUT (or that stage's exit
// status). The result of an encrypted input carries the input's own encryption on every route
// (qpdf keeps it on its own rewrites; Ghostscript's file is sealed by run_qpdf_reencrypt), and
// the size rules see it so; when re-encrypting fails, the job returns that stage's exit status
// (or PDF_ERROR_EMPTY_OUTPUT) and leaves nothing. At levels 1 to 4 a document with form fields or attached files (read_pdf_contents) skips Ghostscript
// for the qpdf-only route, which keeps both.
[[nodiscard]] int compress_pdf(JNIEnv* env, int inFd, const std::string& outputPath,
                               const std::string& password, int level, bool extreme,
                               jobject listener);

// The pieces below live in namespace pdf; the two entries above are what the bridge calls.
namespace pdf {

// ---- Job pieces ---------------------------------------------------------------------------

// path + ".input.pdf".
[[nodiscard]] std::string temp_input_path(const std::string& path);
// path + suffix.
[[nodiscard]] std::string temp_path_with_suffix(const std::string& path, const char* suffix);
// The fallback's failure text: "Proses kompresi PDF gagal. Code: <code>. Input ada: ya|tidak,
// output ada: ya|tidak", the two answers from whether the paths exist now.
[[nodiscard]] std::string pdf_failure_message(int code, const std::string& input_path,
                                              const std::string& output_path);

// ---- Profiles -----------------------------------------------------------------------------

// One level's constant settings. The texts are string literals; copy freely.
struct PdfProfile {
  int32_t level;
  const char* name;
  bool use_ghostscript;  // false only at level 0 (lossless qpdf pass)
  int32_t color_dpi;
  int32_t gray_dpi;
  int32_t mono_dpi;
  int32_t jpeg_quality;
  const char* downsample_threshold;  // decimal text, passed to Ghostscript as stored
};

// level brought into 0..4.
[[nodiscard]] int clamp_level(int level);
// The profile of clamp_level(level); its level field is the clamped one. Pure.
[[nodiscard]] PdfProfile pdf_profile_for_level(int level);

// ---- Password check -----------------------------------------------------------------------

// As check_pdf_password_fd, on a file path: PASSWORD_ERROR for an empty or missing path.
[[nodiscard]] int check_pdf_password_path(const std::string& path, const std::string& password);
// qpdf's --requires-password exit code as a status: 0 -> REQUIRED (WRONG with a password),
// 2 -> NOT_ENCRYPTED, 3 -> OK, anything else -> ERROR (WRONG with a password).
[[nodiscard]] int map_password_status(int qpdf_code, bool password_empty);
// "NOT_ENCRYPTED" ... "PASSWORD_ERROR"; "UNKNOWN" for other values. Static text.
[[nodiscard]] const char* password_status_name(int status);
// "/proc/self/fd/<fd>".
[[nodiscard]] std::string proc_self_fd_path(int fd);

// ---- File and path helpers ----------------------------------------------------------------

// Size of the file behind fd: fstat when it reports at least 1 byte, else by seeking to the
// end and back (the offset is restored). 0 for an empty file; -1 for a negative descriptor or
// one that can neither report a size nor seek (a pipe).
[[nodiscard]] int64_t fd_size(int fd);
// stat's size when it is at least 1; -1 for an empty path, a missing file or 0 bytes.
[[nodiscard]] int64_t file_size(const std::string& path);
// path non-empty and stat succeeds (any kind of file).
[[nodiscard]] bool file_exists(const std::string& path);
// unlink(path) unless path is empty; a missing file is no error.
void unlink_if_set(const std::string& path);
// The text before the last '/'; empty when there is none or it is the first character.
[[nodiscard]] std::string parent_dir(const std::string& path);
// True when parent_dir is empty or names a directory; otherwise logs an error and is false.
[[nodiscard]] bool parent_dir_exists(const std::string& path);
// Copies everything behind fd (from offset 0 when it can seek; through a duplicate, so the
// caller's offset ends where reading stopped) into output_path, created or emptied with mode
// 0600. True when the input was read to its end and at least one byte was copied. False on
// any failure, an empty input, or a cancel seen before a block read; a partial output stays.
[[nodiscard]] bool copy_fd_to_path(int fd, const std::string& output_path);
// Copies input_path into output_path (created or emptied, mode 0600). True when the copy ran
// to the end, copied at least one byte and the output measures at least 1 byte. False on any
// failure or a cancel seen before a block read; a partial output stays.
[[nodiscard]] bool copy_path_to_path(const std::string& input_path, const std::string& output_path);

// A path as one element of a qpdf or Ghostscript command line: "./" is put before a path
// that starts with '-', '@' or '%', which the libraries would take for an option, an argument
// file or a device. Other paths are returned unchanged.
[[nodiscard]] std::string pdf_path_arg(const std::string& path);

// ---- Document contents --------------------------------------------------------------------

// What Ghostscript's pdfwrite would drop from a document: an interactive form's fields (they
// come out flattened) and the files attached through the EmbeddedFiles name tree.
struct PdfContents {
  bool readable = false;       // libqpdf opened the document and read both
  int64_t form_fields = 0;     // entries of the AcroForm's Fields array
  int64_t embedded_files = 0;  // entries of the EmbeddedFiles name tree
};
// Reads path with libqpdf (password empty for none), warnings suppressed. A document that
// qpdf cannot open or read gives the unreadable record and one warning line with qpdf's
// message; nothing throws. Reads only the catalog and the name tree; writes nothing.
[[nodiscard]] PdfContents read_pdf_contents(const std::string& path, const std::string& password);
// The document's page count by libqpdf, or -1 when qpdf cannot read it. Logs nothing.
[[nodiscard]] int64_t count_pdf_pages(const std::string& path, const std::string& password);
// Whether contents is readable and holds at least one form field or embedded file.
[[nodiscard]] bool ghostscript_would_drop(const PdfContents& contents);

// ---- Result check -------------------------------------------------------------------------

// What one page draws, counted from its content stream and, to a nesting depth of 12, the
// Form XObjects and Type 3 glyph procedures it calls (annotations and patterns are not
// followed). A Form XObject or glyph procedure that calls itself adds nothing the second time.
// A glyph placed outside the page's media box (by the page or a form it draws, in a font with
// Widths, or a Type 0 font) is not drawn: it counts nowhere, as readers drop it.
struct PdfPageDraw {
  int64_t glyphs = 0;              // character codes shown by Tj, TJ, ' and "
  int64_t extractable_glyphs = 0;  // of those, the ones whose code maps to text (below)
  int64_t images = 0;              // image XObjects and inline images drawn
  double image_area = 0;           // their area on the page, in square points
  // The text a reader extracts from the shown codes, in drawing order (Type 3 glyph
  // procedures add none; marked content's ActualText stands for the glyphs inside it): white
  // space left out, the Latin ligatures U+FB00..FB06 as their letters.
  std::u32string text;
};
// What a code maps to, as a text extractor reads it. Simple fonts: the font's ToUnicode entry
// for the code, else the glyph name its encoding gives (a named encoding, or else the
// built-in encoding of an embedded Type 1 or CFF program, or else WinAnsi for TrueType, the
// Symbol font's own for Symbol, the standard encoding for the rest; a Type 3 font has no
// base; Differences over any of them), through the standard glyph-name list, "uniXXXX",
// "uXXXX", '_' ligatures and '.' suffixes. Type 0
// fonts: codes split by the embedded CMap's codespace ranges (two bytes each for predefined
// CMaps other than the Unicode ones), mapped by the ToUnicode entry, else by the code itself
// for the predefined UCS2, UTF16, UTF8 and UTF32 CMaps. Any other code maps to nothing (no
// collection's character tables are consulted). ToUnicode maps: bfchar and bfrange entries,
// several characters per code included, at most 2^20 codes and 2^22 characters each.
struct PdfPageDraws {
  bool readable = false;   // qpdf opened it and it has at least one page
  bool too_large = false;  // over a bound below; nothing can be vouched for
  std::vector<PdfPageDraw> pages;
};
// Reads path with libqpdf (password empty for none), warnings suppressed, and counts what
// every page draws (content streams read by loops of our own, CMaps and Type 1 programs by
// libqpdf's tokenizer). Bounds: 256 MiB of decoded content per document, 64 MiB per content
// stream, 16 MiB per font program or CMap, 50 million operators, 4 Mi characters of text per
// page. Never throws; an unreadable
// document, or one over the bounds, gives readable false and no pages.
[[nodiscard]] PdfPageDraws read_pdf_page_draws(const std::string& path,
                                               const std::string& password);

// What a rewrite lost, in the order the check looks for it on each page.
enum PdfLoss : int {
  PDF_LOSS_NONE = 0,
  PDF_LOSS_UNREADABLE_INPUT = 1,   // qpdf cannot read the input's pages: nothing to compare
  PDF_LOSS_UNREADABLE_RESULT = 2,  // qpdf cannot read the result's pages
  PDF_LOSS_TOO_LARGE = 3,          // a document is over the reading bounds
  PDF_LOSS_PAGES = 4,              // the page counts differ
  PDF_LOSS_GLYPHS = 5,             // glyphs shown
  PDF_LOSS_TEXT = 6,               // the text a reader extracts (values: characters)
  PDF_LOSS_IMAGES = 7,             // images drawn
  PDF_LOSS_IMAGE_AREA = 8,         // area covered by images
  PDF_LOSS_IMAGE_CONTENT = 9,      // an image that was not near-uniform has become so
  PDF_LOSS_CHANGED_TEXT = 10,      // the result maps shown codes to other characters
  // Looked for after everything above, by judge_pdf_result (pdf_annotations.cc).
  PDF_LOSS_ANNOTATIONS = 20,  // fewer annotations of some subtype shown on screen
};
struct PdfCheckResult {
  int loss = PDF_LOSS_NONE;
  int64_t page = 0;          // 1-based page of the first loss; 0 for the whole document
  double input_value = 0;    // the input's count (area, or image number) on that page
  double result_value = 0;   // the result's
  int64_t pages = 0;         // pages compared, when nothing was lost
  int64_t duration_ms = 0;   // the whole check, monotonic clock
};
// Compares, page by page, what result_path (an unencrypted rewrite) draws with what
// input_path (opened with password) draws, in this order. Glyphs: the result shows at least
// 98 % of the input's, less a slack of 2. Text (PdfPageDraw::text, codes that map to nothing
// kept as place holders): the longest common subsequence of the two pages' characters holds
// all but 2 % (rounded down) plus 2 of the input's characters (else PDF_LOSS_TEXT, values the
// input's characters and those kept, 0 when too few were kept to count them); and no stretch
// between kept characters puts characters of another script, or replacement, private-use
// or control characters, where the input showed characters (PDF_LOSS_CHANGED_TEXT; scripts
// by Unicode block: Latin, Greek, Cyrillic, Arabic, Hebrew, Hangul, Han and kana, any other
// block; digits, punctuation, symbols and combining marks belong to every script). Text the
// result shows for codes the input left unmapped, or where the input showed none, is no
// loss. The subsequence comes from Myers' difference, whose count of
// differences is capped at what a page that keeps enough could have, within 4 x 10^8 steps per
// check (past them: PDF_LOSS_TOO_LARGE). Images: the result draws as many, over at least 98 %
// of the area. Images drawn in the same order on both sides are paired when the page draws as
// many on each; for each pair that qpdf decodes on both sides (image XObjects, not inline
// images), a result image that is near-uniform while its input was not is lost content.
// Near-uniform: in every colour component at most 0.1 % of the samples lie more than 24 of
// 255 levels from that component's most frequent value. The result side is decoded first and
// the input side only for a near-uniform result image, within 512 MiB of decoded samples per
// check; images past that count as not decodable. An input or result qpdf cannot read, or
// one over the bounds of read_pdf_page_draws, fails the check (nothing vouches for the
// result). Never throws; logs only when a document cannot be read.
[[nodiscard]] PdfCheckResult check_pdf_result(const std::string& input_path,
                                              const std::string& password,
                                              const std::string& result_path);
// "none", "unreadable-input", "unreadable-result", "too-large-to-check", "pages", "glyphs",
// "extractable-text", "images", "image-area", "image-content", "changed-text", "annotations";
// "unknown" otherwise. Static.
[[nodiscard]] const char* pdf_loss_name(int loss);

// ---- Annotations ------------------------------------------------------------------------

// The annotations a viewer shows on one page: those that are neither Hidden nor NoView
// (flags 2 and 32) and not /Popup, counted by subtype (the name without its '/'), each
// object once however often the page's /Annots lists it.
struct PdfPageAnnotations {
  std::map<std::string, int64_t> shown;
};
struct PdfAnnotations {
  bool readable = false;  // qpdf opened it and it has at least one page
  std::vector<PdfPageAnnotations> pages;
};
// Reads path with libqpdf (password empty for none), warnings suppressed. Never throws; an
// unreadable document gives readable false and no pages, and one warning line.
[[nodiscard]] PdfAnnotations read_pdf_annotations(const std::string& path,
                                                  const std::string& password);
// The verdict the job consults on a rewrite (the seam's check_result): check_pdf_result, and
// when that finds nothing lost, whether every page of result_path shows at least as many
// annotations of each subtype as the same page of input_path (PDF_LOSS_ANNOTATIONS, with the
// counts of the first such subtype, in name order, and one info line naming it). pdfwrite
// drops some subtypes whole; -dPrinted=false would draw a non-Print one into the page but
// still drop the annotation (and print what the input did not), so it is not used. An input
// or result that cannot be read fails as in check_pdf_result; the result's annotations are
// read only when the input shows any. duration_ms covers both parts. Never throws.
[[nodiscard]] PdfCheckResult judge_pdf_result(const std::string& input_path,
                                              const std::string& password,
                                              const std::string& result_path);

// Whether a file the job is about to deliver opens in qpdf with password (empty for none)
// and has at least one page, each a dictionary whose contents are absent, a stream or an
// array. Never throws; a failure is logged as a warning with qpdf's message.
[[nodiscard]] bool pdf_pages_readable(const std::string& path, const std::string& password);

// ---- qpdf stages --------------------------------------------------------------------------

// Runs one qpdf command line (args[0] == "qpdf") in-process, logging it with any password
// masked, and returns qpdf's exit code unchanged; `expected` only chooses between an info and
// an error line. label may be null (logged "-").
[[nodiscard]] int run_qpdf_stage(const char* label, const std::vector<std::string>& args,
                                 const std::vector<int>& expected);
// The recompression command line of run_qpdf_cleanup, without running it.
[[nodiscard]] std::vector<std::string> qpdf_cleanup_args(const std::string& input_path,
                                                         const std::string& output_path,
                                                         const std::string& password,
                                                         bool optimize_images);
// Rewrites input_path into output_path (streams recompressed at zlib level 9, or Zopfli when
// extreme; object streams; unused resources dropped; qpdf's image optimisation when asked).
// Sets QPDF_ZOPFLI to "1" (extreme) or removes it for the run and removes it afterwards,
// holding the process-wide environment lock throughout. Returns qpdf's exit status (0 ok).
// Neither removes an old output nor measures the new one. label null -> "qpdf-zlib-cleanup".
[[nodiscard]] int run_qpdf_cleanup(const std::string& input_path, const std::string& output_path,
                                   const std::string& password, bool optimize_images, bool extreme,
                                   const char* label);
// As run_qpdf_cleanup without image optimisation, with "--object-streams=disable" in place of
// "--object-streams=generate": qpdf (11.3 and 12.2 alike) writes, for an input whose trailer
// has no /Size, a cross-reference stream without one that it cannot read back; a plain table
// it can.
[[nodiscard]] int run_qpdf_cleanup_without_object_streams(const std::string& input_path,
                                                          const std::string& output_path,
                                                          const std::string& password,
                                                          bool extreme, const char* label);
// The command line of run_qpdf_reencrypt, without running it: "qpdf", "--warning-exit-0",
// "--copy-encryption=" + encrypted_path, "--encryption-file-password=" + password (only when
// the password is not empty), then the plain and the output path through pdf_path_arg.
[[nodiscard]] std::vector<std::string> qpdf_reencrypt_args(const std::string& plain_path,
                                                           const std::string& output_path,
                                                           const std::string& encrypted_path,
                                                           const std::string& password);
// Writes plain_path (an unencrypted file) to output_path with the encryption of encrypted_path,
// which password opens: the same algorithm, key length, revision, permissions and user and
// owner passwords. The recompression stages drop an input's encryption, and Ghostscript never
// writes one, so every route ends with this stage for an encrypted input. Holds the
// process-wide environment lock for the run; logs as stage "qpdf-reencrypt" with the password
// masked. Returns qpdf's exit status (0 ok). Neither removes an old output nor measures it.
[[nodiscard]] int run_qpdf_reencrypt(const std::string& plain_path, const std::string& output_path,
                                     const std::string& encrypted_path,
                                     const std::string& password);
// Appends the six recompression options shared by every cleanup stage.
void append_qpdf_recompress_args(std::vector<std::string>& args);
// The elements joined by single spaces, each through mask_password_arg.
[[nodiscard]] std::string join_args_masked(const std::vector<std::string>& args);
// "--password=***" for an argument starting with "--password=", and
// "--encryption-file-password=***" for one starting with "--encryption-file-password=";
// any other argument unchanged.
[[nodiscard]] std::string mask_password_arg(const std::string& arg);
// Whether code equals one of codes.
[[nodiscard]] bool code_in_list(int code, const std::vector<int>& codes);

// ---- Ghostscript stage --------------------------------------------------------------------

// Rewrites input_path into output_path with the pdfwrite device and the profile's image
// settings, in a forked child process that makes the five Ghostscript calls and _exits.
// Removes output_path first. The child sees TMPDIR naming a folder of its own,
// output_path + kGsScratchSuffix (made here, mode 0700, emptied and removed after the run
// whatever its end; parent_dir(output_path), when not empty, if it cannot be made), and no
// GS_OPTIONS; this process's environment is left as it is. The child
// keeps only the standard streams and a pipe that carries Ghostscript's messages (logged here
// as they come) and its codes; its address space is capped at what it inherits plus
// kGsChildMemoryBudget; it dies with this process. The wait polls the cancel flag every 50 ms:
// a cancel kills the child (GS_ERROR_CANCELED), and so does the watchdog after
// gs_watchdog_limit_ms of the document's pages and bytes (GS_ERROR_TIMEOUT). A child that dies
// of a signal gives GS_ERROR_CRASHED, one that ends without a result GS_ERROR_CHILD; each case
// writes one log line. The child is always reaped before this returns. Otherwise returns 0 on
// success (non-empty output), else a Ghostscript code, GS_ERROR_NEW_INSTANCE or
// GS_ERROR_NO_OUTPUT. Parallel stages run independently.
[[nodiscard]] int run_ghostscript_pdfwrite(const std::string& input_path,
                                           const std::string& output_path,
                                           const std::string& password, const PdfProfile& profile);
// The watchdog: a floor, a share per page and per MiB (a document qpdf cannot read counts
// no pages), and a ceiling. Measured runs here took at most 8 ms a page and 60 ms a MiB.
constexpr int64_t kGsWatchdogFloorMs = 60 * 1000;
constexpr int64_t kGsWatchdogPerPageMs = 100;
constexpr int64_t kGsWatchdogPerMibMs = 1000;
constexpr int64_t kGsWatchdogCeilingMs = 15 * 60 * 1000;
// floor + pages * per-page + whole MiB * per-MiB, within floor and ceiling. Pure.
[[nodiscard]] int64_t gs_watchdog_limit_ms(int64_t pages, int64_t bytes);
// Ghostscript's scratch folder: output path + this.
constexpr const char* kGsScratchSuffix = ".gs-tmp";
// Address space the child may map beyond what it inherits.
constexpr uint64_t kGsChildMemoryBudget = 1024ull * 1024 * 1024;
// The pdfwrite command line (args[0] == "gs"): 33 elements, 34 with a password.
[[nodiscard]] std::vector<std::string> ghostscript_pdfwrite_args(const std::string& input_path,
                                                                 const std::string& output_path,
                                                                 const std::string& password,
                                                                 const PdfProfile& profile);
// The elements joined by single spaces, each through mask_gs_password_arg.
[[nodiscard]] std::string join_gs_args_masked(const std::vector<std::string>& args);
// "-sPDFPassword=***" for an argument starting with "-sPDFPassword=", else the argument.
[[nodiscard]] std::string mask_gs_password_arg(const std::string& arg);
// code is 0 or GS_QUIT.
[[nodiscard]] bool gs_code_ok(int code);
// Ghostscript's longest logged chunk, in bytes.
constexpr size_t kGsMaxLogBytes = 900;
// Ghostscript's stdio: stdin is always at its end (0); stdout and stderr log each chunk
// (trailing CR/LF dropped, cut to 900 bytes, nothing for an empty chunk) at info and warning
// and return len.
int gs_stdin_callback(void* caller_handle, char* buf, int len);
int gs_stdout_callback(void* caller_handle, const char* buf, int len);
int gs_stderr_callback(void* caller_handle, const char* buf, int len);

// ---- Library seam -------------------------------------------------------------------------

// The library calls the stages make, and the two readers the job judges results with;
// real_pdf_engines() gives libqpdf's and libgs's own, judge_pdf_result and
// pdf_pages_readable. Tests swap in doubles with set_pdf_engines, never while a stage runs.
// No field is null.
struct PdfEngines {
  int (*qpdf_run_from_argv)(char const* const argv[]);
  int (*gs_new_instance)(void** instance, void* caller_handle);
  int (*gs_set_stdio)(void* instance, int (*in)(void*, char*, int),
                      int (*out)(void*, const char*, int), int (*err)(void*, const char*, int));
  int (*gs_init_with_args)(void* instance, int argc, char** argv);
  int (*gs_exit)(void* instance);
  void (*gs_delete_instance)(void* instance);
  PdfCheckResult (*check_result)(const std::string& input_path, const std::string& password,
                                 const std::string& result_path);
  bool (*pages_readable)(const std::string& path, const std::string& password);
};
[[nodiscard]] PdfEngines real_pdf_engines();
// setenv racing with a library's getenv on another thread is undefined, and each stage needs
// its own values for its whole run: every change and the run that reads it hold this lock.
[[nodiscard]] std::mutex& environment_lock();
void set_pdf_engines(const PdfEngines& engines);
[[nodiscard]] PdfEngines current_pdf_engines();

}  // namespace pdf
