// What a controller may ask of its window, addressed by control ID. The Qt
// windows implement it; tests use a recording fake; the command-line tool a
// headless one. All calls are made on the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MessageKinds.h"

namespace qzn {

class DialogSurface {
  public:
    virtual ~DialogSurface() = default;

    virtual void EnableControl(int id, bool enable) = 0;
    virtual bool IsControlEnabled(int id) const = 0;
    virtual void ShowControl(int id, bool show) = 0;
    virtual bool IsControlVisible(int id) const = 0;
    virtual void SetControlText(int id, const std::string& text) = 0;
    virtual std::string GetControlText(int id) const = 0;

    // Drop-down lists. Selection −1 means none.
    virtual void ListReset(int id) = 0;
    virtual int ListAdd(int id, const std::string& text, uint32_t itemData) = 0;
    virtual void ListSetSelection(int id, int index) = 0;
    virtual int ListGetSelection(int id) const = 0;
    virtual uint32_t ListItemData(int id, int index) const = 0;
    virtual int ListCount(int id) const = 0;
    virtual std::string ListItemText(int id, int index) const = 0;

    // Progress bar: a percentage range, or a marquee (busy) animation.
    virtual void ProgressSetRange(int id, int low, int high) = 0;
    virtual void ProgressSetPos(int id, int pos) = 0;
    virtual void ProgressSetMarquee(int id, bool on, int intervalMs) = 0;

    // Appends text at the end of a log control and scrolls it into view.
    virtual void AppendText(int id, const std::string& text) = 0;

    // Modal message box captioned with the application title.
    virtual MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) = 0;
    // An OK/Cancel box with one check box under its text; checked goes in and
    // comes back. A surface without check boxes shows the plain box.
    virtual MsgAnswer MessageBoxWithCheck(const std::string& text, const std::string& checkText,
                                          bool& checked) {
        (void)checkText;
        (void)checked;
        return MessageBox(text, MsgIcon::None, MsgButtons::OkCancel);
    }
    // File dialogs; nothing when the user cancels. filter is "Description|*.ext".
    virtual std::optional<std::string> OpenFileDialog(const std::string& title,
                                                      const std::string& filter) = 0;
    virtual std::optional<std::string> SaveFileDialog(const std::string& title,
                                                      const std::string& filter,
                                                      const std::string& defaultExt) = 0;
};

}  // namespace qzn
