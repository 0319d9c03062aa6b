// Snapshots and recordings: the recorder on its own (synthetic frames), and
// the window-less runs on the pattern device, every file read back through
// libavformat and decoded.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "CaptureSession.h"
#include "Headless.h"
#include "PatternSource.h"
#include "QZN_KVT_SDK.h"
#include "QZN_KVT_Simulation.h"
#include "Recorder.h"
#include "RecordingParts.h"
#include "SessionRecorder.h"
#include "Snapshot.h"

namespace fs = std::filesystem;
using namespace qzn::record;

namespace {

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/qzn-record-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

struct StreamFacts {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;
    int width = 0, height = 0;
    int sampleRate = 0, channels = 0;
    int64_t packets = 0;
    int64_t decoded = 0;
    int64_t decodeErrors = 0;
    double seconds = 0;  // last packet's end
    // Largest step between two frames' times, in frames (1 when none missing).
    double largestStep = 0;
    std::vector<std::vector<uint8_t>> rgb;  // decoded video, top-down RGB24
};

struct FileFacts {
    bool opened = false;
    double duration = 0;
    std::map<int, StreamFacts> streams;
    const StreamFacts* Of(AVMediaType type) const {
        for (auto& [i, s] : streams)
            if (s.type == type) return &s;
        return nullptr;
    }
};

// Opens a file as a player would, reads every packet and decodes it.
FileFacts ReadBack(const std::string& path, bool keepPixels = false) {
    FileFacts facts;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return facts;
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return facts;
    }
    facts.opened = true;
    facts.duration = format->duration > 0 ? double(format->duration) / AV_TIME_BASE : 0;
    std::map<int, AVCodecContext*> decoders;
    std::map<int, std::vector<int64_t>> times;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* p = format->streams[i]->codecpar;
        StreamFacts& s = facts.streams[int(i)];
        s.type = p->codec_type;
        s.codec = avcodec_get_name(p->codec_id);
        s.width = p->width;
        s.height = p->height;
        s.sampleRate = p->sample_rate;
        s.channels = p->ch_layout.nb_channels;
        const AVCodec* codec = avcodec_find_decoder(p->codec_id);
        AVCodecContext* c = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(c, p);
        avcodec_open2(c, codec, nullptr);
        decoders[int(i)] = c;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&](int index) {
        StreamFacts& s = facts.streams[index];
        while (avcodec_receive_frame(decoders[index], frame) == 0) {
            ++s.decoded;
            if (keepPixels && s.type == AVMEDIA_TYPE_VIDEO) {
                SwsContext* sws = sws_getContext(
                    frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                    frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
                // As a player shows it: by the matrix the stream names.
                const int* matrix = sws_getCoefficients(
                    frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
                sws_setColorspaceDetails(sws, matrix, frame->color_range == AVCOL_RANGE_JPEG,
                                         matrix, 1, 0, 1 << 16, 1 << 16);
                std::vector<uint8_t> rgb(size_t(frame->width) * size_t(frame->height) * 3);
                uint8_t* dst[1] = {rgb.data()};
                const int stride[1] = {frame->width * 3};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
                sws_freeContext(sws);
                s.rgb.push_back(std::move(rgb));
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        const int index = packet->stream_index;
        StreamFacts& s = facts.streams[index];
        const AVRational tb = format->streams[index]->time_base;
        ++s.packets;
        if (packet->pts != AV_NOPTS_VALUE) {
            times[index].push_back(packet->pts);
            s.seconds = std::max(s.seconds, double(packet->pts + packet->duration) * av_q2d(tb));
        }
        if (avcodec_send_packet(decoders[index], packet) < 0) ++s.decodeErrors;
        receive(index);
        av_packet_unref(packet);
    }
    for (auto& [index, c] : decoders) {
        avcodec_send_packet(c, nullptr);
        receive(index);
        StreamFacts& s = facts.streams[index];
        auto& t = times[index];
        std::sort(t.begin(), t.end());
        const AVStream* st = format->streams[index];
        if (s.type == AVMEDIA_TYPE_VIDEO && st->avg_frame_rate.num > 0 && t.size() > 1) {
            const double frame = 1 / av_q2d(st->avg_frame_rate) / av_q2d(st->time_base);
            for (size_t i = 1; i < t.size(); ++i)
                s.largestStep = std::max(s.largestStep, double(t[i] - t[i - 1]) / frame);
        }
        avcodec_free_context(&c);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return facts;
}

// A synthetic frame: 8 vertical bars whose colours depend on n, rows bottom-up.
std::vector<uint8_t> SyntheticFrame(int width, int height, int n) {
    std::vector<uint8_t> f(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &f[(size_t(y) * size_t(width) + size_t(x)) * 4];
            const int bar = x * 8 / width;
            p[0] = uint8_t(bar * 32);
            p[1] = uint8_t(n * 7);
            p[2] = uint8_t(y < height / 2 ? 200 : 40);  // bottom-up: red in the lower half
            p[3] = 0;
        }
    return f;
}

RecordSettings Small(const std::string& path, VideoCodec codec, int audioRate) {
    RecordSettings s;
    s.path = path;
    s.container = ContainerForPath(path);
    s.codec = codec;
    s.width = 320;
    s.height = 240;
    s.rate = 30;
    s.audioRate = audioRate;
    s.preset = "ultrafast";
    return s;
}

TEST(Recorder, RefusesSettingsItCannotWriteAndLeavesNoFile) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        VideoCodec codec;
        int crf;
        int width;
        const char* says;
    } cases[] = {
        {"FFV1 in MP4", dir / "a.mp4", VideoCodec::FFV1, 23, 320, "Matroska"},
        {"quality out of range", dir / "b.mkv", VideoCodec::H264, 52, 320, "CRF"},
        {"no video", dir / "c.mkv", VideoCodec::H264, 23, 0, "no video"},
        {"missing folder", dir / "none/d.mkv", VideoCodec::H264, 23, 320, "cannot write"},
        {"a folder", dir.Path(), VideoCodec::FFV1, 23, 320, "cannot write"},
    };
    for (const Case& c : cases) {
        RecordSettings s = Small(c.path, c.codec, 48000);
        s.crf = c.crf;
        s.width = c.width;
        std::string error;
        EXPECT_EQ(Recorder::Start(s, error), nullptr) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        if (c.path != dir.Path()) {
            EXPECT_FALSE(fs::exists(c.path)) << c.name;
        }
    }
}

// Every container and codec: what goes in comes back, with its sound; FFV1
// pixel for pixel (so the rows are the right way up), H.264 near enough.
TEST(Recorder, FilesReadBackWithEveryFrameAndTheSound) {
    TempDir dir;
    struct Case {
        std::string file;
        VideoCodec codec;
        const char* video;
        const char* audio;
    } cases[] = {
        {"h264.mkv", VideoCodec::H264, "h264", "aac"},
        {"h264.mp4", VideoCodec::H264, "h264", "aac"},
        {"ffv1.mkv", VideoCodec::FFV1, "ffv1", "flac"},
    };
    constexpr int FRAMES = 45;  // 1.5 s at 30
    for (const Case& c : cases) {
        std::string error;
        RecordSettings settings = Small(dir / c.file, c.codec, 48000);
        settings.queueFrames = FRAMES;  // nothing dropped, however slow the machine
        auto r = Recorder::Start(settings, error);
        ASSERT_NE(r, nullptr) << c.file << ": " << error;
        std::vector<int16_t> sound(1600 * 2, 1000);  // 1/30 s of stereo
        for (int n = 0; n < FRAMES; ++n) {
            const auto f = SyntheticFrame(320, 240, n);
            EXPECT_TRUE(r->PushVideo(f.data(), f.size()));
            r->PushAudio(sound.data(), 1600, 2);
        }
        EXPECT_EQ(r->Stop(), "") << c.file;
        const RecordStats stats = r->Stats();
        EXPECT_EQ(stats.framesEncoded, FRAMES) << c.file;
        EXPECT_EQ(stats.bytes, int64_t(fs::file_size(dir / c.file))) << c.file;

        const FileFacts facts = ReadBack(dir / c.file, true);
        ASSERT_TRUE(facts.opened) << c.file;
        const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
        const StreamFacts* a = facts.Of(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(v && a) << c.file;
        EXPECT_EQ(v->codec, c.video);
        EXPECT_EQ(a->codec, c.audio);
        EXPECT_EQ(v->width, 320);
        EXPECT_EQ(v->height, 240);
        EXPECT_EQ(v->decoded, FRAMES) << c.file;
        EXPECT_EQ(v->decodeErrors, 0) << c.file;
        EXPECT_LE(v->largestStep, 1.5) << c.file;
        EXPECT_NEAR(v->seconds, 1.5, 0.04) << c.file;
        EXPECT_EQ(a->sampleRate, 48000);
        EXPECT_EQ(a->channels, 2);
        EXPECT_NEAR(a->seconds, 1.5, 0.05) << c.file;
        ASSERT_EQ(v->rgb.size(), size_t(FRAMES));
        // Frame 10, top-down: the upper half is the frame's last rows (red 40).
        const auto expected = SyntheticFrame(320, 240, 10);
        int worst = 0;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                const uint8_t* e = &expected[(size_t(239 - y) * 320 + size_t(x)) * 4];
                const uint8_t* g = &v->rgb[10][(size_t(y) * 320 + size_t(x)) * 3];
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(g[k]) - e[2 - k]));
            }
        // H.264 in 4:2:0 blurs the bars' edges.
        EXPECT_LE(worst, c.codec == VideoCodec::FFV1 ? 0 : 48) << c.file;
    }
}

