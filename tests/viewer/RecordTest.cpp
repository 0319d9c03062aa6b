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

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "Headless.h"
#include "PatternSource.h"
#include "QZN_KVT_SDK.h"
#include "QZN_KVT_Simulation.h"
#include "Recorder.h"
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
         {"", dir / "a.png", dir / "a.mkv", 1, VideoCodec::H264, 23, {}},
         "KVT-742Q-R10",
         64,
         "either"},
        {"no length",
         {"", "", dir / "a.mkv", 0, VideoCodec::H264, 23, {}},
         "KVT-742Q-R10",
         64,
         "--seconds"},
        {"no device",
         {"", dir / "a.png", "", 0, VideoCodec::H264, 23, {}},
         "nothing",
         10,
         "no device \"nothing\""},
        {"unwritable",
         {"", "", dir / "none/a.mkv", 1, VideoCodec::H264, 23, {}},
         "KVT-742Q-R10",
         10,
         "cannot write"},
        {"snapshot unwritable",
         {"", dir / "none/a.png", "", 0, VideoCodec::H264, 23, {}},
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
    EXPECT_NE(out.str().find("300 frames"), std::string::npos) << out.str();
    const FileFacts facts = ReadBack(o.recordPath);
    ASSERT_TRUE(facts.opened);
    EXPECT_NEAR(facts.duration, 10, 0.1);
    const StreamFacts* v = facts.Of(AVMEDIA_TYPE_VIDEO);
    const StreamFacts* a = facts.Of(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->width, 640);
    EXPECT_EQ(v->height, 360);
    EXPECT_EQ(v->packets, 300);
    EXPECT_EQ(v->decoded, 300);
    EXPECT_EQ(v->decodeErrors, 0);
    EXPECT_LE(v->largestStep, 1.5);
    EXPECT_NEAR(v->seconds, 10, 0.04);
    EXPECT_EQ(a->codec, "aac");
    EXPECT_EQ(a->sampleRate, 48000);
    EXPECT_EQ(a->channels, 2);
    EXPECT_NEAR(a->seconds, 10, 0.25);
    EXPECT_EQ(a->decodeErrors, 0);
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
        // Gaps only where the run says the encoder dropped frames (a slow
        // machine): the time stays right either way.
        if (err.str().find(" 0 dropped by the encoder") != std::string::npos) {
            EXPECT_LE(v->largestStep, 1.5) << file;
            EXPECT_NEAR(v->seconds, double(v->decoded) / 30, 0.04) << file;
        }
        EXPECT_TRUE(facts.Of(AVMEDIA_TYPE_AUDIO)) << file;
    }
}

}  // namespace
