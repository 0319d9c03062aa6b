// What the viewer's controller asks of its windows, in the parts its roles
// use: the controls and the title, the device list, the windows' geometry,
// showing and raising them and repaints, and the program around them (the
// about entry, the modal dialogs, the settings file, the end). Windows and
// controls are addressed by their IDs (ViewerResource.h): IDD_MAIN,
// IDD_FULL_SCREEN, IDD_RENDER, and child controls such as IDC_VIDEO_AREA and
// IDC_PREVIEW. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QZN_KVT_SDK.h"
#include "ViewerGeometry.h"

namespace qzn::viewer {

enum class ShowMode { Hide, Normal, Maximized };

struct SettingsChoice {
    int rendererOutput = 0;
    int soundRender = 0;
};

// Buttons, labels, check boxes and the title.
class ViewerControls {
  public:
    virtual ~ViewerControls() = default;

    virtual void EnableControl(int id, bool enable) = 0;
    virtual void ShowControl(int id, bool show) = 0;
    virtual void SetControlText(int id, const std::string& text) = 0;

    virtual void SetTitle(const std::string& text) = 0;
    virtual std::string GetTitle() const = 0;

    virtual bool IsChecked(int id) const = 0;
    virtual void SetChecked(int id, bool checked) = 0;
};

// The device list (a combo box): emptied, filled, an index selected (-1:
// none), the selection and an item's text read back.
class DeviceListControl {
  public:
    virtual ~DeviceListControl() = default;

    virtual void ListReset(int id) = 0;
    virtual int ListAdd(int id, const std::string& text, uint32_t itemData) = 0;
    virtual void ListSetSelection(int id, int index) = 0;
    virtual int ListGetSelection(int id) const = 0;
    virtual std::string ListItemText(int id, int index) const = 0;
};

// The windows' places and sizes, showing and raising them, and repaints.
class ViewerWindowLayout {
  public:
    virtual ~ViewerWindowLayout() = default;

    // Outer rectangle in screen coordinates: a top-level window, or a child
    // control (IDC_VIDEO_AREA).
    virtual Rect GetWindowRect(int id) const = 0;
    virtual int GetClientHeight(int id) const = 0;
    // Screen rectangle into the client coordinates of window id.
    virtual Rect ScreenToClient(int id, const Rect& screen) const = 0;
    // Resizes a top-level window's outer frame without moving it.
    virtual void ResizeWindow(int id, int width, int height) = 0;
    // Moves a top-level window's outer frame to (left, top), keeping its size.
    virtual void MoveWindowTo(int id, int left, int top) = 0;
    // The available area (without panels) of the screen a top-level window is
    // on, in screen coordinates; empty when unknown.
    virtual Rect GetAvailableArea(int id) const = 0;
    // A child control in its parent's client coordinates (raised to the top
    // of its siblings); a top-level window in screen coordinates.
    virtual void MoveWindow(int id, const Rect& rect) = 0;
    virtual void ShowWindow(int id, ShowMode mode) = 0;
    virtual bool IsWindowVisible(int id) const = 0;
    virtual void RaiseWindow(int id) = 0;
    // Asks for a repaint (IDD_MAIN, IDC_PREVIEW, IDD_FULL_SCREEN, a label).
    virtual void Invalidate(int id) = 0;

    // The render window's handle for the capture library (renderer output 1).
    virtual QZN_KVT_WindowHandle* RenderWindowHandle() = 0;
};

// The program around the windows: the menu's about entry, the modal pages,
// the settings file and the end.
class ViewerHost {
  public:
    virtual ~ViewerHost() = default;

    // Adds the about entry to the window's menu; choosing it sends command.
    virtual void AddAboutCommand(const std::string& text, int command) = 0;
    // Runs the settings page modally: the choice on OK, nothing on Cancel.
    virtual std::optional<SettingsChoice> RunSettingsPage(const SettingsChoice& current) = 0;
    virtual void RunAboutBox(const std::string& programVersion,
                             const std::string& libraryVersion) = 0;
    // The settings file: a text by key, nothing when the key is not there;
    // saving nothing removes the key.
    virtual std::optional<std::string> LoadSetting(const std::string& key) const = 0;
    virtual void SaveSetting(const std::string& key, const std::optional<std::string>& value) = 0;
    // Ends the main window; the program then ends.
    virtual void EndDialog(int result) = 0;
};

// All of it, as the controller sees its windows; each role takes only the
// parts it uses.
class ViewerSurface : public ViewerControls,
                      public DeviceListControl,
                      public ViewerWindowLayout,
                      public ViewerHost {};

}  // namespace qzn::viewer
