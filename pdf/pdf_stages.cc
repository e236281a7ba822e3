// pdf_stages.cc - the in-process qpdf runs, the Ghostscript command line and its message
// callbacks, the library seam, and the lock that keeps the environment steady for the
// libraries that read it. The Ghostscript run itself is in pdf_gs_child.cc.
#include <ghostscript/iapi.h>
#include <qpdf/DLL.h>
#include <qpdf/qpdfjob-c.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pdf/pdf.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

constexpr const char* kTag = "MarlowQuintPDF";

std::mutex g_env_mutex;
std::mutex g_engines_mutex;
PdfEngines g_engines = real_pdf_engines();

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string join_with(const std::vector<std::string>& args,
                      std::string (*mask)(const std::string&)) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += mask(args[i]);
  }
  return out;
}

// Ghostscript reads '%' in OutputFile as a format or device prefix; "%%" is a plain '%'.
std::string gs_output_file_arg(const std::string& path) {
  std::string out = "-sOutputFile=";
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

void log_gs_chunk(int prio, const char* buf, int len) {
  if (buf == nullptr || len <= 0) return;
  std::string text(buf, static_cast<size_t>(len));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  if (text.size() > kGsMaxLogBytes) text.resize(kGsMaxLogBytes);
  __android_log_print(prio, kTag, "ghostscript: %s", text.c_str());
}

// gsapi's callback types carry no GSDLLCALL on this platform; the adapters keep our own
// declarations free of its headers.
int real_gs_set_stdio(void* instance, int (*in)(void*, char*, int),
                      int (*out)(void*, const char*, int), int (*err)(void*, const char*, int)) {
  return gsapi_set_stdio(instance, in, out, err);
}
int real_gs_new_instance(void** instance, void* caller) {
  return gsapi_new_instance(instance, caller);
}
int real_gs_init_with_args(void* instance, int argc, char** argv) {
  return gsapi_init_with_args(instance, argc, argv);
}
int real_gs_exit(void* instance) { return gsapi_exit(instance); }
void real_gs_delete_instance(void* instance) { gsapi_delete_instance(instance); }

}  // namespace

std::mutex& environment_lock() { return g_env_mutex; }

PdfEngines real_pdf_engines() {
  return PdfEngines{&qpdfjob_run_from_argv,  &real_gs_new_instance, &real_gs_set_stdio,
                    &real_gs_init_with_args, &real_gs_exit,         &real_gs_delete_instance,
                    &judge_pdf_result,       &pdf_pages_readable};
}

void set_pdf_engines(const PdfEngines& engines) {
  std::lock_guard<std::mutex> lock(g_engines_mutex);
  g_engines = engines;
}

PdfEngines current_pdf_engines() {
  std::lock_guard<std::mutex> lock(g_engines_mutex);
  return g_engines;
}

std::string pdf_path_arg(const std::string& path) {
  if (!path.empty() && (path[0] == '-' || path[0] == '@' || path[0] == '%')) return "./" + path;
  return path;
}

// ---- qpdf ---------------------------------------------------------------------------------

std::string mask_password_arg(const std::string& arg) {
  if (starts_with(arg, "--password=")) return "--password=***";
  if (starts_with(arg, "--encryption-file-password=")) return "--encryption-file-password=***";
  return arg;
}

std::string join_args_masked(const std::vector<std::string>& args) {
  return join_with(args, &mask_password_arg);
}

bool code_in_list(int code, const std::vector<int>& codes) {
  for (int c : codes) {
    if (c == code) return true;
  }
  return false;
}

int run_qpdf_stage(const char* label, const std::vector<std::string>& args,
                   const std::vector<int>& expected) {
  const char* name = label ? label : "-";
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  __android_log_print(ANDROID_LOG_INFO, kTag, "qpdf stage=%s argc=%zu args=%s", name, args.size(),
                      join_args_masked(args).c_str());
  const PdfEngines engines = current_pdf_engines();
  errno = 0;
  const auto start = std::chrono::steady_clock::now();
  const int code = engines.qpdf_run_from_argv(argv.data());
  const long long ms = static_cast<long long>(elapsed_ms(start));
  if (code_in_list(code, expected)) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "qpdf stage=%s expected code=%d duration_ms=%lld",
                        name, code, ms);
  } else {
    int e = errno;
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "qpdf stage=%s failed code=%d duration_ms=%lld errno=%d %s", name, code, ms,
                        e, strerror(e));
  }
  return code;
}

void append_qpdf_recompress_args(std::vector<std::string>& args) {
  args.insert(args.end(),
              {"--warning-exit-0", "--compress-streams=y", "--decode-level=generalized",
               "--recompress-flate", "--compression-level=9", "--object-streams=generate"});
}

std::vector<std::string> qpdf_cleanup_args(const std::string& input_path,
                                           const std::string& output_path,
                                           const std::string& password, bool optimize_images) {
  std::vector<std::string> args{"qpdf"};
  if (!password.empty()) args.push_back("--password=" + password);
  append_qpdf_recompress_args(args);
  args.push_back("--remove-unreferenced-resources=auto");
  if (optimize_images) {
    args.push_back("--optimize-images");
    args.insert(args.end(), {"--jpeg-quality=88", "--oi-min-width=256", "--oi-min-height=256", "--oi-min-area=65536"});
  }
  args.push_back(pdf_path_arg(input_path));
  args.push_back(pdf_path_arg(output_path));
  return args;
}

