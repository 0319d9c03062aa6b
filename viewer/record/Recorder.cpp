#include "Recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "AvClock.h"
#include "EncoderChoice.h"
#include "files/FileBytes.h"

namespace qzn::record {

namespace {

constexpr int IO_BUFFER_BYTES = 64 * 1024;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int WriteOutput(void* opaque, const uint8_t* data, int size) {
#else
int WriteOutput(void* opaque, uint8_t* data, int size) {
#endif
    auto* file = static_cast<ReadBackFile*>(opaque);
    // The muxer hands over a whole cluster or fragment at a time: it goes to
    // the file at once, so that a kill loses no more than the one being made.
    if (file->Write(data, size_t(size)) && file->Flush()) return size;
    const int error = file->Error().error;
    return AVERROR(error != 0 ? error : EIO);
}

int64_t SeekOutput(void* opaque, int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) return AVERROR(ENOSYS);
    const int64_t at = static_cast<ReadBackFile*>(opaque)->Seek(offset, whence & ~AVSEEK_FORCE);
    return at >= 0 ? at : AVERROR(EIO);
}

// The video frames a recording holds, read back from the file.
int64_t VideoFramesIn(const std::string& path) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return 0;
    int64_t frames = 0;
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) {
        AVPacket* packet = av_packet_alloc();
        while (packet && av_read_frame(input, packet) >= 0) {
            if (packet->stream_index == video) ++frames;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&input);
    return frames;
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// How much lower than the caller the encoder's threads run: the capture and
// the preview go first when the machine is short of time. SCHED_BATCH too:
// a waking encoder thread never preempts them.
constexpr int ENCODER_NICENESS = 5;

void LowerThisThreadsPriority() {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, std::min(19, now + ENCODER_NICENESS));
}

// How long into a recording the encoder is judged: frames it could not take
// by then are said, with what would keep up.
constexpr int KEEP_UP_SECONDS = 2;

// Threads converting a frame for the encoder at most (libx264 wants the
// rest of the cores). ThreadSanitizer cannot follow libswscale's slice
// threads (FFmpeg is not instrumented; it takes their mutex for one
// unlocked by a wrong thread): under it, one.
#if defined(__SANITIZE_THREAD__)
constexpr int MAX_CONVERT_THREADS = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int MAX_CONVERT_THREADS = 1;
#else
constexpr int MAX_CONVERT_THREADS = 4;
#endif
#else
constexpr int MAX_CONVERT_THREADS = 4;
#endif

// Sound kept waiting for the encoder at most: beyond it, the oldest goes.
constexpr int MAX_QUEUED_AUDIO_SECONDS = 2;
// Sound ahead of the picture is held back (so that the end can still cut
// it) by at most this: a picture that stalls does not hold the sound forever.
constexpr int MAX_HELD_AUDIO_SECONDS = 2;

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

}  // namespace

bool ParseVideoCodec(const std::string& text, VideoCodec& codec) {
    const std::string t = Lower(text);
    if (t == "h264" || t == "x264" || t == "h.264") {
        codec = VideoCodec::H264;
        return true;
    }
    if (t == "ffv1") {
        codec = VideoCodec::FFV1;
        return true;
    }
    return false;
}

int DefaultQueueFrames(int width, int height, int rate) {
    const size_t frameBytes =
        std::max<size_t>(size_t(std::max(width, 1)) * size_t(std::max(height, 1)) * 4, 1);
    return std::max(2, int(std::min<size_t>(size_t(std::max(rate, 0)), QUEUE_BYTES / frameBytes)));
}

Container ContainerForPath(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return Container::Matroska;
    const std::string ext = Lower(path.substr(dot));
    return ext == ".mp4" || ext == ".m4v" ? Container::Mp4 : Container::Matroska;
}

