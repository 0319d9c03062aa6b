/*
 * Links the window's controls to the service in both directions. Attach has to come first: until
 * then m_service is null and the handlers that need it do nothing. A handler first takes the
 * device line shown into the service, because the service works with its own selection, then
 * passes on the values of the controls. Progress, log text and outcomes come back through the
 * event methods, while a write's question reaches the window through the callback made by
 * AskWrite.
 */
#include "ConfiguratorPanel.h"

#include <optional>
#include <span>
#include <utility>

#include "WindowResources.h"
#include "core/DeviceText.h"
#include "core/SelectionTables.h"
#include "files/FileBytes.h"
#include "service/FlashWrites.h"
#include "service/HidExchanges.h"
#include "service/ServiceTexts.h"
#include "service/WorkerOperations.h"

namespace qzn {

using namespace res;
using namespace texts;

namespace {

// The line chosen in one of the window's lists, as its code.
std::optional<uint32_t> ChosenCode(DialogSurface& s, int listId) {
    // A negative index means that no line is chosen, and reading item data for it would make no
    // sense.
    const int entry = s.ListGetSelection(listId);
    if (entry < 0) return std::nullopt;
    return s.ListItemData(listId, entry);
}

// Each line carries its code as item data, which ChosenCode and SelectCode rely on; the position
// in the list is never used as the code.
void FillList(DialogSurface& s, int listId, std::span<const SelectionEntry> table) {
    s.ListReset(listId);
    for (const SelectionEntry& e : table) s.ListAdd(listId, e.text, e.code);
    s.ListSetSelection(listId, 0);
}

}  // namespace

// Keeps a reference, so the surface must outlive the panel.
ConfiguratorPanel::ConfiguratorPanel(DialogSurface& surface) : m_surface(surface) {}

// The service is not owned and must stay alive as long as the handlers can run. Calling this again
// refills both lists and puts them back on their first line.
void ConfiguratorPanel::Attach(ConfiguratorService& service) {
    m_service = &service;
    FillList(m_surface, IDC_INPUT_LIST, INPUT_TABLE);
    FillList(m_surface, IDC_RESOLUTION_LIST, RESOLUTION_TABLE);
}

// ---------------------------------------------------------------- handlers

void ConfiguratorPanel::TakeDeviceChoice() {
    // The index is passed on even when no line is chosen; DeviceChosen then asks the service what
    // came of it.
    m_service->TakeDeviceChoice(m_surface.ListGetSelection(IDC_DEVICE_LIST));
}

// Asks the service's list and not the control, so TakeDeviceChoice must run before it. It uses
// m_service unchecked: callers test for null first.
bool ConfiguratorPanel::DeviceChosen() {
    if (m_service->Devices().Selected() != nullptr) return true;
    m_surface.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    return false;
}

void ConfiguratorPanel::OnBnClickedAbout() {
    m_surface.MessageBox(IDS_ABOUT, MsgIcon::Information, MsgButtons::Ok);
}

void ConfiguratorPanel::OnBnClickedUsbUpdate() {
    if (m_service == nullptr) return;
    TakeDeviceChoice();
    // An image given to the program comes first, then the standard file in the current folder,
    // then the user's choice. The chosen path stays local, so the next click asks again.
    std::string path = m_firmwareImage;
    if (path.empty()) {
        path = FIRMWARE_IMAGE_FILE;
        // Not in the current folder (started from the menu, that is the home
        // folder): the user chooses the image instead of a failure.
        if (!FileExists(path) && m_service->Devices().Selected() != nullptr &&
            !m_service->RequestInProgress()) {
            const auto chosen = m_surface.OpenFileDialog(IDS_CHOOSE_FIRMWARE, IDS_IMG_FILTER);
            // A cancelled chooser ends the click here, with no write started and no message.
            if (!chosen || chosen->empty()) return;
            path = *chosen;
        }
    }
    // Without a device or during a running request no chooser was opened, and the call is made all
    // the same, which leaves the answer to the service. The write is a shared object because it is
    // needed beyond this handler, for instance for a boot loader's second request.
    m_service->StartWrite(std::make_shared<FirmwareWrite>(path), AskWrite());
}

void ConfiguratorPanel::OnBnClickedFpgaUpdate() {
    // Tested before the dialog opens, so that the user does not pick a file for a write that
    // cannot start.
    if (m_service == nullptr || m_service->RequestInProgress()) return;
    TakeDeviceChoice();
    if (!DeviceChosen()) return;
    const auto path = m_surface.OpenFileDialog("", IDS_BIT_FILTER);
    if (!path || path->empty()) return;
    m_service->StartWrite(std::make_shared<FpgaWrite>(*path), AskWrite());
}

void ConfiguratorPanel::OnBnClickedFpgaUpload() {
    if (m_service == nullptr || m_service->RequestInProgress()) return;
    TakeDeviceChoice();
    if (!DeviceChosen()) return;
    const auto path = m_surface.SaveFileDialog("", IDS_BIT_FILTER, IDS_BIT_EXT);
    // No path means the save dialog was cancelled, and the read-back is not started.
    if (!path || path->empty()) return;
    m_service->ReadFpgaFile(*path);
}

void ConfiguratorPanel::OnBnClickedHidRead() {
    if (m_service == nullptr) return;
    TakeDeviceChoice();
    // The fields go over as typed text; nothing is parsed or checked in the panel.
    const OperationOutcome result = m_service->RunExchange(PanelRead(
        m_surface.GetControlText(IDC_HID_VALUE), m_surface.GetControlText(IDC_HID_LENGTH)));
    // After a failed read the data field keeps its former text, so what it shows may stem from an
    // earlier read.
    if (result.ok()) m_surface.SetControlText(IDC_HID_DATA, result.text);
}

void ConfiguratorPanel::OnBnClickedHidWrite() {
    if (m_service == nullptr) return;
    TakeDeviceChoice();
    m_service->RunExchange(PanelWrite(m_surface.GetControlText(IDC_HID_VALUE),
                                      m_surface.GetControlText(IDC_HID_LENGTH),
                                      m_surface.GetControlText(IDC_HID_DATA)));
}

void ConfiguratorPanel::OnBnClickedGetFirmwareVersion() {
    if (m_service == nullptr) return;
    TakeDeviceChoice();
    m_service->RunExchange(VersionQuery(RequestKind::FirmwareVersion));
}

void ConfiguratorPanel::OnBnClickedGetFpgaVersion() {
    if (m_service == nullptr) return;
    TakeDeviceChoice();
    m_service->RunExchange(VersionQuery(RequestKind::FpgaVersion));
}

void ConfiguratorPanel::OnCbnSelendokDevice() {
    if (m_service == nullptr) return;
    TakeDeviceChoice();
    // Uses the index the service holds after TakeDeviceChoice, not the control's own, so both
    // calls speak of the same entry.
    m_service->SelectDevice(m_service->Devices().selected);
}

void ConfiguratorPanel::OnCbnSelendokInput() {
    if (m_service == nullptr) return;
    TakeDeviceChoice();
    // With no line chosen the code is an empty optional, not 0, so a missing choice can't pass for
    // a real code.
    m_service->StartOperation(
        SelectionChoice(RequestKind::SetInput, ChosenCode(m_surface, IDC_INPUT_LIST)));
}

void ConfiguratorPanel::OnCbnSelendokResolution() {
    if (m_service == nullptr) return;
    TakeDeviceChoice();
    m_service->StartOperation(
        SelectionChoice(RequestKind::SetResolution, ChosenCode(m_surface, IDC_RESOLUTION_LIST)));
}

// ---------------------------------------------------------------- events

void ConfiguratorPanel::LogText(const std::string& text) {
    m_surface.AppendText(IDC_STATUS_LOG, text);
}

// The bar is set up while still hidden and shown last; in percent mode this keeps the previous
// run's text and position from appearing for a moment.
void ConfiguratorPanel::ProgressStarted(ProgressMode mode) {
    if (mode == ProgressMode::Percent) {
        m_surface.SetControlText(IDC_PROGRESS, "");
        m_surface.ProgressSetRange(IDC_PROGRESS, 0, 100);
        m_surface.ProgressSetPos(IDC_PROGRESS, 0);
    } else {
        m_surface.ProgressSetMarquee(IDC_PROGRESS, true, MARQUEE_INTERVAL_MS);
    }
    m_surface.ShowControl(IDC_PROGRESS, true);
}

void ConfiguratorPanel::ProgressValue(int32_t value) {
    m_surface.ProgressSetPos(IDC_PROGRESS, value);
}

void ConfiguratorPanel::ProgressPhase(const std::string& phase) {
    m_surface.SetControlText(IDC_PROGRESS, phase);
}

void ConfiguratorPanel::ProgressEnded() {
    m_surface.ShowControl(IDC_PROGRESS, false);
    // Sent after a percent run too, so the panel need not remember which mode was started.
    m_surface.ProgressSetMarquee(IDC_PROGRESS, false, MARQUEE_INTERVAL_MS);
}

// An empty text hides the line and leaves its old content in the hidden control.
void ConfiguratorPanel::Outcome(const std::string& text) {
    if (!text.empty()) m_surface.SetControlText(IDC_OUTCOME, text);
    m_surface.ShowControl(IDC_OUTCOME, !text.empty());
}

// An empty question means there is nothing to ask and the window may close, as it may with no
// service attached. Otherwise Yes alone lets it close; any other answer keeps it open.
bool ConfiguratorPanel::ConfirmClose() {
    const std::string question = m_service != nullptr ? m_service->CloseQuestion() : std::string();
    return question.empty() ||
           Question(question, MsgIcon::Warning, MsgButtons::YesNo) == MsgAnswer::Yes;
}

WriteDecision ConfiguratorPanel::AskWrite() {
    // Captures this, so the panel must still exist when the service calls the function. In the box
    // with an option, verify sets the check box and takes the user's choice back; DecideWrite
    // hands in a copy and keeps it only after OK, so a tick changed before Cancel is lost. In the
    // plain box verify is left untouched.
    return [this](const WritePlan& plan, bool& verify) {
        const std::string text = plan.Text();
        const MsgAnswer answer = plan.verifyOption.empty()
                                     ? Question(text, MsgIcon::None, MsgButtons::OkCancel)
                                     : QuestionWithOption(text, plan.verifyOption, verify);
        return answer == MsgAnswer::Ok;
    };
}

MsgAnswer ConfiguratorPanel::QuestionWithOption(const std::string& text, const std::string& option,
                                                bool& checked) {
    return m_surface.MessageBoxWithCheck(text, option, checked);
}

MsgAnswer ConfiguratorPanel::Question(const std::string& text, MsgIcon icon, MsgButtons buttons) {
    return m_surface.MessageBox(text, icon, buttons);
}

void ConfiguratorPanel::Notify(const Notice& notice) {
    m_surface.MessageBox(notice.text, notice.icon, MsgButtons::Ok);
}

void ConfiguratorPanel::DeviceListChanged(const DeviceList& devices) {
    // The same lines: only the selection moves (the list keeps its scroll and focus).
    bool same = m_surface.ListCount(IDC_DEVICE_LIST) == devices.Count();
    // Equal counts are established first, so index i is valid in both lists, and the loop stops at
    // the first difference. Example: 2 lines shown and 3 devices found makes same false at once,
    // and the list is rebuilt without comparing a line.
    for (int i = 0; same && i < devices.Count(); ++i)
        same = m_surface.ListItemText(IDC_DEVICE_LIST, i) ==
               DeviceLineText(devices.entries[static_cast<size_t>(i)]);
    if (!same) {
        m_surface.ListReset(IDC_DEVICE_LIST);
        for (const DeviceEntry& entry : devices.entries)
            m_surface.ListAdd(IDC_DEVICE_LIST, DeviceLineText(entry), entry.Tag());
    }
    // Done in both cases and after the lines are added, since a rebuilt list has lost its
    // selection.
    m_surface.ListSetSelection(IDC_DEVICE_LIST, devices.selected);
}

void ConfiguratorPanel::ControlsChanged(const ControlStates& states) {
    // The enable rule: updates for any selected device, the register tools and
    // the lists for one that runs its application firmware, and nothing while
    // a request runs.
    const bool app = states.applicationDevice;
    const bool any = app || states.bootDevice;
    const bool idle = states.idle;
    // Example: a device in its boot loader with no request running has app false and any true, so
    // the three update and read-back buttons are enabled while the register tools and both lists
    // are not. Once a request starts, idle is false and all eight are disabled.
    const std::pair<int, bool> rule[] = {
        {IDC_USB_UPDATE, any && idle},  {IDC_FPGA_UPDATE, any && idle},
        {IDC_FPGA_UPLOAD, any && idle}, {IDC_I2C, app && idle},
        {IDC_LMH0394, app && idle},     {IDC_CAMERA, app && idle},
        {IDC_INPUT_LIST, app && idle},  {IDC_RESOLUTION_LIST, app && idle},
    };
    for (const auto& [id, enable] : rule) m_surface.EnableControl(id, enable);
    // The panel's exchanges go through a HID entry of a device that runs its
    // application firmware, and would only be refused while a request runs.
    const bool panel = idle && states.panelDevice;
    for (int id : {IDC_HID_READ, IDC_HID_WRITE, IDC_GET_FW_VERSION, IDC_GET_FPGA_VERSION})
        m_surface.EnableControl(id, panel);
}

// Searches by code and takes the first match. A code that is not in the list leaves the selection
// as it was, so the list may then show something other than the device's setting.
void ConfiguratorPanel::SelectCode(int listId, uint32_t code) {
    for (int i = 0; i < m_surface.ListCount(listId); ++i) {
        if (m_surface.ListItemData(listId, i) == code) {
            m_surface.ListSetSelection(listId, i);
            return;
        }
    }
}

void ConfiguratorPanel::InputShown(uint32_t code) {
    SelectCode(IDC_INPUT_LIST, code);
}

void ConfiguratorPanel::ResolutionShown(uint32_t code) {
    SelectCode(IDC_RESOLUTION_LIST, code);
}

void ConfiguratorPanel::VideoFormatShown(const std::string& text) {
    m_surface.SetControlText(IDC_VIDEO_FORMAT, text);
}

void ConfiguratorPanel::RequestDone(const OperationOutcome& outcome) {
    // A copy, so LastOutcome stays readable after the event; each finished request replaces it.
    m_lastOutcome = outcome;
}

}  // namespace qzn