// High-definition frames go into H.264 by BT.709, as the stream says, in
// their own rows: each bar's colour comes back near enough, the red half
// where it was, a field line-doubled, whatever slices the conversion runs in.
TEST(Recorder, HighDefinitionColoursAndRowsComeBack) {
    TempDir dir;
    struct Case {
        const char* file;
        int width, height, outputHeight;
    } cases[] = {
        {"720p.mkv", 1280, 720, 720},
        {"1080i.mkv", 1920, 540, 1080},
        {"2160p.mp4", 3840, 2160, 2160},
    };
    constexpr int FRAMES = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RecordSettings settings = Small(dir / c.file, VideoCodec::H264, 0);
        settings.width = c.width;
        settings.height = c.height;
        settings.outputHeight = c.outputHeight;
        settings.queueFrames = FRAMES;
        std::string error;
        auto r = Recorder::Start(settings, error);
        ASSERT_NE(r, nullptr) << error;
        for (int n = 0; n < FRAMES; ++n) {
            const auto f = SyntheticFrame(c.width, c.height, 10);
            EXPECT_TRUE(r->PushVideo(f.data(), f.size()));
        }
        EXPECT_EQ(r->Stop(), "");
        const FileFacts facts = ReadBack(dir / c.file, true);
        const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(v && v->rgb.size() == size_t(FRAMES));
        ASSERT_EQ(v->height, c.outputHeight);
        const auto expected = SyntheticFrame(c.width, c.height, 10);
        // Away from the bars' edges and the halves' border, which 4:2:0 and
        // the encoder blur.
        const int barWidth = c.width / 8, margin = 8;
        int worst = 0;
        for (int y = 0; y < c.outputHeight; ++y) {
            if (std::abs(y - c.outputHeight / 2) < margin) continue;
            const int row = c.height - 1 - y * c.height / c.outputHeight;  // bottom-up
            for (int x = 0; x < c.width; ++x) {
                if (x % barWidth < margin || x % barWidth >= barWidth - margin) continue;
                const uint8_t* e = &expected[(size_t(row) * size_t(c.width) + size_t(x)) * 4];
                const uint8_t* g =
                    &v->rgb[FRAMES - 1][(size_t(y) * size_t(c.width) + size_t(x)) * 3];
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(g[k]) - e[2 - k]));
            }
        }
        EXPECT_LE(worst, 6);
    }
}

// Frames the encoder cannot take are counted and leave their time empty:
// the file's time still matches the frames offered.
TEST(Recorder, DroppedFramesAreCountedAndKeepTheTime) {
    TempDir dir;
    RecordSettings s = Small(dir / "busy.mkv", VideoCodec::FFV1, 0);
    s.queueFrames = 2;
    std::string error;
    auto r = Recorder::Start(s, error);
    ASSERT_NE(r, nullptr) << error;
    const auto f = SyntheticFrame(320, 240, 1);
    for (int n = 0; n < 60; ++n) r->PushVideo(f.data(), f.size());
    // One more, certain to be kept, closes the recording at frame 61.
    while (!r->PushVideo(f.data(), f.size())) usleep(1000);
    EXPECT_EQ(r->Stop(), "");
    const RecordStats stats = r->Stats();
    EXPECT_GE(stats.framesIn, 61);
    EXPECT_EQ(stats.framesEncoded + stats.framesDropped, stats.framesIn);
    const FileFacts facts = ReadBack(dir / "busy.mkv");
    const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->decoded, stats.framesEncoded);
    EXPECT_NEAR(v->seconds, double(stats.framesIn) / 30, 0.04);
    EXPECT_EQ(facts.Of(AVMEDIA_TYPE_AUDIO), nullptr);
}