std::string RecordingFormatRefusal(const std::string& path) {
    if (path == "-")
        return "cannot record to standard output: name a file (.mkv or .mp4); the file is "
               "playable while it grows";
    const std::string name = FileNameOf(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    const std::string ext = Lower(name.substr(dot));
    if (ext == ".mkv" || ext == ".mp4" || ext == ".m4v") return {};
    return "cannot record to " + PrintablePath(path) +
           ": recordings are Matroska or MP4: use .mkv or .mp4";
}

struct Recorder::Impl {
    RecordSettings settings;
    int outHeight = 0;
    size_t frameBytes = 0;

    AVFormatContext* format = nullptr;
    CodecPtr video;
    CodecPtr audio;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    SwsContext* sws = nullptr;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    FramePtr videoFrame;
    FramePtr sourceFrame;  // a queued frame as the converter takes it
    FramePtr audioFrame;
    PacketPtr packet;
    int64_t audioPts = 0;
    int64_t headerBytes = 0;
    int64_t packetBytes = 0;
    bool headerWritten = false;
    // Where FFmpeg's bytes go: written straight into a new or regular file, so
    // that what a kill leaves plays up to its last cluster.
    std::unique_ptr<ReadBackFile> output;

    // Queues, under mutex.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::vector<uint8_t>> slots;
    std::vector<int> freeSlots;
    struct Queued {
        int slot;  // a copy in slots, or -1 for a held frame (or nothing)
        int64_t pts;
        // A frame read where it lies (PushHeldVideo): kept until encoded.
        const uint8_t* held = nullptr;
        RowOrder rows = RowOrder::BottomUp;
        std::shared_ptr<void> hold;
    };
    int heldQueued = 0;  // held frames in pending, bounded as the copies are
    std::deque<Queued> pending;
    // Sound waiting for the encoder: stereo periods and when each arrived
    // (0: not known, counted as it comes).
    struct Sound {
        std::vector<int16_t> stereo;
        int64_t arrivalNs = 0;
    };
    std::deque<Sound> audioPending;
    size_t audioPendingFrames = 0;
    // The recording's clock (under mutex): frames' slots, the sound's plan.
    std::unique_ptr<AvClock> clock;
    int64_t lastPts = -1;
    bool timedVideo = false;         // frames came with arrivals: the sound follows them
    std::vector<uint8_t> resampled;  // encoder thread: the resampler's output
    bool stopping = false;
    bool failed = false;
    // When the first frame came, and whether sound came since: sound that
    // starts later (its device opens slower) is led in with silence, so the
    // two stay in step.
    std::chrono::steady_clock::time_point firstFrame;
    bool videoStarted = false;
    bool audioStarted = false;
    std::string error;
    int64_t framesIn = 0;
    std::string keepUp;  // the notice, once
    bool keepUpJudged = false;

    std::atomic<int64_t> framesEncoded{0};
    std::atomic<int64_t> framesDropped{0};
    std::atomic<int64_t> audioFrames{0};
    // Sample frames put in or cut at the end to end the sound with the picture.
    std::atomic<int64_t> endSilence{0};
    std::atomic<int64_t> endCut{0};
    std::atomic<int64_t> bytes{0};

    std::thread thread;
    std::mutex stopMutex;  // one Stop at a time
    bool stopped = false;
    std::string stopResult;

    ~Impl() {
        sws_freeContext(sws);
        swr_free(&swr);
        if (fifo) av_audio_fifo_free(fifo);
        if (format) {
            CloseOutput();
            avformat_free_context(format);
        }
    }
    // Flushes and frees the I/O context and closes the file; false with the
    // reason in error when a byte did not reach the file.
    bool CloseOutput(std::string* why = nullptr);
    std::string WriteFailure(int code) const {
        const std::string reason = output && output->Error().fault != ReadBackFault::None
                                       ? WriteErrorText(output->Error())
                                       : AvError(code);
        return "cannot write " + PrintablePath(settings.path) + ": " + reason;
    }

    std::string Open();
    std::string OpenVideo();
    std::string OpenAudio();
    void Run();
    // Encoder thread only. False after a failure (recorded in error).
    bool EncodeVideo(const uint8_t* data, int64_t pts, RowOrder rows = RowOrder::BottomUp);
    // frames stereo sample frames, resampled into outFrames (the clock's plan).
    bool EncodeAudio(const int16_t* stereo, int frames, int outFrames);
    // Encodes whole sound frames from the FIFO that end by until (sample
    // frames from the start), and, but atEnd, what is held beyond
    // MAX_HELD_AUDIO_SECONDS.
    bool WriteAudioFrames(int64_t until, bool atEnd = false);
    // The end of the picture offered so far, in sample frames.
    int64_t PictureEndSamples();
    // Makes the sound end where the picture does: silence up to it, what
    // lies past it cut. Encoder thread, at the end.
    bool EndSoundWithPicture();
    bool EncodeSound(const Sound& sound);
    // The frame's slot: from its arrival on the clock, else the next one.
    int64_t NextPts(int64_t arrivalNs);
    bool Drain(AVCodecContext* codec, AVStream* stream, const AVFrame* frame);
    void Fail(const std::string& why);
    void Finish();
};

std::string Recorder::Impl::OpenVideo() {
    const bool ffv1 = settings.codec == VideoCodec::FFV1;
    const AVCodec* codec =
        ffv1 ? avcodec_find_encoder(AV_CODEC_ID_FFV1) : avcodec_find_encoder_by_name("libx264");
    if (!codec) return ffv1 ? "FFmpeg has no FFV1 encoder" : "FFmpeg has no libx264 encoder";
    video.reset(avcodec_alloc_context3(codec));
    if (!video) return "out of memory";
    AVCodecContext* c = video.get();
    // H.264 in 4:2:0 needs even sizes: the odd last column or row goes.
    c->width = ffv1 ? settings.width : settings.width & ~1;
    c->height = ffv1 ? outHeight : outHeight & ~1;
    c->time_base = AVRational{1, settings.rate};
    c->framerate = AVRational{settings.rate, 1};
    c->pix_fmt = ffv1 ? AV_PIX_FMT_0RGB32 : AV_PIX_FMT_YUV420P;
    c->thread_count = 0;
    AVDictionary* options = nullptr;
    if (ffv1) {
        c->gop_size = 1;
        av_dict_set(&options, "level", "3", 0);
        av_dict_set(&options, "slices", "4", 0);
        av_dict_set(&options, "slicecrc", "1", 0);
    } else {
        c->gop_size = settings.rate * 2;
        const bool hd = outHeight >= 720;
        c->colorspace = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
        c->color_primaries = hd ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
        c->color_trc = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
        c->color_range = AVCOL_RANGE_MPEG;
        if (settings.preset.empty())
            settings.preset = PresetFor(settings.width, outHeight, settings.rate);
        av_dict_set(&options, "preset", settings.preset.c_str(), 0);
        av_dict_set(&options, "crf", std::to_string(settings.crf).c_str(), 0);
    }
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int r = avcodec_open2(c, codec, &options);
    av_dict_free(&options);
    if (r < 0) return std::string("cannot open the video encoder: ") + AvError(r);
    videoStream = avformat_new_stream(format, nullptr);
    if (!videoStream) return "out of memory";
    videoStream->time_base = c->time_base;
    videoStream->avg_frame_rate = c->framerate;
    avcodec_parameters_from_context(videoStream->codecpar, c);

    // Rows bottom-up: the converter reads them from the last one up. A
    // field drawn at twice its height is line-doubled, as on screen. The
    // conversion runs in slices on threads of its own (at this thread's
    // priority): at 2160p, on one thread, it took half a frame's time.
    sws = sws_alloc_context();
    if (!sws) return "out of memory";
    const int flags = outHeight != settings.height ? SWS_POINT : SWS_BILINEAR;
    if (av_opt_set_int(sws, "srcw", settings.width, 0) < 0 ||
        av_opt_set_int(sws, "srch", settings.height, 0) < 0 ||
        av_opt_set_pixel_fmt(sws, "src_format", AV_PIX_FMT_0RGB32, 0) < 0 ||
        av_opt_set_int(sws, "dstw", c->width, 0) < 0 ||
        av_opt_set_int(sws, "dsth", c->height, 0) < 0 ||
        av_opt_set_pixel_fmt(sws, "dst_format", c->pix_fmt, 0) < 0 ||
        av_opt_set_int(sws, "sws_flags", flags, 0) < 0 ||
        av_opt_set_int(sws, "threads", std::clamp(av_cpu_count(), 1, MAX_CONVERT_THREADS), 0) < 0 ||
        sws_init_context(sws, nullptr, nullptr) < 0)
        return "cannot convert the frames for the encoder";
    if (!ffv1) {
        const int* matrix = sws_getCoefficients(outHeight >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601);
        sws_setColorspaceDetails(sws, matrix, 1, matrix, 0, 0, 1 << 16, 1 << 16);
    }
    sourceFrame.reset(av_frame_alloc());
    if (!sourceFrame) return "out of memory";
    sourceFrame->format = AV_PIX_FMT_0RGB32;
    sourceFrame->width = settings.width;
    sourceFrame->height = settings.height;
    videoFrame.reset(av_frame_alloc());
    if (!videoFrame) return "out of memory";
    videoFrame->format = c->pix_fmt;
    videoFrame->width = c->width;
    videoFrame->height = c->height;
    if (av_frame_get_buffer(videoFrame.get(), 0) < 0) return "out of memory";
    return {};
}

std::string Recorder::Impl::OpenAudio() {
    const bool flac = settings.codec == VideoCodec::FFV1;
    const AVCodec* codec = avcodec_find_encoder(flac ? AV_CODEC_ID_FLAC : AV_CODEC_ID_AAC);
    if (!codec) return flac ? "FFmpeg has no FLAC encoder" : "FFmpeg has no AAC encoder";
    audio.reset(avcodec_alloc_context3(codec));
    if (!audio) return "out of memory";
    AVCodecContext* c = audio.get();
    c->sample_rate = settings.audioRate;
    av_channel_layout_default(&c->ch_layout, 2);
    c->sample_fmt = flac ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
    c->time_base = AVRational{1, settings.audioRate};
    if (!flac) c->bit_rate = 192000;
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int r = avcodec_open2(c, codec, nullptr);
    if (r < 0) return std::string("cannot open the audio encoder: ") + AvError(r);
    audioStream = avformat_new_stream(format, nullptr);
    if (!audioStream) return "out of memory";
    audioStream->time_base = c->time_base;
    avcodec_parameters_from_context(audioStream->codecpar, c);
    // Always through the resampler: it also stretches the sound by the
    // clock's small corrections (swr_set_compensation).
    AVChannelLayout stereo{};
    av_channel_layout_default(&stereo, 2);
    if (swr_alloc_set_opts2(&swr, &c->ch_layout, c->sample_fmt, c->sample_rate, &stereo,
                            AV_SAMPLE_FMT_S16, c->sample_rate, 0, nullptr) < 0 ||
        av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0) < 0 || swr_init(swr) < 0)
        return "cannot convert the sound for the encoder";
    fifo = av_audio_fifo_alloc(c->sample_fmt, 2, c->sample_rate);
    audioFrame.reset(av_frame_alloc());
    if (!fifo || !audioFrame) return "out of memory";
    audioFrame->format = c->sample_fmt;
    av_channel_layout_copy(&audioFrame->ch_layout, &c->ch_layout);
    audioFrame->sample_rate = c->sample_rate;
    audioFrame->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
    if (av_frame_get_buffer(audioFrame.get(), 0) < 0) return "out of memory";
    return {};
}

