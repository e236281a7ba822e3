// platform_libs_test.cc - the product library as the JVM loads it: its Ghostscript, qpdf,
// FFmpeg and libavif are the releases the product ships, from the folders they were built
// into, and none of Debian's own releases of them is linked.
#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <ghostscript/iapi.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#ifndef MQ_LIBRARY
#error "MQ_LIBRARY must name the product's shared library"
#endif

namespace {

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
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen("ldd " MQ_LIBRARY, "r"), pclose);
  ASSERT_TRUE(p);
  std::map<std::string, std::string> resolved;  // stem -> "soname => path"
  char line[4096];
  while (fgets(line, sizeof line, p.get())) {
    const std::string l(line);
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
  dlclose(lib);
}

}  // namespace
