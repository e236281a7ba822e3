// platform_libs_test.cc - the product library as the JVM loads it: its Ghostscript, qpdf,
// FFmpeg and libavif are the releases the product ships, from the folders they were built
// into, and none of Debian's own releases of them is linked.
#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <avif/avif.h>
#include <ghostscript/iapi.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#ifndef MQ_LIBRARY
#error "MQ_LIBRARY must name the product's shared library"
#endif

namespace {

// The output of a command, line by line.
std::vector<std::string> command_lines(const std::string& command) {
  std::vector<std::string> lines;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  if (!p) return lines;
  char line[4096];
  while (fgets(line, sizeof line, p.get())) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

// soname stem -> the folder its library must come from (MQ_PLATFORM_LIBS: "stem=dir,...").
std::map<std::string, std::string> expected_dirs() {
  std::map<std::string, std::string> dirs;
  std::string all = MQ_PLATFORM_LIBS;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) dirs[item.substr(0, eq)] = item.substr(eq + 1);
    start = end + 1;
  }
  return dirs;
}

TEST(PlatformLibraries, LinkedFromTheirBuildFoldersOnly) {
  const auto dirs = expected_dirs();
  ASSERT_FALSE(dirs.empty());
  std::map<std::string, std::string> resolved;  // stem -> "soname => path"
  const std::vector<std::string> lines = command_lines("ldd " MQ_LIBRARY);
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    // Debian 12's own releases, under their sonames.
    for (const char* old : {"libgs.so.10 => /usr", "libgs.so.10 => /lib", "libqpdf.so.29",
                            "libavcodec.so.59", "libavformat.so.59", "libavutil.so.57",
                            "libswscale.so.6", "libswresample.so.4", "libavif.so.15"}) {
      EXPECT_EQ(l.find(old), std::string::npos) << l;
    }
    const size_t so = l.find(".so");
    if (so == std::string::npos) continue;
    const size_t b = l.find_first_not_of(" \t");
    const std::string stem = l.substr(b, so - b);
    if (dirs.count(stem)) resolved[stem] = l.substr(b, l.find(" (") - b);
  }
  for (const auto& [stem, dir] : dirs) {
    SCOPED_TRACE(stem);
    ASSERT_TRUE(resolved.count(stem)) << "not linked";
    const std::string& r = resolved.at(stem);
    EXPECT_NE(r.find("=> " + dir + "/lib/"), std::string::npos) << r;
  }
}

TEST(PlatformLibraries, LoadedLibraryReportsTheShippedReleases) {
  void* lib = dlopen(MQ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // What the library's own dependencies resolve to, looked up through its handle.
  auto gs_revision = reinterpret_cast<int (*)(gsapi_revision_t*, int)>(dlsym(lib, "gsapi_revision"));
  ASSERT_NE(gs_revision, nullptr);
  gsapi_revision_t r{};
  ASSERT_EQ(gs_revision(&r, sizeof r), 0);
  EXPECT_EQ(r.revision / 10, 1008) << r.revision;

  auto qpdf_version = reinterpret_cast<const char* (*)()>(dlsym(lib, "qpdf_get_qpdf_version"));
  ASSERT_NE(qpdf_version, nullptr);
  const std::string qv = qpdf_version();
  EXPECT_EQ(qv.substr(0, 3), "12.") << qv;
  // The C++ interface the result check uses says the same.
  EXPECT_EQ(QPDF::QPDFVersion(), qv);

  auto avcodec_ver = reinterpret_cast<unsigned (*)()>(dlsym(lib, "avcodec_version"));
  ASSERT_NE(avcodec_ver, nullptr);
  EXPECT_EQ(avcodec_ver() >> 16, 62u);

  auto avif_ver = reinterpret_cast<const char* (*)()>(dlsym(lib, "avifVersion"));
  ASSERT_NE(avif_ver, nullptr);
  const std::string av = avif_ver();
  EXPECT_EQ(av.substr(0, 2), "1.") << av;
  // Left loaded: what its libraries set up at load time is theirs to keep.
}

// Every native demuxer and decoder of Debian 12's FFmpeg (its command line stays installed),
// so that no real input that opened before fails now. Left out on purpose: what comes from
// other libraries (AV1 has dav1d), hardware decoders, capture devices, network-only inputs
// (the job reads a descriptor), and what upstream has removed since.
TEST(PlatformLibraries, FfmpegReadsEverythingDebiansNativeBuildReads) {
  const std::set<std::string> not_wanted = {
      // capture devices (libavdevice)
      "alsa", "fbdev", "iec61883", "jack", "kmsgrab", "lavfi", "libcdio", "libdc1394", "openal",
      "oss", "pulse", "v4l2", "video4linux2", "x11grab",
      // input only from the network
      "rtp", "rtsp", "sap", "sdp",
      // removed upstream (FFmpeg 7)
      "ayuv"};
  const auto wanted = [&](const std::string& name) {
    if (name.rfind("lib", 0) == 0 || not_wanted.count(name)) return false;
    for (const char* hw : {"_cuvid", "_qsv", "_v4l2m2m", "_mediacodec", "_vaapi", "_vdpau"}) {
      const std::string suffix(hw);
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return false;
      }
    }
    return true;
  };
  // "ffmpeg -demuxers": " D  name[,name...]  description"; "-decoders": " VFS..D name  desc".
  size_t demuxers = 0, decoders = 0;
  for (const std::string& l : command_lines("ffmpeg -hide_banner -demuxers 2>/dev/null")) {
    if (l.size() < 5 || l[1] != 'D' || l.find(" = ") != std::string::npos) continue;
    const size_t b = l.find_first_not_of(' ', 3);
    const std::string names = l.substr(b, l.find(' ', b) - b);
    size_t start = 0;
    while (start < names.size()) {
      size_t end = names.find(',', start);
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(start, end - start);
      start = end + 1;
      if (!wanted(name)) continue;
      ++demuxers;
      EXPECT_NE(av_find_input_format(name.c_str()), nullptr) << "demuxer " << name;
    }
  }
  bool listing = false;
  for (const std::string& l : command_lines("ffmpeg -hide_banner -decoders 2>/dev/null")) {
    if (l.find("------") != std::string::npos) {
      listing = true;
      continue;
    }
    if (!listing || l.size() < 9) continue;
    const size_t b = l.find_first_not_of(' ', 8);
    const std::string name = l.substr(b, l.find(' ', b) - b);
    if (!wanted(name)) continue;
    ++decoders;
    EXPECT_NE(avcodec_find_decoder_by_name(name.c_str()), nullptr) << "decoder " << name;
  }
  // Debian 12's build lists hundreds of each; far fewer means the listing was not read.
  EXPECT_GT(demuxers, 300u);
  EXPECT_GT(decoders, 400u);
  EXPECT_NE(avcodec_find_decoder_by_name("libdav1d"), nullptr);
}

}  // namespace