std::string Recorder::Impl::Open() {
    const RecordSettings& s = settings;
    if (s.path.empty()) return "no file name";
    if (std::string refusal = RecordingFormatRefusal(s.path); !refusal.empty()) return refusal;
    if (s.width <= 0 || s.height <= 0 || s.rate <= 0) return "no video to record";
    if (s.codec == VideoCodec::FFV1 && s.container == Container::Mp4)
        return "FFV1 goes into Matroska only: name the file .mkv";
    if (s.crf < 0 || s.crf > 51) return "the quality (CRF) must be 0 to 51";
    outHeight = s.outputHeight > 0 ? s.outputHeight : s.height;
    frameBytes = size_t(s.width) * size_t(s.height) * 4;
    const char* muxer = s.container == Container::Mp4 ? "mp4" : "matroska";
    int r = avformat_alloc_output_context2(&format, nullptr, muxer, s.path.c_str());
    if (r < 0 || !format) return std::string("cannot record: ") + AvError(r);
    if (std::string e = OpenVideo(); !e.empty()) return e;
    if (s.audioRate > 0)
        if (std::string e = OpenAudio(); !e.empty()) return e;
    output = std::make_unique<ReadBackFile>(s.path, WriteMode::Direct);
    if (!output->IsOpen())
        return "cannot write " + PrintablePath(s.path) + ": " + WriteErrorText(output->Error());
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
    if (!buffer) return "out of memory";
    format->pb = avio_alloc_context(buffer, IO_BUFFER_BYTES, 1, output.get(), nullptr, WriteOutput,
                                    output->Seekable() ? SeekOutput : nullptr);
    if (!format->pb) {
        av_free(buffer);
        return "out of memory";
    }
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    // Fragments: an MP4 that ends without its index (a full disk, a crash)
    // still plays up to its last fragment, cut at least every second. Matroska
    // does so by itself (its cues only speed up seeking); its clusters of a
    // second bound what such an end loses.
    if (s.container == Container::Mp4) {
        av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof",
                    0);
        av_dict_set(&options, "frag_duration", "1000000", 0);
    } else {
        av_dict_set(&options, "cluster_time_limit", "1000", 0);
    }
    r = avformat_write_header(format, &options);
    av_dict_free(&options);
    if (r < 0) {
        const std::string why = WriteFailure(r);
        CloseOutput();
        if (output->Created()) std::remove(output->Target().c_str());
        return why;
    }
    headerWritten = true;
    packet.reset(av_packet_alloc());
    if (!packet) return "out of memory";
    const int queue =
        s.queueFrames > 0 ? s.queueFrames : DefaultQueueFrames(s.width, s.height, s.rate);
    slots.resize(size_t(std::max(2, queue)));
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].resize(frameBytes);
        freeSlots.push_back(int(i));
    }
    headerBytes = avio_tell(format->pb);
    bytes = headerBytes;
    clock = std::make_unique<AvClock>(s.rate, std::max(s.audioRate, 1));
    return {};
}

