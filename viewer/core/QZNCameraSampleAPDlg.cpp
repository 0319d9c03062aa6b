#include "QZNCameraSampleAPDlg.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "QZN_KVT_Frames.h"
#include "QZN_KVT_SDK.h"
#include "ViewerResource.h"
#include "ViewerTexts.h"

namespace qzn::viewer {

namespace {
// The application's main window: the callback has no context argument.
std::atomic<CQZNCameraSampleAPDlg*> s_pMainWindow{nullptr};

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

CQZNCameraSampleAPDlg::CQZNCameraSampleAPDlg(ViewerSurface& surface, Dispatcher& dispatcher,
                                             std::vector<DeviceMonitor*> monitors,
                                             EventFactory events)
    : m_surface(surface),
      m_dispatcher(dispatcher),
      m_eventFactory(std::move(events)),
      m_strDeviceName(DEVICE_NAME),
      m_monitors(std::move(monitors)) {
    if (!m_eventFactory) m_eventFactory = [] { return std::make_unique<AutoResetEvent>(); };
    s_pMainWindow = this;
}

CQZNCameraSampleAPDlg::~CQZNCameraSampleAPDlg() {
    m_alive.Kill();
    // Normally OnClose did this; a window torn down without it still must not
    // leave a stream writing into freed buffers.
    if (m_hDevice != -1) {
        Stop_QZN_KVT(m_hDevice);
        Close_QZN_KVT_Device(m_hDevice);
        m_hDevice = -1;
    }
    for (DeviceMonitor* m : m_monitors)
        if (m_hDevNotify) m->Stop();
    FreeFrameBuffers();
    CQZNCameraSampleAPDlg* self = this;
    s_pMainWindow.compare_exchange_strong(self, nullptr);
}

int CQZNCameraSampleAPDlg::ListSelection() const {
    return m_surface.ListGetSelection(IDC_DEVICE_LIST);
}

void CQZNCameraSampleAPDlg::ReportError(const char* format, int code) const {
    // Not shown in the window; a terminal user still learns why nothing runs.
    std::fprintf(stderr, format, code);
    std::fputc('\n', stderr);
}

bool CQZNCameraSampleAPDlg::OnInitDialog() {
    m_surface.SetChecked(IDC_BYPASS, m_bBypass != 0);
    m_surface.SetChecked(IDC_FR, m_bShowFrameRate != 0);
    m_surface.SetTitle(BASE_TITLE);
    m_surface.AddAboutCommand(ABOUT_MENU_TEXT, ID_SYSMENU_ABOUT);
    m_rcInitial = m_surface.GetWindowRect(IDD_MAIN);
    Initialize_QZN_KVT();
    RegisterCaptureNotification();
    m_nDeviceCount = 0;
    m_hDevice = -1;
    RefreshDeviceList();
    m_nRendererOutput = 0;
    Set_QZN_Device_SetRendererStatus(ListSelection(), 0);
    m_bSoundRender = 0;
    m_surface.ShowWindow(IDC_PREVIEW, ShowMode::Hide);
    m_bCapturing = 0;
    m_hContinueEvent = m_eventFactory();
    m_nVideoWidth = m_nVideoHeight = m_nFrameHeight = m_nBytesPerPixel = 0;
    m_pFrameBuffer.Free();
    m_surface.ShowWindow(IDD_FULL_SCREEN, ShowMode::Hide);
    m_surface.ShowWindow(IDD_RENDER, ShowMode::Hide);
    UpdateFrameRateLabel();
    m_dispatcher.SetTimer(TIMER_OPEN_DEVICE, OPEN_DEVICE_DELAY_MS,
                          [this] { OnTimer(TIMER_OPEN_DEVICE); });
    m_surface.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_nZoom));
    return true;
}

void CQZNCameraSampleAPDlg::RegisterCaptureNotification() {
    if (m_hDevNotify) {
        for (DeviceMonitor* m : m_monitors) m->Stop();
        m_hDevNotify = false;
    }
    std::weak_ptr<bool> alive = m_alive.Weak();
    for (DeviceMonitor* m : m_monitors) {
        // Events come on the monitor's thread; device changes run on ours.
        if (m->Start([this, alive](const DeviceEvent& e) {
                if (e.subsystem != "video4linux") return;
                const int type = e.added ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
                m_dispatcher.Post([this, alive, type] {
                    if (alive.lock()) OnDeviceChange(type);
                });
            }))
            m_hDevNotify = true;
    }
}

