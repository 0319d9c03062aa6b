// Which libx264 preset a recording runs when none is asked for, and what to
// say when the machine does not keep up with it. Measured on a 2-core
// machine (bench/viewer/run.sh --record): veryfast keeps up to 1080p30,
// superfast to 1080p60, beyond that only ultrafast does.
#pragma once

#include <cstdint>
#include <string>

namespace qzn::record {

// The preset for frames of width x height at rate frames a second.
std::string PresetFor(int width, int height, int rate);
// The next faster preset ("" when preset is the fastest or not known).
std::string FasterPreset(const std::string& preset);
// The notice after the first seconds of a recording that dropped frames:
// what did not keep up and what would.
std::string KeepUpNotice(int width, int height, int rate, const std::string& preset,
                         int64_t dropped, int64_t offered);

}  // namespace qzn::record