void Recorder::Impl::Fail(const std::string& why) {
    std::lock_guard lock(mutex);
    if (!failed) {
        failed = true;
        error = why;
    }
}

bool Recorder::Impl::Drain(AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
    int r = avcodec_send_frame(codec, frame);
    if (r < 0 && r != AVERROR_EOF) {
        Fail(std::string("the encoder failed: ") + AvError(r));
        return false;
    }
    for (;;) {
        r = avcodec_receive_packet(codec, packet.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            Fail(std::string("the encoder failed: ") + AvError(r));
            return false;
        }
        packetBytes += packet->size;
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        r = av_interleaved_write_frame(format, packet.get());
        if (r >= 0 && format->pb->error < 0) r = format->pb->error;
        if (r < 0) {
            Fail(WriteFailure(r));
            return false;
        }
        // The muxer may hold a cluster back: count what it was given.
        bytes = std::max<int64_t>(avio_tell(format->pb), headerBytes + packetBytes);
    }
}

bool Recorder::Impl::EncodeVideo(const uint8_t* data, int64_t pts, RowOrder rows) {
    AVFrame* f = videoFrame.get();
    if (av_frame_make_writable(f) < 0) {
        Fail("out of memory");
        return false;
    }
    const int stride = settings.width * 4;
    const bool bottomUp = rows == RowOrder::BottomUp;
    // The frame API (which the converter's threads need) takes a buffer
    // reference: one over the frame where it lies, freeing nothing.
    AVFrame* in = sourceFrame.get();
    in->buf[0] = av_buffer_create(
        const_cast<uint8_t*>(data), frameBytes, [](void*, uint8_t*) {}, nullptr,
        AV_BUFFER_FLAG_READONLY);
    if (!in->buf[0]) {
        Fail("out of memory");
        return false;
    }
    in->data[0] =
        const_cast<uint8_t*>(bottomUp ? data + size_t(stride) * size_t(settings.height - 1) : data);
    in->linesize[0] = bottomUp ? -stride : stride;
    const int converted = sws_scale_frame(sws, f, in);
    av_buffer_unref(&in->buf[0]);
    if (converted < 0) {
        Fail("cannot convert the frames for the encoder: " + AvError(converted));
        return false;
    }
    f->pts = pts;
    if (!Drain(video.get(), videoStream, f)) return false;
    ++framesEncoded;
    return true;
}

