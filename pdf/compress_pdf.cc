// compress_pdf.cc - the PDF job: temporary copy, password check, then the lossless qpdf route
// (level 0) or Ghostscript + qpdf with a qpdf-only fallback that never returns a larger file.
#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>

#include "bridge/job_control.h"
#include "pdf/pdf.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

constexpr const char* kTag = "MarlowQuintPDF";

const char* yes_no(bool b) { return b ? "true" : "false"; }

struct PdfJob {
  JNIEnv* env;
  jobject listener;
  const std::string& output;
  const std::string& password;
  bool extreme;
  PdfProfile profile;
  std::string temp_input;
  std::string gs_file;
  std::string qpdf_file;
  bool files_touched = false;  // from here on a failure must delete all four files
  int64_t original = -1;
  // The input opens only through qpdf's decryption: every result gets its encryption back.
  bool encrypted = false;
};

void report(const PdfJob& job, int percent, const std::string& text) {
  report_progress(job.env, job.listener, percent, text);
}

void delete_temporaries(const PdfJob& job) {
  unlink_if_set(job.temp_input);
  unlink_if_set(job.gs_file);
  unlink_if_set(job.qpdf_file);
}

void delete_all(const PdfJob& job) {
  delete_temporaries(job);
  unlink_if_set(job.output);
}

int cancel_and_delete_all(const PdfJob& job) {
  delete_all(job);
  return PDF_ERROR_CANCELED;
}

// Writes plain, an unencrypted rewrite, to the output with the input's encryption. The
// unprotected file is never delivered: a failure deletes all four files and returns qpdf's
// exit status, or PDF_ERROR_EMPTY_OUTPUT when qpdf left nothing.
int reencrypt_into_output(const PdfJob& job, const std::string& plain) {
  unlink_if_set(job.output);
  const int code = run_qpdf_reencrypt(plain, job.output, job.temp_input, job.password);
  if (code == 0 && file_size(job.output) >= 1) return PDF_OK;
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "compress_pdf re-encryption failed code=%d output=%s output_size=%lld", code,
                      job.output.c_str(), static_cast<long long>(file_size(job.output)));
  report(job, 0, "PDF error: gagal mengenkripsi ulang PDF");
  delete_all(job);
  return code != 0 ? code : PDF_ERROR_EMPTY_OUTPUT;
}

// A file about to be delivered must open in qpdf with its pages (with the job's password when
// it keeps the input's encryption); the line says which did not.
bool result_readable(const std::string& path, const std::string& password) {
  if (current_pdf_engines().pages_readable(path, password)) return true;
  __android_log_print(ANDROID_LOG_WARN, kTag, "compress_pdf result unreadable path=%s",
                      path.c_str());
  return false;
}

// The input, copied to the output: what the job delivers when nothing it made may be.
// False (and the line of result -23) when the copy fails.
bool keep_input(const PdfJob& job) {
  report(job, 92, "PDF sudah optimal, menjaga file asli...");
  if (copy_path_to_path(job.temp_input, job.output)) return true;
  int e = errno;
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "compress_pdf copy original fallback failed output_path=%s errno=%d %s",
                      job.output.c_str(), e, strerror(e));
  report(job, 0, "PDF error: gagal menjaga file asli setelah hasil lebih besar");
  delete_all(job);
  return false;
}

int finish_fallback(const PdfJob& job) {
  delete_temporaries(job);
  __android_log_print(ANDROID_LOG_INFO, kTag,
                      "compress_pdf success output_path=%s final_size=%lld engine=%s level=%d",
                      job.output.c_str(), static_cast<long long>(file_size(job.output)),
                      job.profile.name, job.profile.level);
  report(job, 100, "Done");
  return PDF_OK;
}

// The safe route failed (fc its exit status) or left nothing readable in target. The input is
// delivered instead when qpdf reads it; otherwise the job fails with the stage's code.
int safe_route_failed(const PdfJob& job, int fc, const std::string& target) {
  const bool written = fc == 0 && file_size(target) >= 1;
  __android_log_print(
      ANDROID_LOG_ERROR, kTag,
      "compress_pdf qpdf fallback failed code=%d input=%s output=%s output_size=%lld", fc,
      job.temp_input.c_str(), job.output.c_str(), static_cast<long long>(file_size(job.output)));
  if (job.original >= 1 && current_pdf_engines().pages_readable(job.temp_input, job.password)) {
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "compress_pdf keeps the input after the safe route");
    unlink_if_set(job.output);
    if (!keep_input(job)) return PDF_ERROR_KEEP_ORIGINAL;
    return finish_fallback(job);
  }
  report(job, 0, pdf_failure_message(fc, job.temp_input, job.output));
  delete_all(job);
  return fc != 0 ? fc : written ? PDF_ERROR_UNREADABLE_OUTPUT : PDF_ERROR_EMPTY_OUTPUT;
}

