// The viewer's main window controller: device list, device lifecycle, the
// frame ring filled by the capture library's callback, the timers, window
// placement, full screen, zoom, the title and the settings. It never touches a
// widget: everything goes through ViewerSurface and the Dispatcher.
//
// Threads: everything runs on the UI thread except OnCaptureFrame, which the
// capture library calls on its own thread. They share m_bCapturing,
// m_nShowIndex, m_nPaintIndex, m_nFrameCount and m_nRendererOutput, all
// atomic; the ring buffers are allocated and freed only while no stream runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AutoResetEvent.h"
#include "DeviceMonitor.h"
#include "Dispatcher.h"
#include "FrameRing.h"
#include "QZN_KVT_Modes.h"
#include "ViewerGeometry.h"
#include "ViewerSurface.h"

namespace qzn::viewer {

constexpr int CONTINUE_WAIT_MS = 2000;
// Timer periods.
constexpr int OPEN_DEVICE_DELAY_MS = 2000;
constexpr int POLL_SIGNAL_PERIOD_MS = 200;
constexpr int FRAME_RATE_PERIOD_MS = 1000;
// Parameter values the viewer sets: the library's frame wait, in ms, and no
// frames skipped.
constexpr int STREAM_POLL_MS = 50;
constexpr int NO_FRAME_SKIP = 0;

// One stored frame for a painter: rows top-down, packed, 32 bits a pixel.
struct FrameView {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    // When the frame arrived in the capture library (MonotonicNs's clock).
    int64_t arrivalNs = 0;
};

// The clock frame arrivals are given in: CLOCK_MONOTONIC, in ns.
int64_t MonotonicNs();

// Takes every frame the ring stores (under renderer output 1, every frame
// the library renders), on the capture thread (a recorder). It must only
// copy: the next frame waits for it. Ring frames come top-down, the
// library's own (renderer output 1) bottom-up.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    virtual void OnFrameStored(const uint8_t* data, size_t length, bool topDown) = 0;
};

// Commands the viewer's windows forward to whoever carries them out.
enum class ViewerCommand { Snapshot, ToggleRecording };

class CQZNCameraSampleAPDlg {
  public:
    using EventFactory = std::function<std::unique_ptr<WaitableEvent>()>;

    // monitors: sources of capture device arrival and removal (may be empty).
    // events: creates the "Continue" event (an AutoResetEvent by default).
    CQZNCameraSampleAPDlg(ViewerSurface& surface, Dispatcher& dispatcher,
                          std::vector<DeviceMonitor*> monitors = {}, EventFactory events = nullptr);
    ~CQZNCameraSampleAPDlg();
    CQZNCameraSampleAPDlg(const CQZNCameraSampleAPDlg&) = delete;
    CQZNCameraSampleAPDlg& operator=(const CQZNCameraSampleAPDlg&) = delete;

    // Lifecycle and device handling.
    bool OnInitDialog();
    void RegisterCaptureNotification();
    void RefreshDeviceList();
    void OpenSelectedDevice();
    bool QuerySignalStatus();
    void AllocateFrameBuffers();
    void FreeFrameBuffers();
    void OnBnClickedRun();
    bool StartCapture();
    void OnBnClickedStop();
    bool StopCapture();
    void CloseDevice();
    bool OnDeviceChange(int eventType);
    void OnTimer(int id);
    void OnBnClickedReset();
    void OnBnClickedBypass();
    void OnBnClickedFr();
    void OnClose();
    void OnSelChangeDevice() { OpenSelectedDevice(); }
    // The device the list refresh selects (DEVICE_NAME unless the user named
    // another); call before OnInitDialog.
    void SetDeviceName(std::string name) { m_strDeviceName = std::move(name); }
    const std::string& DeviceName() const { return m_strDeviceName; }

    // The frame callback; reaches the controller through the main window.
    static int OnCaptureFrame(int handle, int sequence, unsigned char* data, int length);
    // The library's frame buffer callback: the ring buffer the next frame is
    // converted into (so the callback finds it stored); null when the ring
    // cannot take it as it comes.
    static unsigned char* OnFrameBuffer(void* context, int handle, int width, int height);
    // Frames the library converted straight into the ring, and frames the
    // callback had to copy in (a library that cannot).
    int FramesStoredDirect() const { return m_nStoredDirect.load(); }