bool Recorder::Impl::EncodeAudio(const int16_t* stereo, int frames, int outFrames) {
    AVCodecContext* c = audio.get();
    if (frames > 0) {
        // The clock's correction for this period: outFrames - frames more
        // (or fewer) frames spread over it.
        if (swr_set_compensation(swr, outFrames - frames, frames != outFrames ? outFrames : 0) <
            0) {
            Fail("cannot convert the sound for the encoder");
            return false;
        }
        const int capacity = swr_get_out_samples(swr, frames);
        int linesize = 0;
        const int size = av_samples_get_buffer_size(&linesize, 2, capacity, c->sample_fmt, 1);
        if (capacity <= 0 || size <= 0) {
            Fail("cannot convert the sound for the encoder");
            return false;
        }
        if (resampled.size() < size_t(size)) resampled.resize(size_t(size));
        uint8_t* out[2] = {};
        av_samples_fill_arrays(out, &linesize, resampled.data(), 2, capacity, c->sample_fmt, 1);
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(stereo)};
        const int n = swr_convert(swr, out, capacity, stereo ? in : nullptr, frames);
        if (n > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), n) < n) {
            Fail("out of memory");
            return false;
        }
    }
    return WriteAudioFrames(PictureEndSamples());
}

int64_t Recorder::Impl::PictureEndSamples() {
    std::lock_guard lock(mutex);
    const int64_t rate = std::max(settings.rate, 1);
    return ((lastPts + 1) * int64_t(settings.audioRate) + rate / 2) / rate;
}

bool Recorder::Impl::WriteAudioFrames(int64_t until, bool atEnd) {
    AVCodecContext* c = audio.get();
    AVFrame* f = audioFrame.get();
    const int size = f->nb_samples;
    const int held = atEnd ? INT_MAX : MAX_HELD_AUDIO_SECONDS * settings.audioRate;
    while (av_audio_fifo_size(fifo) >= size &&
           (audioPts + size <= until || av_audio_fifo_size(fifo) > held)) {
        if (av_frame_make_writable(f) < 0) {
            Fail("out of memory");
            return false;
        }
        av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->data), size);
        f->pts = audioPts;
        audioPts += size;
        if (!Drain(c, audioStream, f)) return false;
        audioFrames += size;
    }
    return true;
}

bool Recorder::Impl::EncodeSound(const Sound& sound) {
    const int frames = int(sound.stereo.size() / 2);
    AvClock::AudioPlan plan{0, 0, frames};
    if (sound.arrivalNs > 0) {
        // Without the frames' arrivals there is no clock to follow: counted.
        std::lock_guard lock(mutex);
        if (timedVideo) plan = clock->Audio(frames, sound.arrivalNs);
    }
    // Silence first (sound that came late, a gap), in pieces of a second.
    static const std::vector<int16_t> silence(size_t(48000) * 2, 0);
    for (int64_t left = plan.silence; left > 0;) {
        const int n = int(std::min<int64_t>(left, int64_t(silence.size() / 2)));
        if (!EncodeAudio(silence.data(), n, n)) return false;
        left -= n;
    }
    if (plan.skip >= frames) return true;
    return EncodeAudio(sound.stereo.data() + size_t(plan.skip) * 2, frames - plan.skip,
                       plan.outFrames);
}

