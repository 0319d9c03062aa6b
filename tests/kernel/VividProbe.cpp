// The capture library on a real V4L2 device (vivid), for the guest pass.
//   qzn_vivid_probe cycle NAME N        open, run, stop, close N times; checks
//                                       that no descriptor, thread or memory stays
//   qzn_vivid_probe bars NAME MATRIX RANGE [FOURCC...]
//                                       every format the library takes (or those
//                                       named): one frame each, compared with
//                                       the driver's own samples of the 75 %
//                                       colour bars decoded by the standard's
//                                       equations (MATRIX 601|709, RANGE
//                                       limited|full: what the format says),
//                                       and with the nominal bars
//   qzn_vivid_probe rate NAME SECONDS   frames per second received, CPU per frame
//   qzn_vivid_probe modes NAME MAXPIXELS
//                                       every format and size the library lists
//                                       for the device chosen and streamed (all
//                                       formats up to MAXPIXELS a frame; above
//                                       that, the first format only)
//   qzn_vivid_probe sound NAME CARD RATE
//                                       the sound path on snd-aloop (card CARD):
//                                       a 1 kHz tone written into hw:CARD,0,0 at
//                                       RATE stands in for the device's sound
//                                       (QZN_AUDIO_DEVICE hw:CARD,1,0); the
//                                       library plays to hw:CARD,0,1, read back
//                                       from hw:CARD,1,1 and checked: rate,
//                                       frequency, level, latency, off, no wait
// Prints one line per result; exit status 0 when every check passed.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "QZN_KVT_Modes.h"
#include "QZN_KVT_SDK.h"
#include "QZN_KVT_Simulation.h"