    // Placement, full screen and zoom.
    void ApplyZoomLayout();
    void LayoutRenderWindow();
    bool PositionRenderWindow();
    void PlacePreviewView();
    void RelayoutIfMoved();
    void OnMove();
    void OnBnClickedFullScreen();
    void OnBnClickedZoomOut();
    void OnBnClickedZoomIn();
    // Keys and the context menu: back to 100 %, and the largest zoom that
    // fits the screen (up to 200 %).
    void OnZoomReset();
    void OnFitToWindow();
    // F11 and Esc on any of the viewer's windows.
    void OnToggleFullScreenKey();
    void OnLeaveFullScreenKey();
    // The main window went to another screen: the asked zoom is fitted anew.
    void OnScreenChanged();
    // Render window: double click, Enter/Esc, leaving full screen.
    void OnRenderWindowDoubleClick();
    void OnRenderWindowKey();
    void RestoreFromFullScreen();
    // Full-screen window: double click or Esc.
    void OnFullScreenWindowCancel();

    // Video modes of the open device (V4L2 formats, sizes, frame rates): the
    // menu's texts, the one chosen (-1: the device's own), and the choice,
    // kept in the settings file per device name (the device then reopens).
    std::vector<std::string> FormatChoices() const;
    int FormatChoice() const { return m_nModeChoice; }
    void OnChooseFormat(int index);

    // Frames after the ring: null stops them; returns once the sink is no
    // longer called.
    void SetFrameSink(FrameSink* sink);
    // Snapshot and recording keys, from any of the viewer's windows.
    void SetCommandHandler(std::function<void(ViewerCommand)> handler) {
        m_commandHandler = std::move(handler);
    }
    // Called before an open device closes, with why ("the signal changed",
    // "the device left", "the window was closed", "the device was closed").
    void SetCloseHandler(std::function<void(const std::string&)> handler) {
        m_closeHandler = std::move(handler);
    }
    void OnCommand(ViewerCommand command) {
        if (m_commandHandler) m_commandHandler(command);
    }
    // What the video's overlay shows beside the frame rate: the recording's
    // state, and a short notice (where a snapshot went); "" for none.
    void SetOverlayTexts(std::string recording, std::string notice);
    const std::string& RecordingOverlay() const { return m_strRecordingOverlay; }
    const std::string& NoticeOverlay() const { return m_strNoticeOverlay; }
    // Frames the device sent since Run that were never stored (the capture
    // library's count and frames the ring had no buffer for), as of the last
    // frame-rate update.
    int FramesLost() const { return m_nFramesLost; }

    // Status line, settings, about.
    void UpdateFrameRateLabel();
    void OnBnClickedOtherSetting();
    void OnSysCommand(int command);
    // Text colour of a control: blue for 1026 while the frame rate shows.
    std::optional<uint32_t> ControlTextColour(int id) const;

    // Painting (UI thread). Acquire pins the newest complete frame so the
    // callback writes around it; each Acquire with data needs a Release.
    FrameView AcquireShowFrame();
    void ReleaseShowFrame();
    // A painter finished drawing this frame (its paint ended now): the
    // frame's latency, counted once per frame.
    void OnFramePainted(const FrameView& frame);
    // Each latency as it is measured, in ms (the benchmark); null: none.
    void SetLatencyObserver(std::function<void(double)> observer) {
        m_latencyObserver = std::move(observer);
    }
    // The median latency of the last second's painted frames, in ms; < 0
    // when none was painted.
    double LatencyMs() const { return m_fLatencyMs; }
    // The service view shows the latency over the video.
    void SetShowLatency(bool show) { m_bShowLatency = show; }
    bool ShowLatency() const { return m_bShowLatency; }

    // State read by the windows and the tests.
    bool IsCapturing() const { return m_bCapturing.load() != 0; }
    bool IsFullScreen() const { return m_bFullScreen != 0; }
    bool ShowFrameRate() const { return m_bShowFrameRate != 0; }
    int FramesPerSecond() const { return m_nFramesPerSecond; }
    int RendererOutput() const { return m_nRendererOutput.load(); }
    int SoundRender() const { return m_bSoundRender; }
    // The zoom asked for, and the scale the picture is shown at: smaller when
    // the asked size does not fit the screen's available area.
    int Zoom() const { return m_nZoom; }
    int ShownZoom() const { return m_nShownZoom; }
    int DeviceHandle() const { return m_hDevice; }
    int DeviceCount() const { return m_nDeviceCount; }
    int LastResult() const { return m_nResult; }
    int VideoWidth() const { return m_nVideoWidth; }
    int VideoHeight() const { return m_nVideoHeight; }
    int FrameHeight() const { return m_nFrameHeight; }
    bool FrameBuffersAllocated() const { return m_pFrameBuffer[0] != nullptr; }
    // True when the user named a device that the last list refresh did not find.
    bool NamedDeviceMissing() const { return m_bNamedDeviceMissing; }
    int FramesStored() const { return m_nFramesStored.load(); }
    int ShowIndex() const { return m_nShowIndex.load(); }
    bool Bypass() const { return m_bBypass != 0; }
    Rect LaidOut() const { return m_rcLaidOut; }
    bool IsLaidOut() const { return m_bLaidOut != 0; }
    Rect RenderScreenRect() const { return m_rcScreen; }
    Rect RenderClientRect() const { return m_rcClient; }