// Sound with arrivals follows frames with arrivals, and only them: beside
// frames without any it is counted as it comes, never left out.
TEST(Recorder, TimedSoundBesideUntimedFramesIsCounted) {
    TempDir dir;
    for (const bool framesTimed : {false, true}) {
        const std::string file = dir / (framesTimed ? "timed.mkv" : "untimed.mkv");
        RecordSettings settings = Small(file, VideoCodec::FFV1, 48000);
        settings.queueFrames = 30;
        std::string error;
        auto r = Recorder::Start(settings, error);
        ASSERT_NE(r, nullptr) << error;
        std::vector<int16_t> sound(1600 * 2, 1000);  // 1/30 s of stereo
        const int64_t start = 1000000000;
        for (int n = 0; n < 30; ++n) {
            const auto f = SyntheticFrame(320, 240, n);
            const int64_t at = start + int64_t(n) * 1000000000 / 30;
            EXPECT_TRUE(r->PushVideo(f.data(), f.size(), RowOrder::BottomUp, framesTimed ? at : 0));
            r->PushAudio(sound.data(), 1600, 2, at + 1000000000 / 30);
        }
        EXPECT_EQ(r->Stop(), "");
        const FileFacts facts = ReadBack(file);
        const StreamFacts* a = facts.Of(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(a) << file;
        EXPECT_NEAR(a->seconds, 1.0, 0.1) << file;
    }
}

// The sound thread starved at the end of a recording: its last sound never
// came before the stop, or it ran ahead of the capture thread and brought
// sound past the last frame. Either way the file's sound ends exactly with
// its picture: silence fills what did not come, what lies past is cut.
TEST(Recorder, SoundEndsWithThePictureWhenTheSoundThreadIsBehindOrAhead) {
    TempDir dir;
    struct Case {
        const char* file;
        VideoCodec codec;
        bool framesTimed;
        double soundUntil;  // the last sound's arrival, seconds after the first frame
    } cases[] = {
        {"short.mkv", VideoCodec::H264, true, 1.37},
        {"short.mp4", VideoCodec::H264, true, 1.37},
        {"short-ffv1.mkv", VideoCodec::FFV1, true, 1.37},
        {"long.mkv", VideoCodec::H264, true, 1.62},
        {"long.mp4", VideoCodec::H264, true, 1.62},
        {"long-ffv1.mkv", VideoCodec::FFV1, true, 1.62},
        // Frames without arrivals: the sound is counted, and still ends with them.
        {"untimed-short.mkv", VideoCodec::FFV1, false, 1.37},
        {"untimed-long.mkv", VideoCodec::FFV1, false, 1.62},
    };
    // 1.5 s at 30: all its sound fits the recorder's queue, however slow the
    // encoder (the test pushes faster than real time).
    constexpr int FRAMES = 45;
    constexpr double SECONDS = 1.5;
    constexpr int PERIOD = 480;  // 10 ms of sound
    const int64_t start = 1000000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RecordSettings settings = Small(dir / c.file, c.codec, 48000);
        settings.queueFrames = FRAMES;  // nothing dropped, however slow the machine
        std::string error;
        auto r = Recorder::Start(settings, error);
        ASSERT_NE(r, nullptr) << error;
        std::vector<int16_t> tone(PERIOD * 2);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(i % 2 ? 3000 : -3000);
        // Frames and periods in the order they arrive.
        int n = 0;
        for (int k = 1; n < FRAMES || k * PERIOD <= c.soundUntil * 48000 + 0.5; ++k) {
            const int64_t soundAt = start + int64_t(k) * PERIOD * 1000000000 / 48000;
            for (; n < FRAMES && start + int64_t(n) * 1000000000 / 30 <= soundAt; ++n) {
                const auto f = SyntheticFrame(320, 240, n);
                const int64_t at = start + int64_t(n) * 1000000000 / 30;
                ASSERT_TRUE(
                    r->PushVideo(f.data(), f.size(), RowOrder::BottomUp, c.framesTimed ? at : 0));
            }
            if (k * PERIOD <= c.soundUntil * 48000 + 0.5)
                r->PushAudio(tone.data(), PERIOD, 2, soundAt);
        }
        EXPECT_EQ(r->Stop(), "");
        const RecordStats stats = r->Stats();
        EXPECT_EQ(stats.framesEncoded, FRAMES);
        EXPECT_DOUBLE_EQ(stats.seconds, SECONDS);
        EXPECT_EQ(stats.audioFrames, int64_t(SECONDS * 48000));
        // The summary says what was filled or cut, to a millisecond (counted
        // sound is led in by real time, which the test does not keep).
        if (c.framesTimed) {
            EXPECT_NEAR(double(stats.audioSilence - stats.audioCut),
                        (SECONDS - c.soundUntil) * 48000, 48);
        }
        const FileFacts facts = ReadBack(dir / c.file);
        const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
        const StreamFacts* a = facts.Of(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(v && a);
        EXPECT_NEAR(v->seconds, SECONDS, 0.04);
        // Against the file's own picture (Matroska moves both by AAC's lead-in).
        // The containers keep times to the millisecond and give AAC's last,
        // shorter frame a whole frame's time.
        const double aacFrame = c.codec == VideoCodec::H264 ? 1024.0 / 48000 : 0;
        EXPECT_GE(a->seconds, v->seconds - 0.002);
        EXPECT_LE(a->seconds, v->seconds + aacFrame + 0.002);
        EXPECT_EQ(a->decodeErrors, 0);
    }
}

// Stopped before any frame came (a key pressed twice): said, and no file
// that would not open is left.
TEST(Recorder, StoppedBeforeAnyFrameKeepsNoFile) {
    TempDir dir;
    for (const char* file : {"none.mkv", "none.mp4"}) {
        std::string error;
        auto r = Recorder::Start(Small(dir / file, VideoCodec::H264, 48000), error);
        ASSERT_NE(r, nullptr) << error;
        EXPECT_NE(r->Stop().find("no frame"), std::string::npos) << file;
        EXPECT_EQ(r->Stats().framesEncoded, 0);
        EXPECT_FALSE(fs::exists(dir / file)) << file;
    }
}

// A full disk: the recording stops with the reason, never as a success.
TEST(Recorder, FullDiskIsReportedNotPassedOffAsGood) {
    RecordSettings s = Small("/dev/full", VideoCodec::FFV1, 48000);
    std::string error;
    auto r = Recorder::Start(s, error);
    ASSERT_NE(r, nullptr) << error;
    for (int n = 0; n < 30 && !r->Failed(); ++n) {
        const auto f = SyntheticFrame(320, 240, n);
        while (!r->PushVideo(f.data(), f.size()) && !r->Failed()) usleep(1000);
    }
    const std::string why = r->Stop();
    EXPECT_NE(why.find("No space left"), std::string::npos) << why;
    EXPECT_TRUE(r->Failed());
    EXPECT_FALSE(r->PushVideo(SyntheticFrame(320, 240, 0).data(), 320 * 240 * 4));
    struct stat st {};
    EXPECT_EQ(::stat("/dev/full", &st), 0) << "a device is never removed";
}

// The window hands its ring's frames top-down, the capture library's
// callback bottom-up: both give the same snapshot and the same recording.
TEST(RowOrder, TopDownFramesGiveTheSameFilesAsBottomUp) {
    TempDir dir;
    auto flipped = [](const std::vector<uint8_t>& f, int width, int height) {
        std::vector<uint8_t> out(f.size());
        const size_t row = size_t(width) * 4;
        for (int y = 0; y < height; ++y)
            std::memcpy(out.data() + size_t(y) * row, f.data() + size_t(height - 1 - y) * row, row);
        return out;
    };
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    struct Png {
        int height, outputHeight;
    };
    for (const Png p : {Png{240, 240}, Png{120, 240}}) {  // a frame, a field line-doubled
        SCOPED_TRACE(p.outputHeight != p.height ? "field" : "frame");
        const auto f = SyntheticFrame(320, p.height, 7);
        ASSERT_EQ(SavePng(dir / "bu.png", f.data(), 320, p.height, p.outputHeight), "");
        ASSERT_EQ(SavePng(dir / "td.png", flipped(f, 320, p.height).data(), 320, p.height,
                          p.outputHeight, RowOrder::TopDown),
                  "");
        EXPECT_EQ(bytes(dir / "bu.png"), bytes(dir / "td.png"));
    }
    // FFV1 is lossless: the decoded pictures must match exactly.
    std::vector<std::vector<uint8_t>> decoded[2];
    for (int topDown = 0; topDown < 2; ++topDown) {
        const std::string file = dir / (topDown ? "td.mkv" : "bu.mkv");
        RecordSettings settings = Small(file, VideoCodec::FFV1, 0);
        settings.queueFrames = 10;
        std::string error;
        auto r = Recorder::Start(settings, error);
        ASSERT_NE(r, nullptr) << error;
        for (int n = 0; n < 10; ++n) {
            const auto f = SyntheticFrame(320, 240, n);
            if (topDown)
                EXPECT_TRUE(r->PushVideo(flipped(f, 320, 240).data(), f.size(), RowOrder::TopDown));
            else
                EXPECT_TRUE(r->PushVideo(f.data(), f.size()));
        }
        EXPECT_EQ(r->Stop(), "");
        const FileFacts facts = ReadBack(file, true);
        const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(v);
        decoded[topDown] = v->rgb;
    }
    ASSERT_EQ(decoded[0].size(), 10u);
    EXPECT_TRUE(decoded[0] == decoded[1]);
}

TEST(Snapshot, NamesAndFailuresLeaveNoPartialFile) {
    TempDir dir;
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_hour = 5;
    t.tm_min = 4;
    t.tm_sec = 3;
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    const std::string first = TimestampedPath(dir.Path(), "viewer", ".png", when);
    EXPECT_EQ(first, dir / "viewer-2026-12-17-050403.png");
    std::ofstream(first) << "x";
    EXPECT_EQ(TimestampedPath(dir.Path() + "/", "viewer", ".png", when),
              dir / "viewer-2026-12-17-050403-2.png");

    const auto f = SyntheticFrame(16, 8, 0);
    EXPECT_NE(SavePng(dir / "none/x.png", f.data(), 16, 8, 8).find("cannot write"),
              std::string::npos);
    EXPECT_NE(SavePng(dir / "y.png", nullptr, 16, 8, 8), "");
    EXPECT_NE(SavePng(dir / "y.png", f.data(), 16, 8, 4), "");  // shorter than the frame
    EXPECT_FALSE(fs::exists(dir / "y.png"));
    EXPECT_FALSE(fs::exists(dir / "y.png.part"));
}

// The window-less runs, on the pattern device.
class HeadlessRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { setenv("QZN_SIMULATE", "1", 1); }
    void TearDown() override {
        QZN_SIM_SetPlugged(1);
        QZN_SIM_SetSignal("1920x1080p60");
    }
    int Run(HeadlessOptions o) {
        o.device = "KVT-742Q-R10";
        out.str("");
        err.str("");
        return RunHeadless(o, out, err);
    }
    std::ostringstream out, err;
};

