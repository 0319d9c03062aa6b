// The viewer's main window controller: the device's lifecycle in the window
// (through its CaptureSession), the timers, the title, the buttons and the
// settings, with its roles beside it: the device and mode choice, placement
// and zoom, full screen, the preview and the overlays. It never touches a
// widget: everything goes through ViewerSurface and the Dispatcher.
//
// Threads: everything runs on the UI thread except the session's frame path;
// the preview tap only asks for a repaint (see RequestRepaint).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AutoResetEvent.h"
#include "CaptureSession.h"
#include "DeviceMonitor.h"
#include "Dispatcher.h"
#include "FrameRing.h"
#include "ViewerDeviceChoice.h"
#include "ViewerGeometry.h"
#include "ViewerOverlays.h"
#include "ViewerPlacement.h"
#include "ViewerSurface.h"

namespace qzn::viewer {

// Timer periods.
constexpr int OPEN_DEVICE_DELAY_MS = 2000;
constexpr int POLL_SIGNAL_PERIOD_MS = 200;
constexpr int FRAME_RATE_PERIOD_MS = 1000;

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
    void OnBnClickedRun();
    void OnBnClickedStop();
    void CloseDevice();
    bool OnDeviceChange(int eventType);
    void OnTimer(int id);
    void OnBnClickedReset();
    void OnBnClickedBypass();
    void OnBnClickedFr();
    void OnClose();
    void OnSelChangeDevice() { OpenSelectedDevice(); }

    // The open device, its stream, ring and taps (a recording attaches there).
    CaptureSession& Session() { return m_session; }
    const CaptureSession& Session() const { return m_session; }

    // The roles beside the device's lifecycle. The device to pick is named
    // there (Devices().SetDeviceName) before OnInitDialog.
    ViewerDeviceChoice& Devices() { return m_devices; }
    const ViewerDeviceChoice& Devices() const { return m_devices; }
    ViewerPlacement& Placement() { return m_placement; }
    const ViewerPlacement& Placement() const { return m_placement; }
    ViewerFullScreen& FullScreen() { return m_fullScreen; }
    ViewerPreview& Preview() { return m_preview; }
    const ViewerPreview& Preview() const { return m_preview; }
    ViewerOverlays& Overlays() { return m_overlays; }
    const ViewerOverlays& Overlays() const { return m_overlays; }

    // A video mode of the open device chosen from the menu (Devices().
    // FormatChoices; -1: the device's own): kept in the settings file per
    // device name, and the device reopens with it.
    void OnChooseFormat(int index);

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
    // Settings, about.
    void OnBnClickedOtherSetting();
    void OnSysCommand(int command);

  private:
    int ListSelection() const { return m_devices.Selection(); }
    int VideoWidth() const { return m_session.Format().width; }
    int VideoHeight() const { return m_session.Format().height; }
    int FrameHeight() const { return m_session.Format().frameHeight; }
    void ReportError(const char* format, int code) const;

    ViewerSurface& m_surface;
    Dispatcher& m_dispatcher;
    EventFactory m_eventFactory;
    AliveToken m_alive;

    std::function<void(ViewerCommand)> m_commandHandler;
    std::function<void(const std::string&)> m_closeHandler;
    std::string m_strCloseReason;  // for the next CloseDevice

    std::vector<DeviceMonitor*> m_monitors;
    bool m_hDevNotify = false;  // the monitors deliver to us
    Rect m_rcInitial;
    int m_bSoundRender = 0;
    int m_bBypass = 0;
    // Before the roles, which use it; the destructor closes it first.
    CaptureSession m_session;
    ViewerDeviceChoice m_devices;
    ViewerPlacement m_placement;
    ViewerFullScreen m_fullScreen;
    ViewerPreview m_preview;
    ViewerOverlays m_overlays;
};

}  // namespace qzn::viewer