void CQZNCameraSampleAPDlg::RefreshDeviceList() {
    CloseDevice();
    m_surface.ListReset(IDC_DEVICE_LIST);
    int n = 0;
    if (Get_QZN_KVT_DeviceNum(&n) != QZN_OK || n < 0) n = 0;
    m_nDeviceCount = n;
    int pick = -1;
    std::string names;
    for (int i = 0; i < n; ++i) {
        char buffer[1024] = {};
        Get_QZN_KVT_DeviceName(i, buffer, sizeof buffer);
        buffer[sizeof buffer - 1] = '\0';  // a library that fills all 1024 bytes
        m_surface.ListAdd(IDC_DEVICE_LIST, buffer, 0);
        names += (i ? ", \"" : "\"") + std::string(buffer) + "\"";
        if (m_strDeviceName == buffer) pick = i;
    }
    m_surface.ListSetSelection(IDC_DEVICE_LIST, pick);
    // The user named another device: say so when it is not there.
    m_bNamedDeviceMissing = pick < 0 && m_strDeviceName != DEVICE_NAME;
    if (m_bNamedDeviceMissing)
        std::fprintf(stderr, "viewer: no capture device named \"%s\" (found: %s)\n",
                     m_strDeviceName.c_str(), n > 0 ? names.c_str() : "none");
    m_surface.EnableControl(IDC_RUN, false);
    m_surface.EnableControl(IDC_STOP, false);
    m_surface.EnableControl(IDC_RESET, false);
    m_surface.Invalidate(IDD_MAIN);
}

void CQZNCameraSampleAPDlg::OpenSelectedDevice() {
    m_surface.SetTitle(BASE_TITLE);
    const int pos = ListSelection();
    if (pos < 0) {
        if (m_bNamedDeviceMissing)
            m_surface.SetTitle(BASE_TITLE + MissingDevicePiece(m_strDeviceName));
        return;
    }
    CloseDevice();
    m_nResult = Open_QZN_KVT_Device(pos, &m_hDevice, m_surface.RenderWindowHandle());
    if (m_nResult != QZN_OK) {
        Close_QZN_KVT_Device(m_hDevice);
        m_hDevice = -1;
        if (m_nResult == QZN_ERR_REINITIALIZE) {
            UnInitialize_QZN_KVT();
            Initialize_QZN_KVT();
            m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
            m_dispatcher.SetTimer(TIMER_OPEN_DEVICE, OPEN_DEVICE_DELAY_MS,
                                  [this] { OnTimer(TIMER_OPEN_DEVICE); });
        }
        return;
    }
    if (m_bSoundRender) m_nResult = Set_QZN_KVT_SoundRenderEnable(0, 1);
    m_nResult = Set_QZN_KVT_DeviceCallback(m_hDevice, &CQZNCameraSampleAPDlg::OnCaptureFrame);
    if (m_nResult != QZN_OK) {
        Close_QZN_KVT_Device(m_hDevice);
        m_hDevice = -1;
        return;
    }
    // Frames converted straight into the ring: the one copy a frame needs.
    QZN_KVT_SetFrameBufferCallback(m_hDevice, &CQZNCameraSampleAPDlg::OnFrameBuffer, this);
    m_nResult = Set_QZN_KVT_DeviceParam(m_hDevice, QZN_PARAM_POLL_MS, STREAM_POLL_MS);
    ApplyVideoMode(pos);
    if (!QuerySignalStatus()) return;
    const int output = m_nRendererOutput.load();
    if (output == 0) {
        if (m_nVideoWidth > 0 && m_nVideoHeight > 0) OnBnClickedRun();
        m_dispatcher.SetTimer(TIMER_POLL_SIGNAL, POLL_SIGNAL_PERIOD_MS,
                              [this] { OnTimer(TIMER_POLL_SIGNAL); });
    } else if (output == 1) {
        PositionRenderWindow();
        OnBnClickedRun();
        m_dispatcher.SetTimer(TIMER_POLL_SIGNAL, POLL_SIGNAL_PERIOD_MS,
                              [this] { OnTimer(TIMER_POLL_SIGNAL); });
    }
}

bool CQZNCameraSampleAPDlg::QuerySignalStatus() {
    int values[4] = {};
    const int numbers[4] = {QZN_PARAM_SIGNAL_PRESENT, QZN_PARAM_SOURCE_FOURCC,
                            QZN_PARAM_FRAME_BYTES, QZN_PARAM_BYTES_PER_PIXEL};
    for (int i = 0; i < 4; ++i) {
        m_nResult = Get_QZN_KVT_DeviceParam(m_hDevice, numbers[i], &values[i]);
        if (m_nResult != QZN_OK) return false;
    }
    if (Get_QZN_KVT_ParameterData(m_hDevice, &m_nSignalWidth, &m_nSignalHeight, &m_nSignalRate,
                                  &m_nSignalInterlaced, &m_nSignalAudio48k) == QZN_OK) {
        m_nVideoWidth = m_nSignalWidth;
        m_nVideoHeight = m_nSignalInterlaced ? m_nSignalHeight / 2 : m_nSignalHeight;
        m_nFrameHeight = m_nSignalInterlaced ? m_nVideoHeight * 2 : m_nVideoHeight;
        m_surface.SetTitle(m_surface.GetTitle() +
                           SignalTitlePiece(m_nSignalWidth, m_nSignalHeight, m_nSignalRate,
                                            m_nSignalInterlaced, m_nSignalAudio48k));
    }
    uint8_t buffer[24] = {};
    if (Get_QZN_KVT_FWVersion(m_hDevice, buffer) == QZN_OK)
        m_surface.SetTitle(m_surface.GetTitle() + FirmwareTitlePiece(buffer));
    std::memset(buffer, 0, sizeof buffer);
    if (Get_QZN_KVT_FPGAVersion(m_hDevice, buffer) == QZN_OK)
        m_surface.SetTitle(m_surface.GetTitle() + FpgaTitlePiece(buffer));
    unsigned char b = 0;
    Get_QZN_KVT_BypassPortEnable(m_hDevice, &b);
    m_bBypass = b != 0;
    m_surface.SetChecked(IDC_BYPASS, m_bBypass != 0);
    m_surface.SetChecked(IDC_FR, m_bShowFrameRate != 0);
    m_nBytesPerPixel = values[3];  // QZN_PARAM_BYTES_PER_PIXEL
    AllocateFrameBuffers();
    ApplyZoomLayout();
    return true;
}