// Level 0 made nothing it may deliver (code the last stage's status). After the second try
// the input, a lossless rewrite of itself, is delivered when qpdf reads its pages.
int lossless_route_failed(const PdfJob& job, int code, bool written, bool retried) {
  unlink_if_set(job.output);
  if (retried && job.original >= 1 &&
      current_pdf_engines().pages_readable(job.temp_input, job.password)) {
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "compress_pdf keeps the input: no readable lossless rewrite");
    if (!keep_input(job)) return PDF_ERROR_KEEP_ORIGINAL;
    return finish_fallback(job);
  }
  delete_temporaries(job);
  report(job, 0, "PDF error: qpdf lossless gagal");
  return code != 0 ? code : written ? PDF_ERROR_UNREADABLE_OUTPUT : PDF_ERROR_EMPTY_OUTPUT;
}

int run_lossless_route(const PdfJob& job) {
  report(job, 28,
         job.extreme ? "Mode lossless extreme: qpdf + Zopfli, proses lebih lama..."
                     : "Mode lossless: qpdf zlib level 9...");
  // qpdf keeps the input's encryption on this pass: its rewrite opens with the job's password.
  const std::string& target = job.output;
  int code = run_qpdf_cleanup(job.temp_input, target, job.password, false, job.extreme,
                              job.extreme ? "qpdf-lossless-zopfli" : "qpdf-lossless-zlib9");
  bool written = code == 0 && file_size(target) >= 1;
  if (!written) return lossless_route_failed(job, code, written, false);
  if (!result_readable(target, job.password)) {
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "compress_pdf lossless result unreadable, again without object streams");
    unlink_if_set(target);
    code = run_qpdf_cleanup_without_object_streams(
        job.temp_input, target, job.password, job.extreme,
        job.extreme ? "qpdf-lossless-plain-xref-zopfli" : "qpdf-lossless-plain-xref-zlib9");
    written = code == 0 && file_size(target) >= 1;
    if (!written || !result_readable(target, job.password)) {
      return lossless_route_failed(job, code, written, true);
    }
  }
  delete_temporaries(job);
  report(job, 100, "Done");
  return PDF_OK;
}

// qpdf alone over the untouched input, with its image optimisation; keeps the input when
// that is not smaller.
int run_fallback(const PdfJob& job) {
  if (is_cancel_requested()) return cancel_and_delete_all(job);  // D
  report(
      job, 28,
      job.extreme ? "Mencoba optimasi aman PDF dengan Zopfli..." : "Mencoba optimasi aman PDF...");
  unlink_if_set(job.output);
  // As on the lossless route, qpdf keeps the input's encryption.
  const std::string& target = job.output;
  const int fc = run_qpdf_cleanup(job.temp_input, target, job.password, true, job.extreme,
                                  job.extreme ? "qpdf-safe-fallback-zopfli" : "qpdf-safe-fallback");
  if (is_cancel_requested()) return cancel_and_delete_all(job);  // E
  if (fc != 0 || file_size(target) < 1 || !result_readable(target, job.password)) {
    return safe_route_failed(job, fc, target);
  }
  report(job, 88, "Mengecek ukuran hasil...");
  const int64_t final_size = file_size(job.output);
  __android_log_print(ANDROID_LOG_INFO, kTag, "compress_pdf fallback size original=%lld qpdf=%lld",
                      static_cast<long long>(job.original), static_cast<long long>(final_size));
  if (job.original >= 1 && final_size >= 1 && final_size >= job.original && !keep_input(job)) {
    return PDF_ERROR_KEEP_ORIGINAL;
  }
  return finish_fallback(job);
}

// Whether the chosen rewrite still draws what the input drew, page by page; one line either
// way, naming the first page and what was lost when it does not.
bool result_shows_all(const PdfJob& job, const std::string& chosen) {
  const PdfCheckResult check =
      current_pdf_engines().check_result(job.temp_input, job.password, chosen);
  if (check.loss == PDF_LOSS_NONE) {
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "compress_pdf result check passed pages=%lld duration_ms=%lld",
                        static_cast<long long>(check.pages),
                        static_cast<long long>(check.duration_ms));
    return true;
  }
  __android_log_print(ANDROID_LOG_WARN, kTag,
                      "compress_pdf ghostscript result shows less page=%lld lost=%s input=%.0f "
                      "result=%.0f duration_ms=%lld, fallback qpdf-only",
                      static_cast<long long>(check.page), pdf_loss_name(check.loss),
                      check.input_value, check.result_value,
                      static_cast<long long>(check.duration_ms));
  return false;
}