void Recorder::Impl::Run() {
    std::deque<Sound> sound;
    for (;;) {
        Queued next{-1, 0, nullptr, RowOrder::BottomUp, nullptr};
        bool stop = false;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stopping || !pending.empty() || !audioPending.empty(); });
            if (!pending.empty()) {
                next = std::move(pending.front());
                pending.pop_front();
                if (next.held) --heldQueued;
            }
            sound.swap(audioPending);
            audioPending.clear();
            audioPendingFrames = 0;
            stop = stopping && pending.empty() && next.slot < 0 && !next.held;
            if (failed) {
                if (next.slot >= 0) freeSlots.push_back(next.slot);
                next.hold.reset();
                if (stop) break;
                continue;
            }
        }
        bool ok = true;
        if (audio)
            for (const Sound& period : sound)
                if (ok) ok = EncodeSound(period);
        sound.clear();
        if (next.held) {
            if (ok) EncodeVideo(next.held, next.pts, next.rows);
            next.hold.reset();  // the frame's owner may write it again
        } else if (next.slot >= 0) {
            if (ok) EncodeVideo(slots[size_t(next.slot)].data(), next.pts);
            std::lock_guard lock(mutex);
            freeSlots.push_back(next.slot);
        }
        if (stop) break;
    }
    Finish();
}

void Recorder::Impl::Finish() {
    bool ok;
    {
        std::lock_guard lock(mutex);
        ok = !failed;
    }
    if (ok && audio) ok = EndSoundWithPicture();
    if (ok) ok = Drain(video.get(), videoStream, nullptr);
    if (ok && audio) ok = Drain(audio.get(), audioStream, nullptr);
    // The index goes in also after a failure: a failed write leaves a file
    // that plays up to its last whole frame, and its index may still fit.
    const int r = av_write_trailer(format);
    if (r < 0 && ok) Fail(WriteFailure(r));
    if (format->pb) {
        bytes = avio_tell(format->pb);
        std::string why;
        if (!CloseOutput(&why)) Fail(why);
    }
}

bool Recorder::Impl::EndSoundWithPicture() {
    // What the resampler still holds goes in first.
    int linesize = 0;
    const int capacity = swr_get_out_samples(swr, 0);
    const int size =
        av_samples_get_buffer_size(&linesize, 2, std::max(capacity, 1), audio->sample_fmt, 1);
    if (capacity > 0 && size > 0) {
        if (resampled.size() < size_t(size)) resampled.resize(size_t(size));
        uint8_t* out[2] = {};
        av_samples_fill_arrays(out, &linesize, resampled.data(), 2, capacity, audio->sample_fmt, 1);
        const int n = swr_convert(swr, out, capacity, nullptr, 0);
        if (n > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), n) < n) {
            Fail("out of memory");
            return false;
        }
    }
    // Sound that came late or not at all (a starved sound thread, a device
    // that left) is silence up to the picture's end; sound past it is cut.
    // Without any sound there is no track to end.
    const int64_t end = PictureEndSamples();
    const int64_t have = audioPts + av_audio_fifo_size(fifo);
    if (have == 0) return true;
    const int frameSize = audioFrame->nb_samples;
    endSilence = std::max<int64_t>(0, end - have);
    endCut = std::max<int64_t>(0, have - std::max(end, audioPts));
    std::vector<uint8_t> zeros;  // silence in either sample format
    uint8_t* planes[2] = {};
    if (end > have) {
        zeros.resize(size_t(std::max(
            av_samples_get_buffer_size(&linesize, 2, frameSize, audio->sample_fmt, 1), 0)));
        av_samples_fill_arrays(planes, &linesize, zeros.data(), 2, frameSize, audio->sample_fmt, 1);
    }
    for (int64_t left = end - have; left > 0;) {
        const int n = int(std::min<int64_t>(left, frameSize));
        if (av_audio_fifo_write(fifo, reinterpret_cast<void**>(planes), n) < n) {
            Fail("out of memory");
            return false;
        }
        left -= n;
    }
    if (!WriteAudioFrames(end, true)) return false;
    // The sound up to the end within the last frame goes out as a short
    // frame (libavcodec pads it for an encoder that takes none); the rest
    // in the FIFO lies past the end.
    const int last = int(std::clamp<int64_t>(end - audioPts, 0, av_audio_fifo_size(fifo)));
    if (last > 0) {
        AVFrame* f = audioFrame.get();
        if (av_frame_make_writable(f) < 0) {
            Fail("out of memory");
            return false;
        }
        av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->data), last);
        f->nb_samples = last;
        f->pts = audioPts;
        audioPts += last;
        if (!Drain(audio.get(), audioStream, f)) return false;
        audioFrames += last;
    }
    av_audio_fifo_reset(fifo);
    return true;
}

