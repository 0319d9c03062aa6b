// Recording fake of the viewer's windows: control state by ID, a simple
// window geometry (the main window's client area starts CAPTION pixels below
// its top; the render window has no frame), and scripted modal dialogs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ViewerResource.h"
#include "ViewerSurface.h"

namespace qzn::test {

using viewer::Rect;
using viewer::ShowMode;

// Overrides write into m_controls or a recording member, and the getters read the same state back,
// so viewer logic runs without real windows. The members are public: a test sets answers such as
// m_settingsAnswer or m_available beforehand and checks the recorded ones afterwards.
class FakeViewerSurface : public viewer::ViewerSurface {
  public:
    // With the main window's top at 100, its client area begins at 130.
    static constexpr int CAPTION = 30;
    static constexpr Rect SCREEN{0, 0, 2560, 1440};

    // The defaults also describe a control nobody has touched, because Get returns them for
    // unknown IDs.
    struct Control {
        bool enabled = true;
        bool visible = true;
        bool checked = false;
        std::string text;
        std::vector<std::string> items;
        int selection = -1;
        Rect rect;  // top-level: screen; child: parent client coordinates
        ShowMode mode = ShowMode::Normal;
        int invalidated = 0;
    };

    FakeViewerSurface() {
        // Left, top, right, bottom: 630 wide and 70 high, which leaves a client height of 40.
        C(viewer::IDD_MAIN).rect = {100, 100, 730, 170};
        C(viewer::IDC_VIDEO_AREA).rect = {10, 44, 692, 54};
        C(viewer::IDD_RENDER).rect = {0, 0, 474, 297};
    }

    // Creates the control on first use. References stay valid while others are added, since
    // std::map does not move its elements.
    Control& C(int id) { return m_controls[id]; }
    // Looks up without inserting, so const getters work for any ID; an unknown one reads as
    // enabled, visible and with no selection.
    const Control& Get(int id) const {
        static const Control none;
        auto it = m_controls.find(id);
        return it == m_controls.end() ? none : it->second;
    }

    void EnableControl(int id, bool e) override { C(id).enabled = e; }
    bool IsControlEnabled(int id) const { return Get(id).enabled; }
    void ShowControl(int id, bool s) override { C(id).visible = s; }
    bool IsControlVisible(int id) const { return Get(id).visible; }
    void SetControlText(int id, const std::string& t) override { C(id).text = t; }
    std::string GetControlText(int id) const { return Get(id).text; }
    void ListReset(int id) override {
        C(id).items.clear();
        C(id).selection = -1;
    }
    // Returns the new item's index, counted from 0; the data value passed with it is dropped.
    int ListAdd(int id, const std::string& t, uint32_t) override {
        C(id).items.push_back(t);
        return int(C(id).items.size()) - 1;
    }
    void ListSetSelection(int id, int i) override {
        // An index outside the list clears the selection, so -1 is the only value that means none.
        C(id).selection = i >= 0 && i < int(C(id).items.size()) ? i : -1;
    }
    int ListGetSelection(int id) const override { return Get(id).selection; }
    int ListCount(int id) const { return int(Get(id).items.size()); }
    std::string ListItemText(int id, int i) const override {
        return i >= 0 && i < int(Get(id).items.size()) ? Get(id).items[size_t(i)] : "";
    }

    void SetTitle(const std::string& t) override { m_title = t; }
    std::string GetTitle() const override { return m_title; }
    bool IsChecked(int id) const override { return Get(id).checked; }
    void SetChecked(int id, bool c) override { C(id).checked = c; }

