// The register communication dialog (dialog 137): its controls at their
// template positions and the dialog surface that CDlgCommunication works on.
#pragma once

#include <QDialog>

#include "WidgetSurface.h"

namespace qzn {

class ConfiguratorPanel;
class ConfiguratorService;
class Dispatcher;

class RegisterDialog : public QDialog, public WidgetSurface {
  public:
    // SetControlText on IDD_COMMUNICATION sets the caption; disabling the byte
    // count edit (1018) makes it read-only instead.
    explicit RegisterDialog(QWidget* parent = nullptr);

    MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) override;
};

// The click handlers of 1004, 1010 and 1021: runs the register dialog for
// target (1 I2C, 2 LMH0394, 3 camera) modally over parent. While it runs it is
// the service's register result sink.
void OpenRegisterDialog(ConfiguratorService& mainDlg, Dispatcher& dispatcher,
                        ConfiguratorPanel& mainWindow, int target, QWidget* parent);

}  // namespace qzn