void CQZNCameraSampleAPDlg::AllocateFrameBuffers() {
    if (m_nVideoWidth <= 0 || m_nVideoHeight <= 0 || m_nBytesPerPixel <= 0) return;
    FreeFrameBuffers();
    m_pFrameBuffer.Allocate(m_nVideoWidth, m_nVideoHeight, m_nBytesPerPixel);
    m_nWriteIndex = 0;
    m_nGivenIndex = -1;
    m_nShowIndex = 0;
    m_bHasFrame = false;
}

void CQZNCameraSampleAPDlg::FreeFrameBuffers() {
    m_bHasFrame = false;
    m_pFrameBuffer.Free();
}

void CQZNCameraSampleAPDlg::OnBnClickedRun() {
    if (m_nRendererOutput.load() == 0) {
        m_nResult = Set_QZN_KVT_DeviceParam(m_hDevice, QZN_PARAM_FRAME_SKIP, NO_FRAME_SKIP);
        if (m_nResult != QZN_OK) {
            ReportError("Set device parameter error : %d", m_nResult);
            return;
        }
    }
    if (!StartCapture()) {
        ReportError("Run device error : %d", m_nResult);
        return;
    }
    m_surface.EnableControl(IDC_RUN, false);
    m_surface.EnableControl(IDC_STOP, true);
    m_surface.EnableControl(IDC_RESET, true);
    m_surface.Invalidate(IDD_MAIN);
    m_dispatcher.KillTimer(TIMER_FRAME_RATE);
    // Frames counted before a stop would otherwise inflate the first second.
    m_nFrameCount = 0;
    m_nRingLost = 0;
    m_nFramesLost = 0;
    m_dispatcher.SetTimer(TIMER_FRAME_RATE, FRAME_RATE_PERIOD_MS,
                          [this] { OnTimer(TIMER_FRAME_RATE); });
}

bool CQZNCameraSampleAPDlg::StartCapture() {
    StopCapture();
    m_bCapturing = 1;
    m_nResult = Run_QZN_KVT(m_hDevice);
    return m_nResult == QZN_OK;
}

void CQZNCameraSampleAPDlg::OnBnClickedStop() {
    if (!StopCapture()) {
        ReportError("Stop device error : %d", m_nResult);
        return;
    }
    m_surface.EnableControl(IDC_RUN, true);
    m_surface.EnableControl(IDC_STOP, false);
    m_surface.Invalidate(IDD_MAIN);
    m_dispatcher.KillTimer(TIMER_FRAME_RATE);
    // No sample comes any more: show that no frames arrive, in the label and
    // in the overlay on the last frame.
    m_nFramesPerSecond = 0;
    m_fLatencyMs = -1;
    m_latencySecond.clear();
    UpdateFrameRateLabel();
    m_surface.Invalidate(m_bFullScreen ? IDD_FULL_SCREEN : IDC_PREVIEW);
}

bool CQZNCameraSampleAPDlg::StopCapture() {
    const int output = m_nRendererOutput.load();
    if (output == 0) {
        // Let a frame that is being stored finish; no frames at all is no error.
        if (m_bCapturing.load() && m_hContinueEvent) m_hContinueEvent->Wait(CONTINUE_WAIT_MS);
        m_bCapturing = 0;
        m_nResult = Stop_QZN_KVT(m_hDevice);
        if (m_hContinueEvent) m_hContinueEvent->Reset();
    } else if (output == 1) {
        m_nResult = Stop_QZN_KVT(m_hDevice);
    }
    return IsStopped(m_nResult);
}

void CQZNCameraSampleAPDlg::CloseDevice() {
    std::string reason;
    reason.swap(m_strCloseReason);
    if (m_hDevice == -1) return;
    if (m_closeHandler) m_closeHandler(reason.empty() ? "the device was closed" : reason);
    StopCapture();
    Close_QZN_KVT_Device(m_hDevice);
    m_hDevice = -1;
    // Only now: no callback can run once the library stopped and closed.
    FreeFrameBuffers();
    m_dispatcher.KillTimer(TIMER_POLL_SIGNAL);
}

int CQZNCameraSampleAPDlg::OnCaptureFrame(int handle, int, unsigned char* data, int length) {
    if (CQZNCameraSampleAPDlg* self = s_pMainWindow.load()) self->OnFrame(handle, data, length);
    return 0;
}