namespace {

// Bars as R, G, B: white, yellow, cyan, green, magenta, red, blue, black at 75 %.
constexpr int BARS[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
// Largest difference, in 8-bit steps per channel, that still passes: 3 is accepted, 4 fails. Bars
// also uses it to decide whether a deviation from the nominal colours is worth printing.
constexpr int TOLERANCE = 3;

std::mutex g_mutex;  // protects g_frame
// The latest frame copied while g_keep was set. Bars swaps it out after each run and so leaves it
// empty, which keeps one format from being judged by the picture of the one before.
std::vector<uint8_t> g_frame;
// Runs on across starts and stops and is never reset, so readers compare two values instead of
// taking it as a total for one run.
std::atomic<int> g_frames{0};
// Copying is off unless Bars asks for it, so the CPU time Rate measures contains no frame copy
// made here.
std::atomic<bool> g_keep{false};
std::atomic<int> g_length{0};

// The length is stored before the count goes up, so whoever sees the new count in WaitFrames also
// sees a length at least as recent as that frame.
int OnFrame(int, int, unsigned char* data, int length) {
    g_length = length;
    ++g_frames;
    if (g_keep.load()) {
        std::lock_guard lock(g_mutex);
        g_frame.assign(data, data + length);
    }
    return 0;
}

// Entries that start with a dot are left out, which removes "." and "..". For /proc/self/fd the
// count includes the descriptor opendir itself holds; it is there in both counts Cycle takes and
// cancels out. A directory that cannot be opened counts as 0.
int Count(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Reads the resident size from a line such as "VmRSS:    5120 kB": the offset 6 skips the label,
// atol skips the blanks and stops at the unit, giving 5120. Without such a line the result is 0.
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// User plus system time of the whole process, so work done on the library's threads is counted
// too. Only the difference of two calls is meaningful.
double CpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A FOURCC keeps its first character in the lowest byte, hence the shift by 8 * i: 0x56595559
// gives "YUYV".
std::string FourccText(uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char((f >> (8 * i)) & 0xFF);
    return s;
}

// Returns 0 for text that is not exactly four characters long, which main takes as a wrong
// argument. A code that ends in a blank must be given with the blank.
uint32_t ParseFourcc(const std::string& s) {
    if (s.size() != 4) return 0;
    return v4l2_fourcc(s[0], s[1], s[2], s[3]);
}

// Position of the device named name in a fresh list; -1 when absent.
int Find(const std::string& name) {
    int n = 0;
    if (Get_QZN_KVT_DeviceNum(&n) != QZN_OK) return -1;
    int pos = -1;
    // The loop does not stop at a match, so of several devices with the same name the last
    // position is returned. The probe expects the name to be unique.
    for (int i = 0; i < n; ++i) {
        char text[1024] = {};
        if (Get_QZN_KVT_DeviceName(i, text, sizeof text) == QZN_OK && name == text) pos = i;
    }
    return pos;
}

// Waits for n more frames than had arrived at the time of the call, polling every 10 ms: a limit
// of 10000 means up to 1000 polls. It returns as soon as the target is reached, and the last
// comparison still accepts a frame that came during the final sleep.
bool WaitFrames(int n, int limitMs) {
    const int target = g_frames.load() + n;
    for (int i = 0; i < limitMs / 10 && g_frames.load() < target; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_frames.load() >= target;
}

// The V4L2 node of the device named name, for what the library does not
// report (the format's colorimetry).
std::string NodeOf(const std::string& name) {
    // Nodes that are absent or cannot be opened are passed over, since the numbers may have gaps.
    // The name must equal the driver's card text exactly. An empty result means that none of the
    // 64 nodes matched.
    for (int i = 0; i < 64; ++i) {
        const std::string path = "/dev/video" + std::to_string(i);
        const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        const bool match = ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                           name == reinterpret_cast<const char*>(cap.card);
        close(fd);
        if (match) return path;
    }
    return {};
}

// Describes the format now set on the node as colour space/encoding/range, for instance
// "170M/601/limited". It goes into the result line only and decides nothing; "?" stands for what
// could not be read.
std::string Colorimetry(const std::string& node) {
    const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "?";
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::string text = "?";
    if (ioctl(fd, VIDIOC_G_FMT, &fmt) == 0) {
        // The three tables are indexed by the V4L2 enumeration values, so their order must not
        // change. The limits 13, 9 and 3 used below are their lengths and must grow with them; a
        // newer value prints as "?".
        static const char* spaces[] = {"default", "170M", "240M",  "709",  "bt878", "470M", "470BG",
                                       "jpeg",    "srgb", "oprgb", "2020", "raw",   "p3"};
        static const char* encs[] = {"default", "601",  "709",   "xv601", "xv709",
                                     "sycc",    "2020", "2020c", "240M"};
        static const char* quants[] = {"default", "full", "limited"};
        const auto& p = fmt.fmt.pix;
        text = std::string(p.colorspace < 13 ? spaces[p.colorspace] : "?") + "/" +
               (p.ycbcr_enc < 9 ? encs[p.ycbcr_enc] : "?") + "/" +
               (p.quantization < 3 ? quants[p.quantization] : "?");
    }
    close(fd);
    return text;
}

// Largest difference of any channel of any pixel in the middle half of each
// bar (middle half of the rows) from the bar's colour.
int BarError(const std::vector<uint8_t>& frame, int w, int h, const int expected[8][3],
             int* worstBar, int mean[8][3]) {
    // Expects tightly packed rows of four bytes a pixel, and a frame of at least w * h * 4 bytes;
    // Bars checks that size before calling. worstBar stays -1 when nothing differs at all.
    int worst = 0;
    *worstBar = -1;
    for (int bar = 0; bar < 8; ++bar) {
        // Cuts a quarter of the bar's width off each side, where subsampled chroma mixes
        // neighbouring colours. With w = 640, bar 1 spans columns 80 to 159 and is examined from
        // 100 to 139.
        const int x0 = bar * w / 8 + w / 32, x1 = (bar + 1) * w / 8 - w / 32;
        long sum[3] = {};
        long count = 0;
        for (int y = h / 4; y < 3 * h / 4; ++y)
            for (int x = x0; x < x1; ++x) {
                // The frame stores blue first while expected and mean are in R, G, B order, hence
                // the index 2 - c on their side.
                const uint8_t* p = frame.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
                for (int c = 0; c < 3; ++c) {  // B, G, R
                    const int e = std::abs(p[c] - expected[bar][2 - c]);
                    sum[c] += p[c];
                    // Strictly greater, so when several bars share the largest error the first of
                    // them is reported.
                    if (e > worst) {
                        worst = e;
                        *worstBar = bar;
                    }
                }
                ++count;
            }
        // The mean is for the message only; the verdict rests on the single worst pixel. It is -1
        // when the picture is too small for the region to contain a pixel.
        for (int c = 0; c < 3; ++c) mean[bar][2 - c] = count ? int(sum[c] / count) : -1;
    }
    return worst;
}

// The driver's samples at the middle of each bar, read through the node's own
// read() in the format just negotiated, decoded in floating point.
bool Reference(const std::string& node, uint32_t fourcc, int w, int h, bool bt709, bool full,
               int out[8][3]) {
    // Opened without O_NONBLOCK, unlike the other helpers, so that read() waits for a frame. This
    // has to happen before Run_QZN_KVT, because V4L2 does not let a node be read while another
    // handle streams from it, and the descriptor is closed before returning for the same reason.
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::vector<uint8_t> image;
    if (ioctl(fd, VIDIOC_G_FMT, &fmt) == 0 && fmt.fmt.pix.sizeimage > 0) {
        image.resize(fmt.fmt.pix.sizeimage);
        // A short or failed read clears the image, so a partial picture is never used as the
        // reference.
        if (read(fd, image.data(), image.size()) != ssize_t(image.size())) image.clear();
    }
    close(fd);
    if (image.empty()) return false;
    // Rows may be padded, so offsets use the driver's line length and not w times the bytes per
    // pixel.
    const size_t stride = fmt.fmt.pix.bytesperline;
    // Weights of red and blue in luma for the chosen matrix; green's weight is what remains up to
    // 1.
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
    for (int bar = 0; bar < 8; ++bar) {
        // Centre of the bar: with w = 640, bar 0 gives 40 and bar 1 gives 120. Both coordinates
        // are rounded down to even values, so the position falls on the first pixel of a chroma
        // pair and the U and V read belong to it.
        const size_t x = size_t((2 * bar + 1) * w / 16) & ~size_t(1),
                     y = size_t(h / 2) & ~size_t(1);
        int Y = 0, U = 0, V = 0;
        if (fourcc == V4L2_PIX_FMT_NV12) {
            Y = image[y * stride + x];
            // NV12 has a half-height plane of interleaved U and V after the h luma rows. Two luma
            // rows share one chroma row, hence y / 2, and an even x points at the U of its pair.
            const size_t uv = size_t(h) * stride + (y / 2) * stride + x;
            U = image[uv];
            V = image[uv + 1];
        } else {
            // Two pixels share four bytes here, ordered Y U Y V or U Y V Y. As x is even, p is at
            // the start of such a group.
            const uint8_t* p = image.data() + y * stride + x * 2;
            const bool yuyv = fourcc == V4L2_PIX_FMT_YUYV;
            Y = yuyv ? p[0] : p[1];
            U = yuyv ? p[1] : p[0];
            V = yuyv ? p[3] : p[2];
        }
        // Limited range puts luma at 16 to 235 and chroma at 16 to 240 around 128. A white bar
        // with Y = 180 and U = V = 128 gives 164 / 219 = 0.749, which becomes 191 in each channel,
        // the nominal 75 % value.
        const double yy = full ? Y / 255.0 : (Y - 16) / 219.0;
        const double cb = full ? (U - 128) / 255.0 : (U - 128) / 224.0;
        const double cr = full ? (V - 128) / 255.0 : (V - 128) / 224.0;
        // Red and blue follow directly from the colour differences; green is then solved from the
        // luma equation, so red and blue must be computed first.
        const double r = yy + 2 * (1 - kr) * cr, b = yy + 2 * (1 - kb) * cb;
        const double g = (yy - kr * r - kb * b) / (1 - kr - kb);
        const double rgb[3] = {r, g, b};
        // Clamped before rounding, since Y'CbCr samples can decode to values slightly outside what
        // 8-bit RGB can hold.
        for (int c = 0; c < 3; ++c)
            out[bar][c] = int(std::lround(std::clamp(rgb[c], 0.0, 1.0) * 255));
    }
    return true;
}

// Holds one open device and closes it when the scope ends, on early returns too. A refused open
// leaves the handle at -1, which callers test before using it.
struct Open {
    int handle = -1;
    explicit Open(int pos) {
        if (Open_QZN_KVT_Device(pos, &handle, nullptr) != QZN_OK) handle = -1;
    }
    ~Open() {
        if (handle >= 0) Close_QZN_KVT_Device(handle);
    }
};

int Cycle(const std::string& name, int n) {
    // One warm-up round: the first open loads what stays (libyuv's tables).
    const int fds0 = Count("/proc/self/fd"), threads0 = Count("/proc/self/task");
    long rss0 = 0;
    // Runs n + 1 rounds: round 0 is the warm-up, and only after it is the memory baseline taken.
    for (int i = 0; i <= n; ++i) {
        Initialize_QZN_KVT();
        const int pos = Find(name);
        if (pos < 0) {
            std::printf("cycle: FAIL no device named \"%s\" in round %d\n", name.c_str(), i);
            return 1;
        }
        {
            // The block closes the device before UnInitialize_QZN_KVT below, so each round goes
            // through the full open and close sequence.
            Open d(pos);
            if (d.handle < 0 || Set_QZN_KVT_DeviceCallback(d.handle, OnFrame) != QZN_OK ||
                Run_QZN_KVT(d.handle) != QZN_OK || !WaitFrames(2, 10000) ||
                Stop_QZN_KVT(d.handle) != QZN_OK) {
                std::printf("cycle: FAIL round %d (no frames or a refused call)\n", i);
                return 1;
            }
        }
        UnInitialize_QZN_KVT();
        if (i == 0) rss0 = RssKiB();
    }
    const int fds = Count("/proc/self/fd"), threads = Count("/proc/self/task");
    const long rss = RssKiB();
    // Descriptors and threads must match exactly, while resident memory may grow by less than 4096
    // KiB over the n rounds, because the allocator and the kernel make it fluctuate. A leak of one
    // frame buffer a round exceeds that quickly.
    const bool ok = fds == fds0 && threads == threads0 && rss - rss0 < 4096;
    std::printf("cycle: %s %d rounds, descriptors %d->%d, threads %d->%d, RSS %ld->%ld KiB\n",
                ok ? "PASS" : "FAIL", n, fds0, fds, threads0, threads, rss0, rss);
    return ok ? 0 : 1;
}

// For each format the order is fixed: set it, take the driver's own samples, then stream through
// the library and compare. One failing format is counted and the rest are still tried.
int Bars(const std::string& name, bool bt709, bool full, std::vector<uint32_t> wanted) {
    Initialize_QZN_KVT();
    const int pos = Find(name);
    if (pos < 0) {
        std::printf("bars: FAIL no device named \"%s\"\n", name.c_str());
        return 1;
    }
    const std::string node = NodeOf(name);
    if (wanted.empty()) {  // every format the device offers
        const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        v4l2_fmtdesc desc{};
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The index starts at 0 from the zeroed structure; the driver ends the list by refusing
        // the first index past its last format.
        while (fd >= 0 && ioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0) {
            wanted.push_back(desc.pixelformat);
            ++desc.index;
        }
        if (fd >= 0) close(fd);
    }
    int failures = 0;
    Open d(pos);
    if (d.handle < 0 || Set_QZN_KVT_DeviceCallback(d.handle, OnFrame) != QZN_OK) {
        std::printf("bars: FAIL cannot open \"%s\"\n", name.c_str());
        return 1;
    }
    for (uint32_t fourcc : wanted) {
        const int r = Set_QZN_KVT_DeviceParam(d.handle, QZN_PARAM_SOURCE_FOURCC, int(fourcc));
        // A format the library does not convert is neither a pass nor a failure, even when it was
        // named on the command line.
        if (r == QZN_ERR_FORMAT) continue;  // not one the library converts
        int w = 0, h = 0, rate = 0, il = 0, audio = 0, bytes = 0;
        Get_QZN_KVT_ParameterData(d.handle, &w, &h, &rate, &il, &audio);
        Get_QZN_KVT_DeviceParam(d.handle, QZN_PARAM_FRAME_BYTES, &bytes);
        const std::string colour = Colorimetry(node);
        // Y'CbCr: the reference is the driver's own samples; RGB: the bars.
        int reference[8][3];
        // The nominal bars are the default and stay in place for RGB formats. Reference overwrites
        // them for the three Y'CbCr layouts it can decode.
        std::memcpy(reference, BARS, sizeof reference);
        // Must list just the layouts Reference knows: it treats whatever is neither NV12 nor YUYV
        // as UYVY.
        const bool yuv = fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_UYVY ||
                         fourcc == V4L2_PIX_FMT_NV12;
        // r is tested first so that the node is not read in a format that was refused; such a
        // format drops through to the message below.
        if (r == QZN_OK && yuv && !Reference(node, fourcc, w, h, bt709, full, reference)) {
            std::printf("bars: FAIL %s %dx%d no frame through read()\n", FourccText(fourcc).c_str(),
                        w, h);
            ++failures;
            continue;
        }
        if (r != QZN_OK || Run_QZN_KVT(d.handle) != QZN_OK) {
            std::printf("bars: FAIL %s %dx%d refused (%d)\n", FourccText(fourcc).c_str(), w, h, r);
            ++failures;
            continue;
        }
        // The third frame: the first ones may predate the format change.
        const bool got = WaitFrames(2, 20000);
        // Keeping starts only once two frames have gone by. Frames that arrive before it is
        // cleared replace one another, so the last one copied is judged.
        g_keep = true;
        const bool kept = got && WaitFrames(1, 20000);
        g_keep = false;
        Stop_QZN_KVT(d.handle);
        std::vector<uint8_t> frame;
        {
            std::lock_guard lock(g_mutex);
            frame.swap(g_frame);
        }
        // Three sizes have to agree: the bytes received, the size the library reports and w * h *
        // 4. For 640x360 that is 921600. BarError relies on this, as it does no bounds check of
        // its own.
        if (!kept || int(frame.size()) != bytes || size_t(w) * size_t(h) * 4 != frame.size()) {
            std::printf("bars: FAIL %s %dx%d no frame of %d bytes (got %zu)\n",
                        FourccText(fourcc).c_str(), w, h, bytes, frame.size());
            ++failures;
            continue;
        }
        int worstBar = -1, mean[8][3], nominalBar = -1, nominalMean[8][3];
        // Only the comparison with the reference decides the result. The one with the nominal bars
        // shows how far the driver's own samples are from the ideal colours.
        const int error = BarError(frame, w, h, reference, &worstBar, mean);
        const int nominal = BarError(frame, w, h, BARS, &nominalBar, nominalMean);
        const bool ok = error <= TOLERANCE;
        failures += !ok;
        std::printf("bars: %s %s %dx%d %s max error %d (%d against the nominal bars",
                    ok ? "PASS" : "FAIL", FourccText(fourcc).c_str(), w, h, colour.c_str(), error,
                    nominal);
        // Beyond the tolerance at least one pixel differed, so nominalBar is a real index here and
        // not -1. The same holds for worstBar where the result is a failure.
        if (nominal > TOLERANCE)
            std::printf(": bar %d reads %d,%d,%d, the driver's samples decode to %d,%d,%d",
                        nominalBar, nominalMean[nominalBar][0], nominalMean[nominalBar][1],
                        nominalMean[nominalBar][2], reference[nominalBar][0],
                        reference[nominalBar][1], reference[nominalBar][2]);
        std::printf(")");
        if (!ok)
            std::printf(" (bar %d reads %d,%d,%d, expected %d,%d,%d)", worstBar, mean[worstBar][0],
                        mean[worstBar][1], mean[worstBar][2], reference[worstBar][0],
                        reference[worstBar][1], reference[worstBar][2]);
        std::printf("\n");
    }
    UnInitialize_QZN_KVT();
    return failures ? 1 : 0;
}

// Counts frames over a fixed time and compares the result with the rate the library reports as
// set.
int Rate(const std::string& name, double seconds) {
    Initialize_QZN_KVT();
    const int pos = Find(name);
    // An absent name opens position 0 merely to construct the object; the test of pos on the next
    // line then rejects it.
    Open d(pos < 0 ? 0 : pos);
    // Waiting for two frames keeps the stream's start-up out of the measured interval.
    if (pos < 0 || d.handle < 0 || Set_QZN_KVT_DeviceCallback(d.handle, OnFrame) != QZN_OK ||
        Run_QZN_KVT(d.handle) != QZN_OK || !WaitFrames(2, 10000)) {
        std::printf("rate: FAIL cannot stream from \"%s\"\n", name.c_str());
        return 1;
    }
    int w = 0, h = 0, rate = 0, il = 0, audio = 0, fourcc = 0;
    Get_QZN_KVT_ParameterData(d.handle, &w, &h, &rate, &il, &audio);
    Get_QZN_KVT_DeviceParam(d.handle, QZN_PARAM_SOURCE_FOURCC, &fourcc);
    const int f0 = g_frames.load();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int frames = g_frames.load() - f0;
    // Divides by the time really passed, since a sleep may last longer than requested.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    Stop_QZN_KVT(d.handle);
    const double fps = frames / elapsed;
    // Within 5 %: at a set rate of 30, from 28.5 to 31.5 passes. A reported rate of 0 fails
    // whatever was received.
    const bool ok = rate > 0 && std::abs(fps - rate) <= 0.05 * rate;
    std::printf(
        "rate: %s %s %dx%d set %d fps, received %.2f fps (%d in %.2f s), "
        "%.2f ms CPU per frame\n",
        ok ? "PASS" : "FAIL", FourccText(uint32_t(fourcc)).c_str(), w, h, rate, fps, frames,
        elapsed, frames ? 1000 * cpu / frames : 0.0);
    UnInitialize_QZN_KVT();
    return ok ? 0 : 1;
}

// Lists the library's modes, reduces them to distinct format and size pairs, then sets, streams
// and stops each in turn on one open handle.
int Modes(const std::string& name, long maxPixels) {
    Initialize_QZN_KVT();
    const int pos = Find(name);
    Open d(pos < 0 ? 0 : pos);
    if (pos < 0 || d.handle < 0 || Set_QZN_KVT_DeviceCallback(d.handle, OnFrame) != QZN_OK) {
        std::printf("modes: FAIL cannot open \"%s\"\n", name.c_str());
        return 1;
    }
    int count = 0;
    // Asked first without a buffer to learn the number of modes, then again with a buffer of that
    // size.
    QZN_KVT_GetVideoModes(d.handle, nullptr, 0, &count);
    std::vector<QZN_KVT_VideoMode> modes(size_t(std::max(count, 0)));
    QZN_KVT_GetVideoModes(d.handle, modes.data(), count, &count);
    if (modes.empty()) {
        std::printf("modes: FAIL \"%s\" lists no mode\n", name.c_str());
        return 1;
    }
    // Each format and size once, at the first interval the driver lists.
    std::vector<QZN_KVT_VideoMode> pairs;
    // Keeps the first entry for each format and size, so a size listed with three intervals is
    // streamed once. The listed order survives, which makes the front entry the first format.
    for (const auto& m : modes)
        if (std::none_of(pairs.begin(), pairs.end(), [&](const QZN_KVT_VideoMode& p) {
                return p.fourcc == m.fourcc && p.width == m.width && p.height == m.height;
            }))
            pairs.push_back(m);
    int failures = 0, skipped = 0;
    const uint32_t first = pairs.front().fourcc;
    for (const auto& m : pairs) {
        const std::string text =
            FourccText(m.fourcc) + " " + std::to_string(m.width) + "x" + std::to_string(m.height) +
            " " + std::to_string(m.intervalNumerator) + "/" + std::to_string(m.intervalDenominator);
        // The first format is streamed at every size. With MAXPIXELS 1000000, other formats run at
        // 1280x720 (921600 pixels) but not at 1920x1080 (2073600).
        if (long(m.width) * m.height > maxPixels && m.fourcc != first) {
            ++skipped;
            continue;
        }
        // A refusal does not end the round: the state is still queried so that the result line
        // shows what the device was left at.
        const int set = QZN_KVT_SetVideoMode(d.handle, &m);
        QZN_KVT_VideoMode now{};
        QZN_KVT_GetVideoMode(d.handle, &now);
        int w = 0, h = 0, rate = 0, il = 0, audio = 0, bytes = 0;
        Get_QZN_KVT_ParameterData(d.handle, &w, &h, &rate, &il, &audio);
        Get_QZN_KVT_DeviceParam(d.handle, QZN_PARAM_FRAME_BYTES, &bytes);
        const auto t0 = std::chrono::steady_clock::now();
        const bool ran = set == QZN_OK && Run_QZN_KVT(d.handle) == QZN_OK;
        // The time printed covers the start of the stream as well as the two frames, because the
        // clock begins before Run_QZN_KVT.
        const bool frames = ran && WaitFrames(2, 60000);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        // Without new frames this is still the length from an earlier mode; the check below
        // therefore requires frames as well.
        const int length = g_length.load();
        if (ran) Stop_QZN_KVT(d.handle);
        // Format and size must agree in three places: the mode read back, the reported signal and
        // the bytes delivered. For 1920x1080 the length is 8294400. The interval is printed but
        // not checked.
        const bool ok = frames && now.fourcc == m.fourcc && now.width == m.width &&
                        now.height == m.height && w == m.width && h == m.height &&
                        length == m.width * m.height * 4 && bytes == length;
        failures += !ok;
        std::printf(
            "modes: %s %s: set %d, now %s %dx%d, signal %dx%d %d, frame %d bytes, "
            "2 frames in %.0f ms\n",
            ok ? "PASS" : "FAIL", text.c_str(), set, FourccText(now.fourcc).c_str(), now.width,
            now.height, w, h, rate, length, ms);
    }
    std::printf(
        "modes: %s %zu modes listed, %zu format/size pairs, %d streamed, %d above %ld "
        "pixels left out\n",
        failures ? "FAIL" : "PASS", modes.size(), pairs.size(), int(pairs.size()) - skipped,
        skipped, maxPixels);
    UnInitialize_QZN_KVT();
    return failures ? 1 : 0;
}

// ---- The sound path on snd-aloop ----

constexpr double TONE_HZ = 1000.0;
constexpr double TONE_AMPLITUDE = 0.5;  // -6.02 dBFS

// Owns one ALSA stream and closes it on destruction. The threads in Sound use the handle directly,
// so they have to be joined before it goes out of scope.
struct Pcm {
    snd_pcm_t* pcm = nullptr;
    ~Pcm() {
        if (pcm) snd_pcm_close(pcm);
    }
    // Opens interleaved 16-bit stereo with about 100 ms of buffer (100000 µs). The 0 before it
    // forbids ALSA to resample, so a device that cannot run at this rate is refused instead of
    // silently converted. If only the parameters fail, the destructor still closes the stream.
    bool Open(const std::string& name, snd_pcm_stream_t stream, int rate) {
        return snd_pcm_open(&pcm, name.c_str(), stream, 0) == 0 &&
               snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                  unsigned(rate), 0, 100000) == 0;
    }
    // When the stream started, in seconds (the trigger time stamp).
    double Started() const {
        snd_pcm_status_t* st = nullptr;
        snd_pcm_status_alloca(&st);
        snd_pcm_status(pcm, st);
        snd_htimestamp_t t{};
        snd_pcm_status_get_trigger_htstamp(st, &t);
        return double(t.tv_sec) + t.tv_nsec / 1e9;
    }
};

// Level in dBFS (a full-scale sine reads 0) and frequency of channel 0: the
// mean period between rising zero crossings (interpolated), leaving out the
// periods a dropout breaks (more than 10 % off the median), which are counted.
void Analyse(const std::vector<int16_t>& pcm, size_t from, size_t to, int rate, double& hz,
             double& dbfs, int& broken) {
    // from and to are frame numbers; the samples are interleaved stereo, so frame i of channel 0
    // is at index i * 2. The range must be non-empty and lie within pcm.
    std::vector<double> crossings;
    double sum = 0;
    for (size_t i = from; i + 1 < to; ++i) {
        const double a = pcm[i * 2], b = pcm[(i + 1) * 2];
        sum += a * a;
        // Places the crossing between two samples on a straight line: a = -100 and b = 300 give i
        // + 0.25. Whole-sample positions would make the period far coarser.
        if (a < 0 && b >= 0) crossings.push_back(double(i) + a / (a - b));
    }
    const double rms = std::sqrt(sum / double(to - from));
    // The factor sqrt(2) turns the RMS of a sine back into its peak: a peak of half scale gives
    // -6.02. Pure silence is reported as -200, because the logarithm of 0 is not finite.
    dbfs = rms > 0 ? 20 * std::log10(rms * std::sqrt(2.0) / 32767.0) : -200;
    hz = 0;
    broken = 0;
    // Two periods are the least worth averaging; with fewer, the frequency stays 0 and the
    // caller's check fails.
    if (crossings.size() < 3) return;
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::vector<double> sorted = periods;
    // Works on a copy, as nth_element reorders its input. The median is barely moved by a few
    // broken periods, which would distort a mean.
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double total = 0;
    int n = 0;
    for (double p : periods) {
        // At 48000 Hz a 1 kHz period is 48 frames, so lengths outside 43.2 to 52.8 are counted as
        // broken and not averaged.
        if (std::abs(p - median) > 0.1 * median) {
            ++broken;
            continue;
        }
        total += p;
        ++n;
    }
    hz = n ? rate * n / total : 0;
}

// On the loop card, what is played into device 0 is captured from device 1 with the same
// subdevice. The tone thus goes from the writer through subdevice 0 to the library, and from there
// through subdevice 1 to the reader. Two threads keep both ends moving while the main thread makes
// the library calls and times them.
int Sound(const std::string& name, const std::string& card, int rate) {
    const std::string in = "hw:" + card + ",0,0", loop = "hw:" + card + ",1,0";
    const std::string out = "hw:" + card + ",0,1", back = "hw:" + card + ",1,1";
    // The device's sound: silence, then the tone from a frame the main
    // thread asks for; written ahead so the loop never runs dry.
    Pcm writer;
    // Opened before the library starts, so the loop already runs at the wanted rate when the
    // library opens the other end.
    if (!writer.Open(in, SND_PCM_STREAM_PLAYBACK, rate)) {
        std::printf("sound: FAIL cannot open %s for writing\n", in.c_str());
        return 1;
    }
    std::atomic<bool> stop{false}, toneOn{false};
    // Number of the first tone frame in the written stream; -1 until the writer has acted on
    // toneOn.
    std::atomic<long long> toneFrame{-1};
    std::thread writing([&] {
        // Ten milliseconds of stereo: 480 frames or 960 samples at 48000 Hz.
        std::vector<int16_t> chunk(size_t(rate / 100) * 2);
        long long written = 0;
        double phase = 0;
        while (!stop.load()) {
            // Read once per chunk, so a chunk is either entirely tone or entirely silence, and the
            // tone starts at a chunk boundary whose frame number is known exactly.
            const bool tone = toneOn.load();
            if (tone && toneFrame.load() < 0) toneFrame = written;
            for (size_t i = 0; i < chunk.size() / 2; ++i) {
                const auto v = tone ? int16_t(std::lround(TONE_AMPLITUDE * 32767 * std::sin(phase)))
                                    : int16_t(0);
                chunk[i * 2] = chunk[i * 2 + 1] = v;
                // The phase carries over from chunk to chunk, so the sine has no jumps, and it is
                // kept below one turn to preserve precision.
                if (tone)
                    phase = std::fmod(phase + 2 * std::numbers::pi * TONE_HZ / rate,
                                      2 * std::numbers::pi);
            }
            // The blocking write paces this thread at the speed of the loop. Only frames ALSA
            // accepted are added to the count, since toneFrame is taken from it.
            const snd_pcm_sframes_t n = snd_pcm_writei(writer.pcm, chunk.data(), chunk.size() / 2);
            if (n < 0) snd_pcm_recover(writer.pcm, int(n), 1);
            if (n > 0) written += n;
        }
    });
    Pcm reader;
    if (!reader.Open(back, SND_PCM_STREAM_CAPTURE, rate) || snd_pcm_start(reader.pcm) != 0) {
        // The writer must be joined before this return: destroying a joinable std::thread
        // terminates the program.
        stop = true;
        writing.join();
        std::printf("sound: FAIL cannot open %s for reading\n", back.c_str());
        return 1;
    }
    std::mutex capturedMutex;  // protects captured while reading runs
    std::vector<int16_t> captured;
    auto capturedFrames = [&] {
        std::lock_guard lock(capturedMutex);
        return captured.size() / 2;
    };
    // Separate from stop, because the reader ends first while the writer goes on feeding the loop.
    std::atomic<bool> readerStop{false};
    // What the loop's capture side said when it gave no samples: the first
    // error, how many, and whether the stream had to be started again.
    std::string readErrors;
    // These and readErrors are plain variables: the reading thread alone writes them, and the main
    // thread reads them only after joining it.
    int readErrorCount = 0, restarts = 0;
    std::thread reading([&] {
        std::vector<int16_t> chunk(size_t(rate / 100) * 2);
        while (!readerStop.load()) {
            const snd_pcm_sframes_t n = snd_pcm_readi(reader.pcm, chunk.data(), chunk.size() / 2);
            if (n < 0) {
                if (readErrorCount++ == 0)
                    readErrors = std::string(snd_strerror(int(n))) + " in state " +
                                 snd_pcm_state_name(snd_pcm_state(reader.pcm));
                // The loop stops its capture side when the other side's
                // format changes; it is started again rather than read dry.
                // What was read before belongs to the old trigger time.
                if (snd_pcm_recover(reader.pcm, int(n), 1) < 0 &&
                    snd_pcm_prepare(reader.pcm) == 0 && snd_pcm_start(reader.pcm) == 0) {
                    // Clearing keeps frame 0 of captured in step with the new trigger time; the
                    // latency calculation depends on that.
                    ++restarts;
                    std::lock_guard lock(capturedMutex);
                    captured.clear();
                }
                // After a thousand errors the loop pauses between attempts, so a stream that keeps
                // failing does not use up a processor.
                if (readErrorCount > 1000)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard lock(capturedMutex);
            // A read may return fewer frames than asked for, so only n * 2 samples are taken from
            // the chunk.
            captured.insert(captured.end(), chunk.begin(), chunk.begin() + n * 2);
        }
    });
    // For early returns once both threads run: joins them, then shuts the library down. The normal
    // path performs these steps itself, because it needs the start times in between.
    auto finish = [&](int code) {
        readerStop = true;
        reading.join();
        stop = true;
        writing.join();
        UnInitialize_QZN_KVT();
        return code;
    };
    auto ms = [](auto t0) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
            .count();
    };

    // Set before the library is initialised, so the values are in place whenever it looks for its
    // sound devices.
    setenv("QZN_AUDIO_DEVICE", loop.c_str(), 1);
    setenv("QZN_AUDIO_OUTPUT", out.c_str(), 1);
    Initialize_QZN_KVT();
    const int pos = Find(name);
    int handle = -1;
    if (pos < 0 || Open_QZN_KVT_Device(pos, &handle, nullptr) != QZN_OK) {
        std::printf("sound: FAIL cannot open \"%s\"\n", name.c_str());
        return finish(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    Set_QZN_KVT_SoundRenderEnable(0, 1);
    const double onMs = ms(t0);
    Set_QZN_KVT_DeviceCallback(handle, OnFrame);
    // The -1 matches neither 0 nor 1, so the rate check fails if the call leaves the value
    // untouched.
    int w = 0, h = 0, vrate = 0, il = 0, audio48k = -1;
    Get_QZN_KVT_ParameterData(handle, &w, &h, &vrate, &il, &audio48k);
    if (Run_QZN_KVT(handle) != QZN_OK || !WaitFrames(2, 20000)) {
        std::printf("sound: FAIL no video from \"%s\"\n", name.c_str());
        return finish(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the path settles
    toneOn = true;
    // Long enough for the analysis, which uses the tone from 0.5 s to 1.5 s after its onset.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const int framesBefore = g_frames.load();
    t0 = std::chrono::steady_clock::now();
    Set_QZN_KVT_SoundRenderEnable(0, 0);
    const double offMs = ms(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what was queued drains
    // From here on the output should be silent. The writer still sends the tone, so silence can
    // only come from the switch.
    size_t offFrom = capturedFrames();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Requires a new frame after the sound was switched off, which shows that the video kept
    // running.
    const bool videoOn = WaitFrames(1, 10000) && g_frames.load() > framesBefore;
    t0 = std::chrono::steady_clock::now();
    Stop_QZN_KVT(handle);
    const double stopMs = ms(t0);
    Close_QZN_KVT_Device(handle);
    readerStop = true;
    reading.join();
    // Read while the writer is still feeding its stream: once it stops, the stream runs empty, and
    // that would set a new trigger time.
    const double readStart = reader.Started(), writeStart = writer.Started();
    stop = true;
    writing.join();
    UnInitialize_QZN_KVT();

    // The tone's onset in what the library played, against where it was
    // written: both streams run on the loop's clock from their trigger times.
    const size_t total = captured.size() / 2;
    // The threshold is a tenth of the tone's peak, about 1638. At 48000 Hz the sine's second
    // sample is already about 2138, so the onset is found within a frame or so of the true start.
    size_t onset = 0;
    offFrom = std::min(offFrom, total);  // a restarted reader kept less
    while (onset < offFrom && std::abs(captured[onset * 2]) < 0.1 * TONE_AMPLITUDE * 32767) ++onset;
    const long long written = toneFrame.load();
    // Demands at least one second between onset and switch-off, and a tone that was really
    // written; otherwise the figures below would have no basis.
    if (onset >= offFrom || written < 0 || offFrom < onset + size_t(rate)) {
        std::printf(
            "sound: FAIL no tone came out (%zu frames read, onset %zu; %d read errors%s%s, %d "
            "restarts)\n",
            total, onset, readErrorCount, readErrorCount ? ", first: " : "", readErrors.c_str(),
            restarts);
        return 1;
    }
    // Both positions become times on one clock. With a reader started at 10.0 s and onset 96000,
    // and a writer started at 9.0 s and tone frame 142080, at 48000 Hz the result is 12.0 - 11.96
    // s, or 40 ms.
    const double latencyMs =
        ((readStart + double(onset) / rate) - (writeStart + double(written) / rate)) * 1000;
    double hz = 0, dbfs = 0, offDbfs = 0, offHz = 0;
    int broken = 0, offBroken = 0;
    // One second from 0.5 s after the onset.
    Analyse(captured, onset + size_t(rate / 2), onset + size_t(rate / 2) + size_t(rate), rate, hz,
            dbfs, broken);
    // Of this second analysis only the level is judged.
    Analyse(captured, offFrom, total, rate, offHz, offDbfs, offBroken);
    long long played = 0, dropped = 0, xruns = 0;
    // The library's own counters are printed to help explain a failure; they do not affect the
    // result.
    QZN_SIM_GetAudioStatistics(&played, nullptr, &dropped, &xruns);
    const double wantDb = 20 * std::log10(TONE_AMPLITUDE);
    // The flag has to be 0 at 44100 Hz and 1 at whatever other rate was given.
    const bool rateOk = audio48k == (rate == 44100 ? 0 : 1);
    const bool hzOk = std::abs(hz - TONE_HZ) <= 0.01 * TONE_HZ;
    const bool levelOk = std::abs(dbfs - wantDb) <= 3.0;
    // Zero or less would mean that the sound came out before it went in, so it fails as surely as
    // too long a delay.
    const bool latencyOk = latencyMs > 0 && latencyMs < 250;
    // A peak of roughly 33 out of 32767 corresponds to -60 dBFS, so a faint residue passes but an
    // audible tone does not.
    const bool offOk = offDbfs < -60;
    // Limits in milliseconds for the three calls timed above; a call that waited for the sound
    // device to play out or time out would exceed them.
    const bool quick = onMs < 100 && offMs <= 250 && stopMs <= 500;
    std::printf("sound: %s rate %d Hz, title %s\n", rateOk ? "PASS" : "FAIL", rate,
                audio48k ? "48kHz" : "44.1kHz");
    std::printf(
        "sound: %s tone %.2f Hz (written %.0f Hz, %.3f %% off; %d of the periods "
        "broken by dropouts; library: %lld frames played, %lld dropped, %lld xruns; read back "
        "with %d errors, %d restarts)\n",
        hzOk ? "PASS" : "FAIL", hz, TONE_HZ, 100 * std::abs(hz - TONE_HZ) / TONE_HZ, broken, played,
        dropped, xruns, readErrorCount, restarts);
    std::printf("sound: %s level %.2f dBFS (written %.2f dBFS)\n", levelOk ? "PASS" : "FAIL", dbfs,
                wantDb);
    std::printf("sound: %s latency %.1f ms (device's sound in to output out)\n",
                latencyOk ? "PASS" : "FAIL", latencyMs);
    std::printf("sound: %s off is silent: %.1f dBFS after the switch went off\n",
                offOk ? "PASS" : "FAIL", offDbfs);
    std::printf("sound: %s never held up: on %.1f ms, off %.1f ms, stop %.1f ms; video %s\n",
                quick && videoOn ? "PASS" : "FAIL", onMs, offMs, stopMs,
                videoOn ? "went on" : "STOPPED");
    return rateOk && hzOk && levelOk && latencyOk && offOk && quick && videoOn ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering even into a pipe, so results already printed are not lost if a later step
    // hangs or crashes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    // Each mode needs its exact number of arguments; a wrong count falls through to the usage
    // text. The exit status is 2 for a wrong call and 1 for a failed check.
    if (mode == "cycle" && argc == 4) return Cycle(argv[2], std::atoi(argv[3]));
    if (mode == "rate" && argc == 4) return Rate(argv[2], std::atof(argv[3]));
    if (mode == "modes" && argc == 4) return Modes(argv[2], std::atol(argv[3]));
    if (mode == "sound" && argc == 5) return Sound(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "bars" && argc >= 5) {
        const std::string matrix = argv[3], range = argv[4];
        if ((matrix != "601" && matrix != "709") || (range != "limited" && range != "full")) {
            std::fprintf(stderr, "qzn_vivid_probe: MATRIX is 601 or 709, RANGE limited or full\n");
            return 2;
        }
        std::vector<uint32_t> wanted;
        // Arguments after RANGE are formats. With none, the list stays empty and Bars asks the
        // device for its own.
        for (int i = 5; i < argc; ++i) {
            const uint32_t f = ParseFourcc(argv[i]);
            if (!f) {
                std::fprintf(stderr, "qzn_vivid_probe: \"%s\" is no FOURCC\n", argv[i]);
                return 2;
            }
            wanted.push_back(f);
        }
        return Bars(argv[2], matrix == "709", range == "full", wanted);
    }
    std::fprintf(
        stderr,
        "usage: qzn_vivid_probe cycle NAME N | bars NAME MATRIX RANGE [FOURCC...] | rate NAME "
        "SECONDS | modes NAME MAXPIXELS | sound NAME CARD RATE\n");
    return 2;
}
