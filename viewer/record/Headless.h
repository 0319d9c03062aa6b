// The viewer without a window: one snapshot, or a recording of a given
// length, of a capture device through the capture library.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "Recorder.h"
#include "RecordingParts.h"

namespace qzn::record {

struct HeadlessOptions {
    std::string device;        // as the device list names it
    std::string snapshotPath;  // a snapshot, or
    std::string recordPath;    // a recording of
    double seconds = 0;        // this long (frames: seconds x the signal's rate)
    VideoCodec codec = VideoCodec::H264;
    int crf = 23;
    // Called about every 50 ms while recording with the frames taken so far
    // (tests unplug the pattern device from it).
    std::function<void(int64_t frames)> progress;
    // Where the recording goes on in the next file (--split), and how long
    // it waits for the device or its signal to come back (--resume-within).
    SplitRule split;
    double resumeSeconds = DEFAULT_RESUME_SECONDS;
    FreeSpaceProbe freeSpace;  // null: the file system's
    // Beside progress: the frames the encoder has written to the file so far.
    std::function<void(int64_t frames)> encodedProgress;
};

// A recording goes on over several files after a signal change, an unplug
// and replug or a split (name.mkv, name-2.mkv...); --seconds is their sum.
// Exit status: 0 done; 1 the snapshot or the recording failed or ended
// early (a recording's file then still plays to its last frame); 10 nothing
// was started (no such device, no signal, a file that cannot be written).
// What happened goes to out, failures to err, each line starting "viewer: ".
int RunHeadless(const HeadlessOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qzn::record
