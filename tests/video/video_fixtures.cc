// video_fixtures.cc - see video_fixtures.h.
#include "video_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <sstream>

#include "test_util.h"

namespace vfix {
namespace {

// Made on first use and removed with its content when the process exits, so paths handed out by
// clip and out_path stay valid across the tests of one run.
TempDir& folder() {
  static TempDir dir;
  return dir;
}

// Finished files by name, shared by clip and joined_ts. The key is the name alone, not the
// arguments the file was made with.
std::map<std::string, std::string>& made() {
  static std::map<std::string, std::string> m;
  return m;
}

// Empty lines are dropped, so no output gives an empty vector, which callers test for.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string probe(const std::string& args, const std::string& path) {
  return command_output("ffprobe -v error " + args + " " + shell_quote(path) + " 2>/dev/null");
}

// The time of each decoded picture of the first video stream (seconds).
std::vector<double> picture_times(const std::string& path) {
  std::vector<double> times;
  for (const std::string& line :
       lines_of(probe("-select_streams v:0 -show_entries frame=best_effort_timestamp_time -of "
                      "csv=p=0",
                      path))) {
    // A time of N/A becomes 0 instead of being skipped: entry f has to stay the time of picture f
    // in gray_pictures.
    times.push_back(std::atof(line.c_str()));
  }
  return times;
}

// Every decoded picture once, as gray bytes: no repeats filling a late start or a gap.
std::string gray_pictures(const std::string& path) {
  // The pictures follow each other with no header or separator, so the caller has to know the
  // picture size to split them.
  return command_output("ffmpeg -nostdin -v error -i " + shell_quote(path) +
                        " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray -"
                        " 2>/dev/null");
}

// The loudness of each sample of the first audio stream, mixed down to one channel.
std::vector<int> sound_levels(const std::string& path) {
  const std::string pcm = command_output("ffmpeg -nostdin -v error -i " + shell_quote(path) +
                                         " -map 0:a:0 -f s16le -ac 1 - 2>/dev/null");
  std::vector<int> level(pcm.size() / 2);
  for (size_t i = 0; i < level.size(); ++i) {
    // The casts to unsigned char matter: a negative char would spread its sign bits over the other
    // byte in the OR. The bytes 0x18 0xfc make 0xfc18, which is -1000 as int16_t, so the level is
    // 1000.
    const auto lo = static_cast<unsigned char>(pcm[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
    level[i] = std::abs(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
  }
  return level;
}

}  // namespace

// Only builds the path: nothing is created or recorded in made(). Writing to a name that clip also
// uses would change the cached clip for later callers.
std::string out_path(const std::string& name) { return folder().file(name); }

std::string clip(const std::string& name, const std::string& args) {
  // A second call with the same name returns the first file and ignores its args, so different
  // arguments need different names. The args reach the shell unquoted and must carry their own
  // quoting.
  auto it = made().find(name);
  if (it != made().end()) return it->second;
  const std::string path = folder().file(name);
  run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + shell_quote(path));
  made()[name] = path;
  return path;
}

std::string video_src(int w, int h, int frames, int rate) {
  std::ostringstream s;
  // The cast keeps the fraction: 12 frames at 25 per second last 0.48 s, where an integer division
  // would give 0.
  s << "-f lavfi -i testsrc2=s=" << w << "x" << h << ":r=" << rate << ":d="
    << static_cast<double>(frames) / rate;
  return s.str();
}

std::string audio_src(double seconds, int rate) {
  std::ostringstream s;
  s << "-f lavfi -i sine=f=440:r=" << rate << ":d=" << seconds;
  return s.str();
}

std::string basic_mp4() {
  return clip("basic.mp4", video_src() + " " + audio_src() +
                               " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
}

// Transport stream packets stand on their own, so two files can be joined by appending bytes. The
// second part is written with its stamps moved on by 1 s. No ffmpeg command writes the joined
// file, so it is entered in made() by hand.
std::string joined_ts() {
  const std::string joined = folder().file("joined.ts");
  if (made().count("joined.ts") != 0) return joined;
  const std::string codecs = " -c:v libx264 -preset ultrafast -c:a aac";
  std::vector<uint8_t> bytes =
      read_file(clip("part1.ts", video_src() + " " + audio_src(1.1) + codecs));
  const std::vector<uint8_t> tail = read_file(
      clip("part2.ts", video_src() + " " + audio_src() + codecs + " -output_ts_offset 1"));
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  write_file(joined, bytes);
  made()["joined.ts"] = joined;
  return joined;
}

std::string clap_clip(const std::string& name, const std::string& codecs, double delay,
                      double flash, double length) {
  // Pictures come at 25 per second, so 0.8 s is picture 20. A flash time off that 0.04 s grid is
  // rounded and no longer meets the beep exactly.
  const long flash_frame = std::lround(flash * 25);
  // The beep is placed on the sound's own clock, before any offset. With flash 0.8 and delay 0.2
  // it is made at 0.6 and shifted to 0.8; with delay -0.2 it is made at 1.0 and the picture is
  // shifted instead, from 0.8 to 1.0. Both meet, so delay must not exceed flash.
  const double beep = flash - delay;
  std::ostringstream s;
  // -itsoffset applies to the input that follows it, so this one must come before the picture
  // source and the other one between the two sources.
  if (delay < 0) s << "-itsoffset " << -delay << " ";
  s << "-f lavfi -i color=c=black:s=96x64:r=25:d=" << length
    << ",drawbox=c=white:t=fill:enable='eq(n\\," << flash_frame << ")' ";
  if (delay > 0) s << "-itsoffset " << delay << " ";
  // The sound lasts length - delay, so that after the shift both streams end together.
  s << "-f lavfi -i \"aevalsrc=if(between(t\\," << beep << "\\," << beep + 0.05
    << ")\\,sin(2*PI*1000*t)\\,0):s=48000:d=" << length - delay << "\" " << codecs;
  return clip(name, s.str());
}

std::string without_video_pts(const std::string& name, const std::string& ts, bool all) {
  std::vector<uint8_t> b = read_file(ts);
  // M2TS puts a 4-byte arrival time before each 188-byte packet.
  const size_t prefix = b.size() > 4 && b[0] != 0x47 && b[4] == 0x47 ? 4 : 0;
  const size_t step = 188 + prefix;
  for (size_t off = prefix; off + 188 <= b.size(); off += step) {
    const uint8_t* p = &b[off];
    if ((p[1] & 0x40) == 0) continue;  // no PES starts in this packet
    size_t i = 4;
    // The field has one length byte and then that many bytes: a length of 7 moves i from 4 to 12.
    if (p[3] & 0x20) i += 1 + p[4];  // adaptation field
    // The length byte can carry i past the packet, so the range is tested before p[i] is read. The
    // three bytes 0, 0, 1 are the PES start code.
    if (i + 9 > 188 || p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    if ((p[i + 3] & 0xf0) != 0xe0) continue;  // not a video PES
    // Clear PTS_DTS_flags; the header length stays, so the stamp bytes read as stuffing.
    b[off + i + 7] &= 0x3f;
    if (!all) break;
  }
  const std::string path = out_path(name);
  write_file(path, b);
  return path;
}

std::string without_ts_packets_after_tables(const std::string& name, const std::string& ts,
                                            int count) {
  std::vector<uint8_t> b = read_file(ts);
  // Two packets stay at the front. A count of 3 removes bytes 376 up to 940. This assumes plain
  // 188-byte packets, without the M2TS prefix.
  const size_t from = 2 * 188, to = from + static_cast<size_t>(count) * 188;
  // A file too short for the whole cut is copied unchanged.
  if (to <= b.size()) {
    b.erase(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
  }
  const std::string path = out_path(name);
  write_file(path, b);
  return path;
}

double first_picture_time(const std::string& path) {
  const std::vector<std::string> times = lines_of(
      probe("-select_streams v:0 -read_intervals %+#25 -show_entries "
            "frame=best_effort_timestamp_time -of csv=p=0",
            path));
  // Without a video stream the map is empty and this gives an empty string, which has no slash and
  // ends in -1 below.
  const std::string rate = stream_of(path, "video")["r_frame_rate"];
  const size_t slash = rate.find('/');
  if (slash == std::string::npos) return -1;
  // The rate is a fraction, such as 30000/1001 for about 29.97.
  const double fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
  // The first pictures may have no time, so the first one that has a time is counted back. At 25
  // fps, a picture with index 2 at 0.52 s gives 0.52 - 2/25 = 0.44 s.
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i].compare(0, 3, "N/A") != 0) return std::atof(times[i].c_str()) - i / fps;
  }
  return -1;
}

// Picks the brightest picture by the sum of its gray bytes, the earliest one on a tie. There is no
// threshold: a clip without a flash still gives the time of some picture, and -1 means that no
// time was found for the pick.
double flash_time(const std::string& path) {
  const std::vector<double> times = picture_times(path);
  const std::string gray = gray_pictures(path);
  // The picture size of clap_clip. A clip of another size would be split at the wrong places.
  const size_t one = 96 * 64;
  size_t best = 0;
  long best_sum = -1;
  for (size_t f = 0; (f + 1) * one <= gray.size(); ++f) {
    long sum = 0;
    for (size_t i = 0; i < one; ++i) sum += static_cast<unsigned char>(gray[f * one + i]);
    if (sum > best_sum) {
      best_sum = sum;
      best = f;
    }
  }
  return best < times.size() ? times[best] : -1;
}

// Adds the position of the first loud sample to the time of the first decoded frame; later stamps
// are not read. A first frame at 0.021 s and sample 37392 at 48000 Hz give 0.021 + 0.779 = 0.8 s.
double beep_time(const std::string& path) {
  // The first decoded frame's time (the first packet may be priming the decoder skips).
  const std::vector<std::string> first = lines_of(
      probe("-select_streams a:0 -read_intervals %+#8 -show_entries "
            "frame=best_effort_timestamp_time -of csv=p=0",
            path));
  const std::string rate = stream_of(path, "audio")["sample_rate"];
  if (first.empty() || rate.empty()) return -1;
  const std::vector<int> level = sound_levels(path);
  // Half the loudest sample: a downmix of many channels makes the beep quieter.
  const int peak = level.empty() ? 0 : *std::max_element(level.begin(), level.end());
  // A peak of 1000 or less counts as silence; otherwise half of a faint noise would pass for a
  // beep.
  for (size_t i = 0; peak > 1000 && i < level.size(); ++i) {
    if (2 * level[i] > peak) return std::atof(first[0].c_str()) + i / std::stod(rate);
  }
  return -1;
}

// Unlike flash_time, this needs a real flash: a picture counts as white when its mean gray is
// above 128, and a run of white pictures gives one entry, the time of its first.
std::vector<double> flash_times(const std::string& path) {
  const std::vector<double> times = picture_times(path);
  const std::string gray = gray_pictures(path);
  const size_t one = 96 * 64;
  std::vector<double> flashes;
  bool was_white = false;
  for (size_t f = 0; (f + 1) * one <= gray.size() && f < times.size(); ++f) {
    long sum = 0;
    for (size_t i = 0; i < one; ++i) sum += static_cast<unsigned char>(gray[f * one + i]);
    const bool white = sum > static_cast<long>(one) * 128;
    if (white && !was_white) flashes.push_back(times[f]);
    was_white = white;
  }
  return flashes;
}

std::vector<double> beep_times(const std::string& path) {
  // The first decoded frame's time: a cut clip may start with many packets the decoder skips.
  const std::vector<std::string> first = lines_of(
      probe("-select_streams a:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0",
            path));
  const std::string rate = stream_of(path, "audio")["sample_rate"];
  if (first.empty() || rate.empty()) return {};
  const std::vector<int> level = sound_levels(path);
  const int peak = level.empty() ? 0 : *std::max_element(level.begin(), level.end());
  const double start = std::atof(first[0].c_str()), sr = std::stod(rate);
  std::vector<double> beeps;
  // Far enough back that the first loud sample counts as an onset, even at a negative time.
  double last = -1e9;
  for (size_t i = 0; peak > 1000 && i < level.size(); ++i) {
    if (2 * level[i] <= peak) continue;
    const double t = start + i / sr;
    // Onsets: loud samples after half a second of quiet.
    if (t - last > 0.5) beeps.push_back(t);
    // Moves on with every loud sample, not just with onsets. Within a beep from 0.8 to 0.85 s the
    // loud samples lie close together and add nothing, while one at 2.8 s follows a long quiet and
    // starts a new beep.
    last = t;
  }
  return beeps;
}

// A missing stream or an N/A value gives 0, the same as a stream that starts at 0.
double start_time(const std::string& path, const std::string& type) {
  return std::atof(stream_of(path, type)["start_time"].c_str());
}

double format_duration(const std::string& path) {
  return std::atof(probe("-show_entries format=duration -of csv=p=0", path).c_str());
}

// Turns each line into one map entry: streams.stream.1.codec_type="audio" becomes
// out[1]["codec_type"] = "audio". Only the first dot after the index splits, so nested keys keep
// theirs, as in tags.language.
std::vector<std::map<std::string, std::string>> streams(const std::string& path) {
  std::vector<std::map<std::string, std::string>> out;
  for (const std::string& line : lines_of(probe("-show_streams -of flat", path))) {
    // streams.stream.N.key="value"
    const std::string prefix = "streams.stream.";
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t dot = line.find('.', prefix.size());
    const size_t eq = line.find('=', dot);
    if (dot == std::string::npos || eq == std::string::npos) continue;
    const size_t index = std::stoul(line.substr(prefix.size(), dot - prefix.size()));
    if (out.size() <= index) out.resize(index + 1);
    std::string value = line.substr(eq + 1);
    // Numbers may come without quotes and are kept as they are.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    out[index][line.substr(dot + 1, eq - dot - 1)] = value;
  }
  return out;
}

// The first stream of the type, or an empty map, so callers can index the result with a key and
// get an empty string.
std::map<std::string, std::string> stream_of(const std::string& path, const std::string& type) {
  for (const auto& s : streams(path)) {
    auto it = s.find("codec_type");
    if (it != s.end() && it->second == type) return s;
  }
  return {};
}

static std::vector<long long> packet_field(const std::string& path, const std::string& type,
                                           const std::string& field) {
  const std::string sel = type == "video" ? "v:0" : "a:0";
  std::vector<long long> out;
  for (const std::string& line :
       lines_of(probe("-select_streams " + sel + " -show_entries packet=" + field +
                          " -of csv=p=0",
                      path))) {
    // std::stoll throws on N/A, so each packet listed must carry the field.
    out.push_back(std::stoll(line));
  }
  return out;
}

std::vector<long long> packet_pts(const std::string& path, const std::string& type) {
  std::vector<long long> pts = packet_field(path, type, "pts");
  // Packets are stored in decoding order, so with B-frames the times may read 0, 3, 1, 2. Sorting
  // gives display order, and the steps between neighbours then make sense.
  std::sort(pts.begin(), pts.end());
  return pts;
}

// Left in file order, so entry i need not belong to entry i of the sorted packet_pts.
std::vector<long long> packet_durations(const std::string& path, const std::string& type) {
  return packet_field(path, type, "duration");
}

// Counts by decoding, so a packet that yields no picture is not counted, whatever the container's
// header says. Gives -1 when ffprobe prints nothing.
int video_frame_count(const std::string& path) {
  const std::string text =
      probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0",
            path);
  return text.empty() ? -1 : std::stoi(text);
}

bool probes_clean(const std::string& path) {
  const std::string cmd = "ffprobe -v error -show_format -show_streams " + shell_quote(path) +
                          " >/dev/null 2>&1";
  // The status is compared here, so a failed probe gives false instead of failing the test. The
  // second command decodes the whole file with its errors sent to standard output, and a single
  // message there makes the result false.
  return run_command(cmd, false) == 0 &&
         command_output("ffmpeg -nostdin -v error -i " + shell_quote(path) +
                        " -f null - 2>&1")
             .empty();
}

long long box_offset(const std::string& path, const std::string& box) {
  const std::vector<uint8_t> bytes = read_file(path);
  uint64_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    uint64_t size = (uint64_t(bytes[pos]) << 24) | (uint64_t(bytes[pos + 1]) << 16) |
                    (uint64_t(bytes[pos + 2]) << 8) | uint64_t(bytes[pos + 3]);
    const std::string type(bytes.begin() + static_cast<long>(pos + 4),
                           bytes.begin() + static_cast<long>(pos + 8));
    // Compared before the size is looked at, so a last box of size 0, which runs to the end of the
    // file, is still found. Boxes inside other boxes are not searched.
    if (type == box) return static_cast<long long>(pos);
    // A size of 1 means that the real size is in the 8 bytes after the type.
    if (size == 1 && pos + 16 <= bytes.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | bytes[pos + 8 + static_cast<uint64_t>(i)];
    }
    if (size < 8) break;
    pos += size;
  }
  return -1;
}