    // Decides how a stored rect is read: these are in screen coordinates, every other ID is a
    // child of the main window.
    static bool IsTopLevel(int id) {
        return id == viewer::IDD_MAIN || id == viewer::IDD_RENDER || id == viewer::IDD_FULL_SCREEN;
    }
    // Only left and top carry meaning; the zero right and bottom are not a size.
    Rect ClientOrigin(int id) const {
        const Rect w = Get(id).rect;
        return id == viewer::IDD_MAIN ? Rect{w.left, w.top + CAPTION, 0, 0}
                                      : Rect{w.left, w.top, 0, 0};
    }
    Rect GetWindowRect(int id) const override {
        if (IsTopLevel(id)) {
            // Maximized is applied on reading and the stored rect is left alone, so the old place
            // returns with another mode. The main window is excepted.
            if (id != viewer::IDD_MAIN && Get(id).mode == ShowMode::Maximized) return SCREEN;
            return Get(id).rect;
        }
        // The video area's {10, 44, 692, 54} becomes {110, 174, 792, 184}: 100 to the right, and
        // 100 plus CAPTION down.
        const Rect o = ClientOrigin(viewer::IDD_MAIN);
        const Rect r = Get(id).rect;
        return {r.left + o.left, r.top + o.top, r.right + o.left, r.bottom + o.top};
    }
    int GetClientHeight(int id) const override {
        return GetWindowRect(id).Height() - (id == viewer::IDD_MAIN ? CAPTION : 0);
    }
    // For the main window this undoes the shift GetWindowRect adds to a child: top 174 becomes 44
    // again.
    Rect ScreenToClient(int id, const Rect& s) const override {
        const Rect o = ClientOrigin(id);
        return {s.left - o.left, s.top - o.top, s.right - o.left, s.bottom - o.top};
    }
    // The top left corner stays where it is.
    void ResizeWindow(int id, int w, int h) override {
        Rect& r = C(id).rect;
        r.right = r.left + w;
        r.bottom = r.top + h;
    }
    void MoveWindowTo(int id, int left, int top) override {
        Rect& r = C(id).rect;
        // The new value is built from the old r before it is assigned, so the size is kept.
        r = {left, top, left + r.Width(), top + r.Height()};
    }
    Rect GetAvailableArea(int) const override { return m_available; }
    // Stored as given, so a child's rect must be in client coordinates, unlike what GetWindowRect
    // returns.
    void MoveWindow(int id, const Rect& r) override { C(id).rect = r; }
    // Shares the visible flag with ShowControl; every mode but Hide makes the window visible.
    void ShowWindow(int id, ShowMode m) override {
        C(id).mode = m;
        C(id).visible = m != ShowMode::Hide;
    }
    bool IsWindowVisible(int id) const override { return Get(id).visible; }
    void RaiseWindow(int id) override { m_raised.push_back(id); }
    void Invalidate(int id) override { ++C(id).invalidated; }
    QZN_KVT_WindowHandle* RenderWindowHandle() override { return &m_handle; }
    void AddAboutCommand(const std::string& text, int command) override {
        m_aboutText = text;
        m_aboutCommand = command;
    }
    std::optional<viewer::SettingsChoice> RunSettingsPage(
        const viewer::SettingsChoice& current) override {
        // Kept so a test can see that the page ran and with which values. The answer is prepared
        // beforehand; left empty, it means no choice was made.
        m_settingsShown = current;
        return m_settingsAnswer;
    }
    void RunAboutBox(const std::string& program, const std::string& library) override {
        m_aboutLines = {program, library};
    }
    void EndDialog(int result) override { m_endResult = result; }
    std::optional<std::string> LoadSetting(const std::string& key) const override {
        auto it = m_settings.find(key);
        if (it == m_settings.end()) return std::nullopt;
        return it->second;
    }
    // No value removes the key, after which LoadSetting finds nothing, as if it had never been
    // saved.
    void SaveSetting(const std::string& key, const std::optional<std::string>& value) override {
        if (value)
            m_settings[key] = *value;
        else
            m_settings.erase(key);
    }
    std::map<std::string, std::string> m_settings;

    std::map<int, Control> m_controls;
    // Large enough by default that no layout is limited by it.
    Rect m_available{-10000, -10000, 10000, 10000};
    std::string m_title;
    // IDs in the order they were raised, repeats included.
    std::vector<int> m_raised;
    QZN_KVT_WindowHandle m_handle = nullptr;
    std::string m_aboutText;
    int m_aboutCommand = 0;
    std::optional<viewer::SettingsChoice> m_settingsShown;
    std::optional<viewer::SettingsChoice> m_settingsAnswer;
    std::vector<std::string> m_aboutLines;
    // Empty until EndDialog is called, which tells a result of 0 from a dialog still open.
    std::optional<int> m_endResult;
};

}  // namespace qzn::test
