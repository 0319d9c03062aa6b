// The HID control panel and the version queries: raw reports exchanged on
// the UI thread, outcome in the log and the "Data" field.
#include "Resource.h"
#include "USB3Dlg.h"
#include "protocol/RegisterAccess.h"

namespace qzn {

using namespace res;

// The opening shared by the four handlers; false when the handler stops.
static bool OpenPanelDevice(CUSB3Dlg& dlg) {
    DialogSurface& s = dlg.Surface();
    // A running request keeps its device: nothing is closed or opened.
    if (dlg.RefuseWhileBusy(s)) return false;
    const int selected = s.ListGetSelection(IDC_DEVICE_LIST);
    uint32_t tag = 0;
    if (selected < 0) {
        s.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    } else {
        tag = s.ListItemData(IDC_DEVICE_LIST, selected);
    }
    dlg.CloseDevice();
    if ((tag & DEVICE_SOURCE_HID) == 0) return false;
    if (dlg.OpenHidDevice(selected) == nullptr) {
        s.MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    return true;
}

static void TakePanelTexts(CUSB3Dlg& dlg) {
    DialogSurface& s = dlg.Surface();
    dlg.m_hidValue = s.GetControlText(IDC_HID_VALUE);
    dlg.m_hidLength = s.GetControlText(IDC_HID_LENGTH);
    dlg.m_hidData = s.GetControlText(IDC_HID_DATA);
}

void CUSB3Dlg::OnBnClickedHidRead() {
    TakePanelTexts(*this);
    if (!OpenPanelDevice(*this)) return;
    const size_t length = PanelLength(m_hidLength);
    PanelBuffer buffer{};
    buffer[0] = PanelReportId(m_hidValue);
    if (!HidPanelRead(*m_hidHandle, buffer)) {
        AppendLog("Failed\n");
        return;
    }
    AppendLog("Success\n");
    m_hidData = PanelDataText(buffer, length);
    Surface().SetControlText(IDC_HID_DATA, m_hidData);
}

void CUSB3Dlg::OnBnClickedHidWrite() {
    TakePanelTexts(*this);
    if (!OpenPanelDevice(*this)) return;
    const size_t length = PanelLength(m_hidLength);
    PanelBuffer buffer{};
    buffer[0] = PanelReportId(m_hidValue);
    PutPanelBytes(m_hidData, buffer);
    AppendLog(HidPanelWrite(*m_hidHandle, buffer, length) ? "Success\n" : "Failed\n");
}

void CUSB3Dlg::OnBnClickedGetFirmwareVersion() {
    if (!OpenPanelDevice(*this)) return;
    std::string line;
    if (QueryFirmwareVersion(*m_hidHandle, line)) AppendLog(line);
}

void CUSB3Dlg::OnBnClickedGetFpgaVersion() {
    if (!OpenPanelDevice(*this)) return;
    std::string line;
    if (QueryFpgaVersion(*m_hidHandle, line)) AppendLog(line);
}

}  // namespace qzn
