// pdf_stages.cc - the in-process qpdf and Ghostscript runs, and the locks that keep them apart.
#include <ghostscript/iapi.h>
#include <qpdf/DLL.h>
#include <qpdf/qpdfjob-c.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "bridge/job_control.h"
#include "pdf/pdf.h"
#include "platform/android_log.h"

namespace pdf {

namespace {

constexpr const char* kTag = "MarlowQuintPDF";
constexpr size_t kGsMaxLogBytes = 900;

// setenv racing with a library's getenv on another thread is undefined, and each stage needs
// its own values for its whole run: every change and the run that reads it hold this lock.
std::mutex g_env_mutex;
// Ghostscript admits one live instance per process; this slot keeps that rule in a build that
// would allow more. A stage that finds it taken waits: failing over to the qpdf-only route
// instead gave one of two parallel jobs a much poorer result, depending on timing.
struct GsSlot {
  std::mutex mutex;
  std::condition_variable freed;
  bool taken = false;
};
GsSlot g_gs_slot;
// The cancel flag has no notification of its own, so a waiting stage wakes this often to poll it.
constexpr std::chrono::milliseconds kSlotPoll{50};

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

// True once the slot is this stage's; false when the cancel flag was seen while waiting.
bool acquire_gs_slot() {
  std::unique_lock<std::mutex> lock(g_gs_slot.mutex);
  if (!g_gs_slot.taken) {
    g_gs_slot.taken = true;
    return true;
  }
  lock.unlock();
  __android_log_print(ANDROID_LOG_INFO, kTag, "ghostscript slot taken by another job, waiting");
  lock.lock();
  const auto start = std::chrono::steady_clock::now();
  bool canceled = false;
  while (g_gs_slot.taken && !canceled) {
    canceled = is_cancel_requested();
    if (!canceled) g_gs_slot.freed.wait_for(lock, kSlotPoll);
  }
  if (!canceled) g_gs_slot.taken = true;
  lock.unlock();
  __android_log_print(ANDROID_LOG_INFO, kTag, "ghostscript slot %s waited_ms=%lld",
                      canceled ? "wait canceled" : "acquired",
                      static_cast<long long>(elapsed_ms(start)));
  return !canceled;
}

void release_gs_slot() {
  {
    std::lock_guard<std::mutex> lock(g_gs_slot.mutex);
    g_gs_slot.taken = false;
  }
  g_gs_slot.freed.notify_one();
}

// Releases the slot on every way out of the stage, or earlier through release().
struct GsSlotHold {
  bool held;
  void release() {
    if (held) release_gs_slot();
    held = false;
  }
  ~GsSlotHold() { release(); }
};

}  // namespace

PdfEngines real_pdf_engines() {
  return PdfEngines{&qpdfjob_run_from_argv,  &real_gs_new_instance, &real_gs_set_stdio,
                    &real_gs_init_with_args, &real_gs_exit,         &real_gs_delete_instance};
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
#if QPDF_MAJOR_VERSION >= 12
    args.push_back("--jpeg-quality=88");  // qpdf 11 rejects this option
#endif
    args.insert(args.end(), {"--oi-min-width=256", "--oi-min-height=256", "--oi-min-area=65536"});
  }
  args.push_back(pdf_path_arg(input_path));
  args.push_back(pdf_path_arg(output_path));
  return args;
}

int run_qpdf_cleanup(const std::string& input_path, const std::string& output_path,
                     const std::string& password, bool optimize_images, bool extreme,
                     const char* label) {
  std::lock_guard<std::mutex> env_lock(g_env_mutex);
  if (extreme) {
    (void)setenv("QPDF_ZOPFLI", "1", 1);
  } else {
    (void)unsetenv("QPDF_ZOPFLI");
  }
  const std::vector<std::string> args =
      qpdf_cleanup_args(input_path, output_path, password, optimize_images);
  __android_log_print(ANDROID_LOG_INFO, kTag, "qpdf cleanup mode=%s",
                      extreme ? "zopfli-extreme" : "zlib9");
  const int code = run_qpdf_stage(label ? label : "qpdf-zlib-cleanup", args, {0});
  (void)unsetenv("QPDF_ZOPFLI");
  return code;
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

int run_ghostscript_pdfwrite(const std::string& input_path, const std::string& output_path,
                             const std::string& password, const PdfProfile& profile) {
  unlink_if_set(output_path);
  // The slot is taken before the environment: a waiting stage must not hold the environment
  // lock that the running one needs.
  GsSlotHold slot{acquire_gs_slot()};
  if (!slot.held) return GS_ERROR_CANCELED;
  std::unique_lock<std::mutex> env_lock(g_env_mutex);
  const std::string dir = parent_dir(output_path);
  if (!dir.empty()) (void)setenv("TMPDIR", dir.c_str(), 1);
  (void)unsetenv("GS_OPTIONS");
  std::vector<std::string> args =
      ghostscript_pdfwrite_args(input_path, output_path, password, profile);
  __android_log_print(ANDROID_LOG_INFO, kTag,
                      "ghostscript stage=pdfwrite profile=%s level=%d argc=%zu args=%s",
                      profile.name, profile.level, args.size(), join_gs_args_masked(args).c_str());
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (std::string& a : args) argv.push_back(&a[0]);

  const PdfEngines engines = current_pdf_engines();
  void* instance = nullptr;
  errno = 0;
  const auto start = std::chrono::steady_clock::now();
  const int created = engines.gs_new_instance(&instance, nullptr);
  if (!gs_code_ok(created) || instance == nullptr) {
    int e = errno;
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "ghostscript new_instance failed code=%d errno=%d %s", created, e,
                        strerror(e));
    return created == 0 ? static_cast<int>(GS_ERROR_NEW_INSTANCE) : created;
  }
  (void)engines.gs_set_stdio(instance, &gs_stdin_callback, &gs_stdout_callback,
                             &gs_stderr_callback);
  const int init = engines.gs_init_with_args(instance, static_cast<int>(argv.size()), argv.data());
  const int exit_code = engines.gs_exit(instance);
  engines.gs_delete_instance(instance);
  const long long ms = static_cast<long long>(elapsed_ms(start));
  env_lock.unlock();
  slot.release();

  const int final_code = gs_code_ok(init) ? exit_code : init;
  if (gs_code_ok(init) && gs_code_ok(exit_code) && file_size(output_path) >= 1) {
    __android_log_print(
        ANDROID_LOG_INFO, kTag,
        "ghostscript stage=pdfwrite success code=%d exit=%d duration_ms=%lld output=%s size=%lld",
        init, exit_code, ms, output_path.c_str(), static_cast<long long>(file_size(output_path)));
    return 0;
  }
  const bool exists = file_exists(output_path);
  const long long size = static_cast<long long>(file_size(output_path));
  int e = errno;
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "ghostscript stage=pdfwrite failed code=%d exit=%d final=%d duration_ms=%lld "
                      "output_exists=%s output_size=%lld errno=%d %s",
                      init, exit_code, final_code, ms, exists ? "true" : "false", size, e,
                      strerror(e));
  return final_code == 0 ? static_cast<int>(GS_ERROR_NO_OUTPUT) : final_code;
}

}  // namespace pdf
