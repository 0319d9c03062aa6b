// The register communication dialog's controller: reads and writes registers
// of an I2C chip, the LMH0394 or the camera through the configurator's worker.
// It works through the dialog's own DialogSurface (the Qt register dialog, or
// a fake in tests).
#pragma once

#include <cstdint>
#include <string>

#include "ConfiguratorPanel.h"
#include "DialogSurface.h"
#include "Dispatcher.h"
#include "service/ConfiguratorService.h"
#include "service/RegisterFields.h"

namespace qzn {

class CDlgCommunication : public RegisterResultSink {
  public:
    // Registers itself as the service's register result sink for its lifetime.
    // mainWindow, when given, is the main window whose chosen device line a
    // request goes to (taken when the request starts).
    // dispatcher: the UI thread's, where a request starts after the click.
    CDlgCommunication(ConfiguratorService& mainDlg, Dispatcher& dispatcher, CommTarget target,
                      DialogSurface& surface, ConfiguratorPanel* mainWindow = nullptr);
    ~CDlgCommunication() override;
    CDlgCommunication(const CDlgCommunication&) = delete;
    CDlgCommunication& operator=(const CDlgCommunication&) = delete;

    // Fills the fields and sets the caption (control IDD_COMMUNICATION).
    void OnInitDialog();
    void OnBnClickedRead();
    void OnBnClickedWrite();
    // WM_REGISTER_RESULT: wParam 0 after a read, 1 after a write.
    int32_t OnRegisterResult(int32_t wParam, int32_t lParam);
    void PostRegisterResult(int32_t wParam, int32_t lParam) override;

    CommTarget Target() const { return m_target; }
    const char* Title() const;

  private:
    void Request(bool read);

    ConfiguratorService* m_pMainDlg;
    Dispatcher& m_dispatcher;
    CommTarget m_target;
    DialogSurface& m_surface;
    ConfiguratorPanel* m_mainWindow;
    AliveToken m_alive;
};

}  // namespace qzn
