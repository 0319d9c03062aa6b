// A recording read back as a player would, through libavformat: every
// packet read and decoded, for the guest pass. One "record: PASS|FAIL ..."
// line per check.
//
//   qzn_record_check FILE WIDTH HEIGHT FRAMES RATE [audio]
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Opens the recording, decodes its best video stream and, if there is one, its best audio stream
// to the end, and then compares the totals with the command line. Packets pass from the demuxer to
// the decoder of their stream, whose frames are counted at once, and the timing checks use the
// packets' timestamps and the container's duration. A failed check only raises this count, so
// later checks still run; main turns it into exit status 1 at the end. A file that cannot be
// opened or has no video ends the run early.
int g_failures = 0;

void Check(bool ok, const std::string& what) {
    std::printf("record: %s %s\n", ok ? "PASS" : "FAIL", what.c_str());
    if (!ok) ++g_failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: qzn_record_check FILE WIDTH HEIGHT FRAMES RATE [audio]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const long frames = std::atol(argv[4]);
    const int rate = std::atoi(argv[5]);
    const bool wantAudio = argc > 6 && std::string(argv[6]) == "audio";
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0) {
        Check(false, "cannot open " + path);
        return 1;
    }
    // A negative index means no such stream. Missing audio is tolerated here and fails only when
    // the command line asks for audio.
    int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int audio = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video < 0) {
        Check(false, "no video stream in " + path);
        return 1;
    }
    // One slot per stream, indexed by stream number; slots left null mark streams whose packets
    // are read and dropped.
    std::vector<AVCodecContext*> decoders(format->nb_streams, nullptr);
    for (int i : {video, audio}) {
        if (i < 0) continue;
        const AVCodecParameters* p = format->streams[i]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(p->codec_id);
        decoders[size_t(i)] = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoders[size_t(i)], p);
        avcodec_open2(decoders[size_t(i)], codec, nullptr);
    }
    const AVCodecParameters* vp = format->streams[video]->codecpar;
    char text[256];
    std::snprintf(text, sizeof text, "video %s %dx%d (expected h264 %dx%d)",
                  avcodec_get_name(vp->codec_id), vp->width, vp->height, width, height);
    Check(vp->codec_id == AV_CODEC_ID_H264 && vp->width == width && vp->height == height, text);

    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    long decoded = 0, errors = 0, audioSamples = 0;
    std::vector<int64_t> pts;
    // Takes out every frame the decoder has ready, since one packet may yield none or several.
    // Emptying it after each packet also keeps the next send from being refused as full, which
    // would count as an error.
    auto drain = [&](int index) {
        while (avcodec_receive_frame(decoders[size_t(index)], frame) == 0) {
            if (index == video)
                ++decoded;
            else
                audioSamples += frame->nb_samples;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        const int i = packet->stream_index;
        if (decoders[size_t(i)]) {
            if (i == video && packet->pts != AV_NOPTS_VALUE) pts.push_back(packet->pts);
            if (avcodec_send_packet(decoders[size_t(i)], packet) < 0) ++errors;
            drain(i);
        }
        av_packet_unref(packet);
    }
    for (int i : {video, audio}) {
        if (i < 0) continue;
        // A null packet marks the end of the stream, so the decoder releases the frames it still
        // holds; without it the decoded count could fall short.
        avcodec_send_packet(decoders[size_t(i)], nullptr);
        drain(i);
    }
    // Packets arrive in decoding order, which differs from display order when there are B-frames.
    std::sort(pts.begin(), pts.end());
    const AVRational tb = format->streams[video]->time_base;
    double largest = 0;
    for (size_t i = 1; i < pts.size(); ++i)
        largest = std::max(largest, double(pts[i] - pts[i - 1]) * av_q2d(tb) * rate);
    std::snprintf(text, sizeof text, "%ld frames decoded of %ld expected, %ld errors", decoded,
                  frames, errors);
    Check(decoded == frames && errors == 0, text);
    std::snprintf(text, sizeof text, "largest step between frames %.2f frame times", largest);
    Check(largest <= 1.5, text);
    // An unknown duration is negative in libavformat and counts as 0 here.
    const double duration = format->duration > 0 ? double(format->duration) / AV_TIME_BASE : 0;
    std::snprintf(text, sizeof text, "duration %.3f s (expected %.3f s)", duration,
                  double(frames) / rate);
    Check(std::fabs(duration - double(frames) / rate) < 0.15, text);
    if (wantAudio) {
        if (audio < 0) {
            Check(false, "no audio stream");
        } else {
            const AVCodecParameters* ap = format->streams[audio]->codecpar;
            // Samples are counted per channel, so the channel count does not enter: 96000 at 48000
            // Hz is 2 s.
            const double seconds = double(audioSamples) / std::max(1, ap->sample_rate);
            std::snprintf(text, sizeof text, "audio %s %d Hz %d channels, %.3f s",
                          avcodec_get_name(ap->codec_id), ap->sample_rate,
                          ap->ch_layout.nb_channels, seconds);
            Check(ap->codec_id == AV_CODEC_ID_AAC && ap->ch_layout.nb_channels == 2 &&
                      std::fabs(seconds - double(frames) / rate) < 0.5,
                  text);
        }
    }
    for (AVCodecContext* c : decoders) avcodec_free_context(&c);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return g_failures ? 1 : 0;
}
