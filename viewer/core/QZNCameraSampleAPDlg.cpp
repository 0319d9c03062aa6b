/*
 * Takes one capture device through its life in the window: list, open, run, poll, close, and start
 * over when a device comes or goes. OnInitDialog and OnDeviceChange do not open the device
 * themselves; they arm a timer whose tick calls OpenSelectedDevice, which reads the signal, starts
 * the stream and arms the poll timer. The poll tick compares the live signal with the stored one
 * and closes the device when they differ. Callers with a specific reason for closing put it in
 * m_strCloseReason first, and CloseDevice passes it to the close handler. Monitor events arrive on
 * another thread and are posted through the dispatcher.
 */
#include "QZNCameraSampleAPDlg.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "QZN_KVT_SDK.h"
#include "ViewerResource.h"
#include "ViewerTexts.h"

namespace qzn::viewer {

CQZNCameraSampleAPDlg::CQZNCameraSampleAPDlg(ViewerSurface& surface, Dispatcher& dispatcher,
                                             std::vector<DeviceMonitor*> monitors,
                                             EventFactory events)
    : m_surface(surface),
      m_dispatcher(dispatcher),
      m_eventFactory(std::move(events)),
      m_monitors(std::move(monitors)),
      m_devices(surface, surface, m_session),
      m_placement(surface, surface, m_session, [this] { return ListSelection(); }),
      m_fullScreen(surface, surface, m_session, m_placement),
      m_preview(surface, dispatcher, m_session, m_placement),
      m_overlays(surface, surface, m_placement) {
    // Filled in here so that OnInitDialog can call the factory without testing it.
    if (!m_eventFactory) m_eventFactory = [] { return std::make_unique<AutoResetEvent>(); };
}

CQZNCameraSampleAPDlg::~CQZNCameraSampleAPDlg() {
    // Device changes still queued in the dispatcher test this token before they use the object, so
    // it goes before anything else is torn down.
    m_alive.Kill();
    for (DeviceMonitor* m : m_monitors)
        if (m_hDevNotify) m->Stop();
    // Normally OnClose did this; a window torn down without it still must not
    // leave a stream running into the preview.
    m_session.Close();
}

// The format must take exactly one int, the code; the newline is added here.
void CQZNCameraSampleAPDlg::ReportError(const char* format, int code) const {
    // Not shown in the window; a terminal user still learns why nothing runs.
    std::fprintf(stderr, format, code);
    std::fputc('\n', stderr);
}

bool CQZNCameraSampleAPDlg::OnInitDialog() {
    m_surface.SetChecked(IDC_BYPASS, m_bBypass != 0);
    m_surface.SetChecked(IDC_FR, m_overlays.ShowFrameRate());
    m_surface.SetTitle(BASE_TITLE);
    m_surface.AddAboutCommand(ABOUT_MENU_TEXT, ID_SYSMENU_ABOUT);
    // Taken before anything here resizes the window; OnDeviceChange goes back to this size.
    m_rcInitial = m_surface.GetWindowRect(IDD_MAIN);
    // The library is started before the device list is built from it.
    StartCaptureLibrary();
    RegisterCaptureNotification();
    RefreshDeviceList();
    m_session.SetRendererOutput(0);
    SetRenderOutput(ListSelection(), 0);
    m_bSoundRender = 0;
    m_surface.ShowWindow(IDC_PREVIEW, ShowMode::Hide);
    m_session.SetContinueEvent(m_eventFactory());
    m_surface.ShowWindow(IDD_FULL_SCREEN, ShowMode::Hide);
    m_surface.ShowWindow(IDD_RENDER, ShowMode::Hide);
    m_overlays.UpdateFrameRateLabel();
    // The first open comes 2000 ms later. A device change in the meantime sets the timer anew, so
    // the delay then counts from that change.
    m_dispatcher.SetTimer(TIMER_OPEN_DEVICE, OPEN_DEVICE_DELAY_MS,
                          [this] { OnTimer(TIMER_OPEN_DEVICE); });
    m_surface.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_placement.Zoom()));
    return true;
}

