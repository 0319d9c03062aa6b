// A Configurator whose events the window's panel draws on a DialogSurface, as
// in the configurator's window, with the window's handlers at hand: tests
// drive it through a recording surface and assert on what the window shows.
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

    // The service's seams.
    using Configurator::AbortFlag;
    using Configurator::AnyDeviceSeen;
    using Configurator::AppendLog;
    using Configurator::Deferred;
    using Configurator::OnCompletion;
    using Configurator::OnRegisterRequest;
    using Configurator::OpenDeviceEntry;
    using Configurator::OpenSelectedDevice;
    using Configurator::PostProgress;
    using Configurator::PrepareProgressMarquee;
    using Configurator::PrepareProgressPercent;
    using Configurator::Session;
    using Configurator::SetEnableFlags;
    using Configurator::ShowTransferStatus;
    using Configurator::StartRequest;
    using Configurator::UpdateControlStates;
    using Configurator::WorkerSleep;

    // The window's handlers.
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