// The pattern's frame whose picture the snapshot shows, top-down RGB.
bool MatchesPatternFrame(const std::vector<uint8_t>& rgb, int width, int height, bool interlaced) {
    const int field = interlaced ? height / 2 : height;
    const auto bars = qzn::capture::PatternSource::MakeBarRow(width);
    std::vector<uint8_t> frame(size_t(width) * size_t(field) * 4);
    const int step = std::max(1, width / 240);
    // The lower bars' first pixel tells the frame number modulo their period;
    // only those frames are drawn whole and compared.
    const uint8_t* bottom = &rgb[size_t(height - 1) * size_t(width) * 3];
    for (uint64_t n = 0; n < 20000; ++n) {
        const int offset = int((n * uint64_t(step)) % uint64_t(width));
        const uint32_t c = bars[size_t((width - offset) % width)];
        if (bottom[0] != ((c >> 16) & 0xFF) || bottom[1] != ((c >> 8) & 0xFF) ||
            bottom[2] != (c & 0xFF))
            continue;
        qzn::capture::PatternSource::Render(frame.data(), width, field, n, bars);
        bool same = true;
        for (int y = 0; y < height && same; ++y) {
            const int fy = y * field / height;
            const uint8_t* e = &frame[size_t(field - 1 - fy) * size_t(width) * 4];
            const uint8_t* g = &rgb[size_t(y) * size_t(width) * 3];
            for (int x = 0; x < width && same; ++x)
                same = g[x * 3] == e[x * 4 + 2] && g[x * 3 + 1] == e[x * 4 + 1] &&
                       g[x * 3 + 2] == e[x * 4];
        }
        if (same) return true;
    }
    return false;
}