// May be called again: running monitors are stopped before they are started anew. One successful
// Start is enough to set m_hDevNotify, and stopping then goes through the whole list.
void CQZNCameraSampleAPDlg::RegisterCaptureNotification() {
    if (m_hDevNotify) {
        for (DeviceMonitor* m : m_monitors) m->Stop();
        m_hDevNotify = false;
    }
    // A posted task can outlive the controller, so it carries a weak pointer and does nothing once
    // the token is gone.
    std::weak_ptr<bool> alive = m_alive.Weak();
    for (DeviceMonitor* m : m_monitors) {
        // Events come on the monitor's thread; device changes run on ours.
        if (m->Start([this, alive](const DeviceEvent& e) {
                // Filtered on the monitor's thread, so events of other subsystems never reach the
                // UI thread.
                if (e.subsystem != "video4linux") return;
                const int type = e.added ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
                m_dispatcher.Post([this, alive, type] {
                    if (alive.lock()) OnDeviceChange(type);
                });
            }))
            m_hDevNotify = true;
    }
}

// The device is closed before the list is rebuilt, since positions may change. Run stays disabled
// until a successful OnBnClickedStop; a successful OnBnClickedRun enables the other two buttons.
void CQZNCameraSampleAPDlg::RefreshDeviceList() {
    CloseDevice();
    m_devices.Refresh();
    m_surface.EnableControl(IDC_RUN, false);
    m_surface.EnableControl(IDC_STOP, false);
    m_surface.EnableControl(IDC_RESET, false);
    m_surface.Invalidate(IDD_MAIN);
}

void CQZNCameraSampleAPDlg::OpenSelectedDevice() {
    // QuerySignalStatus appends to the title, so without this reset the pieces would pile up at
    // each reopening.
    m_surface.SetTitle(BASE_TITLE);
    const int pos = ListSelection();
    if (pos < 0) {
        if (m_devices.NamedDeviceMissing())
            m_surface.SetTitle(BASE_TITLE + MissingDevicePiece(m_devices.DeviceName()));
        return;
    }
    CloseDevice();
    const int opened = m_session.Open(pos, m_surface.RenderWindowHandle(), m_bSoundRender != 0);
    if (opened != QZN_OK) {
        // Only this error is retried: the library is restarted and the timer brings us back here
        // after 2000 ms. Other errors leave the device closed until something else asks for an
        // open.
        if (opened == QZN_ERR_REINITIALIZE) {
            EndCaptureLibrary();
            StartCaptureLibrary();
            m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
            m_dispatcher.SetTimer(TIMER_OPEN_DEVICE, OPEN_DEVICE_DELAY_MS,
                                  [this] { OnTimer(TIMER_OPEN_DEVICE); });
        }
        return;
    }
    // Before the signal is read, so that the title and the layout follow the mode now in force.
    m_devices.ApplyKeptMode(pos);
    if (!QuerySignalStatus()) return;
    const int output = m_session.RendererOutput();
    if (output == 0) {
        // With output 0 the stream starts only once the size is known, but polling begins either
        // way, so a signal that appears later is still noticed. Output 1 starts without that test.
        if (VideoWidth() > 0 && VideoHeight() > 0) OnBnClickedRun();
        m_dispatcher.SetTimer(TIMER_POLL_SIGNAL, POLL_SIGNAL_PERIOD_MS,
                              [this] { OnTimer(TIMER_POLL_SIGNAL); });
    } else if (output == 1) {
        m_placement.PositionRenderWindow();
        OnBnClickedRun();
        m_dispatcher.SetTimer(TIMER_POLL_SIGNAL, POLL_SIGNAL_PERIOD_MS,
                              [this] { OnTimer(TIMER_POLL_SIGNAL); });
    }
}

// Appends the signal, firmware and FPGA pieces in that order, leaving out the ones the device did
// not report. False means the query failed; OpenSelectedDevice then neither runs the device nor
// polls it.
bool CQZNCameraSampleAPDlg::QuerySignalStatus() {
    DeviceFacts facts;
    if (!m_session.QuerySignal(facts)) return false;
    const SignalInfo& s = m_session.Signal();
    if (facts.hasSignalData)
        m_surface.SetTitle(m_surface.GetTitle() +
                           SignalTitlePiece(s.width, s.height, s.rate, s.interlaced, s.audio48k));
    if (facts.firmware)
        m_surface.SetTitle(m_surface.GetTitle() + FirmwareTitlePiece(facts.firmware->data()));
    if (facts.fpga) m_surface.SetTitle(m_surface.GetTitle() + FpgaTitlePiece(facts.fpga->data()));
    m_bBypass = facts.bypass;
    m_surface.SetChecked(IDC_BYPASS, m_bBypass != 0);
    m_surface.SetChecked(IDC_FR, m_overlays.ShowFrameRate());
    m_placement.ApplyZoomLayout();
    return true;
}