void CQZNCameraSampleAPDlg::OnFrame(int handle, const unsigned char* data, int length) {
    // Converted straight into the buffer handed out for it (rows top-down),
    // else the library's own (bottom-up).
    const int given = std::exchange(m_nGivenIndex, -1);
    const bool direct = given >= 0 && data && data == m_pFrameBuffer[given];
    const int output = m_nRendererOutput.load();
    if (output == 1) {
        if (m_bCapturing.load()) ++m_nFrameCount;
        // The library draws these itself; a recording still takes them (a
        // frame given a ring buffer just before the output changed included).
        if (m_bCapturing.load() && data && length > 0 && m_bHasSink.load()) {
            std::lock_guard lock(m_sinkMutex);
            if (m_pSink) m_pSink->OnFrameStored(data, size_t(length), direct);
        }
        if (m_hContinueEvent) m_hContinueEvent->Set();
        return;
    }
    if (output != 0) return;
    if (!m_bCapturing.load()) {
        if (m_hContinueEvent) m_hContinueEvent->Set();
        return;
    }
    // Stored where the library converted it, else copied in.
    const int index = direct ? given : NextWriteIndex();
    uint8_t* buffer = m_pFrameBuffer[index];
    size_t n = 0;
    if (buffer && data && length > 0)
        n = direct ? std::min(size_t(length), m_pFrameBuffer.FrameBytes())
                   : m_pFrameBuffer.StoreBottomUp(index, data, size_t(length));
    if (n > 0) {
        long long arrival = 0;
        if (QZN_KVT_GetFrameArrival(handle, &arrival) != QZN_OK) arrival = MonotonicNs();
        m_arrivalNs[size_t(index)] = arrival;
        if (m_bHasSink.load()) {
            std::lock_guard lock(m_sinkMutex);
            if (m_pSink) m_pSink->OnFrameStored(buffer, m_pFrameBuffer.FrameBytes(), true);
        }
        m_nShowIndex = index;
        m_bHasFrame = true;
        ++m_nFramesStored;
        if (direct) ++m_nStoredDirect;
        RequestRepaint();
    } else {
        ++m_nRingLost;
    }
    m_nWriteIndex = m_pFrameBuffer.NextIndex(index);
    ++m_nFrameCount;
    if (m_hContinueEvent) m_hContinueEvent->Set();
}

int CQZNCameraSampleAPDlg::NextWriteIndex() const {
    const int index = m_nWriteIndex;
    // Write around the buffer a painter holds.
    return index == m_nPaintIndex.load() ? m_pFrameBuffer.NextIndex(index) : index;
}

unsigned char* CQZNCameraSampleAPDlg::OnFrameBuffer(void* context, int, int width, int height) {
    return static_cast<CQZNCameraSampleAPDlg*>(context)->WriteBufferFor(width, height);
}

unsigned char* CQZNCameraSampleAPDlg::WriteBufferFor(int width, int height) {
    m_nGivenIndex = -1;
    // Only frames the ring stores as they come; others are copied in (or not
    // stored) by the callback.
    if (m_nRendererOutput.load() != 0 || !m_bCapturing.load() || width != m_pFrameBuffer.Width() ||
        height != m_pFrameBuffer.Height() || m_pFrameBuffer.RowBytes() != size_t(width) * 4)
        return nullptr;
    const int index = NextWriteIndex();
    uint8_t* buffer = m_pFrameBuffer[index];
    if (buffer) m_nGivenIndex = index;
    return buffer;
}

void CQZNCameraSampleAPDlg::SetFrameSink(FrameSink* sink) {
    std::lock_guard lock(m_sinkMutex);
    m_pSink = sink;
    m_bHasSink = sink != nullptr;
}

void CQZNCameraSampleAPDlg::SetOverlayTexts(std::string recording, std::string notice) {
    if (recording == m_strRecordingOverlay && notice == m_strNoticeOverlay) return;
    m_strRecordingOverlay = std::move(recording);
    m_strNoticeOverlay = std::move(notice);
    m_surface.Invalidate(m_bFullScreen ? IDD_FULL_SCREEN : IDC_PREVIEW);
}

void CQZNCameraSampleAPDlg::RequestRepaint() {
    // One queued repaint at a time: a slow painter is not flooded.
    if (m_bRepaintPending.exchange(true)) return;
    std::weak_ptr<bool> alive = m_alive.Weak();
    m_dispatcher.Post([this, alive] {
        if (!alive.lock()) return;
        m_bRepaintPending = false;
        m_surface.Invalidate(m_bFullScreen ? IDD_FULL_SCREEN : IDC_PREVIEW);
    });
}

FrameView CQZNCameraSampleAPDlg::AcquireShowFrame() {
    if (!m_bHasFrame.load() || m_nVideoWidth <= 0 || m_nVideoHeight <= 0) return {};
    // Pin, then confirm the pinned buffer is still the newest complete one:
    // the callback checks the pin before it picks a buffer.
    int index = m_nShowIndex.load();
    for (;;) {
        m_nPaintIndex = index;
        const int again = m_nShowIndex.load();
        if (again == index) break;
        index = again;
    }
    const uint8_t* data = m_pFrameBuffer[index];
    if (!data) {
        m_nPaintIndex = -1;
        return {};
    }
    return {data, m_nVideoWidth, m_nVideoHeight, m_arrivalNs[size_t(index)]};
}