namespace {

int run_cleanup_args(const std::vector<std::string>& args, bool extreme, const char* label) {
  std::lock_guard<std::mutex> env_lock(g_env_mutex);
  if (extreme) {
    (void)setenv("QPDF_ZOPFLI", "1", 1);
  } else {
    (void)unsetenv("QPDF_ZOPFLI");
  }
  __android_log_print(ANDROID_LOG_INFO, kTag, "qpdf cleanup mode=%s",
                      extreme ? "zopfli-extreme" : "zlib9");
  const int code = run_qpdf_stage(label ? label : "qpdf-zlib-cleanup", args, {0});
  (void)unsetenv("QPDF_ZOPFLI");
  return code;
}

}  // namespace

int run_qpdf_cleanup(const std::string& input_path, const std::string& output_path,
                     const std::string& password, bool optimize_images, bool extreme,
                     const char* label) {
  return run_cleanup_args(qpdf_cleanup_args(input_path, output_path, password, optimize_images),
                          extreme, label);
}

int run_qpdf_cleanup_without_object_streams(const std::string& input_path,
                                            const std::string& output_path,
                                            const std::string& password, bool extreme,
                                            const char* label) {
  std::vector<std::string> args = qpdf_cleanup_args(input_path, output_path, password, false);
  std::replace(args.begin(), args.end(), std::string("--object-streams=generate"),
               std::string("--object-streams=disable"));
  return run_cleanup_args(args, extreme, label);
}

std::vector<std::string> qpdf_reencrypt_args(const std::string& plain_path,
                                             const std::string& output_path,
                                             const std::string& encrypted_path,
                                             const std::string& password) {
  // The encryption file is named inside an option, so it needs no guard against a leading '-'.
  std::vector<std::string> args{"qpdf", "--warning-exit-0", "--copy-encryption=" + encrypted_path};
  if (!password.empty()) args.push_back("--encryption-file-password=" + password);
  args.push_back(pdf_path_arg(plain_path));
  args.push_back(pdf_path_arg(output_path));
  return args;
}

int run_qpdf_reencrypt(const std::string& plain_path, const std::string& output_path,
                       const std::string& encrypted_path, const std::string& password) {
  // qpdf reads QPDF_ZOPFLI whenever it compresses; no other stage may change it meanwhile.
  std::lock_guard<std::mutex> env_lock(g_env_mutex);
  const std::vector<std::string> args =
      qpdf_reencrypt_args(plain_path, output_path, encrypted_path, password);
  return run_qpdf_stage("qpdf-reencrypt", args, {0});
}

// ---- Ghostscript --------------------------------------------------------------------------

std::string mask_gs_password_arg(const std::string& arg) {
  return starts_with(arg, "-sPDFPassword=") ? std::string("-sPDFPassword=***") : arg;
}

std::string join_gs_args_masked(const std::vector<std::string>& args) {
  return join_with(args, &mask_gs_password_arg);
}

bool gs_code_ok(int code) { return code == 0 || code == GS_QUIT; }

int gs_stdin_callback(void*, char*, int) { return 0; }

int gs_stdout_callback(void*, const char* buf, int len) {
  log_gs_chunk(ANDROID_LOG_INFO, buf, len);
  return len;
}

int gs_stderr_callback(void*, const char* buf, int len) {
  log_gs_chunk(ANDROID_LOG_WARN, buf, len);
  return len;
}

std::vector<std::string> ghostscript_pdfwrite_args(const std::string& input_path,
                                                   const std::string& output_path,
                                                   const std::string& password,
                                                   const PdfProfile& profile) {
  const std::string threshold = profile.downsample_threshold;
  std::vector<std::string> args{
      "gs",
      "-q",
      "-dSAFER",
      "-dBATCH",
      "-dNOPAUSE",
      "-dNOPROMPT",
      "-dNOPLATFONTS",
      "-sDEVICE=pdfwrite",
      "-dCompatibilityLevel=1.7",
      "-dDetectDuplicateImages=true",
      "-dCompressFonts=true",
      "-dSubsetFonts=true",
      "-dEmbedAllFonts=true",
      "-dAutoRotatePages=/None",
      "-sColorConversionStrategy=LeaveColorUnchanged",
      "-dPreserveOverprintSettings=true",
      "-dDownsampleColorImages=true",
      "-dColorImageDownsampleType=/Bicubic",
      "-dColorImageResolution=" + std::to_string(profile.color_dpi),
      "-dColorImageDownsampleThreshold=" + threshold,
      "-dDownsampleGrayImages=true",
      "-dGrayImageDownsampleType=/Bicubic",
      "-dGrayImageResolution=" + std::to_string(profile.gray_dpi),
      "-dGrayImageDownsampleThreshold=" + threshold,
      "-dDownsampleMonoImages=true",
      "-dMonoImageDownsampleType=/Subsample",
      "-dMonoImageResolution=" + std::to_string(profile.mono_dpi),
      "-dMonoImageDownsampleThreshold=" + threshold,
      "-dAutoFilterColorImages=true",
      "-dAutoFilterGrayImages=true",
      "-dJPEGQ=" + std::to_string(profile.jpeg_quality),
  };
  if (!password.empty()) args.push_back("-sPDFPassword=" + password);
  args.push_back(gs_output_file_arg(output_path));
  args.push_back(pdf_path_arg(input_path));
  return args;
}

int64_t gs_watchdog_limit_ms(int64_t pages, int64_t bytes) {
  const int64_t page_part = pages > 0 ? std::min<int64_t>(pages, kGsWatchdogCeilingMs) : 0;
  const int64_t mib = bytes > 0 ? bytes / (1024 * 1024) : 0;
  int64_t limit = kGsWatchdogFloorMs + page_part * kGsWatchdogPerPageMs;
  limit += std::min<int64_t>(mib, kGsWatchdogCeilingMs) * kGsWatchdogPerMibMs;
  return std::min(std::max(limit, kGsWatchdogFloorMs), kGsWatchdogCeilingMs);
}

}  // namespace pdf