// Also called by OpenSelectedDevice. A failure returns before the buttons and the timer are
// touched, so they keep showing the former state.
void CQZNCameraSampleAPDlg::OnBnClickedRun() {
    if (m_session.RendererOutput() == 0) {
        if (m_session.SetFrameSkip(NO_FRAME_SKIP) != QZN_OK) {
            ReportError("Set device parameter error : %d", m_session.LastResult());
            return;
        }
    }
    if (!m_session.Start()) {
        ReportError("Run device error : %d", m_session.LastResult());
        return;
    }
    m_surface.EnableControl(IDC_RUN, false);
    m_surface.EnableControl(IDC_STOP, true);
    m_surface.EnableControl(IDC_RESET, true);
    m_surface.Invalidate(IDD_MAIN);
    // Set anew so that the first reading comes a full period after the start. Until then the last
    // rate stays on show, with the losses back at 0.
    m_dispatcher.KillTimer(TIMER_FRAME_RATE);
    m_overlays.SetRates(m_overlays.FramesPerSecond(), 0);
    m_dispatcher.SetTimer(TIMER_FRAME_RATE, FRAME_RATE_PERIOD_MS,
                          [this] { OnTimer(TIMER_FRAME_RATE); });
}

// The device stays open and the poll timer keeps running, so a signal change is noticed while
// stopped too.
void CQZNCameraSampleAPDlg::OnBnClickedStop() {
    if (!m_session.Stop()) {
        ReportError("Stop device error : %d", m_session.LastResult());
        return;
    }
    m_surface.EnableControl(IDC_RUN, true);
    m_surface.EnableControl(IDC_STOP, false);
    m_surface.Invalidate(IDD_MAIN);
    m_dispatcher.KillTimer(TIMER_FRAME_RATE);
    // No sample comes any more: show that no frames arrive, in the label and
    // in the overlay on the last frame.
    m_overlays.SetRates(0, m_overlays.FramesLost());
    m_preview.ClearLatency();
    m_overlays.UpdateFrameRateLabel();
    m_surface.Invalidate(m_placement.VideoWindow());
}

void CQZNCameraSampleAPDlg::CloseDevice() {
    std::string reason;
    // Taken out before the open test: a reason set while nothing is open is dropped rather than
    // reported for some later close.
    reason.swap(m_strCloseReason);
    if (!m_session.IsOpen()) return;
    // Called while the session is still open, so the handler can finish work that depends on it.
    if (m_closeHandler) m_closeHandler(reason.empty() ? "the device was closed" : reason);
    m_session.Close();
    m_dispatcher.KillTimer(TIMER_POLL_SIGNAL);
}

bool CQZNCameraSampleAPDlg::OnDeviceChange(int eventType) {
    if (eventType != DBT_DEVICEARRIVAL && eventType != DBT_DEVICEREMOVECOMPLETE) return true;
    // Several events may come for one device. With one device listed, the first event for a second
    // one finds 2 against 1 and goes on; RefreshDeviceList stores 2, and a further event finds no
    // difference.
    if (!m_devices.CountChanged()) return true;
    m_dispatcher.KillTimer(TIMER_POLL_SIGNAL);
    m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
    m_surface.ResizeWindow(IDD_MAIN, m_rcInitial.Width(), m_rcInitial.Height());
    if (m_session.RendererOutput() == 1 && !m_placement.IsFullScreen()) {
        m_placement.ForgetLayout();
        m_surface.ShowWindow(IDD_RENDER, ShowMode::Hide);
    }
    m_overlays.SetRates(0, m_overlays.FramesLost());
    // Must be set before RefreshDeviceList, which closes the device.
    m_strCloseReason = "a device was plugged or unplugged";
    if (VideoWidth() > 0 && VideoHeight() > 0 && m_session.Format().bytesPerPixel > 0) {
        m_session.MarkStopped();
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
            // Killed before the open, not after: OpenSelectedDevice may set this same timer for a
            // retry, and a later kill would cancel it.
            m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
            OpenSelectedDevice();
            break;
        case TIMER_POLL_SIGNAL: {
            const auto now = m_session.ReadSignal();
            // A read that yields nothing is not taken as a change.
            if (now && IsSignalChange(m_session.Signal(), *now)) {
                m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
                m_dispatcher.KillTimer(TIMER_POLL_SIGNAL);
                m_strCloseReason = "the signal changed";
                // Sent before CloseDevice, while the device is still open.
                m_session.Switches().FirmwareReset();
                CloseDevice();
            }
            if (m_session.RendererOutput() == 0 &&
                WindowCheckNeeded(m_surface.GetClientHeight(IDD_MAIN), m_session.Signal().height,
                                  m_placement.ShownZoom()))
                m_placement.ApplyZoomLayout();
            break;
        }
        case TIMER_FRAME_RATE: {
            // The count serves as a rate without scaling because the period is 1000 ms: 60 frames
            // since the last tick show as 60. Another period would need a conversion here.
            const int framesPerSecond = m_session.TakeFrameCount();
            m_overlays.SetRates(framesPerSecond, m_session.FramesLost());
            m_preview.TakeLatencySecond();
            m_overlays.UpdateFrameRateLabel();
            break;
        }
        default:
            break;
    }
}