bool Recorder::Impl::CloseOutput(std::string* why) {
    if (!format || !format->pb) return true;
    avio_flush(format->pb);
    const int error = format->pb->error;
    av_freep(&format->pb->buffer);
    avio_context_free(&format->pb);
    const bool committed = output->Commit();
    if (error >= 0 && committed) return true;
    if (why) *why = WriteFailure(error);
    return false;
}

Recorder::Recorder(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Recorder::~Recorder() {
    Stop();
}

std::unique_ptr<Recorder> Recorder::Start(const RecordSettings& settings, std::string& error) {
    // The encoders' statistics are noise on the terminal; problems still show.
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_WARNING);
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    Impl* p = impl.get();
    // The encoders open on the recorder's thread, so the threads they start
    // (libx264's) inherit its lower priority.
    std::promise<std::string> opened;
    std::future<std::string> result = opened.get_future();
    p->thread = std::thread([p, &opened] {
        LowerThisThreadsPriority();
        std::string why = p->Open();
        const bool ok = why.empty();
        opened.set_value(std::move(why));
        if (ok) p->Run();
    });
    error = result.get();
    if (!error.empty()) {
        p->thread.join();
        p->CloseOutput();
        if (p->output && p->output->Created()) std::remove(p->output->Target().c_str());
        return nullptr;
    }
    return std::unique_ptr<Recorder>(new Recorder(std::move(impl)));
}

int64_t Recorder::Impl::NextPts(int64_t arrivalNs) {
    lastPts = arrivalNs > 0 ? clock->VideoPts(arrivalNs) : lastPts + 1;
    timedVideo = timedVideo || arrivalNs > 0;
    if (!keepUpJudged && lastPts >= int64_t(KEEP_UP_SECONDS) * settings.rate) {
        keepUpJudged = true;
        if (framesDropped > 0 && settings.codec == VideoCodec::H264)
            keepUp = record::KeepUpNotice(settings.width, outHeight, settings.rate, settings.preset,
                                          framesDropped.load(), framesIn);
    }
    return lastPts;
}

bool Recorder::PushVideo(const uint8_t* data, size_t length, RowOrder rows, int64_t arrivalNs) {
    Impl& m = *m_impl;
    int slot = -1;
    int64_t pts = 0;
    {
        std::lock_guard lock(m.mutex);
        ++m.framesIn;
        pts = m.NextPts(arrivalNs);
        if (!m.videoStarted) {
            m.videoStarted = true;
            m.firstFrame = std::chrono::steady_clock::now();
        }
        if (m.stopping || m.failed || m.freeSlots.empty()) {
            ++m.framesDropped;
            return false;
        }
        slot = m.freeSlots.back();
        m.freeSlots.pop_back();
    }
    std::vector<uint8_t>& buffer = m.slots[size_t(slot)];
    const size_t n = std::min(length, buffer.size());
    const size_t rowBytes = size_t(m.settings.width) * 4;
    if (rows == RowOrder::BottomUp || rowBytes == 0) {
        std::memcpy(buffer.data(), data, n);
    } else {
        // The queue keeps frames bottom-up: turned in the copy it needs anyway.
        const size_t height = buffer.size() / rowBytes;
        for (size_t k = 0; k < n / rowBytes; ++k)
            std::memcpy(buffer.data() + (height - 1 - k) * rowBytes, data + k * rowBytes, rowBytes);
    }
    // A short frame keeps the rest of the slot: the encoder never reads
    // past what the signal announced.
    {
        std::lock_guard lock(m.mutex);
        m.pending.push_back({slot, pts, nullptr, RowOrder::BottomUp, nullptr});
    }
    m.wake.notify_one();
    return true;
}

bool Recorder::PushHeldVideo(const uint8_t* data, size_t length, RowOrder rows,
                             std::shared_ptr<void> hold, int64_t arrivalNs) {
    Impl& m = *m_impl;
    // A short frame is copied: the encoder never reads past what it was given.
    if (!data || length < m.frameBytes) return PushVideo(data, length, rows, arrivalNs);
    {
        std::lock_guard lock(m.mutex);
        ++m.framesIn;
        const int64_t pts = m.NextPts(arrivalNs);
        if (!m.videoStarted) {
            m.videoStarted = true;
            m.firstFrame = std::chrono::steady_clock::now();
        }
        if (m.stopping || m.failed || m.heldQueued >= int(m.slots.size())) {
            ++m.framesDropped;
            return false;
        }
        Impl::Queued q{-1, pts, nullptr, RowOrder::BottomUp, nullptr};
        q.held = data;
        q.rows = rows;
        q.hold = std::move(hold);
        m.pending.push_back(std::move(q));
        ++m.heldQueued;
    }
    m.wake.notify_one();
    return true;
}

