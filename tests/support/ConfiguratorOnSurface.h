// A Configurator whose events the window's panel draws on a DialogSurface, as
// in the configurator's window, with the window's handlers at hand: tests
// drive it through a recording surface and assert on what the window shows.
// The service's own steps are its public interface; this only puts the
// window's panel beside it.
#pragma once

#include "ConfiguratorPanel.h"
#include "service/Configurator.h"

namespace qzn::test {

// Constructed before the Configurator that it is told about.
struct PanelHolder {
    explicit PanelHolder(DialogSurface& surface) : panel(surface) {}
    ConfiguratorPanel panel;
};

class ConfiguratorOnSurface : private PanelHolder, public Configurator {
  public:
    ConfiguratorOnSurface(DialogSurface& surface, Dispatcher& dispatcher, HidBus* hidBus,
                          UsbBus* usbBus)
        : PanelHolder(surface), Configurator(panel, dispatcher, hidBus, usbBus) {
        panel.Attach(*this);
    }

    ConfiguratorPanel& Panel() { return panel; }

    // The writes as the window starts them: the window decides on their plan.
    StartResult UpdateFirmware(const std::string& path, const WriteDecision& decide) {
        return StartWrite(std::make_shared<FirmwareWrite>(path), decide);
    }
    StartResult ProgramFpgaFile(const std::string& path, const WriteDecision& decide) {
        return StartWrite(std::make_shared<FpgaWrite>(path), decide);
    }
    StartResult UpdateFirmware(const std::string& path) {
        return UpdateFirmware(path, panel.AskWrite());
    }
    StartResult ProgramFpgaFile(const std::string& path) {
        return ProgramFpgaFile(path, panel.AskWrite());
    }

    // The window's handlers.
    bool ConfirmClose() { return panel.ConfirmClose(); }
    void OnBnClickedAbout() { panel.OnBnClickedAbout(); }
    void OnBnClickedUsbUpdate() { panel.OnBnClickedUsbUpdate(); }
    void OnBnClickedFpgaUpdate() { panel.OnBnClickedFpgaUpdate(); }
    void OnBnClickedFpgaUpload() { panel.OnBnClickedFpgaUpload(); }
    void OnBnClickedHidRead() { panel.OnBnClickedHidRead(); }
    void OnBnClickedHidWrite() { panel.OnBnClickedHidWrite(); }
    void OnBnClickedGetFirmwareVersion() { panel.OnBnClickedGetFirmwareVersion(); }
    void OnBnClickedGetFpgaVersion() { panel.OnBnClickedGetFpgaVersion(); }
    void OnCbnSelendokDevice() { panel.OnCbnSelendokDevice(); }
    void OnCbnSelendokInput() { panel.OnCbnSelendokInput(); }
    void OnCbnSelendokResolution() { panel.OnCbnSelendokResolution(); }
};

}  // namespace qzn::test
