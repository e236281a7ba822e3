// video_damage_fixtures.cc - see video_damage_fixtures.h.
#include "video_damage_fixtures.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "test_util.h"
#include "video_fixtures.h"

namespace vfix {
namespace {

// Nothing is checked here, so the caller must leave four bytes from `at`; init_segment does so
// with its `at + 8 <= b.size()`.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::string with_damaged_packets(const std::string& name, const std::string& path,
                                 const std::string& type, const std::vector<int>& indices,
                                 int bytes) {
  std::vector<uint8_t> b = read_file(path);
  // The first letter of the type makes the stream selector, so "video" gives v:0. The answers are
  // byte offsets into the whole file, which is why the loop below can use them directly as indices
  // into b.
  const std::string positions = command_output(
      "ffprobe -v error -select_streams " + type.substr(0, 1) +
      ":0 -show_entries packet=pos -of csv=p=0 " + shell_quote(path));
  std::vector<long long> pos;
  std::istringstream in(positions);
  for (std::string line; std::getline(in, line);) {
    // Side data of a packet adds lines of its own.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      pos.push_back(std::stoll(line));
    }
  }
  const uint8_t fill = type == "video" ? 0xff : 0x00;
  for (int i : indices) {
    // An index past the last packet is passed over without an error, so a short clip gets fewer
    // damaged packets than asked.
    if (i < 0 || static_cast<size_t>(i) >= pos.size()) continue;
    const size_t at = static_cast<size_t>(pos[static_cast<size_t>(i)]);
    for (int k = 0; k < bytes && at + static_cast<size_t>(k) < b.size(); ++k) {
      b[at + static_cast<size_t>(k)] = fill;
    }
  }
  const std::string out = out_path(name);
  write_file(out, b);
  return out;
}

std::string init_segment(const std::string& name, const std::string& args) {
  std::vector<uint8_t> b =
      read_file(clip(name + ".frag.mp4", args + " -movflags frag_keyframe+empty_moov"));
  size_t at = 0;
  // Walks the top-level boxes, whose size counts their own 8-byte header. With an ftyp of 28 bytes
  // and a moov of 1200, `at` goes 0, 28, 1228, and the file is cut at 1228.
  while (at + 8 <= b.size()) {
    const uint32_t size = be32(b, at);
    const bool moov = std::memcmp(&b[at + 4], "moov", 4) == 0;
    // MP4 gives the sizes 0 and 1 special meanings; stopping on them also keeps the walk from
    // standing still.
    if (size < 8) break;
    at += size;
    if (moov) break;
  }
  if (at < b.size()) b.resize(at);
  const std::string out = out_path(name);
  write_file(out, b);
  return out;
}

std::string with_broken_audio_clock(const std::string& name, const std::string& avi) {
  std::vector<uint8_t> b = read_file(avi);
  // strh: fccType, fccHandler, flags, priority+language, initial frames, scale, rate, start,
  // length, buffer size, quality, sample size.
  for (size_t at = 0; at + 60 <= b.size(); ++at) {
    if (std::memcmp(&b[at], "strh", 4) != 0 || std::memcmp(&b[at + 8], "auds", 4) != 0) continue;
    // Skips the chunk's name and its 4-byte size, so the offsets below count from fccType.
    const size_t h = at + 8;
    put_le32(b, h + 24, le32(b, h + 24) * 100);  // rate
    put_le32(b, h + 44, 1);                      // sample size
    // Later audio streams keep their clock.
    break;
  }
  const std::string out = out_path(name);
  write_file(out, b);
  return out;
}

}  // namespace vfix
