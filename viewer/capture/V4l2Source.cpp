/*
 * Lists the V4L2 capture nodes and drives one of them: it settles a format with the driver,
 * streams through memory-mapped buffers and converts each frame into the caller's memory. Open
 * picks a pixel format and Negotiate stores what the driver granted; NextFrame converts by those
 * members, so the format selectors refuse to run while streaming. StartStream maps and queues the
 * buffers, NextFrame takes one out, converts it and queues it again, and StopStream undoes it all.
 * Stream and open failures use numeric codes such as 1006, next to the QZN_ERR values.
 */
#include "V4l2Source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "FrameConverter.h"
#include "QZN_KVT_SDK.h"

namespace qzn::capture {

namespace {

// Only a request: the driver may grant another number, and StartStream works with two or more.
constexpr int BUFFER_COUNT = 4;

// Preferred first: cheap conversions, then compressed, then packed RGB.
constexpr uint32_t PREFERENCE[] = {
    V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_NV12,   V4L2_PIX_FMT_XBGR32,
    V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_BGR32,  V4L2_PIX_FMT_XRGB32, V4L2_PIX_FMT_ARGB32,
    V4L2_PIX_FMT_RGBX32, V4L2_PIX_FMT_RGBA32, V4L2_PIX_FMT_BGR24,  V4L2_PIX_FMT_RGB24,
    V4L2_PIX_FMT_MJPEG,
};

// Repeats a call that a signal interrupted, so callers see only results of the request itself.
int XIoctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

uint32_t Caps(const v4l2_capability& cap) {
    // device_caps describes this node alone, while capabilities covers the whole physical device,
    // whose other nodes may not capture video.
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

std::string CString(const uint8_t* text, size_t size) {
    // The driver's text fields have a fixed size, so the length is bounded in case no NUL is
    // found.
    return std::string(reinterpret_cast<const char*>(text), strnlen((const char*)text, size));
}

bool IsInterlacedField(uint32_t field) {
    // With alternating fields each buffer holds a single field, so the negotiated height is half
    // the picture's. Layouts with both fields in one buffer are handled as whole frames.
    return field == V4L2_FIELD_ALTERNATE;
}

}  // namespace

std::vector<V4l2Entry> EnumerateV4l2() {
    std::vector<std::pair<int, std::string>> nodes;
    if (DIR* dir = opendir("/dev")) {
        while (dirent* e = readdir(dir)) {
            int n = -1;
            char tail = 0;
            // The extra %c detects trailing text: "video0" yields 1 match and is taken, "video0x"
            // yields 2 and is not.
            if (std::sscanf(e->d_name, "video%d%c", &n, &tail) == 1 && n >= 0)
                nodes.emplace_back(n, std::string("/dev/") + e->d_name);
        }
        closedir(dir);
    }
    // readdir gives no useful order; sorting by number puts video2 before video10.
    std::sort(nodes.begin(), nodes.end());
    std::vector<V4l2Entry> out;
    for (const auto& [n, path] : nodes) {
        const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (XIoctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            const uint32_t caps = Caps(cap);
            // Both are needed, as this class reads single-planar capture through streaming buffers
            // and never through read().
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
                out.push_back({path, CString(cap.card, sizeof cap.card),
                               CString(cap.bus_info, sizeof cap.bus_info), cap.version});
        }
        close(fd);
    }
    return out;
}

V4l2Source::V4l2Source(V4l2Entry entry) : m_entry(std::move(entry)) {}

V4l2Source::~V4l2Source() {
    // Needs the descriptor still open, to stop the driver and free its buffers.
    StopStream();
    if (m_fd >= 0) close(m_fd);
}

int V4l2Source::Ioctl(unsigned long request, void* arg) const {
    return XIoctl(m_fd, request, arg);
}

int V4l2Source::Open() {
    // O_NONBLOCK lets NextFrame's dequeue return EAGAIN instead of blocking past its timeout.
    m_fd = open(m_entry.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return errno == ENOENT || errno == ENODEV ? 1002 : 1006;
    v4l2_capability cap{};
    if (Ioctl(VIDIOC_QUERYCAP, &cap) != 0 || CString(cap.card, sizeof cap.card) != m_entry.card ||
        CString(cap.bus_info, sizeof cap.bus_info) != m_entry.busInfo)
        return 1002;  // another device took the node since the list was made

    // A receiver with DV timings: capture at the detected timings.
    v4l2_dv_timings timings{};
    // Done before any format is negotiated, because new timings can change the frame size. Devices
    // without DV timings fail the query and carry on.
    if (Ioctl(VIDIOC_QUERY_DV_TIMINGS, &timings) == 0) Ioctl(VIDIOC_S_DV_TIMINGS, &timings);

    m_offered.clear();
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The driver ends the list by failing for the first index past its last format.
    while (Ioctl(VIDIOC_ENUM_FMT, &desc) == 0) {
        m_offered.push_back(desc.pixelformat);
        ++desc.index;
    }
    // The first preferred format on offer decides; if negotiating it fails, that error is returned
    // and no other is tried.
    for (uint32_t f : PREFERENCE)
        if (std::find(m_offered.begin(), m_offered.end(), f) != m_offered.end())
            return Negotiate(f);
    return QZN_ERR_FORMAT;
}

int V4l2Source::SelectFourcc(uint32_t fourcc) {
    if (m_fd < 0) return QZN_ERR_BAD_HANDLE;
    if (m_streaming) return QZN_ERR_BUSY;
    if (!IsConvertible(fourcc) ||
        std::find(m_offered.begin(), m_offered.end(), fourcc) == m_offered.end())
        return QZN_ERR_FORMAT;
    return Negotiate(fourcc);
}

int V4l2Source::Negotiate(uint32_t fourcc, int width, int height) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Starts from the current format, so that without a width and height the driver's present size
    // is kept.
    if (Ioctl(VIDIOC_G_FMT, &fmt) != 0) return QZN_ERR_IO;
    fmt.fmt.pix.pixelformat = fourcc;
    if (width > 0 && height > 0) {
        fmt.fmt.pix.width = uint32_t(width);
        fmt.fmt.pix.height = uint32_t(height);
        fmt.fmt.pix.bytesperline = 0;  // the driver's own for the new size
    }
    // S_FMT may adjust the request instead of failing, so the checks and members below use what
    // came back in fmt.
    if (Ioctl(VIDIOC_S_FMT, &fmt) != 0) return QZN_ERR_IO;
    if (!IsConvertible(fmt.fmt.pix.pixelformat) || fmt.fmt.pix.width == 0 ||
        fmt.fmt.pix.height == 0)
        return QZN_ERR_FORMAT;
    m_fourcc = fmt.fmt.pix.pixelformat;
    m_width = int(fmt.fmt.pix.width);
    m_height = int(fmt.fmt.pix.height);
    // Compressed frames have no fixed line length.
    m_bytesPerLine = m_fourcc == V4L2_PIX_FMT_MJPEG ? 0 : int(fmt.fmt.pix.bytesperline);
    m_field = int(fmt.fmt.pix.field);
    m_colorimetry = ResolveColorimetry(m_fourcc, m_height, fmt.fmt.pix.colorspace,
                                       fmt.fmt.pix.ycbcr_enc, fmt.fmt.pix.quantization);

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Cleared first, so a device that reports no interval shows 0 and not the value of an earlier
    // mode.
    m_rate = m_intervalNum = m_intervalDen = 0;
    if (Ioctl(VIDIOC_G_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator) {
        m_intervalNum = int(parm.parm.capture.timeperframe.numerator);
        m_intervalDen = int(parm.parm.capture.timeperframe.denominator);
        // The interval is seconds per frame: 1001/30000 gives 29.97, stored as a rate of 30.
        m_rate = int(std::lround(double(m_intervalDen) / m_intervalNum));
    }
    return QZN_OK;
}

std::vector<VideoMode> V4l2Source::Modes() {
    std::vector<VideoMode> modes;
    if (m_fd < 0) return modes;
    // Intervals of one size: each discrete one, or the shortest of a range.
    auto intervals = [&](uint32_t fourcc, uint32_t w, uint32_t h) {
        v4l2_frmivalenum iv{};
        iv.pixel_format = fourcc;
        iv.width = w;
        iv.height = h;
        bool any = false;
        for (; Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
            const v4l2_fract f =
                iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
            if (f.numerator == 0 || f.denominator == 0) continue;
            modes.push_back({fourcc, int(w), int(h), int(f.numerator), int(f.denominator)});
            any = true;
            // A range is reported as one entry, so its shortest interval, the highest rate, stands
            // for it.
            if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
        }
        // Keeps a size whose intervals are unknown. Its 0/0 passed back to SelectMode matches by
        // format and size alone.
        if (!any) modes.push_back({fourcc, int(w), int(h), 0, 0});
    };
    for (uint32_t fourcc : m_offered) {
        if (!IsConvertible(fourcc)) continue;
        v4l2_frmsizeenum fs{};
        fs.pixel_format = fourcc;
        for (; Ioctl(VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                intervals(fourcc, fs.discrete.width, fs.discrete.height);
                continue;
            }
            // A range of sizes is listed by its smallest and largest only, or once when they are
            // equal.
            intervals(fourcc, fs.stepwise.min_width, fs.stepwise.min_height);
            if (fs.stepwise.max_width != fs.stepwise.min_width ||
                fs.stepwise.max_height != fs.stepwise.min_height)
                intervals(fourcc, fs.stepwise.max_width, fs.stepwise.max_height);
            break;
        }
    }
    return modes;
}

VideoMode V4l2Source::CurrentMode() const {
    return {m_fourcc, m_width, m_field == V4L2_FIELD_ALTERNATE ? m_height * 2 : m_height,
            m_intervalNum, m_intervalDen};
}

int V4l2Source::SelectMode(const VideoMode& mode) {
    if (m_fd < 0) return QZN_ERR_BAD_HANDLE;
    if (m_streaming) return QZN_ERR_BUSY;
    const std::vector<VideoMode> offered = Modes();
    // Only listed modes are accepted, since the driver could otherwise quietly round to another
    // size. An intervalDen of 0 means any interval.
    const bool listed = std::any_of(offered.begin(), offered.end(), [&](const VideoMode& m) {
        return m.fourcc == mode.fourcc && m.width == mode.width && m.height == mode.height &&
               (mode.intervalDen == 0 ||
                (m.intervalNum == mode.intervalNum && m.intervalDen == mode.intervalDen));
    });
    if (!listed) return QZN_ERR_FORMAT;
    if (const int r = Negotiate(mode.fourcc, mode.width, mode.height); r != QZN_OK) return r;
    if (mode.intervalNum > 0 && mode.intervalDen > 0) {
        // After the size: the intervals a driver allows belong to a size.
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {uint32_t(mode.intervalNum), uint32_t(mode.intervalDen)};
        if (Ioctl(VIDIOC_S_PARM, &parm) != 0) return QZN_ERR_IO;
    }
    // Reads everything back once more, as the driver may have granted a different interval from
    // the one asked for.
    return Negotiate(mode.fourcc, mode.width, mode.height);
}

SignalInfo V4l2Source::Signal() {
    SignalInfo s;
    v4l2_dv_timings t{};
    // Prefers the timings measured at the input, which can differ from the negotiated format when
    // the source changes.
    if (m_fd >= 0 && Ioctl(VIDIOC_QUERY_DV_TIMINGS, &t) == 0 && t.bt.width && t.bt.height) {
        s.width = int(t.bt.width);
        s.height = int(t.bt.height);
        s.interlaced = t.bt.interlaced ? 1 : 0;
        // The totals include blanking. For 1080p60 that is 2200 x 1125 = 2475000 pixels, and a
        // pixel clock of 148500000 Hz divided by it gives 60.
        const double total = double(V4L2_DV_BT_FRAME_WIDTH(&t.bt)) * V4L2_DV_BT_FRAME_HEIGHT(&t.bt);
        s.rate = total > 0 ? int(std::lround(double(t.bt.pixelclock) / total)) : m_rate;
        if (s.interlaced) s.rate *= 2;  // fields per second
        return s;
    }
    s.width = m_width;
    s.interlaced = IsInterlacedField(uint32_t(m_field)) ? 1 : 0;
    s.height = s.interlaced ? m_height * 2 : m_height;
    s.rate = m_rate;
    return s;
}

bool V4l2Source::SignalPresent() {
    int index = 0;
    // A device that cannot describe its input counts as having a signal, so frames alone decide
    // there.
    if (Ioctl(VIDIOC_G_INPUT, &index) != 0) return true;
    v4l2_input input{};
    input.index = uint32_t(index);
    if (Ioctl(VIDIOC_ENUMINPUT, &input) != 0) return true;
    return !(input.status & (V4L2_IN_ST_NO_SIGNAL | V4L2_IN_ST_NO_POWER | V4L2_IN_ST_NO_H_LOCK));
}

std::string V4l2Source::FirmwareText() const {
    char text[24];
    // The version packs three numbers, one per byte: 0x060108 becomes "6.1.8". The longest text,
    // "255.255.255", fits the array.
    std::snprintf(text, sizeof text, "%u.%u.%u", (m_entry.version >> 16) & 0xFF,
                  (m_entry.version >> 8) & 0xFF, m_entry.version & 0xFF);
    return text;
}

void V4l2Source::FpgaVersion(uint8_t out[4]) const {
    out[0] = uint8_t(m_entry.version >> 16);
    out[1] = uint8_t(m_entry.version >> 8);
    out[2] = uint8_t(m_entry.version);
    out[3] = 0;
}

int V4l2Source::StartStream() {
    if (m_fd < 0) return 1003;
    v4l2_requestbuffers req{};
    req.count = BUFFER_COUNT;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // With fewer than two buffers the driver would have none to fill while a frame is being
    // converted.
    if (Ioctl(VIDIOC_REQBUFS, &req) != 0 || req.count < 2) return 1006;
    // The empty entries let ReleaseBuffers skip buffers not yet mapped when a later step fails.
    m_buffers.assign(req.count, Buffer{});
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (Ioctl(VIDIOC_QUERYBUF, &buf) != 0) {
            ReleaseBuffers();
            return 1006;
        }
        void* p = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buf.m.offset);
        if (p == MAP_FAILED) {
            ReleaseBuffers();
            return 1006;
        }
        // Recorded before queueing, so that a failed QBUF still gets this mapping released.
        m_buffers[i] = {p, buf.length};
        if (Ioctl(VIDIOC_QBUF, &buf) != 0) {
            ReleaseBuffers();
            return 1006;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(VIDIOC_STREAMON, &type) != 0) {
        ReleaseBuffers();
        return 1006;
    }
    m_streaming = true;
    m_lost = 0;
    // Numbering may begin anew with each stream, so the first frame must not be compared with the
    // last stream's.
    m_haveSequence = false;
    return 1;
}

FrameResult V4l2Source::NextFrame(uint8_t* top, int stride, int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    const int r = poll(&p, 1, timeoutMs);
    if (r == 0 || (r < 0 && errno == EINTR)) return FrameResult::Timeout;
    // Error and hang-up are tested before dequeueing and end the stream for the caller, unlike a
    // timeout, after which it can ask again.
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return FrameResult::Gone;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(VIDIOC_DQBUF, &buf) != 0)
        return errno == EAGAIN ? FrameResult::Timeout : FrameResult::Gone;
    // The driver numbers what it captured: a gap is frames it had to drop.
    if (m_haveSequence && buf.sequence > m_sequence + 1) m_lost += buf.sequence - m_sequence - 1;
    m_sequence = buf.sequence;
    m_haveSequence = true;
    // The driver's stamp is used only when it is set and on the monotonic clock; otherwise the
    // time of dequeueing stands in, which is somewhat later.
    if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
        (buf.timestamp.tv_sec || buf.timestamp.tv_usec)) {
        m_arrivalNs =
            int64_t(buf.timestamp.tv_sec) * 1000000000LL + int64_t(buf.timestamp.tv_usec) * 1000LL;
    } else {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        m_arrivalNs = int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
    }
    bool ok = false;
    if (buf.index < m_buffers.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
        // Limits the driver's byte count to the mapping, so the conversion is never told of data
        // beyond it.
        const size_t used = std::min<size_t>(buf.bytesused, m_buffers[buf.index].length);
        ok = Convert(m_fourcc, static_cast<const uint8_t*>(m_buffers[buf.index].start), used,
                     m_bytesPerLine, m_width, m_height, top, stride, m_colorimetry);
    }
    // Queued again only after the conversion, since the driver may then overwrite it, and for
    // damaged frames too, or the queue would run dry. Errors other than ENODEV do not end the
    // stream.
    if (Ioctl(VIDIOC_QBUF, &buf) != 0 && errno == ENODEV) return FrameResult::Gone;
    // A damaged frame (short or undecodable) is dropped, not delivered.
    if (!ok) ++m_lost;
    return ok ? FrameResult::Frame : FrameResult::Timeout;
}

void V4l2Source::StopStream() {
    if (m_streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Stops the driver from filling the buffers before they are unmapped. The flag makes a
        // repeated stop, such as the destructor's, skip this.
        Ioctl(VIDIOC_STREAMOFF, &type);
        m_streaming = false;
    }
    ReleaseBuffers();
}

void V4l2Source::ReleaseBuffers() {
    for (auto& b : m_buffers)
        if (b.start) munmap(b.start, b.length);
    if (!m_buffers.empty() && m_fd >= 0) {
        // The zeroed count asks the driver to free its buffers. It follows the unmapping because a
        // driver may refuse while they are still mapped.
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        Ioctl(VIDIOC_REQBUFS, &req);
    }
    m_buffers.clear();
}

}  // namespace qzn::capture