// Of the Ghostscript file and qpdf's rewrite of it: the smaller, qpdf's on a tie, and
// Ghostscript's whenever the qpdf stage failed or left nothing.
const std::string& choose_result(const PdfJob& job, int qc, int64_t sg, int64_t sq) {
  if (qc != 0 || sq < 1) return job.gs_file;
  if (sg < 1) return job.qpdf_file;
  return sg < sq ? job.gs_file : job.qpdf_file;
}

int run_ghostscript_route(const PdfJob& job) {
  report(job, 18, "Mengoptimalkan gambar PDF tanpa mengubah teks...");
  const int gs = run_ghostscript_pdfwrite(job.temp_input, job.gs_file, job.password, job.profile);
  // A cancel that killed Ghostscript counts even if a job started since cleared the flag.
  if (gs == GS_ERROR_CANCELED || is_cancel_requested()) {  // B
    __android_log_print(ANDROID_LOG_WARN, kTag, "compress_pdf canceled after ghostscript");
    return cancel_and_delete_all(job);
  }
  if (gs != 0 || file_size(job.gs_file) < 1) {
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "compress_pdf ghostscript failed/no-output code=%d, fallback qpdf-only",
                        gs);
    return run_fallback(job);
  }
  report(job, 78, "Merapikan struktur PDF hasil kompresi...");
  unlink_if_set(job.qpdf_file);
  // Ghostscript's file is never encrypted, so this stage needs no password.
  const int qc = run_qpdf_cleanup(
      job.gs_file, job.qpdf_file, std::string(), false, job.extreme,
      job.extreme ? "qpdf-final-after-ghostscript-zopfli" : "qpdf-final-after-ghostscript");
  const int64_t sg = file_size(job.gs_file);
  const int64_t sq = file_size(job.qpdf_file);
  __android_log_print(ANDROID_LOG_INFO, kTag,
                      "compress_pdf post-gs sizes original=%lld gs=%lld qpdf=%lld qpdf_code=%d",
                      static_cast<long long>(job.original), static_cast<long long>(sg),
                      static_cast<long long>(sq), qc);
  const std::string& chosen = choose_result(job, qc, sg, sq);
  bool copied = true;
  if (job.encrypted) {
    // The size rule below then sees the file as delivered.
    const int sealed = reencrypt_into_output(job, chosen);
    if (sealed != PDF_OK) return sealed;
  } else {
    copied = copy_path_to_path(chosen, job.output);
  }
  const int64_t final_size = file_size(job.output);
  const bool smaller = copied && final_size >= 1 && (job.original < 1 || final_size < job.original);
  if (smaller && !result_shows_all(job, chosen)) {
    unlink_if_set(job.output);
    return run_fallback(job);
  }
  if (smaller) {
    report(job, 88, "Mengecek ukuran hasil...");
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "compress_pdf ghostscript success output_path=%s original=%lld final=%lld "
                        "saving=%lld",
                        job.output.c_str(), static_cast<long long>(job.original),
                        static_cast<long long>(final_size),
                        static_cast<long long>(job.original < 1 ? -1 : job.original - final_size));
    delete_temporaries(job);
    if (is_cancel_requested()) {  // C
      unlink_if_set(job.output);
      return PDF_ERROR_CANCELED;
    }
    report(job, 100, "Done");
    return PDF_OK;
  }
  __android_log_print(
      ANDROID_LOG_WARN, kTag,
      "compress_pdf ghostscript output not smaller/invalid original=%lld final=%lld, "
      "fallback qpdf-only",
      static_cast<long long>(job.original), static_cast<long long>(final_size));
  unlink_if_set(job.output);
  return run_fallback(job);
}