TEST_F(HeadlessRun, SnapshotIsThePatternPixelForPixel) {
    TempDir dir;
    struct Case {
        const char* signal;
        int width, height;
        bool interlaced;
    } cases[] = {
        {"1920x1080p60", 1920, 1080, false},
        {"1280x720p50", 1280, 720, false},
        // Fields shown line-doubled, as in the window.
        {"720x576i50", 720, 576, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(QZN_SIM_SetSignal(c.signal), QZN_OK);
        HeadlessOptions o;
        o.snapshotPath = dir / (std::string(c.signal) + ".png");
        ASSERT_EQ(Run(o), 0) << c.signal << ": " << err.str();
        EXPECT_NE(out.str().find(o.snapshotPath), std::string::npos);
        const FileFacts facts = ReadBack(o.snapshotPath, true);
        const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(v && v->rgb.size() == 1) << c.signal;
        EXPECT_EQ(v->codec, "png");
        EXPECT_EQ(v->width, c.width);
        EXPECT_EQ(v->height, c.height);
        EXPECT_TRUE(MatchesPatternFrame(v->rgb[0], c.width, c.height, c.interlaced)) << c.signal;
    }
}

TEST_F(HeadlessRun, RefusesWhatItCannotDo) {
    TempDir dir;
    struct Case {
        const char* name;
        HeadlessOptions options;
        const char* device;
        int status;
        const char* says;
    } cases[] = {
        {"both",
         {"",
          dir / "a.png",
          dir / "a.mkv",
          1,
          VideoCodec::H264,
          23,
          {},
          {},
          DEFAULT_RESUME_SECONDS,
          {},
          {}},
         "KVT-742Q-R10",
         64,
         "either"},
        {"no length",
         {"", "", dir / "a.mkv", 0, VideoCodec::H264, 23, {}, {}, DEFAULT_RESUME_SECONDS, {}, {}},
         "KVT-742Q-R10",
         64,
         "--seconds"},
        {"no device",
         {"", dir / "a.png", "", 0, VideoCodec::H264, 23, {}, {}, DEFAULT_RESUME_SECONDS, {}, {}},
         "nothing",
         10,
         "no device \"nothing\""},
        {"unwritable",
         {"",
          "",
          dir / "none/a.mkv",
          1,
          VideoCodec::H264,
          23,
          {},
          {},
          DEFAULT_RESUME_SECONDS,
          {},
          {}},
         "KVT-742Q-R10",
         10,
         "cannot write"},
        {"snapshot unwritable",
         {"",
          dir / "none/a.png",
          "",
          0,
          VideoCodec::H264,
          23,
          {},
          {},
          DEFAULT_RESUME_SECONDS,
          {},
          {}},
         "KVT-742Q-R10",
         1,
         "cannot write"},
    };
    for (Case& c : cases) {
        c.options.device = c.device;
        out.str("");
        err.str("");
        EXPECT_EQ(RunHeadless(c.options, out, err), c.status) << c.name << ": " << err.str();
        EXPECT_NE(err.str().find(c.says), std::string::npos) << c.name << ": " << err.str();
    }
    QZN_SIM_SetSignal("none");
    HeadlessOptions o;
    o.snapshotPath = dir / "b.png";
    EXPECT_EQ(Run(o), 10);
    EXPECT_NE(err.str().find("no signal"), std::string::npos) << err.str();
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// Ten seconds of the pattern with its test tone: every frame, no gap, the
// sound as long as the picture.
TEST_F(HeadlessRun, TenSecondRecordingReadsBackWhole) {
    TempDir dir;
    ASSERT_EQ(QZN_SIM_SetSignal("640x360p30"), QZN_OK);
    HeadlessOptions o;
    o.recordPath = dir / "ten.mkv";
    o.seconds = 10;
    ASSERT_EQ(Run(o), 0) << err.str();
    // An encoder too slow for a busy machine drops frames (and says so)
    // rather than hold the capture up: the file holds the others.
    const std::string said = out.str();
    const auto droppedAt = said.find(" dropped by the encoder");
    ASSERT_NE(droppedAt, std::string::npos) << said;
    const int dropped = std::atoi(said.c_str() + said.rfind(' ', droppedAt - 1) + 1);
    EXPECT_NE(said.find("recorded " + std::to_string(300 - dropped) + " frames (10.00 s)"),
              std::string::npos)
        << said;
    const FileFacts facts = ReadBack(o.recordPath);
    ASSERT_TRUE(facts.opened);
    EXPECT_NEAR(facts.duration, 10, 0.1);
    const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
    const StreamFacts* a = facts.Of(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->width, 640);
    EXPECT_EQ(v->height, 360);
    EXPECT_EQ(v->packets, 300 - dropped);
    EXPECT_EQ(v->decoded, 300 - dropped);
    EXPECT_EQ(v->decodeErrors, 0);
    // Frames the device lost (a machine too busy to draw them in time) keep
    // their time: the file is up to that much longer (losses after the last
    // frame taken count too), with a gap for each.
    const auto at = said.find(" lost by the device");
    ASSERT_NE(at, std::string::npos) << said;
    const int lost = std::atoi(said.c_str() + said.rfind(' ', at - 1) + 1);
    if (lost == 0 && dropped == 0) {
        EXPECT_LE(v->largestStep, 1.5);
    }
    EXPECT_GE(v->seconds, 10 - 0.04);
    EXPECT_LE(v->seconds, (300.0 + lost) / 30 + 0.04);
    EXPECT_EQ(a->codec, "aac");
    EXPECT_EQ(a->sampleRate, 48000);
    EXPECT_EQ(a->channels, 2);
    EXPECT_NEAR(a->seconds, v->seconds, 0.25);
    EXPECT_EQ(a->decodeErrors, 0);
}

// The pattern device on a clock twenty times faster than real time, its
// sound clock far off (3000 ppm: counted in samples, the sound would end
// 0.36 s away from the picture after these two minutes) and jittery: the
// file's sound ends with its picture, within a frame and a sound frame.
TEST_F(HeadlessRun, SoundEndsWithThePictureWhenTheSoundClockIsOff) {
    TempDir dir;
    ASSERT_EQ(QZN_SIM_SetSignal("160x120p30"), QZN_OK);
    setenv("QZN_SIM_SPEED", "20", 1);
    setenv("QZN_SIM_AUDIO_JITTER_MS", "4", 1);
    for (const char* ppm : {"3000", "-3000"}) {
        setenv("QZN_SIM_AUDIO_PPM", ppm, 1);
        HeadlessOptions o;
        o.recordPath = dir / (std::string(ppm) + ".mkv");
        o.seconds = 120;
        ASSERT_EQ(Run(o), 0) << ppm << ": " << err.str();
        const FileFacts facts = ReadBack(o.recordPath);
        const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
        const StreamFacts* a = facts.Of(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(v && a) << ppm;
        // The picture's time as the run says it (the file's last frames may
        // have been dropped by an encoder at twenty times its pace).
        const std::string said = out.str();
        const auto at = said.find(" s) at ");
        ASSERT_NE(at, std::string::npos) << said;
        const double seconds = std::atof(said.c_str() + said.rfind('(', at) + 1);
        EXPECT_GE(seconds, 120) << said;
        EXPECT_LE(v->seconds, seconds + 0.04) << ppm;
        // A frame, the encoder's last sound frame (padding), a period.
        EXPECT_NEAR(a->seconds, seconds, 1.0 / 30 + 1024.0 / 48000 + 0.01) << ppm;
    }
    unsetenv("QZN_SIM_SPEED");
    unsetenv("QZN_SIM_AUDIO_PPM");
    unsetenv("QZN_SIM_AUDIO_JITTER_MS");
}

// Unplugged half-way: the run says so and fails, and the file still plays
// to its last frame.
TEST_F(HeadlessRun, UnplugMidRecordingLeavesAPlayableFile) {
    TempDir dir;
    ASSERT_EQ(QZN_SIM_SetSignal("640x360p30"), QZN_OK);
    for (const char* file : {"cut.mkv", "cut.mp4"}) {
        QZN_SIM_SetPlugged(1);
        HeadlessOptions o;
        o.recordPath = dir / file;
        o.seconds = 10;
        o.progress = [](int64_t frames) {
            if (frames >= 30) QZN_SIM_SetPlugged(0);
        };
        EXPECT_EQ(Run(o), 1) << file;
        EXPECT_NE(err.str().find("unplugged"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("plays to its last frame"), std::string::npos) << err.str();
        const FileFacts facts = ReadBack(o.recordPath);
        ASSERT_TRUE(facts.opened) << file;
        const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(v) << file;
        EXPECT_GT(v->decoded, 0) << file;
        EXPECT_LT(v->decoded, 150) << file;
        EXPECT_EQ(v->decoded, v->packets) << file;
        EXPECT_EQ(v->decodeErrors, 0) << file;
        // Gaps only where the run says the encoder dropped frames or the
        // device lost them (a slow machine): the time stays right either way.
        if (err.str().find(" 0 dropped by the encoder, 0 lost") != std::string::npos) {
            EXPECT_LE(v->largestStep, 1.5) << file;
            EXPECT_NEAR(v->seconds, double(v->decoded) / 30, 0.04) << file;
        }
        EXPECT_TRUE(facts.Of(AVMEDIA_TYPE_AUDIO)) << file;
    }
}

// Killed (SIGKILL) mid-recording: what the kill left on disk plays up to
// within two seconds of it, in either container, with nothing to repair.
TEST_F(HeadlessRun, KilledMidRecordingPlaysToWithinTwoSecondsOfTheKill) {
    TempDir dir;
    ASSERT_EQ(QZN_SIM_SetSignal("640x360p30"), QZN_OK);
    // The frames the recording had taken and those its encoder had written,
    // as the child last said (at most one progress call, about 50 ms, behind
    // the kill). The encoder, below the capture in priority, can be seconds
    // behind on a busy machine: what it had not written cannot be in the file.
    void* shared = mmap(nullptr, 2 * sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* taken = new (shared) std::atomic<int64_t>(0);
    auto* encoded = new (static_cast<std::atomic<int64_t>*>(shared) + 1) std::atomic<int64_t>(0);
    for (const char* file : {"killed.mkv", "killed.mp4"}) {
        taken->store(0);
        encoded->store(0);
        HeadlessOptions o;
        o.device = "KVT-742Q-R10";
        o.recordPath = dir / file;
        o.seconds = 60;
        o.progress = [taken](int64_t frames) { taken->store(frames); };
        o.encodedProgress = [encoded](int64_t frames) { encoded->store(frames); };
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::ostringstream out, err;
            RunHeadless(o, out, err);
            _exit(0);
        }
        // Past the first clusters and fragments, well before the end.
        while (encoded->load() < 5 * 30 && waitpid(child, nullptr, WNOHANG) == 0) usleep(10000);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << file << ": the run ended before the kill";
        const double killedAt = double(taken->load() + 2) / 30;  // + one progress call
        const double writtenAt = double(encoded->load()) / 30;
        const FileFacts facts = ReadBack(o.recordPath);
        ASSERT_TRUE(facts.opened) << file;
        const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
        const StreamFacts* a = facts.Of(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(v && a) << file;
        EXPECT_GE(v->seconds, writtenAt - 2) << file;
        EXPECT_GE(double(v->decoded) / 30, writtenAt - 2) << file;
        EXPECT_LE(v->seconds, killedAt + 0.5) << file;
        EXPECT_GE(a->seconds, writtenAt - 2.5) << file;
    }
    munmap(shared, 2 * sizeof(std::atomic<int64_t>));
}

// The number in "N frames" at the start of text after "what".
int64_t CountAfter(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + what.size());
}

// A signal change mid-recording: the recording goes on in the next file;
// the two files play, each in its own format, and between them hold every
// frame of the length asked for.
TEST_F(HeadlessRun, SignalChangeGoesOnInTheNextFile) {
    TempDir dir;
    for (const char* file : {"change.mkv", "change.mp4"}) {
        ASSERT_EQ(QZN_SIM_SetSignal("640x360p30"), QZN_OK);
        HeadlessOptions o;
        o.recordPath = dir / file;
        o.seconds = 6;
        o.progress = [](int64_t frames) {
            if (frames >= 60) QZN_SIM_SetSignal("320x240p25");
        };
        ASSERT_EQ(Run(o), 0) << file << ": " << err.str();
        const std::string ext = fs::path(file).extension().string();
        const std::string second = dir / ("change-2" + ext);
        EXPECT_NE(err.str().find("Recording goes on in " + second +
                                 " (320x240, 25 fps) after the signal changed"),
                  std::string::npos)
            << err.str();
        EXPECT_NE(out.str().find("in 2 files"), std::string::npos) << out.str();
        EXPECT_NE(out.str().find(o.recordPath + ": "), std::string::npos) << out.str();
        EXPECT_NE(out.str().find(second + ": "), std::string::npos) << out.str();
        const FileFacts a = ReadBack(o.recordPath), b = ReadBack(second);
        const StreamFacts* va = a.Of(AVMEDIA_TYPE_VIDEO);
        const StreamFacts* vb = b.Of(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(va && vb) << file;
        EXPECT_EQ(va->width, 640);
        EXPECT_EQ(vb->width, 320);
        EXPECT_EQ(vb->height, 240);
        EXPECT_GE(va->decoded, 60) << file;
        EXPECT_EQ(va->decodeErrors + vb->decodeErrors, 0) << file;
        EXPECT_TRUE(a.Of(AVMEDIA_TYPE_AUDIO) && b.Of(AVMEDIA_TYPE_AUDIO)) << file;
        EXPECT_EQ(va->decoded + vb->decoded, CountAfter(out.str(), "viewer: recorded ")) << file;
        if (out.str().find(" 0 dropped by the encoder") != std::string::npos) {
            // Every frame taken is in a file: the two lengths make the six
            // seconds asked for.
            EXPECT_NEAR(double(va->decoded) / 30 + double(vb->decoded) / 25, 6, 0.041) << file;
            EXPECT_LE(va->largestStep, 1.5);
            EXPECT_LE(vb->largestStep, 1.5);
        }
    }
}

// Unplugged and plugged in again within the time allowed: the recording goes
// on in the next file; unplugged for longer, it ends with its file whole.
TEST_F(HeadlessRun, ReplugWithinTheTimeGoesOnAndLaterEnds) {
    TempDir dir;
    ASSERT_EQ(QZN_SIM_SetSignal("640x360p30"), QZN_OK);
    struct Case {
        const char* file;
        double resumeSeconds;
        int replugAfterCalls;  // progress calls (about 50 ms each) unplugged; 0: never
        int status;
        size_t files;
        const char* says;
    } cases[] = {
        {"back.mkv", 10, 20, 0, 2, "after the device was unplugged"},
        {"gone.mkv", 0.5, 0, 1, 1, "the video did not come back within 0.5 s"},
    };
    for (const Case& c : cases) {
        QZN_SIM_SetPlugged(1);
        HeadlessOptions o;
        o.recordPath = dir / c.file;
        o.seconds = 4;
        o.resumeSeconds = c.resumeSeconds;
        int unpluggedCalls = -1;
        o.progress = [&](int64_t frames) {
            if (unpluggedCalls < 0 && frames >= 45) {
                QZN_SIM_SetPlugged(0);
                unpluggedCalls = 0;
            } else if (unpluggedCalls >= 0 && ++unpluggedCalls == c.replugAfterCalls) {
                QZN_SIM_SetPlugged(1);
            }
        };
        EXPECT_EQ(Run(o), c.status) << c.file << ": " << err.str();
        EXPECT_NE((out.str() + err.str()).find(c.says), std::string::npos)
            << out.str() << err.str();
        EXPECT_NE(err.str().find("Recording paused: the device was unplugged"), std::string::npos)
            << err.str();
        const std::string second = dir / (fs::path(c.file).stem().string() + "-2.mkv");
        EXPECT_EQ(fs::exists(second), c.files == 2) << second;
        int64_t frames = 0;
        for (const std::string& path : {o.recordPath, second}) {
            if (!fs::exists(path)) continue;
            const FileFacts f = ReadBack(path);
            const StreamFacts* v = f.Of(AVMEDIA_TYPE_VIDEO);
            ASSERT_TRUE(v) << path;
            EXPECT_EQ(v->decodeErrors, 0) << path;
            frames += v->decoded;
        }
        EXPECT_GE(frames, 45) << c.file;
        if (c.files == 2 && out.str().find(" 0 dropped by the encoder") != std::string::npos) {
            EXPECT_EQ(frames, 120) << c.file;
        }
    }
}

// --split: the next file begins at the length given; a name that is taken is
// passed over, never written over.
TEST_F(HeadlessRun, SplitByLengthSkipsNamesThatAreTaken) {
    TempDir dir;
    ASSERT_EQ(QZN_SIM_SetSignal("640x360p30"), QZN_OK);
    { std::ofstream(dir / "split-2.mkv") << "someone's"; }
    HeadlessOptions o;
    o.recordPath = dir / "split.mkv";
    o.seconds = 5;
    o.split.seconds = 2;
    ASSERT_EQ(Run(o), 0) << err.str();
    std::ifstream kept(dir / "split-2.mkv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone's");
    EXPECT_NE(err.str().find("Recording goes on in " + (dir / "split-3.mkv") + ": " + o.recordPath +
                             " reached 2 s"),
              std::string::npos)
        << err.str();
    // About two seconds each, the last one the rest (cut within a check, so
    // a slow run may make two files where a fast one makes three).
    int64_t frames = 0;
    int files = 0;
    const bool noneDropped = out.str().find(" 0 dropped by the encoder") != std::string::npos;
    for (const char* name : {"split.mkv", "split-3.mkv", "split-4.mkv"}) {
        if (files >= 2 && !fs::exists(dir / name)) continue;
        const FileFacts f = ReadBack(dir / name);
        const StreamFacts* v = f.Of(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(v) << name;
        EXPECT_EQ(v->decodeErrors, 0) << name;
        // Each file's sound ends with its picture, the sound thread's lag at
        // the split filled: within AAC's last frame, given a whole frame's time.
        const StreamFacts* a = f.Of(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(a) << name;
        if (noneDropped) {
            EXPECT_GE(a->seconds, v->seconds - 0.002) << name;
            EXPECT_LE(a->seconds, v->seconds + 1024.0 / 48000 + 0.002) << name;
        }
        if (files == 0) {
            EXPECT_GE(v->decoded, 60) << name;
        }
        frames += v->decoded;
        ++files;
    }
    EXPECT_FALSE(fs::exists(dir / "split-5.mkv"));
    EXPECT_EQ(frames, CountAfter(out.str(), "viewer: recorded "));
    if (noneDropped) {
        EXPECT_EQ(frames, 150);
    }
}

// The disk filling up (a stand-in for its free space): a warning when a few
// minutes are left, then the file ends whole before the disk is full.
TEST_F(HeadlessRun, LowDiskWarnsThenStopsWithAWholeFile) {
    TempDir dir;
    ASSERT_EQ(QZN_SIM_SetSignal("640x360p30"), QZN_OK);
    std::atomic<int64_t> free{int64_t(1) << 40};
    HeadlessOptions o;
    o.recordPath = dir / "full.mkv";
    o.seconds = 30;
    o.freeSpace = [&](const std::string& path) {
        EXPECT_EQ(path, o.recordPath);
        return free.load();
    };
    o.progress = [&](int64_t frames) {
        if (frames >= 150)
            free = 1 << 20;
        else if (frames >= 60)
            free = 40 << 20;
    };
    EXPECT_EQ(Run(o), 1) << err.str();
    EXPECT_NE(err.str().find("viewer: The disk is nearly full: 40.0 MB free, about "),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find(" min of recording at this rate; the recording stops before it is "
                             "full\n"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("recording ended early: the disk is nearly full (1.0 MB free)"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("plays to its last frame"), std::string::npos);
    const FileFacts f = ReadBack(o.recordPath);
    const StreamFacts* v = f.Of(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->decodeErrors, 0);
    EXPECT_GE(v->decoded, 150);
    EXPECT_LT(v->decoded, 900);
    EXPECT_GT(f.duration, 0) << "the index was written: the file was ended";
}

TEST(RecordingParts, SplitRulesAndTypos) {
    struct Case {
        const char* text;
        bool ok;
        int64_t bytes, seconds;
    } cases[] = {
        {"2G", true, int64_t(2) << 30, 0},
        {"2GB", true, int64_t(2) << 30, 0},
        {"1.5G", true, int64_t(3) << 29, 0},
        {"500M", true, int64_t(500) << 20, 0},
        {"700mb", true, int64_t(700) << 20, 0},
        {"30m", true, 0, 1800},
        {"45min", true, 0, 2700},
        {"90s", true, 0, 90},
        {"2h", true, 0, 7200},
        {"1M", true, 1 << 20, 0},
        {"1s", true, 0, 1},
        {"2", false, 0, 0},
        {"G", false, 0, 0},
        {"2x", false, 0, 0},
        {"-2G", false, 0, 0},
        {"2 G", false, 0, 0},
        {"1.2.3G", false, 0, 0},
        {".5G", false, 0, 0},
        {"100k", false, 0, 0},
        {"0s", false, 0, 0},
        {"0.5s", false, 0, 0},
        {"", false, 0, 0},
        {"99999999999999999999T", false, 0, 0},
    };
    for (const Case& c : cases) {
        SplitRule rule{7, 7};
        std::string error;
        EXPECT_EQ(ParseSplit(c.text, rule, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(rule.bytes, c.bytes) << c.text;
            EXPECT_EQ(rule.seconds, c.seconds) << c.text;
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(rule.bytes, 7) << c.text << ": untouched";
            EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

TEST(RecordingParts, NextNamesPassOverWhatIsThere) {
    TempDir dir;
    struct Case {
        std::string first;
        std::vector<std::string> there;
        std::string next;
    } cases[] = {
        {dir / "a.mkv", {}, dir / "a-2.mkv"},
        {dir / "a.mp4", {"a-2.mp4", "a-3.mp4"}, dir / "a-4.mp4"},
        {dir / "noext", {}, dir / "noext-2"},
        {dir / "v.1/b", {}, dir / "v.1/b-2"},  // the folder's dot is not an extension
        {dir / ".hidden", {}, dir / ".hidden-2"},
    };
    fs::create_directory(dir / "v.1");
    for (const Case& c : cases) {
        for (const std::string& name : c.there) std::ofstream(dir / name) << "x";
        int part = 2;
        EXPECT_EQ(NextPartPath(c.first, part), c.next) << c.first;
    }
    // A dangling link is a name that is taken too.
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "l-2.mkv").c_str()), 0);
    int part = 2;
    EXPECT_EQ(NextPartPath(dir / "l.mkv", part), dir / "l-3.mkv");
    EXPECT_EQ(part, 3);
}

TEST(RecordingParts, FreeSpaceWarnsThenStops) {
    const int64_t MB = 1 << 20;
    struct Case {
        int64_t free;
        double rate;
        SpaceState state;
    } cases[] = {
        {-1, 1e6, SpaceState::Enough},            // cannot be told
        {1000 * MB, 1 * MB, SpaceState::Enough},  // over 16 minutes
        {200 * MB, 1 * MB, SpaceState::Low},      // 200 s
        {20 * MB, 1 * MB, SpaceState::Low},       // above the 16 MB floor and 10 s
        {60 * MB, 1000, SpaceState::Low},         // hours at this rate, but 60 MB
        {70 * MB, 1000, SpaceState::Enough},     {9 * MB, 1 * MB, SpaceState::Full},  // under 10 s
        {15 * MB, 0, SpaceState::Full},  // the floor, the rate not known yet
        {100 * MB, 0, SpaceState::Enough},       {20 * MB, 0, SpaceState::Low},
        {500 * MB, 100 * MB, SpaceState::Full},  // 5 s of a lossless 2160p
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpaceFor(c.free, c.rate), c.state) << c.free << " at " << c.rate;
    // A device written through has no free space to run out of; a file does.
    EXPECT_EQ(FreeBytesAt("/dev/full"), -1);
    EXPECT_EQ(FreeBytesAt("/tmp/no-such-folder-here/a.mkv"), -1);
    TempDir dir;
    std::ofstream(dir / "a.mkv") << "x";
    EXPECT_GT(FreeBytesAt(dir / "a.mkv"), 0);
}

// Two sessions on two pattern devices in one process: each gets its own
// frames (its callback finds it through its context, not a global), its own
// sound and a recording of its own; stopping one leaves the other running.
TEST(CaptureSessions, TwoDevicesSideBySideEachWithFramesSoundAndARecording) {
    using namespace qzn::viewer;
    struct CountingTap : FrameTap {
        std::atomic<int> frames{0};
        std::atomic<int> outsideRing{0};
        void OnFrameStored(const StoredFrame& f) override {
            ++frames;
            if (f.slot < 0 || !f.topDown) ++outsideRing;
        }
    };
    setenv("QZN_SIMULATE", "1", 1);
    setenv("QZN_SIM_PATTERN_DEVICES", "2", 1);
    ASSERT_EQ(QZN_SIM_SetSignal("640x360p30"), QZN_OK);
    TempDir dir;
    constexpr int64_t FRAMES = 60;
    StartCaptureLibrary();
    {
        int count = 0;
        ASSERT_TRUE(CountCaptureDevices(count));
        int positions[2] = {-1, -1};
        for (int i = 0; i < count; ++i) {
            const std::string name = CaptureDeviceName(i);
            if (name == "KVT-742Q-R10") positions[0] = i;
            if (name == "KVT-742Q-R10 #2") positions[1] = i;
        }
        ASSERT_GE(positions[0], 0);
        ASSERT_GE(positions[1], 0);
        CaptureSession sessions[2];
        CountingTap taps[2];
        SessionRecorder recorders[2] = {SessionRecorder(sessions[0]), SessionRecorder(sessions[1])};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(sessions[i].Open(positions[i], nullptr, false), QZN_OK);
            DeviceFacts facts;
            ASSERT_TRUE(sessions[i].QuerySignal(facts));
            sessions[i].AddTap(&taps[i]);
            RecordSettings settings;
            settings.path = dir / ("session" + std::to_string(i) + ".mkv");
            ASSERT_EQ(recorders[i].Start(settings, FRAMES), "");
            ASSERT_TRUE(sessions[i].Start()) << sessions[i].LastResult();
        }
        EXPECT_NE(sessions[0].Handle(), sessions[1].Handle());
        // A bound against a hang, not a speed check.
        auto waitFor = [](auto done) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return done();
        };
        ASSERT_TRUE(waitFor([&] {
            return recorders[0].FramesTaken() >= FRAMES && recorders[1].FramesTaken() >= FRAMES;
        }));
        ASSERT_TRUE(sessions[0].Stop());
        const int frozen = taps[0].frames.load();
        const int target = taps[1].frames.load() + 15;
        ASSERT_TRUE(waitFor([&] { return taps[1].frames.load() >= target; }));
        EXPECT_EQ(taps[0].frames.load(), frozen);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(recorders[i].Stop(), "") << i;
            const RecordStats stats = recorders[i].Stats();
            EXPECT_EQ(stats.framesIn, FRAMES) << i;
            EXPECT_EQ(stats.framesEncoded + stats.framesDropped, FRAMES) << i;
            EXPECT_GT(stats.audioFrames, 0) << i;
            EXPECT_EQ(sessions[i].FramesStored(), taps[i].frames.load()) << i;
            EXPECT_EQ(taps[i].outsideRing.load(), 0) << i;
            sessions[i].RemoveTap(&taps[i]);
            sessions[i].Close();
            const FileFacts facts = ReadBack(dir / ("session" + std::to_string(i) + ".mkv"));
            ASSERT_TRUE(facts.opened) << i;
            const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
            ASSERT_TRUE(v) << i;
            EXPECT_EQ(v->width, 640) << i;
            EXPECT_EQ(v->packets, stats.framesEncoded) << i;
            EXPECT_EQ(v->decodeErrors, 0) << i;
            ASSERT_TRUE(facts.Of(AVMEDIA_TYPE_AUDIO)) << i;
        }
    }
    EndCaptureLibrary();
    unsetenv("QZN_SIM_PATTERN_DEVICES");
    QZN_SIM_SetSignal("1920x1080p60");
}

// A count the library cannot read is said, naming the variable.
TEST(CaptureSessions, PatternDeviceCountIsCheckedLikeTheOtherSettings) {
    setenv("QZN_SIMULATE", "1", 1);
    char message[256] = "";
    for (const char* bad : {"0", "5", "2x", "-1"}) {
        setenv("QZN_SIM_PATTERN_DEVICES", bad, 1);
        EXPECT_EQ(QZN_SIM_CheckEnvironment(message, sizeof message), QZN_ERR_BAD_ARGUMENT) << bad;
        EXPECT_NE(std::string(message).find("QZN_SIM_PATTERN_DEVICES"), std::string::npos) << bad;
    }
    setenv("QZN_SIM_PATTERN_DEVICES", "4", 1);
    EXPECT_EQ(QZN_SIM_CheckEnvironment(message, sizeof message), QZN_OK) << message;
    unsetenv("QZN_SIM_PATTERN_DEVICES");
}

// The simulated clock's settings: a value that cannot be read is said,
// naming the variable and what it takes; good ones pass.
TEST(CaptureSessions, SimulatedClockSettingsAreCheckedLikeTheOthers) {
    setenv("QZN_SIMULATE", "1", 1);
    struct Case {
        const char* variable;
        const char* value;
        bool good;
    } cases[] = {
        {"QZN_SIM_SPEED", "60", true},
        {"QZN_SIM_SPEED", "1.5", true},
        {"QZN_SIM_SPEED", "", true},
        {"QZN_SIM_SPEED", "0", false},
        {"QZN_SIM_SPEED", "1001", false},
        {"QZN_SIM_SPEED", "fast", false},
        {"QZN_SIM_SPEED", "nan", false},
        {"QZN_SIM_SPEED", "60x", false},
        {"QZN_SIM_AUDIO_PPM", "-300", true},
        {"QZN_SIM_AUDIO_PPM", "300ppm", false},
        {"QZN_SIM_AUDIO_PPM", "1e6", false},
        {"QZN_SIM_AUDIO_JITTER_MS", "4", true},
        {"QZN_SIM_AUDIO_JITTER_MS", "-1", false},
        {"QZN_SIM_AUDIO_JITTER_MS", "101", false},
    };
    for (const Case& c : cases) {
        setenv(c.variable, c.value, 1);
        char message[256] = "";
        const int r = QZN_SIM_CheckEnvironment(message, sizeof message);
        unsetenv(c.variable);
        if (c.good) {
            EXPECT_EQ(r, QZN_OK) << c.variable << "=" << c.value << ": " << message;
            continue;
        }
        EXPECT_EQ(r, QZN_ERR_BAD_ARGUMENT) << c.variable << "=" << c.value;
        const std::string said = message;
        EXPECT_EQ(said.rfind(c.variable, 0), 0u) << said;
        EXPECT_NE(said.find(std::string("\"") + c.value + "\""), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << "one line: " << said;
    }
}

}  // namespace
