// Records the viewer's frames (32-bit B, G, R, X, rows bottom-up) and the
// device's sound into a Matroska or MP4 file through FFmpeg's libraries:
// H.264 (libx264, constant quality) or FFV1 (lossless), AAC or FLAC sound.
//
// Threads: PushVideo on the capture thread and PushAudio on the sound thread
// only copy into bounded queues (PushHeldVideo queues a frame held for it); a thread of the
// recorder's own converts, encodes and writes. A frame that finds the queue full is dropped
// (counted, and its time slot stays empty in the file, so sound and time stay right).
//
// Time: frames and sound given with their arrival (ns, one clock for both) are
// placed by AvClock: each frame at its time stamp's slot, the sound resampled
// to follow the picture. Without arrivals, frames take one slot each and the
// sound is counted in samples. Either way the file's sound ends with its
// picture: what has not come by the end is silence, what lies past is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "RowOrder.h"

namespace qzn::record {

enum class VideoCodec { H264, FFV1 };
enum class Container { Matroska, Mp4 };

constexpr size_t QUEUE_BYTES = size_t(128) << 20;

struct RecordSettings {
    std::string path;
    Container container = Container::Matroska;
    VideoCodec codec = VideoCodec::H264;
    int crf = 23;  // H.264 quality, 0 (best) to 51
    // libx264's preset; "": the quickest that keeps up here (PresetFor).
    std::string preset;
    int width = 0;   // of the frames pushed
    int height = 0;  // of the frames pushed (a field's for interlaced input)
    // Height written: twice a field's height shows fields line-doubled, as
    // the window does; 0 is height.
    int outputHeight = 0;
    int rate = 0;       // frames (or fields) per second
    int audioRate = 0;  // 0: no sound stream
    // Frames waiting for the encoder at most; 0: about a second's worth,
    // within QUEUE_BYTES (4 at 2160p, 16 at 1080p).
    int queueFrames = 0;
};

struct RecordStats {
    int64_t framesIn = 0;       // frames offered, dropped ones included
    int64_t framesEncoded = 0;  // frames written to the file
    int64_t framesDropped = 0;  // frames the encoder could not take in time
    int64_t audioFrames = 0;    // sample frames written
    int64_t bytes = 0;          // file size so far
    // The picture's time covered, to the end of the last frame offered
    // (frames dropped or lost on the way included).
    double seconds = 0;
    // Sound minus picture (ms, smoothed; positive: the sound is late), and
    // what the sound's clock took: silence put in, input frames cut (with
    // what ended the sound with the picture).
    double audioOffsetMs = 0;
    int64_t audioSilence = 0;
    int64_t audioCut = 0;
};

// Frames waiting for the encoder when the settings leave it open: about a
// second's worth, within QUEUE_BYTES; at least 2.
int DefaultQueueFrames(int width, int height, int rate);

// Parses "h264", "x264", "ffv1" (any case).
bool ParseVideoCodec(const std::string& text, VideoCodec& codec);
// ".mp4" and ".m4v" are MP4, anything else Matroska.
Container ContainerForPath(const std::string& path);
// Why path cannot name a recording ("" when it can): Matroska or MP4 by the
// extension (none: Matroska); "-" is refused.
std::string RecordingFormatRefusal(const std::string& path);

class Recorder {
  public:
    // Opens the file (written in place, as cp writes a file) and starts the
    // encoder thread; null, with the reason in error, when the settings or the
    // file cannot be used (no file it made is left).
    static std::unique_ptr<Recorder> Start(const RecordSettings& settings, std::string& error);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // A frame of width x height x 4 bytes, its rows in the order given, that
    // arrived at arrivalNs (0: not known); copied. False when dropped (the
    // queue was full, the recorder failed or stopped).
    bool PushVideo(const uint8_t* data, size_t length, RowOrder rows = RowOrder::BottomUp,
                   int64_t arrivalNs = 0);
    // The same without the copy: data stays valid and unchanged while hold
    // lives, and the recorder keeps hold until the frame is encoded or
    // dropped (as many frames wait as copies would).
    bool PushHeldVideo(const uint8_t* data, size_t length, RowOrder rows,
                       std::shared_ptr<void> hold, int64_t arrivalNs = 0);
    // 16-bit interleaved samples, 1 or 2 channels, at the audio rate, the
    // last of which arrived at arrivalNs (0: not known); copied.
    void PushAudio(const int16_t* samples, int frames, int channels, int64_t arrivalNs = 0);
    // Encodes what is queued, flushes the encoders and writes the file's
    // index. Returns "" when the file is whole, else why it ends early (it
    // still plays up to the last frame written; without any frame, no file
    // is kept). Later calls return the same.
    std::string Stop();
    // "" while the encoder keeps up; once frames were not encoded in time in
    // the first seconds, what did not keep up and what would (said once).
    std::string KeepUpNotice() const;
    // A write or encode failed (a full disk...): the file was ended there.
    bool Failed() const;
    std::string Error() const;
    RecordStats Stats() const;
    const RecordSettings& Settings() const;

  private:
    struct Impl;
    explicit Recorder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qzn::record