void CQZNCameraSampleAPDlg::ReleaseShowFrame() {
    m_nPaintIndex = -1;
}

void CQZNCameraSampleAPDlg::OnFramePainted(const FrameView& frame) {
    // Repaints of the same frame (an overlay changed) are not new latencies.
    if (!frame.data || frame.arrivalNs == m_lastPaintedArrival) return;
    m_lastPaintedArrival = frame.arrivalNs;
    const double ms = double(MonotonicNs() - frame.arrivalNs) / 1e6;
    // Bounded: at most a second's frames wait for the next sample.
    if (m_latencySecond.size() < 1024) m_latencySecond.push_back(ms);
    if (m_latencyObserver) m_latencyObserver(ms);
}

bool CQZNCameraSampleAPDlg::OnDeviceChange(int eventType) {
    if (eventType != DBT_DEVICEARRIVAL && eventType != DBT_DEVICEREMOVECOMPLETE) return true;
    int n = 0;
    if (Get_QZN_KVT_DeviceNum(&n) == QZN_OK && n == m_nDeviceCount) return true;
    m_dispatcher.KillTimer(TIMER_POLL_SIGNAL);
    m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
    m_surface.ResizeWindow(IDD_MAIN, m_rcInitial.Width(), m_rcInitial.Height());
    if (m_nRendererOutput.load() == 1 && !m_bFullScreen) {
        m_bLaidOut = 0;
        m_surface.ShowWindow(IDD_RENDER, ShowMode::Hide);
    }
    m_nFramesPerSecond = 0;
    m_strCloseReason = "a device was plugged or unplugged";
    if (m_nVideoWidth > 0 && m_nVideoHeight > 0 && m_nBytesPerPixel > 0) {
        m_bCapturing = 0;
        m_surface.Invalidate(IDD_FULL_SCREEN);
        m_surface.Invalidate(IDC_PREVIEW);
    }
    RefreshDeviceList();
    m_dispatcher.SetTimer(TIMER_OPEN_DEVICE, OPEN_DEVICE_DELAY_MS,
                          [this] { OnTimer(TIMER_OPEN_DEVICE); });
    return true;
}

void CQZNCameraSampleAPDlg::OnTimer(int id) {
    switch (id) {
        case TIMER_OPEN_DEVICE:
            m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
            OpenSelectedDevice();
            break;
        case TIMER_POLL_SIGNAL: {
            int w = 0, h = 0, rate = 0, interlaced = 0, audio = 0;
            if (Get_QZN_KVT_ParameterData(m_hDevice, &w, &h, &rate, &interlaced, &audio) ==
                    QZN_OK &&
                (w != 0 || h != 0) &&
                (w != m_nSignalWidth || h != m_nSignalHeight || interlaced != m_nSignalInterlaced ||
                 rate != m_nSignalRate)) {
                m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
                m_dispatcher.KillTimer(TIMER_POLL_SIGNAL);
                m_strCloseReason = "the signal changed";
                Set_QZN_KVT_FWReset(m_hDevice);
                CloseDevice();
            }
            if (m_nRendererOutput.load() == 0 &&
                WindowCheckNeeded(m_surface.GetClientHeight(IDD_MAIN), m_nSignalHeight,
                                  m_nShownZoom))
                ApplyZoomLayout();
            break;
        }
        case TIMER_FRAME_RATE: {
            m_nFramesPerSecond = m_nFrameCount.exchange(0);
            int lost = 0;
            if (Get_QZN_KVT_DeviceParam(m_hDevice, QZN_PARAM_FRAMES_LOST, &lost) != QZN_OK)
                lost = 0;
            m_nFramesLost = lost + m_nRingLost.load();
            m_fLatencyMs = -1;
            if (!m_latencySecond.empty()) {
                auto middle = m_latencySecond.begin() + ptrdiff_t(m_latencySecond.size() / 2);
                std::nth_element(m_latencySecond.begin(), middle, m_latencySecond.end());
                m_fLatencyMs = *middle;
                m_latencySecond.clear();
            }
            UpdateFrameRateLabel();
            break;
        }
        default:
            break;
    }
}

void CQZNCameraSampleAPDlg::OnBnClickedReset() {
    const bool keepRender = m_nRendererOutput.load() == 1 && m_bFullScreen;
    m_surface.ShowWindow(IDD_RENDER, keepRender ? ShowMode::Maximized : ShowMode::Hide);
    if (Set_QZN_KVT_FWReset(m_hDevice) == QZN_OK) m_dispatcher.KillTimer(TIMER_FRAME_RATE);
}

