#include "device/DlgCommunication.h"

#include <cstdio>

#include "Resource.h"
#include "core/NumberEntry.h"

namespace qzn {

using namespace res;

CDlgCommunication::CDlgCommunication(CUSB3Dlg& mainDlg, CommTarget target, DialogSurface& surface)
    : m_pMainDlg(&mainDlg), m_target(target), m_surface(surface) {
    m_pMainDlg->m_commDialog = this;
}

CDlgCommunication::~CDlgCommunication() {
    m_alive.Kill();
    if (m_pMainDlg->m_commDialog == this) m_pMainDlg->m_commDialog = nullptr;
}

const char* CDlgCommunication::Title() const {
    switch (m_target) {
        case TargetLmh0394:
            return IDS_LMH0394_COMMUNICATION;
        case TargetCamera:
            return IDS_CAMERA_COMMUNICATION;
        default:
            return IDS_I2C_COMMUNICATION;
    }
}

void CDlgCommunication::OnInitDialog() {
    for (int id : {IDC_COMM_DEVICE_ADDRESS, IDC_COMM_REGISTER_ADDRESS, IDC_COMM_READ_DATA,
                   IDC_COMM_WRITE_DATA}) {
        m_surface.SetControlText(id, "0x00");
    }
    m_surface.SetControlText(IDC_COMM_BYTE_COUNT, "1");
    if (m_target != TargetI2c) {
        m_surface.EnableControl(IDC_COMM_DEVICE_ADDRESS_LABEL, false);
        m_surface.EnableControl(IDC_COMM_DEVICE_ADDRESS, false);
    }
    if (m_target == TargetLmh0394) {
        m_surface.SetControlText(IDC_COMM_DEVICE_ADDRESS, IDS_NOT_AVAILABLE);
        // A disabled edit is this surface's read-only field.
        m_surface.EnableControl(IDC_COMM_BYTE_COUNT, false);
    } else if (m_target == TargetCamera) {
        m_surface.SetControlText(IDC_COMM_DEVICE_ADDRESS, IDS_NOT_AVAILABLE);
    }
    m_surface.SetControlText(IDD_COMMUNICATION, Title());
}

void CDlgCommunication::ReadAddresses() {
    m_pMainDlg->m_deviceAddress =
        static_cast<uint8_t>(ParseNumber(m_surface.GetControlText(IDC_COMM_DEVICE_ADDRESS)));
    const uint32_t reg = ParseNumber(m_surface.GetControlText(IDC_COMM_REGISTER_ADDRESS));
    m_pMainDlg->m_registerAddress =
        m_target == TargetCamera ? static_cast<uint16_t>(reg) : static_cast<uint16_t>(reg & 0xFF);
}

void CDlgCommunication::OnBnClickedRead() {
    // The request record belongs to a running request until its completion.
    if (m_pMainDlg->RefuseWhileBusy(m_surface)) return;
    ReadAddresses();
    const int32_t count =
        static_cast<int32_t>(ParseNumber(m_surface.GetControlText(IDC_COMM_BYTE_COUNT)));
    if (count < 1) {
        m_surface.MessageBox(IDS_READ_ONE_OR_MORE, MsgIcon::Warning, MsgButtons::Ok);
        return;
    }
    if (count > MAX_REGISTER_BYTES) {
        m_surface.MessageBox(IDS_READ_LESS, MsgIcon::Warning, MsgButtons::Ok);
        return;
    }
    const int32_t op = (m_target - 1) * 2;
    CUSB3Dlg* main = m_pMainDlg;
    main->GetDispatcher().Post([main, op, count] { main->OnRegisterRequest(op, count); });
}

void CDlgCommunication::OnBnClickedWrite() {
    if (m_pMainDlg->RefuseWhileBusy(m_surface)) return;
    const std::vector<std::string> tokens =
        SplitTokens(m_surface.GetControlText(IDC_COMM_WRITE_DATA));
    // A write report carries at most 32 bytes: refuse rather than write a part.
    if (tokens.size() > static_cast<size_t>(MAX_REGISTER_BYTES)) {
        m_surface.MessageBox(IDS_WRITE_LESS, MsgIcon::Warning, MsgButtons::Ok);
        return;
    }
    ReadAddresses();
    std::vector<uint8_t>& data = m_pMainDlg->m_registerData;
    data.clear();
    for (const std::string& token : tokens)
        data.push_back(static_cast<uint8_t>(ParseNumber(token)));
    if (data.empty()) {
        m_surface.MessageBox(IDS_NO_WRITE_DATA, MsgIcon::Warning, MsgButtons::Ok);
        return;
    }
    m_surface.SetControlText(IDC_COMM_BYTE_COUNT, std::to_string(data.size()));
    const int32_t op = (m_target - 1) * 2 + 1;
    CUSB3Dlg* main = m_pMainDlg;
    main->GetDispatcher().Post([main, op] { main->OnRegisterRequest(op, 0); });
}

int32_t CDlgCommunication::OnRegisterResult(int32_t wParam, int32_t /*lParam*/) {
    if (wParam != 0) return 0;
    std::string text;
    for (uint8_t byte : m_pMainDlg->m_registerData) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x ", byte);
        text += hex;
    }
    m_surface.SetControlText(IDC_COMM_READ_DATA, text);
    return 0;
}

