/*
 * Drives one capture device through the library's C calls and moves its frames into the ring and
 * on to the taps. Open registers the callbacks, QuerySignal sizes the ring from the signal, and
 * Start runs the stream, in that order. For a frame, OnFrameBuffer may hand out a ring slot to
 * convert into; OnFrame then publishes that slot, or copies the frame into another, and calls the
 * taps. The atomics m_capturing and m_output, set by the owner, decide on the capture thread
 * whether a frame is stored.
 */
#include "CaptureSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "QZN_KVT_Frames.h"

namespace qzn::viewer {

namespace {
// A device that was not running or is gone counts as stopped, so a repeated Stop still succeeds.
bool IsStopped(int result) {
    return result == QZN_OK || result == QZN_ERR_NOT_RUNNING || result == QZN_ERR_DEVICE_GONE;
}
}  // namespace

int64_t MonotonicNs() {
    // libstdc++'s steady clock is CLOCK_MONOTONIC, the library's clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A change of audio48k alone is not reported. Going from 1920x1080 to 0x0 gives false; 1280x720
// compared with the same old signal then gives true.
bool IsSignalChange(const SignalInfo& was, const SignalInfo& now) {
    return (now.width != 0 || now.height != 0) &&
           (now.width != was.width || now.height != was.height ||
            now.interlaced != was.interlaced || now.rate != was.rate);
}

bool CountCaptureDevices(int& count) {
    count = 0;
    if (Get_QZN_KVT_DeviceNum(&count) != QZN_OK || count < 0) {
        count = 0;
        return false;
    }
    return true;
}

std::string CaptureDeviceName(int position) {
    char buffer[1024] = {};
    // The result is not checked: the zero-filled buffer gives an empty name if nothing is written.
    Get_QZN_KVT_DeviceName(position, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';  // a library that fills all 1024 bytes
    return buffer;
}

std::string QuotedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "\"" : ", \"") + n + "\"";
    return text.empty() ? "none" : text;
}

void StartCaptureLibrary() {
    Initialize_QZN_KVT();
}

void EndCaptureLibrary() {
    UnInitialize_QZN_KVT();
}

std::array<int, 4> CaptureLibraryVersion() {
    std::array<int, 4> v{};
    GetLibraryVersion(&v[0], &v[1], &v[2], &v[3]);
    return v;
}

void SetRenderOutput(int position, int output) {
    Set_QZN_Device_SetRendererStatus(position, output);
}

void SetRenderRect(int position, int left, int top, int right, int bottom) {
    Set_QZN_Device_WindowPosition(position, {left, top, right, bottom});
}

CaptureSession::~CaptureSession() {
    // A session torn down without Close still must not leave a stream
    // writing into freed slots or calling a freed session.
    if (m_handle != -1) {
        // Calls the library directly instead of Stop(), so there is no wait for the Continue event
        // here.
        Stop_QZN_KVT(m_handle);
        Close_QZN_KVT_Device(m_handle);
        m_handle = -1;
    }
    m_ring.Free();
}

int CaptureSession::Open(int position, QZN_KVT_WindowHandle* window, bool soundRender) {
    Close();
    m_result = Open_QZN_KVT_Device(position, &m_handle, window);
    if (m_result != QZN_OK) {
        // The failed call may have written m_handle, so it is closed and put back to -1, which
        // IsOpen and Close take as closed.
        Close_QZN_KVT_Device(m_handle);
        m_handle = -1;
        return m_result;
    }
    if (soundRender) m_result = Set_QZN_KVT_SoundRenderEnable(0, 1);
    // The frames reach this session through the context, not a global.
    m_result = QZN_KVT_SetFrameCallbackContext(m_handle, &CaptureSession::OnFrameCallback, this);
    if (m_result != QZN_OK) {
        Close_QZN_KVT_Device(m_handle);
        m_handle = -1;
        return m_result;
    }
    // Frames converted straight into the ring: the one copy a frame needs.
    QZN_KVT_SetFrameBufferCallback(m_handle, &CaptureSession::OnFrameBuffer, this);
    m_result = Set_QZN_KVT_DeviceParam(m_handle, QZN_PARAM_POLL_MS, STREAM_POLL_MS);
    // A tap set while the device was closed was only remembered by SetSoundTap; it is registered
    // here.
    if (m_soundTap) Set_QZN_KVT_AudioCallback(m_handle, &CaptureSession::OnSoundCallback, this);
    return QZN_OK;
}

void CaptureSession::Close() {
    if (m_handle == -1) return;
    Stop();
    Close_QZN_KVT_Device(m_handle);
    m_handle = -1;
    // Only now: no callback can run once the library stopped and closed.
    m_ring.Free();
}

// Call with no stream running: Allocate frees the old ring first. Leases still held share
// ownership of the old slots, so their data outlives the change.
bool CaptureSession::QuerySignal(DeviceFacts& facts, int slots) {
    facts = {};
    int values[4] = {};
    const int numbers[4] = {QZN_PARAM_SIGNAL_PRESENT, QZN_PARAM_SOURCE_FOURCC,
                            QZN_PARAM_FRAME_BYTES, QZN_PARAM_BYTES_PER_PIXEL};
    // The first value that cannot be read ends the query, leaving m_signal, m_format and the ring
    // as they were.
    for (int i = 0; i < 4; ++i) {
        m_result = Get_QZN_KVT_DeviceParam(m_handle, numbers[i], &values[i]);
        if (m_result != QZN_OK) return false;
    }
    SignalInfo s;
    if (Get_QZN_KVT_ParameterData(m_handle, &s.width, &s.height, &s.rate, &s.interlaced,
                                  &s.audio48k) == QZN_OK) {
        m_signal = s;
        m_format.width = s.width;
        m_format.height = s.StoredHeight();
        // An interlaced 1920x1080 signal is stored as 540-row fields and shown 1080 high; a
        // progressive one has 1080 for both.
        m_format.frameHeight = s.interlaced ? m_format.height * 2 : m_format.height;
        facts.hasSignalData = true;
    }
    std::array<uint8_t, 24> buffer{};
    if (Get_QZN_KVT_FWVersion(m_handle, buffer.data()) == QZN_OK) facts.firmware = buffer;
    // Cleared so that no firmware bytes show up in the FPGA version if the call fills fewer than
    // 24.
    buffer.fill(0);
    if (Get_QZN_KVT_FPGAVersion(m_handle, buffer.data()) == QZN_OK) facts.fpga = buffer;
    unsigned char b = 0;
    Get_QZN_KVT_BypassPortEnable(m_handle, &b);
    facts.bypass = b != 0;
    m_format.bytesPerPixel = values[3];  // QZN_PARAM_BYTES_PER_PIXEL
    const StoredFormat& f = m_format;
    if (f.width > 0 && f.height > 0 && f.bytesPerPixel > 0) {
        m_ring.Allocate(f.width, f.height, f.bytesPerPixel, slots);
        // The index belonged to the ring just replaced.
        m_givenSlot = -1;
    }
    return true;
}

std::optional<SignalInfo> CaptureSession::ReadSignal() const {
    SignalInfo s;
    if (Get_QZN_KVT_ParameterData(m_handle, &s.width, &s.height, &s.rate, &s.interlaced,
                                  &s.audio48k) != QZN_OK)
        return std::nullopt;
    return s;
}

bool CaptureSession::SignalPresent() const {
    int present = 0;
    return Get_QZN_KVT_DeviceParam(m_handle, QZN_PARAM_SIGNAL_PRESENT, &present) == QZN_OK &&
           present != 0;
}

int CaptureSession::FrameBytes() const {
    int bytes = 0;
    if (Get_QZN_KVT_DeviceParam(m_handle, QZN_PARAM_FRAME_BYTES, &bytes) != QZN_OK) bytes = 0;
    return bytes;
}

int CaptureSession::AudioRate() const {
    int rate = 0;
    if (Get_QZN_KVT_DeviceParam(m_handle, QZN_PARAM_AUDIO_RATE, &rate) != QZN_OK) rate = 0;
    return rate;
}

int CaptureSession::SetFrameSkip(int frames) {
    m_result = Set_QZN_KVT_DeviceParam(m_handle, QZN_PARAM_FRAME_SKIP, frames);
    return m_result;
}

bool CaptureSession::Start() {
    // The stream is stopped before the counters are cleared, so that late frames of the old run
    // are not counted in the new one.
    Stop();
    // Frames counted before a stop would otherwise inflate the first second.
    m_frameCount = 0;
    m_ringLost = 0;
    // Set before the library runs: a frame can arrive before Run returns, and OnFrame stores
    // nothing while this is 0.
    m_capturing = 1;
    m_result = Run_QZN_KVT(m_handle);
    return m_result == QZN_OK;
}

bool CaptureSession::Stop() {
    const int output = m_output.load();
    if (output == 0) {
        // Let a frame that is being stored finish; no frames at all is no error.
        if (m_capturing.load() && m_continue) m_continue->Wait(CONTINUE_WAIT_MS);
        m_capturing = 0;
        m_result = Stop_QZN_KVT(m_handle);
        // A frame that ends after the wait sets the event again; left set, it would satisfy the
        // next stop's wait at once.
        if (m_continue) m_continue->Reset();
    } else if (output == 1) {
        m_result = Stop_QZN_KVT(m_handle);
    }
    return IsStopped(m_result);
}

// m_handle refers to the session's own handle, so the switches follow every Open and Close.
bool DeviceSwitches::FirmwareReset() {
    return Set_QZN_KVT_FWReset(m_handle) == QZN_OK;
}

bool DeviceSwitches::SetBypass(bool on) {
    return Set_QZN_KVT_BypassPortEnable(m_handle, on ? 1 : 0) == QZN_OK;
}

std::vector<QZN_KVT_VideoMode> DeviceSwitches::VideoModes() const {
    std::vector<QZN_KVT_VideoMode> modes;
    int n = 0;
    // Asks for the count alone first, then fills a list of that size.
    if (QZN_KVT_GetVideoModes(m_handle, nullptr, 0, &n) != QZN_OK || n <= 0) return modes;
    modes.resize(size_t(n));
    if (QZN_KVT_GetVideoModes(m_handle, modes.data(), n, &n) != QZN_OK) n = 0;
    // The second call may report another count: with room for 5, a reported 3 cuts the list to 3,
    // and a reported 7 keeps it at 5.
    modes.resize(size_t(std::clamp(n, 0, int(modes.size()))));
    return modes;
}

std::optional<QZN_KVT_VideoMode> DeviceSwitches::VideoMode() const {
    QZN_KVT_VideoMode mode{};
    if (QZN_KVT_GetVideoMode(m_handle, &mode) != QZN_OK) return std::nullopt;
    return mode;
}

int DeviceSwitches::SetVideoMode(const QZN_KVT_VideoMode& mode) {
    return QZN_KVT_SetVideoMode(m_handle, &mode);
}

int CaptureSession::FramesLost() const {
    int lost = 0;
    if (Get_QZN_KVT_DeviceParam(m_handle, QZN_PARAM_FRAMES_LOST, &lost) != QZN_OK) lost = 0;
    return lost + m_ringLost.load();
}

void CaptureSession::AddTap(FrameTap* tap) {
    std::lock_guard lock(m_tapMutex);
    // A tap added twice is still called once per frame.
    if (std::find(m_taps.begin(), m_taps.end(), tap) == m_taps.end()) m_taps.push_back(tap);
    m_hasTaps = true;
}

// Waits for a Deliver in progress, after which the tap may be destroyed. A tap must not call this
// or AddTap from OnFrameStored: Deliver holds the same non-recursive mutex.
void CaptureSession::RemoveTap(FrameTap* tap) {
    std::lock_guard lock(m_tapMutex);
    m_taps.erase(std::remove(m_taps.begin(), m_taps.end(), tap), m_taps.end());
    m_hasTaps = !m_taps.empty();
}

FrameLease CaptureSession::Hold(const StoredFrame& frame) {
    // Meant for use inside OnFrameStored: the frame is then the newest, which the writer never
    // takes, so the hold cannot come too late. Slot -1 gives an empty lease.
    return m_ring.HoldPublished(frame.slot);
}

void CaptureSession::SetSoundTap(SoundTap* tap) {
    // The sound thread reads m_soundTap: cleared first, so that no call is in
    // flight while it changes.
    if (m_handle != -1 && m_soundTap) Set_QZN_KVT_AudioCallback(m_handle, nullptr, nullptr);
    m_soundTap = tap;
    if (m_handle != -1 && tap)
        Set_QZN_KVT_AudioCallback(m_handle, &CaptureSession::OnSoundCallback, this);
}

void CaptureSession::OnSoundCallback(void* context, int handle, const int16_t* samples, int frames,
                                     int channels, int) {
    // The library holds its tap's lock during the call: m_soundTap changes
    // only with the callback cleared first.
    auto* self = static_cast<CaptureSession*>(context);
    SoundTap* tap = self->m_soundTap;
    if (!tap) return;
    long long arrival = 0;
    // Falls back to the current time on the same clock, so sound and frames stay comparable.
    if (QZN_KVT_GetSoundArrival(handle, &arrival) != QZN_OK) arrival = MonotonicNs();
    tap->OnSound(samples, frames, channels, arrival);
}

int CaptureSession::OnFrameCallback(void* context, int handle, int, unsigned char* data,
                                    int length) {
    static_cast<CaptureSession*>(context)->OnFrame(handle, data, length);
    return 0;
}

unsigned char* CaptureSession::OnFrameBuffer(void* context, int, int width, int height) {
    return static_cast<CaptureSession*>(context)->WriteBufferFor(width, height);
}

unsigned char* CaptureSession::WriteBufferFor(int width, int height) {
    m_givenSlot = -1;
    // Only frames the ring stores as they come; others are copied in (or not
    // stored) by the callback.
    if (m_output.load() != 0 || !m_capturing.load() || width != m_ring.Width() ||
        height != m_ring.Height() || m_ring.RowBytes() != size_t(width) * 4)
        return nullptr;
    const int index = m_ring.TakeWriteSlot();
    // With no slot free the frame goes to the library's own buffer, and OnFrame tries for a slot
    // again.
    if (index < 0) return nullptr;
    m_givenSlot = index;
    return m_ring[index];
}

void CaptureSession::Deliver(const StoredFrame& frame) {
    // Read without the lock, so frames cost no mutex while no tap is attached.
    if (!m_hasTaps.load()) return;
    std::lock_guard lock(m_tapMutex);
    for (FrameTap* tap : m_taps) tap->OnFrameStored(frame);
}

void CaptureSession::SignalContinue() {
    if (m_continue) m_continue->Set();
}

void CaptureSession::OnFrame(int handle, const unsigned char* data, int length) {
    // Converted straight into the slot handed out for it (rows top-down),
    // else the library's own (bottom-up).
    const int given = std::exchange(m_givenSlot, -1);
    const bool direct = given >= 0 && data && data == m_ring[given];
    const int output = m_output.load();
    if (output == 1) {
        if (m_capturing.load()) ++m_frameCount;
        // The library draws these itself; a recording still takes them (a
        // frame given a slot just before the output changed included).
        if (m_capturing.load() && data && length > 0) {
            long long arrival = 0;
            if (QZN_KVT_GetFrameArrival(handle, &arrival) != QZN_OK) arrival = MonotonicNs();
            // Slot -1 even for a direct frame: it is never published, so a tap has to copy what it
            // wants to keep.
            Deliver({data, size_t(length), direct, -1, arrival});
        }
        SignalContinue();
        return;
    }
    if (output != 0) return;
    if (!m_capturing.load()) {
        // Signals for an unstored frame too, so that a waiting Stop is released.
        SignalContinue();
        return;
    }
    // Stored where the library converted it, else copied in.
    const int index = direct ? given : m_ring.TakeWriteSlot();
    uint8_t* buffer = index >= 0 ? m_ring[index] : nullptr;
    size_t n = 0;
    // n stays 0 without a slot or data. A copy takes whole rows only: 20000 bytes at 7680 per row
    // store 2 rows, 15360 bytes, and less than one row counts as lost.
    if (buffer && data && length > 0)
        n = direct ? std::min(size_t(length), m_ring.FrameBytes())
                   : m_ring.StoreBottomUp(index, data, size_t(length));
    if (n > 0) {
        long long arrival = 0;
        if (QZN_KVT_GetFrameArrival(handle, &arrival) != QZN_OK) arrival = MonotonicNs();
        // Published before the taps run: as the newest slot it is passed over by TakeWriteSlot, so
        // a tap can still hold it.
        m_ring.Publish(index, arrival);
        ++m_stored;
        if (direct) ++m_storedDirect;
        Deliver({buffer, m_ring.FrameBytes(), true, index, arrival});
    } else {
        ++m_ringLost;
    }
    // Counts lost frames too: this is the rate of delivery, not of storage.
    ++m_frameCount;
    // Last, once the slot is written and the taps have returned, because Stop takes the signal as
    // the end of a frame.
    SignalContinue();
}

}  // namespace qzn::viewer