void CQZNCameraSampleAPDlg::OnBnClickedBypass() {
    m_bBypass = m_surface.IsChecked(IDC_BYPASS);
    m_bShowFrameRate = m_surface.IsChecked(IDC_FR);
    // The box shows the switch as the library reports it, so send its new state.
    if (Set_QZN_KVT_BypassPortEnable(m_hDevice, m_bBypass ? 1 : 0) != QZN_OK) {
        m_bBypass = !m_bBypass;
        m_surface.SetChecked(IDC_BYPASS, m_bBypass != 0);
        m_surface.SetChecked(IDC_FR, m_bShowFrameRate != 0);
    }
}

void CQZNCameraSampleAPDlg::OnBnClickedFr() {
    m_bBypass = m_surface.IsChecked(IDC_BYPASS);
    m_bShowFrameRate = m_surface.IsChecked(IDC_FR);
    UpdateFrameRateLabel();
}

void CQZNCameraSampleAPDlg::OnClose() {
    m_dispatcher.KillTimer(TIMER_FRAME_RATE);
    m_strCloseReason = "the window was closed";
    CloseDevice();
    m_hContinueEvent.reset();
    UnInitialize_QZN_KVT();
    if (m_hDevNotify) {
        for (DeviceMonitor* m : m_monitors) m->Stop();
        m_hDevNotify = false;
    }
    m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
    m_dispatcher.KillTimer(TIMER_POLL_SIGNAL);
    m_surface.ShowWindow(IDD_FULL_SCREEN, ShowMode::Hide);
    m_surface.EndDialog(1);
}

// ---- Placement, full screen and zoom ----

void CQZNCameraSampleAPDlg::ApplyZoomLayout() {
    const Rect window = m_surface.GetWindowRect(IDD_MAIN);
    const Rect area = m_surface.GetWindowRect(IDC_VIDEO_AREA);
    const Rect available = m_surface.GetAvailableArea(IDD_MAIN);
    // The asked zoom, limited so the whole window fits the screen it is on.
    const int shown = FitZoom(window, area, m_nVideoWidth, m_nFrameHeight, m_nZoom, available);
    const auto layout = ComputeZoomLayout(window, area, m_nVideoWidth, m_nFrameHeight, shown);
    m_nShownZoom = layout ? shown : m_nZoom;
    if (!layout) return;
    const Rect client = m_surface.ScreenToClient(IDD_MAIN, layout->video);
    m_surface.ResizeWindow(IDD_MAIN, layout->windowWidth, layout->windowHeight);
    const Rect placed = KeepInside({window.left, window.top, window.left + layout->windowWidth,
                                    window.top + layout->windowHeight},
                                   available);
    if (placed.left != window.left || placed.top != window.top)
        m_surface.MoveWindowTo(IDD_MAIN, placed.left, placed.top);
    m_surface.MoveWindow(IDC_VIDEO_AREA, client);
    PlacePreviewView();
    // A signal or screen change may change the scale shown.
    m_surface.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_nShownZoom));
}

void CQZNCameraSampleAPDlg::LayoutRenderWindow() {
    const Rect window = m_surface.GetWindowRect(IDD_MAIN);
    const Rect area = m_surface.GetWindowRect(IDC_VIDEO_AREA);
    const RenderLayout layout = ComputeRenderLayout(window, area, m_nVideoWidth, m_nFrameHeight);
    m_surface.ResizeWindow(IDD_MAIN, layout.windowWidth, layout.windowHeight);
    m_surface.MoveWindow(IDD_RENDER, layout.render);
    m_surface.ShowWindow(IDD_RENDER, ShowMode::Normal);
    m_rcScreen = layout.render;
    m_rcClient = m_surface.ScreenToClient(IDD_RENDER, layout.render);
    Set_QZN_Device_WindowPosition(
        ListSelection(), {m_rcClient.left, m_rcClient.top, m_rcClient.right, m_rcClient.bottom});
    m_rcLaidOut = layout.laidOut;
    m_bLaidOut = 1;
}

bool CQZNCameraSampleAPDlg::PositionRenderWindow() {
    if (m_nVideoWidth <= 0 || m_nFrameHeight <= 0) return false;
    if (!m_bFullScreen) {
        LayoutRenderWindow();
    } else {
        const Rect r = m_surface.GetWindowRect(IDD_RENDER);
        Set_QZN_Device_WindowPosition(ListSelection(), {r.left, r.top, r.right, r.bottom});
    }
    return true;
}

void CQZNCameraSampleAPDlg::PlacePreviewView() {
    const Rect area = m_surface.ScreenToClient(IDD_MAIN, m_surface.GetWindowRect(IDC_VIDEO_AREA));
    m_surface.MoveWindow(IDC_PREVIEW, area);
    m_surface.ShowWindow(IDC_PREVIEW,
                         m_nRendererOutput.load() == 0 ? ShowMode::Normal : ShowMode::Hide);
    m_surface.Invalidate(IDC_PREVIEW);
}

void CQZNCameraSampleAPDlg::RelayoutIfMoved() {
    if (!m_bLaidOut || m_surface.GetWindowRect(IDD_MAIN) == m_rcLaidOut) return;
    LayoutRenderWindow();
    m_surface.ShowWindow(IDD_MAIN, ShowMode::Normal);
    m_surface.ShowControl(IDC_FULL_SCREEN, true);
    m_surface.Invalidate(IDD_MAIN);
}