void Recorder::PushAudio(const int16_t* samples, int frames, int channels, int64_t arrivalNs) {
    Impl& m = *m_impl;
    if (!m.audio || frames <= 0 || (channels != 1 && channels != 2)) return;
    {
        std::lock_guard lock(m.mutex);
        if (m.stopping || m.failed || !m.videoStarted) return;  // before the picture: dropped
        Impl::Sound sound;
        sound.arrivalNs = arrivalNs;
        auto& q = sound.stereo;
        if (!m.audioStarted) {
            m.audioStarted = true;
            // Without arrivals, sound that starts later is led in by the
            // time since the first frame (the clock does it from arrivals).
            const double late =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - m.firstFrame)
                    .count();
            const int64_t lead =
                std::min<int64_t>(int64_t(late * m.settings.audioRate) - frames,
                                  int64_t(m.settings.audioRate) * MAX_QUEUED_AUDIO_SECONDS);
            if ((arrivalNs <= 0 || !m.timedVideo) && lead > 0)
                q.assign(size_t(lead) * 2, int16_t(0));
        }
        if (channels == 2) {
            q.insert(q.end(), samples, samples + size_t(frames) * 2);
        } else {
            for (int i = 0; i < frames; ++i) {
                q.push_back(samples[i]);
                q.push_back(samples[i]);
            }
        }
        m.audioPendingFrames += q.size() / 2;
        m.audioPending.push_back(std::move(sound));
        // The oldest goes beyond the limit: with arrivals the clock fills
        // its place with silence, so what follows stays in step.
        const size_t limit = size_t(m.settings.audioRate) * MAX_QUEUED_AUDIO_SECONDS;
        while (m.audioPendingFrames > limit && m.audioPending.size() > 1) {
            m.audioPendingFrames -= m.audioPending.front().stereo.size() / 2;
            m.audioPending.pop_front();
        }
    }
    m.wake.notify_one();
}

std::string Recorder::Stop() {
    Impl& m = *m_impl;
    std::lock_guard stopLock(m.stopMutex);
    if (m.stopped) return m.stopResult;
    {
        std::lock_guard lock(m.mutex);
        m.stopping = true;
    }
    m.wake.notify_one();
    if (m.thread.joinable()) m.thread.join();
    m.stopped = true;
    std::lock_guard lock(m.mutex);
    // After a failed write the muxer had frames the file never got: the
    // summary counts what the file holds.
    struct stat st {};
    const bool regular = m.output && !m.output->Streams() &&
                         ::stat(m.output->Target().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        m.bytes = st.st_size;
        if (m.failed) m.framesEncoded = VideoFramesIn(m.output->Target());
    }
    // Without a single frame the file would not even open: none is kept
    // (a regular file it made only: never a device such as /dev/full).
    if (m.framesEncoded.load() == 0) {
        if (regular && m.output->Created()) std::remove(m.output->Target().c_str());
        m.bytes = 0;
        if (!m.failed) {
            m.failed = true;
            m.error = "no frame was recorded, so no file was kept";
        }
    }
    m.stopResult = m.error;
    return m.stopResult;
}

std::string Recorder::KeepUpNotice() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->keepUp;
}

bool Recorder::Failed() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->failed;
}

std::string Recorder::Error() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->error;
}

RecordStats Recorder::Stats() const {
    RecordStats s;
    {
        std::lock_guard lock(m_impl->mutex);
        s.framesIn = m_impl->framesIn;
    }
    s.framesEncoded = m_impl->framesEncoded.load();
    s.framesDropped = m_impl->framesDropped.load();
    s.audioFrames = m_impl->audioFrames.load();
    s.bytes = m_impl->bytes.load();
    std::lock_guard lock(m_impl->mutex);
    s.seconds = double(m_impl->lastPts + 1) / std::max(m_impl->settings.rate, 1);
    if (m_impl->clock) {
        s.audioOffsetMs = m_impl->clock->OffsetSeconds() * 1000;
        s.audioSilence = m_impl->clock->SilenceAdded() + m_impl->endSilence.load();
        s.audioCut = m_impl->clock->SoundCut() + m_impl->endCut.load();
    }
    return s;
}

const RecordSettings& Recorder::Settings() const {
    return m_impl->settings;
}

}  // namespace qzn::record
