// The one DialogSurface over Qt widgets: a window registers its controls by ID
// and gets every surface call from here. What differs between windows is named
// in the hooks below, never in a copy of the adapter.
#pragma once

#include <QString>
#include <map>

#include "DialogSurface.h"

class QWidget;

namespace qzn {

class WidgetSurface : public DialogSurface {
  public:
    // owner parents the file dialogs.
    explicit WidgetSurface(QWidget* owner) : m_owner(owner) {}

    void AddControl(int id, QWidget* widget) { m_controls[id] = widget; }
    QWidget* Control(int id) const;
    // SetControlText and GetControlText on this ID set and read the caption.
    void SetCaptionId(int id) { m_captionId = id; }
    // An edit that is made read-only instead of disabled (it stays legible).
    void SetReadOnlyWhenDisabled(int id) { m_readOnlyWhenDisabled = id; }
    // Where the open-file dialog starts, kept across runs under this settings key.
    void SetLastFolderKey(const char* key) { m_lastFolderKey = key; }

    void EnableControl(int id, bool enable) override;
    bool IsControlEnabled(int id) const override;
    void ShowControl(int id, bool show) override;
    bool IsControlVisible(int id) const override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) const override;
    void ListReset(int id) override;
    int ListAdd(int id, const std::string& text, uint32_t itemData) override;
    void ListSetSelection(int id, int index) override;
    int ListGetSelection(int id) const override;
    uint32_t ListItemData(int id, int index) const override;
    int ListCount(int id) const override;
    std::string ListItemText(int id, int index) const override;
    void ProgressSetRange(int id, int low, int high) override;
    void ProgressSetPos(int id, int pos) override;
    void ProgressSetMarquee(int id, bool on, int intervalMs) override;
    void AppendText(int id, const std::string& text) override;
    // MessageBox stays the window's: each program captions its boxes itself.
    std::optional<std::string> OpenFileDialog(const std::string& title,
                                              const std::string& filter) override;
    std::optional<std::string> SaveFileDialog(const std::string& title, const std::string& filter,
                                              const std::string& defaultExt) override;

  protected:
    // After a control's text was set (a window that fits a label to its text).
    virtual void TextSet(int id) { (void)id; }

  private:
    QWidget* m_owner;  // parents the file dialogs
    std::map<int, QWidget*> m_controls;
    // A marquee ends on the range it replaced.
    std::map<int, std::pair<int, int>> m_progressRanges;
    int m_captionId = -1;
    int m_readOnlyWhenDisabled = -1;
    const char* m_lastFolderKey = nullptr;
    QString m_lastFolder;  // where the file dialog opened a file last
};

// Converts "Text|*.a|Other|*.*|" to Qt's "Text (*.a);;Other (*.*)" filter form.
QString ToQtFilter(const std::string& mfcFilter);

}  // namespace qzn