void CQZNCameraSampleAPDlg::OnMove() {
    if (m_nRendererOutput.load() == 1) RelayoutIfMoved();
}

void CQZNCameraSampleAPDlg::OnBnClickedFullScreen() {
    const int output = m_nRendererOutput.load();
    if (output == 0) {
        if (!m_bFullScreen) {
            m_bFullScreen = 1;
            m_surface.ShowWindow(IDD_FULL_SCREEN, ShowMode::Maximized);
            m_surface.RaiseWindow(IDD_FULL_SCREEN);
            m_surface.SetControlText(IDC_FULL_SCREEN, "Normal");
        } else {
            m_bFullScreen = 0;
            m_surface.ShowWindow(IDD_FULL_SCREEN, ShowMode::Hide);
            m_surface.SetControlText(IDC_FULL_SCREEN, "Full Screen");
        }
    } else if (output == 1 && !m_bFullScreen) {
        m_bFullScreen = 1;
        m_surface.ShowWindow(IDD_RENDER, ShowMode::Maximized);
        const Rect r = m_surface.GetWindowRect(IDD_RENDER);
        Set_QZN_Device_WindowPosition(ListSelection(), {r.left, r.top, r.right, r.bottom});
        m_surface.ShowWindow(IDD_MAIN, ShowMode::Hide);
    }
}

void CQZNCameraSampleAPDlg::OnFullScreenWindowCancel() {
    m_surface.ShowWindow(IDD_FULL_SCREEN, ShowMode::Hide);
    m_bFullScreen = 0;
    m_surface.SetControlText(IDC_FULL_SCREEN, "Full screen");
}

void CQZNCameraSampleAPDlg::OnRenderWindowDoubleClick() {
    if (!m_bFullScreen) {
        OnBnClickedFullScreen();
    } else {
        RestoreFromFullScreen();
        RelayoutIfMoved();
    }
}

void CQZNCameraSampleAPDlg::OnRenderWindowKey() {
    if (m_bFullScreen) RestoreFromFullScreen();
}

void CQZNCameraSampleAPDlg::RestoreFromFullScreen() {
    m_bFullScreen = 0;
    m_surface.ShowWindow(IDD_RENDER, ShowMode::Normal);
    m_surface.MoveWindow(IDD_RENDER, m_rcScreen);
    m_surface.ShowWindow(IDD_RENDER, ShowMode::Normal);
    Set_QZN_Device_WindowPosition(
        ListSelection(), {m_rcClient.left, m_rcClient.top, m_rcClient.right, m_rcClient.bottom});
    m_surface.ShowWindow(IDD_MAIN, ShowMode::Normal);
    m_surface.RaiseWindow(IDD_RENDER);
}

void CQZNCameraSampleAPDlg::OnBnClickedZoomOut() {
    // Steps start from the scale shown: a limited zoom is not stepped unseen.
    m_nZoom = ZoomOutStep(m_nShownZoom);
    ApplyZoomLayout();
    m_surface.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_nShownZoom));
}

void CQZNCameraSampleAPDlg::OnBnClickedZoomIn() {
    const auto next = ZoomInStep(m_surface.GetWindowRect(IDD_MAIN), m_nVideoWidth, m_nShownZoom);
    if (!next) return;
    m_nZoom = *next;
    ApplyZoomLayout();
    m_surface.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_nShownZoom));
}

void CQZNCameraSampleAPDlg::OnZoomReset() {
    m_nZoom = 100;
    ApplyZoomLayout();
    m_surface.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_nShownZoom));
}

void CQZNCameraSampleAPDlg::OnFitToWindow() {
    if (m_nVideoWidth <= 0 || m_nFrameHeight <= 0) return;
    m_nZoom = ZOOM_MAX;
    ApplyZoomLayout();
    // Later steps and signals start from the fitted scale, not from 200 %.
    m_nZoom = m_nShownZoom;
    m_surface.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_nShownZoom));
}

void CQZNCameraSampleAPDlg::OnToggleFullScreenKey() {
    if (m_nRendererOutput.load() == 1) {
        OnRenderWindowDoubleClick();
    } else if (m_bFullScreen) {
        OnFullScreenWindowCancel();
    } else {
        OnBnClickedFullScreen();
    }
}

void CQZNCameraSampleAPDlg::OnScreenChanged() {
    if (m_nRendererOutput.load() == 0) ApplyZoomLayout();
}

void CQZNCameraSampleAPDlg::OnLeaveFullScreenKey() {
    if (!m_bFullScreen) return;
    if (m_nRendererOutput.load() == 1) {
        RestoreFromFullScreen();
        RelayoutIfMoved();
    } else {
        OnFullScreenWindowCancel();
    }
}

// ---- Video modes ----