  private:
    int ListSelection() const;
    void OnFrame(int handle, const unsigned char* data, int length);
    unsigned char* WriteBufferFor(int width, int height);
    // The buffer the next frame goes into: the write index, stepping over the
    // one a painter holds. Capture thread.
    int NextWriteIndex() const;
    void RequestRepaint();
    void ReportError(const char* format, int code) const;
    // At open: the stored mode for this device, else the device's own.
    void ApplyVideoMode(int position);

    ViewerSurface& m_surface;
    Dispatcher& m_dispatcher;
    EventFactory m_eventFactory;
    AliveToken m_alive;

    // Frame ring: written by the callback, drawn by the UI thread.
    FrameRing m_pFrameBuffer;
    int m_nWriteIndex = 0;   // callback thread while streaming
    int m_nGivenIndex = -1;  // buffer handed to the library for the next frame; callback thread
    std::atomic<int> m_nStoredDirect{0};
    std::atomic<int> m_nShowIndex{0};
    std::atomic<int> m_nPaintIndex{-1};  // buffer a painter holds; the callback skips it
    std::atomic<bool> m_bHasFrame{false};
    std::atomic<int> m_nFramesStored{0};
    std::atomic<bool> m_bRepaintPending{false};
    std::atomic<int> m_nRingLost{0};
    int m_nFramesLost = 0;
    // Arrival of the frame in each buffer; written before the buffer is
    // published through m_nShowIndex.
    std::array<int64_t, FRAME_BUFFER_COUNT> m_arrivalNs{};
    // Latency (UI thread): this second's samples, the last second's median.
    std::vector<double> m_latencySecond;
    double m_fLatencyMs = -1;
    int64_t m_lastPaintedArrival = 0;
    bool m_bShowLatency = false;
    std::function<void(double)> m_latencyObserver;
    // The sink is called under its mutex, so clearing it waits for a call.
    std::mutex m_sinkMutex;
    FrameSink* m_pSink = nullptr;
    std::atomic<bool> m_bHasSink{false};
    std::function<void(ViewerCommand)> m_commandHandler;
    std::function<void(const std::string&)> m_closeHandler;
    std::string m_strCloseReason;  // for the next CloseDevice
    std::string m_strRecordingOverlay;
    std::string m_strNoticeOverlay;

    int m_nDeviceCount = 0;
    std::string m_strDeviceName;
    bool m_bNamedDeviceMissing = false;
    std::unique_ptr<WaitableEvent> m_hContinueEvent;
    std::atomic<int> m_bCapturing{0};
    int m_nVideoWidth = 0;
    int m_nVideoHeight = 0;
    // Height the video is shown at: a field is drawn line-doubled to the
    // frame's shape; m_nVideoHeight stays the stored (field) height.
    int m_nFrameHeight = 0;
    int m_nBytesPerPixel = 0;
    int m_nResult = 0;
    int m_hDevice = -1;
    std::vector<DeviceMonitor*> m_monitors;
    bool m_hDevNotify = false;  // the monitors deliver to us
    int m_bFullScreen = 0;
    int m_nSignalWidth = 0;
    int m_nSignalHeight = 0;
    int m_nSignalRate = 0;
    int m_nSignalInterlaced = 0;
    int m_nSignalAudio48k = 0;
    std::atomic<int> m_nFrameCount{0};
    int m_nFramesPerSecond = 0;
    Rect m_rcInitial;
    Rect m_rcLaidOut;
    int m_bLaidOut = 0;
    std::atomic<int> m_nRendererOutput{0};
    int m_bSoundRender = 0;
    int m_nZoom = 100;
    int m_nShownZoom = 100;
    int m_bBypass = 0;
    int m_bShowFrameRate = 1;
    // Modes of the open device, the chosen one (-1: none stored), and each
    // device's own mode as first seen this run (to go back to).
    std::vector<QZN_KVT_VideoMode> m_modes;
    int m_nModeChoice = -1;
    std::map<std::string, QZN_KVT_VideoMode> m_deviceModes;
    // Render window layout record.
    Rect m_rcScreen;
    Rect m_rcClient;
};

}  // namespace qzn::viewer