std::vector<unsigned char> first_frame_rgb(const std::string& path, int w, int h) {
  const std::string raw = out_path("frame.rgb");
  run_command("ffmpeg -nostdin -v error -y -i " + shell_quote(path) +
              " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + shell_quote(raw));
  std::vector<unsigned char> rgb = read_file(raw);
  // A picture of another size gives an empty result, so callers never index into wrong data.
  if (rgb.size() != static_cast<size_t>(w) * h * 3) rgb.clear();
  return rgb;
}

std::vector<std::vector<unsigned char>> frames_rgb(const std::string& path, int w, int h) {
  // One raw file is rewritten by each call; the pictures returned are copies and do not depend on
  // it.
  const std::string raw = out_path("frames.rgb");
  run_command("ffmpeg -nostdin -v error -y -i " + shell_quote(path) +
              " -f rawvideo -pix_fmt rgb24 " + shell_quote(raw));
  const std::vector<unsigned char> all = read_file(raw);
  const size_t one = static_cast<size_t>(w) * h * 3;
  std::vector<std::vector<unsigned char>> frames;
  // Bytes at the end that do not fill a picture are left out.
  for (size_t pos = 0; pos + one <= all.size(); pos += one) {
    frames.emplace_back(all.begin() + static_cast<long>(pos),
                        all.begin() + static_cast<long>(pos + one));
  }
  return frames;
}

}  // namespace vfix