void CQZNCameraSampleAPDlg::ApplyVideoMode(int position) {
    m_modes.clear();
    m_nModeChoice = -1;
    int n = 0;
    if (QZN_KVT_GetVideoModes(m_hDevice, nullptr, 0, &n) != QZN_OK || n <= 0) return;
    m_modes.resize(size_t(n));
    if (QZN_KVT_GetVideoModes(m_hDevice, m_modes.data(), n, &n) != QZN_OK) n = 0;
    m_modes.resize(size_t(std::clamp(n, 0, int(m_modes.size()))));
    const std::string name = m_surface.ListItemText(IDC_DEVICE_LIST, position);
    QZN_KVT_VideoMode current{};
    const bool known = QZN_KVT_GetVideoMode(m_hDevice, &current) == QZN_OK;
    if (known) m_deviceModes.try_emplace(name, current);

    auto same = [](const QZN_KVT_VideoMode& a, const QZN_KVT_VideoMode& b) {
        return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height &&
               (b.intervalDenominator == 0 || (a.intervalNumerator == b.intervalNumerator &&
                                               a.intervalDenominator == b.intervalDenominator));
    };
    const auto stored = m_surface.LoadSetting(ModeSettingKey(name));
    if (!stored) {
        // Nothing chosen: the device's own mode, also after a choice this run.
        auto own = m_deviceModes.find(name);
        if (known && own != m_deviceModes.end() && !same(current, own->second))
            QZN_KVT_SetVideoMode(m_hDevice, &own->second);
        return;
    }
    const auto wanted = ParseModeSetting(*stored);
    if (!wanted) {
        std::fprintf(stderr,
                     "viewer: the format \"%s\" kept for \"%s\" is not \"FOURCC WIDTHxHEIGHT "
                     "[N/D]\"; the device's own is used\n",
                     stored->c_str(), name.c_str());
        return;
    }
    for (size_t i = 0; i < m_modes.size(); ++i) {
        if (!same(m_modes[i], *wanted)) continue;
        const int r = QZN_KVT_SetVideoMode(m_hDevice, &m_modes[i]);
        if (r == QZN_OK)
            m_nModeChoice = int(i);
        else
            std::fprintf(stderr, "viewer: \"%s\" refused the format \"%s\" (%d)\n", name.c_str(),
                         stored->c_str(), r);
        return;
    }
    std::fprintf(stderr,
                 "viewer: \"%s\" does not offer the format \"%s\" kept for it; the device's "
                 "own is used\n",
                 name.c_str(), stored->c_str());
}

std::vector<std::string> CQZNCameraSampleAPDlg::FormatChoices() const {
    std::vector<std::string> out;
    for (const auto& m : m_modes) out.push_back(ModeMenuText(m));
    return out;
}

void CQZNCameraSampleAPDlg::OnChooseFormat(int index) {
    const int pos = ListSelection();
    if (pos < 0 || index >= int(m_modes.size())) return;
    const std::string key = ModeSettingKey(m_surface.ListItemText(IDC_DEVICE_LIST, pos));
    if (index < 0)
        m_surface.SaveSetting(key, std::nullopt);
    else
        m_surface.SaveSetting(key, ModeSettingText(m_modes[size_t(index)]));
    // As the settings page does: the device reopens with the new choice.
    OpenSelectedDevice();
}

// ---- Status line, settings and about ----

void CQZNCameraSampleAPDlg::UpdateFrameRateLabel() {
    if (!m_bShowFrameRate) {
        m_surface.EnableControl(IDC_FRAME_RATE, false);
        m_surface.ShowControl(IDC_FRAME_RATE, false);
        m_surface.SetControlText(IDC_FRAME_RATE, "NA");
    } else {
        m_surface.EnableControl(IDC_FRAME_RATE, true);
        m_surface.ShowControl(IDC_FRAME_RATE, true);
        m_surface.SetControlText(IDC_FRAME_RATE, std::to_string(m_nFramesPerSecond));
    }
    m_surface.Invalidate(IDC_FRAME_RATE);
}

std::optional<uint32_t> CQZNCameraSampleAPDlg::ControlTextColour(int id) const {
    if (id == IDC_FRAME_RATE && m_bShowFrameRate) return 0x0000FFu;  // RGB(0, 0, 255)
    return std::nullopt;
}

void CQZNCameraSampleAPDlg::OnBnClickedOtherSetting() {
    const auto choice = m_surface.RunSettingsPage({m_nRendererOutput.load(), m_bSoundRender});
    if (!choice) return;
    m_nRendererOutput = choice->rendererOutput;
    m_bSoundRender = choice->soundRender;
    if (m_nRendererOutput.load() == 0) {
        m_bLaidOut = 0;
        m_surface.ShowWindow(IDD_RENDER, ShowMode::Hide);
    } else if (m_nRendererOutput.load() == 1) {
        m_bLaidOut = 1;
    }
    Set_QZN_Device_SetRendererStatus(ListSelection(), m_nRendererOutput.load());
    OpenSelectedDevice();
}

void CQZNCameraSampleAPDlg::OnSysCommand(int command) {
    if ((command & 0xFFF0) != ID_SYSMENU_ABOUT) return;
    int v[4] = {};
    GetLibraryVersion(&v[0], &v[1], &v[2], &v[3]);
    m_surface.RunAboutBox(AboutProgramVersion(), AboutLibraryVersion(v[0], v[1], v[2], v[3]));
}

}  // namespace qzn::viewer