void CQZNCameraSampleAPDlg::OnBnClickedReset() {
    // The render window stays up only when output 1 is in full screen; otherwise it is hidden,
    // whether or not the reset succeeds.
    const bool keepRender = m_session.RendererOutput() == 1 && m_placement.IsFullScreen();
    m_surface.ShowWindow(IDD_RENDER, keepRender ? ShowMode::Maximized : ShowMode::Hide);
    if (m_session.Switches().FirmwareReset()) m_dispatcher.KillTimer(TIMER_FRAME_RATE);
}

void CQZNCameraSampleAPDlg::OnBnClickedBypass() {
    m_bBypass = m_surface.IsChecked(IDC_BYPASS);
    m_overlays.SetShowFrameRate(m_surface.IsChecked(IDC_FR));
    // The box shows the switch as the library reports it, so send its new state.
    if (!m_session.Switches().SetBypass(m_bBypass != 0)) {
        // Refused, so flag and box return to the former state: a box just ticked gives 1, which
        // becomes 0 and clears it again.
        m_bBypass = !m_bBypass;
        m_surface.SetChecked(IDC_BYPASS, m_bBypass != 0);
        m_surface.SetChecked(IDC_FR, m_overlays.ShowFrameRate());
    }
}

void CQZNCameraSampleAPDlg::OnBnClickedFr() {
    m_bBypass = m_surface.IsChecked(IDC_BYPASS);
    m_overlays.SetShowFrameRate(m_surface.IsChecked(IDC_FR));
    m_overlays.UpdateFrameRateLabel();
}

// The order matters: the device closes while the library is still running, and the library ends
// after that. Clearing m_hDevNotify keeps the destructor from stopping the monitors a second time.
void CQZNCameraSampleAPDlg::OnClose() {
    m_dispatcher.KillTimer(TIMER_FRAME_RATE);
    m_strCloseReason = "the window was closed";
    CloseDevice();
    m_session.SetContinueEvent(nullptr);
    EndCaptureLibrary();
    if (m_hDevNotify) {
        for (DeviceMonitor* m : m_monitors) m->Stop();
        m_hDevNotify = false;
    }
    m_dispatcher.KillTimer(TIMER_OPEN_DEVICE);
    m_dispatcher.KillTimer(TIMER_POLL_SIGNAL);
    m_surface.ShowWindow(IDD_FULL_SCREEN, ShowMode::Hide);
    m_surface.EndDialog(1);
}

// ---- Video modes ----

void CQZNCameraSampleAPDlg::OnChooseFormat(int index) {
    // As the settings page does: the device reopens with the new choice.
    if (m_devices.KeepFormatChoice(index)) OpenSelectedDevice();
}

// ---- Status line, settings and about ----

void CQZNCameraSampleAPDlg::OnBnClickedOtherSetting() {
    const auto choice = m_surface.RunSettingsPage({m_session.RendererOutput(), m_bSoundRender});
    // No choice leaves the output, the sound and the open device as they were.
    if (!choice) return;
    m_session.SetRendererOutput(choice->rendererOutput);
    m_bSoundRender = choice->soundRender;
    if (m_session.RendererOutput() == 0) {
        m_placement.ForgetLayout();
        m_surface.ShowWindow(IDD_RENDER, ShowMode::Hide);
    } else if (m_session.RendererOutput() == 1) {
        m_placement.MarkLaidOut();
    }
    SetRenderOutput(ListSelection(), m_session.RendererOutput());
    // Reopened even when nothing changed, since the sound setting takes effect only as an argument
    // of Open.
    OpenSelectedDevice();
}

void CQZNCameraSampleAPDlg::OnSysCommand(int command) {
    // Windows keeps the low four bits of a system command for itself, so they are masked off:
    // 0x0013 compares as 0x0010. The ID must therefore have those bits clear.
    if ((command & 0xFFF0) != ID_SYSMENU_ABOUT) return;
    const auto v = CaptureLibraryVersion();
    m_surface.RunAboutBox(AboutProgramVersion(), AboutLibraryVersion(v[0], v[1], v[2], v[3]));
}

}  // namespace qzn::viewer