void CDlgCommunication::PostRegisterResult(int32_t wParam, int32_t lParam) {
    m_pMainDlg->GetDispatcher().Post([this, alive = m_alive.Weak(), wParam, lParam] {
        if (!alive.expired()) OnRegisterResult(wParam, lParam);
    });
}

// ---------------------------------------------------------------- main window side

int32_t CUSB3Dlg::OnRegisterRequest(int32_t wParam, int32_t lParam) {
    if (wParam < 0 || wParam > RegWriteCamera) return 0;
    // The reports carry 1 to 32 bytes; the dialog asks for no other count.
    if (wParam % 2 == 0 && (lParam < 1 || lParam > MAX_REGISTER_BYTES)) return 0;
    DialogSurface& s = Surface();
    const int selected = s.ListGetSelection(IDC_DEVICE_LIST);
    if (selected < 0) {
        s.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return 0;
    }
    if (m_deviceCount <= 0) return 0;
    // A request started since the dialog asked (a device change's query) keeps
    // its device and record.
    if (RefuseWhileBusy(s)) return 0;
    const uint32_t tag = s.ListItemData(IDC_DEVICE_LIST, selected);
    // Registers are reached only by HID reports: a driver entry would "succeed"
    // without any exchange and show bytes never read.
    if ((tag & DEVICE_SOURCE_HID) == 0) {
        s.MessageBox(IDS_HID_ENTRY_ONLY, MsgIcon::Error, MsgButtons::Ok);
        return 0;
    }
    switch (OpenDeviceEntry(selected, tag)) {
        case EntryOpenFailed:
            s.MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return 0;
        case EntryNoBootLoader:
            s.MessageBox(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return 0;
        case EntryOpened:
            break;
    }
    static const WorkerRequest KINDS[] = {ReadI2c,      WriteI2c,   ReadLmh0394,
                                          WriteLmh0394, ReadCamera, WriteCamera};
    static const char* const LOG_LINES[] = {
        "Reading I2C data...\n",     "Writing I2C data...\n",    "Reading LMH0394 data...\n",
        "Writing LMH0394 data...\n", "Reading camera data...\n", "Writing camera data...\n"};
    PrepareProgressMarquee();
    const bool read = wParam % 2 == 0;
    if (read) m_registerData.resize(static_cast<size_t>(lParam), 0);
    m_requestKind = KINDS[wParam];
    AppendLog(LOG_LINES[wParam]);
    WakeWorker();
    return 0;
}

}  // namespace qzn