int run_job(PdfJob& job, int in_fd) {
  __android_log_print(ANDROID_LOG_INFO, kTag,
                      "compress_pdf start input_fd=%d output_path=%s password_empty=%s engine=%s "
                      "level=%d extreme=%s",
                      in_fd, job.output.c_str(), yes_no(job.password.empty()), job.profile.name,
                      job.profile.level, yes_no(job.extreme));
  if (in_fd < 0 || job.output.empty()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "compress_pdf invalid input: input_fd=%d output_path_empty=%s", in_fd,
                        yes_no(job.output.empty()));
    report(job, 0, "PDF error: input/output tidak valid");
    return PDF_ERROR_INVALID_ARGUMENT;
  }
  if (!parent_dir_exists(job.output)) {
    report(job, 0, "PDF error: folder output sementara tidak ada");
    return PDF_ERROR_NO_OUTPUT_DIR;
  }

  report(job, 1, "Membuka PDF...");
  const int64_t descriptor_size = fd_size(in_fd);
  job.temp_input = temp_input_path(job.output);
  job.gs_file = temp_path_with_suffix(job.output, ".gs.pdf");
  job.qpdf_file = temp_path_with_suffix(job.output, ".qpdf.pdf");
  job.files_touched = true;
  delete_all(job);

  report(job, 5, "Menyiapkan file sementara PDF...");
  if (!copy_fd_to_path(in_fd, job.temp_input)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "compress_pdf failed to create temp input path=%s",
                        job.temp_input.c_str());
    report(job, 0, "PDF error: gagal membuat input sementara");
    unlink_if_set(job.temp_input);
    return PDF_ERROR_TEMP_INPUT;
  }
  job.original = file_size(job.temp_input);
  __android_log_print(ANDROID_LOG_INFO, kTag,
                      "compress_pdf temp input ready input_temp=%s exists=%s size=%lld "
                      "original_fd_size=%lld output_path=%s",
                      job.temp_input.c_str(), yes_no(file_exists(job.temp_input)),
                      static_cast<long long>(job.original), static_cast<long long>(descriptor_size),
                      job.output.c_str());

  const int status = check_pdf_password_path(job.temp_input, job.password);
  __android_log_print(ANDROID_LOG_INFO, kTag, "compress_pdf password_status=%s(%d)",
                      password_status_name(status), status);
  if (status == PASSWORD_REQUIRED || status == PASSWORD_WRONG) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "compress_pdf password wrong/required status=%s(%d)",
                        password_status_name(status), status);
    report(job, 0, "Password PDF salah atau belum diisi");
    unlink_if_set(job.temp_input);
    return PDF_ERROR_PASSWORD;
  }
  if (status == PASSWORD_ERROR) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "compress_pdf password check error status=%s(%d)",
                        password_status_name(status), status);
    report(job, 0, "PDF error: tidak valid atau tidak bisa dibuka");
    unlink_if_set(job.temp_input);
    return PDF_ERROR_UNREADABLE;
  }
  if (is_cancel_requested()) {  // A
    unlink_if_set(job.temp_input);
    return PDF_ERROR_CANCELED;
  }
  job.encrypted = status == PASSWORD_OK;
  report(job, 12, "Menganalisis struktur PDF...");
  if (!job.profile.use_ghostscript) return run_lossless_route(job);
  const PdfContents contents = read_pdf_contents(job.temp_input, job.password);
  if (ghostscript_would_drop(contents)) {
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "compress_pdf keeps form_fields=%lld embedded_files=%lld: safe route "
                        "without ghostscript",
                        static_cast<long long>(contents.form_fields),
                        static_cast<long long>(contents.embedded_files));
    return run_fallback(job);
  }
  return run_ghostscript_route(job);
}

}  // namespace

std::string temp_input_path(const std::string& path) { return path + ".input.pdf"; }

std::string temp_path_with_suffix(const std::string& path, const char* suffix) {
  return path + suffix;
}

std::string pdf_failure_message(int code, const std::string& input_path,
                                const std::string& output_path) {
  std::ostringstream text;
  text << "Proses kompresi PDF gagal"
       << ". Code: " << code << ". Input ada: " << (file_exists(input_path) ? "ya" : "tidak")
       << ", output ada: " << (file_exists(output_path) ? "ya" : "tidak");
  return text.str();
}

}  // namespace pdf

int compress_pdf(JNIEnv* env, int inFd, const std::string& outputPath, const std::string& password,
                 int level, bool extreme, jobject listener) {
  using namespace pdf;
  reset_cancel();
  PdfJob job{env, listener, outputPath, password, extreme, pdf_profile_for_level(level),
             {},  {},       {}};
  try {
    return run_job(job, inFd);
  } catch (const std::exception&) {  // allocation failure: end like an unreadable input
    __android_log_print(ANDROID_LOG_ERROR, kTag, "compress_pdf failed: out of memory");
    if (job.files_touched) delete_all(job);
    return PDF_ERROR_UNREADABLE;
  }
}
