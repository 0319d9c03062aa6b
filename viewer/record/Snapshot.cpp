/*
 * Turns one four-byte-per-pixel frame in memory into a PNG file and picks a dated name that is not
 * taken yet. SavePng checks the name and the sizes first, converts the rows into an RGB frame, has
 * FFmpeg encode it, and only then opens the target. Failures come back as text, and an empty
 * string means success. No state is kept between calls.
 */
#include "Snapshot.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <sys/stat.h>

#include <cctype>
#include <memory>

#include "files/FileBytes.h"

namespace qzn::record {

namespace {

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Uses lstat, so a symbolic link whose target is gone still counts as a taken name.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string SavePng(const std::string& path, const uint8_t* pixels, int width, int height,
                    int outputHeight, RowOrder rows) {
    if (std::string refusal = SnapshotFormatRefusal(path); !refusal.empty()) return refusal;
    // An output height below the source height is refused, so the row mapping below only repeats
    // rows and never drops one.
    if (!pixels || width <= 0 || height <= 0 || outputHeight < height) return "no frame to save";
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) return "FFmpeg has no PNG encoder";
    // FFmpeg's free functions take the address of a pointer; the lambda gives them its own copy,
    // and unique_ptr frees on every return path.
    auto freeContext = [](AVCodecContext* c) { avcodec_free_context(&c); };
    std::unique_ptr<AVCodecContext, decltype(freeContext)> c(avcodec_alloc_context3(codec),
                                                             freeContext);
    auto freeFrame = [](AVFrame* f) { av_frame_free(&f); };
    std::unique_ptr<AVFrame, decltype(freeFrame)> frame(av_frame_alloc(), freeFrame);
    auto freePacket = [](AVPacket* p) { av_packet_free(&p); };
    std::unique_ptr<AVPacket, decltype(freePacket)> packet(av_packet_alloc(), freePacket);
    if (!c || !frame || !packet) return "out of memory";
    c->width = width;
    c->height = outputHeight;
    c->pix_fmt = AV_PIX_FMT_RGB24;
    c->time_base = AVRational{1, 1};
    int r = avcodec_open2(c.get(), codec, nullptr);
    if (r < 0) return "cannot open the PNG encoder: " + AvError(r);
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = outputHeight;
    // Format, width and height must be set before this call, which sizes the buffer from them.
    if (av_frame_get_buffer(frame.get(), 0) < 0) return "out of memory";
    // Top-down RGB; each source row fills outputHeight / height rows.
    for (int y = 0; y < outputHeight; ++y) {
        // With height 240 and outputHeight 480, rows 0 and 1 both read source row 0, and row 479
        // reads 239. The 64-bit product cannot overflow.
        const int sy = int(int64_t(y) * height / outputHeight);
        const int row = rows == RowOrder::TopDown ? sy : height - 1 - sy;
        const uint8_t* s = pixels + size_t(row) * size_t(width) * 4;
        // Steps by linesize, since FFmpeg may pad a row beyond width * 3 bytes.
        uint8_t* d = frame->data[0] + size_t(y) * size_t(frame->linesize[0]);
        for (int x = 0; x < width; ++x, s += 4, d += 3) {
            // Swaps the first and third bytes to get RGB; the fourth source byte is dropped.
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    r = avcodec_send_frame(c.get(), frame.get());
    if (r >= 0) r = avcodec_receive_packet(c.get(), packet.get());
    if (r < 0) return "cannot encode the PNG: " + AvError(r);

    // As cp writes: a device or a FIFO straight through, a link's target, a
    // regular file replaced only once whole.
    ReadBackFile file(path);
    if (!file.IsOpen() || !file.Write(packet->data, size_t(packet->size)) || !file.Commit())
        return "cannot write " + PrintablePath(path) + ": " + WriteErrorText(file.Error());
    return {};
}

std::string SnapshotFormatRefusal(const std::string& path) {
    const std::string name = FileNameOf(path);
    const size_t dot = name.rfind('.');
    // A name without a dot, or with only a leading one such as ".png", has no extension and is
    // accepted; "shot." has an empty one and is refused.
    if (dot == std::string::npos || dot == 0) return {};
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "png") return {};
    return "cannot write " + PrintablePath(path) + ": snapshots are PNG only: use .png";
}

std::string TimestampedPath(const std::string& folder, const std::string& stem,
                            const std::string& extension, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
    std::string base = folder;
    if (!base.empty() && base.back() != '/') base += '/';
    base += stem + "-" + stamp;
    std::string path = base + extension;
    // Names taken within the same second get "-2", "-3" and so on before the extension.
    for (int n = 2; Exists(path) && n < 1000; ++n)
        path = base + "-" + std::to_string(n) + extension;
    return path;
}

}  // namespace qzn::record
