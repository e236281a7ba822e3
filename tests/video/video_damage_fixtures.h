// video_damage_fixtures.h - damaged copies of clips made by video_fixtures: packets whose bytes
// are overwritten, initialisation segments without samples, an AVI whose audio clock is wrong.
#pragma once

#include <string>
#include <vector>

namespace vfix {

// A copy of path whose packets of the first stream of that type ("video", "audio") at the
// given indices (in file order) start with `bytes` (each overwritten with the byte 0xff for a
// video packet, whose NAL length then exceeds the packet, and 0x00 for an audio packet,
// whose frame header is then gone).
std::string with_damaged_packets(const std::string& name, const std::string& path,
                                 const std::string& type, const std::vector<int>& indices,
                                 int bytes = 4);

// An initialisation segment: `ffmpeg <args>` written as fragmented MP4 with an empty moov,
// cut after the moov, so that it has tracks and no sample.
std::string init_segment(const std::string& name, const std::string& args);

// A copy of an AVI whose audio stream header counts 100 times too many units per second and
// says one byte per sample, as a writer with a wrong block size does: every packet is then
// stamped 1/100 of its length after the one before.
std::string with_broken_audio_clock(const std::string& name, const std::string& avi);

}  // namespace vfix
