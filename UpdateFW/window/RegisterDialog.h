// The register communication dialog (dialog 137): its controls at their
// template positions and the dialog surface that CDlgCommunication works on.
#pragma once

#include <QDialog>
#include <map>

#include "DialogSurface.h"

namespace qzn {

class ConfiguratorPanel;
class ConfiguratorService;
class Dispatcher;

class RegisterDialog : public QDialog, public DialogSurface {
  public:
    explicit RegisterDialog(QWidget* parent = nullptr);

    QWidget* Control(int id) const;

    // DialogSurface. SetControlText on IDD_COMMUNICATION sets the caption;
    // disabling the byte count edit (1018) makes it read-only instead.
    void EnableControl(int id, bool enable) override;
    bool IsControlEnabled(int id) const override;
    void ShowControl(int id, bool show) override;
    bool IsControlVisible(int id) const override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) const override;
    void ListReset(int) override {}
    int ListAdd(int, const std::string&, uint32_t) override { return -1; }
    void ListSetSelection(int, int) override {}
    int ListGetSelection(int) const override { return -1; }
    uint32_t ListItemData(int, int) const override { return 0; }
    int ListCount(int) const override { return 0; }
    std::string ListItemText(int, int) const override { return {}; }
    void ProgressSetRange(int, int, int) override {}
    void ProgressSetPos(int, int) override {}
    void ProgressSetMarquee(int, bool, int) override {}
    void AppendText(int, const std::string&) override {}
    MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) override;
    std::optional<std::string> OpenFileDialog(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> SaveFileDialog(const std::string&, const std::string&,
                                              const std::string&) override {
        return std::nullopt;
    }

  private:
    std::map<int, QWidget*> m_controls;
};

// The click handlers of 1004, 1010 and 1021: runs the register dialog for
// target (1 I2C, 2 LMH0394, 3 camera) modally over parent. While it runs it is
// the service's register result sink.
void OpenRegisterDialog(ConfiguratorService& mainDlg, Dispatcher& dispatcher,
                        ConfiguratorPanel& mainWindow, int target, QWidget* parent);

}  // namespace qzn
