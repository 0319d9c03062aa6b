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
// Prints one line per result; exit status 0 when every check passed.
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
#include <string>
#include <thread>
#include <vector>

#include "QZN_KVT_SDK.h"

namespace {

// Bars as R, G, B: white, yellow, cyan, green, magenta, red, blue, black at 75 %.
constexpr int BARS[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
constexpr int TOLERANCE = 3;

std::mutex g_mutex;  // protects g_frame
std::vector<uint8_t> g_frame;
std::atomic<int> g_frames{0};
std::atomic<bool> g_keep{false};

int OnFrame(int, int, unsigned char* data, int length) {
    ++g_frames;
    if (g_keep.load()) {
        std::lock_guard lock(g_mutex);
        g_frame.assign(data, data + length);
    }
    return 0;
}

int Count(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double CpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string FourccText(uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char((f >> (8 * i)) & 0xFF);
    return s;
}

uint32_t ParseFourcc(const std::string& s) {
    if (s.size() != 4) return 0;
    return v4l2_fourcc(s[0], s[1], s[2], s[3]);
}

// Position of the device named name in a fresh list; -1 when absent.
int Find(const std::string& name) {
    int n = 0;
    if (Get_QZN_KVT_DeviceNum(&n) != QZN_OK) return -1;
    int pos = -1;
    for (int i = 0; i < n; ++i) {
        char text[1024] = {};
        if (Get_QZN_KVT_DeviceName(i, text, sizeof text) == QZN_OK && name == text) pos = i;
    }
    return pos;
}

bool WaitFrames(int n, int limitMs) {
    const int target = g_frames.load() + n;
    for (int i = 0; i < limitMs / 10 && g_frames.load() < target; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_frames.load() >= target;
}

// The V4L2 node of the device named name, for what the library does not
// report (the format's colorimetry).
std::string NodeOf(const std::string& name) {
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

std::string Colorimetry(const std::string& node) {
    const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "?";
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::string text = "?";
    if (ioctl(fd, VIDIOC_G_FMT, &fmt) == 0) {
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
    int worst = 0;
    *worstBar = -1;
    for (int bar = 0; bar < 8; ++bar) {
        const int x0 = bar * w / 8 + w / 32, x1 = (bar + 1) * w / 8 - w / 32;
        long sum[3] = {};
        long count = 0;
        for (int y = h / 4; y < 3 * h / 4; ++y)
            for (int x = x0; x < x1; ++x) {
                const uint8_t* p = frame.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
                for (int c = 0; c < 3; ++c) {  // B, G, R
                    const int e = std::abs(p[c] - expected[bar][2 - c]);
                    sum[c] += p[c];
                    if (e > worst) {
                        worst = e;
                        *worstBar = bar;
                    }
                }
                ++count;
            }
        for (int c = 0; c < 3; ++c) mean[bar][2 - c] = count ? int(sum[c] / count) : -1;
    }
    return worst;
}

// The driver's samples at the middle of each bar, read through the node's own
// read() in the format just negotiated, decoded in floating point.
bool Reference(const std::string& node, uint32_t fourcc, int w, int h, bool bt709, bool full,
               int out[8][3]) {
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::vector<uint8_t> image;
    if (ioctl(fd, VIDIOC_G_FMT, &fmt) == 0 && fmt.fmt.pix.sizeimage > 0) {
        image.resize(fmt.fmt.pix.sizeimage);
        if (read(fd, image.data(), image.size()) != ssize_t(image.size())) image.clear();
    }
    close(fd);
    if (image.empty()) return false;
    const size_t stride = fmt.fmt.pix.bytesperline;
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
    for (int bar = 0; bar < 8; ++bar) {
        const size_t x = size_t((2 * bar + 1) * w / 16) & ~size_t(1),
                     y = size_t(h / 2) & ~size_t(1);
        int Y = 0, U = 0, V = 0;
        if (fourcc == V4L2_PIX_FMT_NV12) {
            Y = image[y * stride + x];
            const size_t uv = size_t(h) * stride + (y / 2) * stride + x;
            U = image[uv];
            V = image[uv + 1];
        } else {
            const uint8_t* p = image.data() + y * stride + x * 2;
            const bool yuyv = fourcc == V4L2_PIX_FMT_YUYV;
            Y = yuyv ? p[0] : p[1];
            U = yuyv ? p[1] : p[0];
            V = yuyv ? p[3] : p[2];
        }
        const double yy = full ? Y / 255.0 : (Y - 16) / 219.0;
        const double cb = full ? (U - 128) / 255.0 : (U - 128) / 224.0;
        const double cr = full ? (V - 128) / 255.0 : (V - 128) / 224.0;
        const double r = yy + 2 * (1 - kr) * cr, b = yy + 2 * (1 - kb) * cb;
        const double g = (yy - kr * r - kb * b) / (1 - kr - kb);
        const double rgb[3] = {r, g, b};
        for (int c = 0; c < 3; ++c)
            out[bar][c] = int(std::lround(std::clamp(rgb[c], 0.0, 1.0) * 255));
    }
    return true;
}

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
    for (int i = 0; i <= n; ++i) {
        Initialize_QZN_KVT();
        const int pos = Find(name);
        if (pos < 0) {
            std::printf("cycle: FAIL no device named \"%s\" in round %d\n", name.c_str(), i);
            return 1;
        }
        {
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
    const bool ok = fds == fds0 && threads == threads0 && rss - rss0 < 4096;
    std::printf("cycle: %s %d rounds, descriptors %d->%d, threads %d->%d, RSS %ld->%ld KiB\n",
                ok ? "PASS" : "FAIL", n, fds0, fds, threads0, threads, rss0, rss);
    return ok ? 0 : 1;
}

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
        if (r == QZN_ERR_FORMAT) continue;  // not one the library converts
        int w = 0, h = 0, rate = 0, il = 0, audio = 0, bytes = 0;
        Get_QZN_KVT_ParameterData(d.handle, &w, &h, &rate, &il, &audio);
        Get_QZN_KVT_DeviceParam(d.handle, QZN_PARAM_FRAME_BYTES, &bytes);
        const std::string colour = Colorimetry(node);
        // Y'CbCr: the reference is the driver's own samples; RGB: the bars.
        int reference[8][3];
        std::memcpy(reference, BARS, sizeof reference);
        const bool yuv = fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_UYVY ||
                         fourcc == V4L2_PIX_FMT_NV12;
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
        g_keep = true;
        const bool kept = got && WaitFrames(1, 20000);
        g_keep = false;
        Stop_QZN_KVT(d.handle);
        std::vector<uint8_t> frame;
        {
            std::lock_guard lock(g_mutex);
            frame.swap(g_frame);
        }
        if (!kept || int(frame.size()) != bytes || size_t(w) * size_t(h) * 4 != frame.size()) {
            std::printf("bars: FAIL %s %dx%d no frame of %d bytes (got %zu)\n",
                        FourccText(fourcc).c_str(), w, h, bytes, frame.size());
            ++failures;
            continue;
        }
        int worstBar = -1, mean[8][3], nominalBar = -1, nominalMean[8][3];
        const int error = BarError(frame, w, h, reference, &worstBar, mean);
        const int nominal = BarError(frame, w, h, BARS, &nominalBar, nominalMean);
        const bool ok = error <= TOLERANCE;
        failures += !ok;
        std::printf("bars: %s %s %dx%d %s max error %d (%d against the nominal bars",
                    ok ? "PASS" : "FAIL", FourccText(fourcc).c_str(), w, h, colour.c_str(), error,
                    nominal);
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

int Rate(const std::string& name, double seconds) {
    Initialize_QZN_KVT();
    const int pos = Find(name);
    Open d(pos < 0 ? 0 : pos);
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
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    Stop_QZN_KVT(d.handle);
    const double fps = frames / elapsed;
    const bool ok = rate > 0 && std::abs(fps - rate) <= 0.05 * rate;
    std::printf(
        "rate: %s %s %dx%d set %d fps, received %.2f fps (%d in %.2f s), "
        "%.2f ms CPU per frame\n",
        ok ? "PASS" : "FAIL", FourccText(uint32_t(fourcc)).c_str(), w, h, rate, fps, frames,
        elapsed, frames ? 1000 * cpu / frames : 0.0);
    UnInitialize_QZN_KVT();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cycle" && argc == 4) return Cycle(argv[2], std::atoi(argv[3]));
    if (mode == "rate" && argc == 4) return Rate(argv[2], std::atof(argv[3]));
    if (mode == "bars" && argc >= 5) {
        const std::string matrix = argv[3], range = argv[4];
        if ((matrix != "601" && matrix != "709") || (range != "limited" && range != "full")) {
            std::fprintf(stderr, "qzn_vivid_probe: MATRIX is 601 or 709, RANGE limited or full\n");
            return 2;
        }
        std::vector<uint32_t> wanted;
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
        "SECONDS\n");
    return 2;
}
