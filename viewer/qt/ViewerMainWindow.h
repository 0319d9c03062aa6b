// The viewer's main window: the controls of the main dialog, the preview
// view, the full-screen and render windows, implementing ViewerSurface for
// the controller.
#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <vector>

#include "DeviceMonitor.h"
#include "Dispatcher.h"
#include "QZNCameraSampleAPDlg.h"
#include "ViewerRecording.h"
#include "ViewerSurface.h"
#include "ViewerWindows.h"

class QAction;
class QComboBox;
class QMenu;
class QScreen;
class QTimer;

namespace qzn::viewer {

class ViewerMainWindow : public QWidget, public ViewerSurface {
  public:
    // serviceMode shows the hidden "bypass", "Reset" and "Other Setting".
    ViewerMainWindow(Dispatcher& dispatcher, std::vector<DeviceMonitor*> monitors,
                     bool serviceMode);
    ~ViewerMainWindow() override;

    // Runs the controller's initialisation; call once before show().
    void Initialise();
    CQZNCameraSampleAPDlg& Controller() { return *m_dlg; }
    QWidget* Control(int id) const;
    QZNCameraPreview* Preview() { return m_preview; }
    CDisplayDlg* FullScreenWindow() { return m_fullScreen.get(); }
    CDisplayComboDlg* RenderWindow() { return m_render.get(); }
    bool Ended() const { return m_ended; }
    // What the window says while no device is open and none is picked;
    // empty otherwise.
    std::string Notice() const;
    // Answers the settings page, and picks from the context menu, instead of
    // the user (tests, screenshots); null: they run.
    void SetSettingsPageAnswer(
        std::function<std::optional<SettingsChoice>(const SettingsChoice&)> answer) {
        m_settingsHook = std::move(answer);
    }
    void SetContextMenuPicker(std::function<QAction*(QMenu&)> pick) {
        m_contextMenuHook = std::move(pick);
    }

    // Snapshot (F12, Ctrl+S) into the Pictures folder, recording (Ctrl+R)
    // into the Videos folder; the overlay says where they went.
    void TakeSnapshot();
    void ToggleRecording();
    // Ends a recording, saying why when reason is not empty.
    void StopRecording(const std::string& reason = {});
    const ViewerRecording& Recording() const { return *m_recording; }
    RecordingChoice RecordingSettings() const;
    // The last snapshot or recording written ("" when none).
    const std::string& LastSaved() const { return m_lastSaved; }
    // The folders they go to: XDG's Pictures and Videos unless set (tests).
    void SetOutputFolders(const QString& pictures, const QString& videos) {
        m_picturesFolder = pictures;
        m_videosFolder = videos;
    }

    // What the tests read back of a control.
    bool IsControlEnabled(int id) const;
    bool IsControlVisible(int id) const;
    std::string GetControlText(int id) const;
    int ListCount(int id) const;

    // The settings file to use instead of the program's own (tests).
    void SetSettingsFile(const QString& path) { m_settingsFile = path; }

    // The controller's view of this window (tests read it back too).
    ViewerSurface& Surface() { return *this; }
    const ViewerSurface& Surface() const { return *this; }

  protected:
    void paintEvent(QPaintEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

  private:
    // ViewerSurface: the controller reaches these through the interface.
    void EnableControl(int id, bool enable) override;
    void ShowControl(int id, bool show) override;
    void SetControlText(int id, const std::string& text) override;
    void ListReset(int id) override;
    int ListAdd(int id, const std::string& text, uint32_t itemData) override;
    void ListSetSelection(int id, int index) override;
    int ListGetSelection(int id) const override;
    std::string ListItemText(int id, int index) const override;
    void SetTitle(const std::string& text) override;
    std::string GetTitle() const override;
    bool IsChecked(int id) const override;
    void SetChecked(int id, bool checked) override;
    Rect GetWindowRect(int id) const override;
    int GetClientHeight(int id) const override;
    Rect ScreenToClient(int id, const Rect& screen) const override;
    void ResizeWindow(int id, int width, int height) override;
    void MoveWindowTo(int id, int left, int top) override;
    Rect GetAvailableArea(int id) const override;
    void MoveWindow(int id, const Rect& rect) override;
    void ShowWindow(int id, ShowMode mode) override;
    bool IsWindowVisible(int id) const override;
    void RaiseWindow(int id) override;
    void Invalidate(int id) override;
    QZN_KVT_WindowHandle* RenderWindowHandle() override;
    void AddAboutCommand(const std::string& text, int command) override;
    std::optional<SettingsChoice> RunSettingsPage(const SettingsChoice& current) override;
    void RunAboutBox(const std::string& programVersion, const std::string& libraryVersion) override;
    void EndDialog(int result) override;
    std::optional<std::string> LoadSetting(const std::string& key) const override;
    void SaveSetting(const std::string& key, const std::optional<std::string>& value) override;
    QWidget* Window(int id) const;
    // The screen the main window is on (its centre), else the primary one.
    QScreen* CurrentScreen() const;
    void BuildControls(bool serviceMode);

    std::map<int, QWidget*> m_controls;
    QComboBox* m_cbDevice = nullptr;
    QZNCameraPreview* m_preview = nullptr;
    std::unique_ptr<CDisplayDlg> m_fullScreen;
    std::unique_ptr<CDisplayComboDlg> m_render;
    std::unique_ptr<CQZNCameraSampleAPDlg> m_dlg;
    QString m_aboutText;
    int m_aboutCommand = 0;
    bool m_serviceMode = false;
    bool m_ended = false;
    QString m_settingsFile;
    std::function<std::optional<SettingsChoice>(const SettingsChoice&)> m_settingsHook;
    std::function<QAction*(QMenu&)> m_contextMenuHook;

    // What the title says besides the recording's state.
    void ShowNotice(const std::string& text, int ms);
    void UpdateRecordingState();
    std::string m_baseTitle;
    std::unique_ptr<ViewerRecording> m_recording;
    std::string m_keepUpSaid;  // the encoder's notice, said once a recording
    QTimer* m_recordingTimer = nullptr;
    QTimer* m_noticeTimer = nullptr;
    std::string m_lastSaved;
    QString m_picturesFolder;
    QString m_videosFolder;
};

}  // namespace qzn::viewer
