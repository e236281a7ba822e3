// video_fixtures.h - tiny clips made with the ffmpeg tool once per test process, and ffprobe
// readings of the job's outputs.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vfix {

// A file made by `ffmpeg <args> <file>` in this process's fixture folder (made once, then
// reused). name carries the extension that picks the container.
std::string clip(const std::string& name, const std::string& args);

// A fresh path in the fixture folder (not created).
std::string out_path(const std::string& name);

// Lavfi sources: 96x64 test pattern, 12 frames at 12 fps; a 1 s tone.
std::string video_src(int w = 96, int h = 64, int frames = 12, int rate = 12);
std::string audio_src(double seconds = 1.0, int rate = 44100);

// The standard clip: 96x64 H.264 + AAC in MP4, 12 frames at 12 fps, 1 s of audio.
std::string basic_mp4();

// Two 1 s MPEG-TS recordings (96x64 H.264 at 12 fps, AAC) joined end to end. The second's
// clock goes on from the first's video, and the first's audio runs 0.1 s longer, so a few
// audio packets at the joint step back in time.
std::string joined_ts();

// A clap: 96x64 black pictures at 25 fps for `length` seconds, white on the one frame at
// `flash` seconds of the picture, and a 1 kHz beep of 50 ms at the same instant in audio that
// starts `delay` seconds after the picture (before it when negative) and ends with it.
// codecs: the ffmpeg encoder (and muxer) arguments.
std::string clap_clip(const std::string& name, const std::string& codecs, double delay = 0,
                      double flash = 0.8, double length = 2);

// A copy of an MPEG-TS or M2TS file whose first video PES (every one when all) carries no
// PTS or DTS, so the first picture (every picture) has no timestamp.
std::string without_video_pts(const std::string& name, const std::string& ts, bool all);

// A copy of an MPEG-TS file without the `count` TS packets that follow its first two (the
// tables), so that it starts in the middle of a group of pictures.
std::string without_ts_packets_after_tables(const std::string& name, const std::string& ts,
                                            int count);

// The time of the first decodable picture (seconds): the first decoded one that has a time,
// counted back by the pictures before it at the stream's frame rate.
double first_picture_time(const std::string& path);

// In a clip's decoded output: the time of its brightest picture, and of the first audio
// sample above half the loudest one (seconds; -1 when there is no sound).
double flash_time(const std::string& path);
double beep_time(const std::string& path);
// Every clap of a clip's decoded output: the times of the pictures that turn white (the first
// of each run), and of the beeps' onsets (seconds).
std::vector<double> flash_times(const std::string& path);
std::vector<double> beep_times(const std::string& path);
// ffprobe's start time of the first stream of that type, and the format's duration (seconds).
double start_time(const std::string& path, const std::string& type);
double format_duration(const std::string& path);

// ffprobe -show_streams as one map per stream ("codec_type", "codec_name", "width", ...).
std::vector<std::map<std::string, std::string>> streams(const std::string& path);
// The first stream of that type, or an empty map.
std::map<std::string, std::string> stream_of(const std::string& path, const std::string& type);
// Packet pts (in stream time base units) and durations of the first stream of that type, in
// presentation order.
std::vector<long long> packet_pts(const std::string& path, const std::string& type);
std::vector<long long> packet_durations(const std::string& path, const std::string& type);
// Number of decodable video frames.
int video_frame_count(const std::string& path);
// True when ffprobe reads the file without an error.
bool probes_clean(const std::string& path);
// Offsets of the top-level boxes "moov" and "mdat" (-1 when missing).
long long box_offset(const std::string& path, const std::string& box);
// The first video frame as RGB24 (w*h*3 bytes).
std::vector<unsigned char> first_frame_rgb(const std::string& path, int w, int h);
// Every video frame as RGB24, one w*h*3 buffer each.
std::vector<std::vector<unsigned char>> frames_rgb(const std::string& path, int w, int h);

}  // namespace vfix
