// The configurator window's side of the service: its button and list handlers,
// which read the window's own controls and call the service with the values,
// and the service's events drawn on those controls (log, progress bar,
// outcome line, boxes, device list, the enable rule). Works through the
// window's DialogSurface, so tests drive it with a recording one.
#pragma once

#include <cstdint>
#include <string>

#include "DialogSurface.h"
#include "service/ConfiguratorService.h"

namespace qzn {

class ConfiguratorPanel : public ServiceEvents {
  public:
    explicit ConfiguratorPanel(DialogSurface& surface);
    ConfiguratorPanel(const ConfiguratorPanel&) = delete;
    ConfiguratorPanel& operator=(const ConfiguratorPanel&) = delete;

    // The service the handlers call; fills the input and resolution lists.
    void Attach(ConfiguratorService& service);
    ConfiguratorService* Service() const { return m_service; }
    // The window's decision on a write: the plan's question in a box with OK
    // and Cancel (and the read-back's check box when offered).
    WriteDecision AskWrite();
    // Asks before the window closes during a flash write; true when it may close.
    bool ConfirmClose();

    // ---- handlers of the window's controls ----
    void OnBnClickedAbout();
    void OnBnClickedUsbUpdate();   // "Update" (firmware)
    void OnBnClickedFpgaUpdate();  // FPGA "Update": a file chooser, then the write
    void OnBnClickedFpgaUpload();  // FPGA "Upload": a save dialog, then the read-back
    void OnBnClickedHidRead();
    void OnBnClickedHidWrite();
    void OnBnClickedGetFirmwareVersion();
    void OnBnClickedGetFpgaVersion();
    void OnCbnSelendokDevice();
    void OnCbnSelendokInput();
    void OnCbnSelendokResolution();

    // ---- ServiceEvents ----
    void LogText(const std::string& text) override;
    void ProgressStarted(ProgressMode mode) override;
    void ProgressValue(int32_t value) override;
    void ProgressPhase(const std::string& phase) override;
    void ProgressEnded() override;
    void Outcome(const std::string& text) override;
    // Shown as a box with an OK button.
    void Notify(const Notice& notice) override;
    void DeviceListChanged(const DeviceList& devices) override;
    void ControlsChanged(const ControlStates& states) override;
    void InputShown(uint32_t code) override;
    void ResolutionShown(uint32_t code) override;
    void VideoFormatShown(const std::string& text) override;
    void RequestDone(const OperationOutcome& outcome) override;
    // How the last request ended, as the service told it.
    const OperationOutcome& LastOutcome() const { return m_lastOutcome; }

    // The device line the window shows as chosen, taken into the service.
    void TakeDeviceChoice();
    // The firmware image "Update" writes, as the program was given it (a file
    // opened with the configurator); empty: Update.img, else a file chooser.
    void SetFirmwareImage(std::string path) { m_firmwareImage = std::move(path); }

  private:
    // The window's own boxes: a message, or its questions (closing, a write's plan).
    MsgAnswer Question(const std::string& text, MsgIcon icon, MsgButtons buttons);
    // An OK/Cancel question with one check box shown as checked says; the
    // user's choice comes back in checked.
    MsgAnswer QuestionWithOption(const std::string& text, const std::string& option, bool& checked);
    // True when a device line is chosen; else says so in a box.
    bool DeviceChosen();
    void SelectCode(int listId, uint32_t code);

    DialogSurface& m_surface;
    ConfiguratorService* m_service = nullptr;
    std::string m_firmwareImage;
    OperationOutcome m_lastOutcome;
};

}  // namespace qzn
