/*
 * Turns the typed fields of the register dialog into a checked RegisterRequest, starts it through
 * the main window and shows the bytes that come back. A click runs Request, which builds the
 * request and posts a task; that task takes the device choice and calls AccessRegisters, where
 * StartRegisterRequest opens the chosen entry, fills the main window's request record and wakes
 * the worker. Results come back through PostRegisterResult, which queues OnRegisterResult on the
 * dispatcher. The record is shared with the worker, so both the dialog side and the main window
 * side refuse while a request runs.
 */
#include "device/DlgCommunication.h"

#include <cstdio>

#include "Resource.h"
#include "core/NumberEntry.h"
#include "service/ProtocolTexts.h"

namespace qzn {

using namespace res;

CDlgCommunication::CDlgCommunication(CUSB3Dlg& mainDlg, CommTarget target, DialogSurface& surface)
    : m_pMainDlg(&mainDlg), m_target(target), m_surface(surface) {
    m_pMainDlg->m_commDialog = this;
}

CDlgCommunication::~CDlgCommunication() {
    // Killed first, so a result still queued by PostRegisterResult finds its token expired and
    // leaves the dialog alone.
    m_alive.Kill();
    // Cleared only while it still points here: a dialog constructed later has put its own pointer
    // there and must keep it.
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
    // Only the I2C target takes a device address from the user; BuildRegisterRequest sends 0 for
    // the other two and never checks this field for them.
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

std::string BuildRegisterRequest(CommTarget target, bool read, const RegisterFieldTexts& texts,
                                 RegisterRequest& request) {
    request = RegisterRequest{};
    // Gives the RegisterOp value, even for reads and odd for writes: a camera write is (3 - 1) * 2
    // + 1 = 5, RegWriteCamera.
    request.op = (target - 1) * 2 + (read ? 0 : 1);
    std::vector<std::string> tokens;
    if (!read) {
        tokens = SplitTokens(texts.writeData);
        // A write report carries at most 32 bytes: refuse rather than write a part.
        if (tokens.size() > static_cast<size_t>(MAX_REGISTER_BYTES)) return IDS_WRITE_LESS;
    }
    // Every field is checked whole before it is read: a typo is refused, never
    // written as 0 or cut to the field's width.
    const uint32_t registerMax = target == TargetCamera ? 0xFFFF : 0xFF;
    if (target == TargetI2c) {
        const NumberCheck check = CheckNumber(texts.deviceAddress, 0xFF);
        if (check != NumberCheck::Ok)
            return NumberRefusal("Device address", texts.deviceAddress, check, 0xFF, false);
    }
    if (const NumberCheck check = CheckNumber(texts.registerAddress, registerMax);
        check != NumberCheck::Ok) {
        return NumberRefusal("Register address", texts.registerAddress, check, registerMax, false);
    }
    request.deviceAddress =
        target == TargetI2c ? static_cast<uint8_t>(ParseNumber(texts.deviceAddress)) : 0;
    request.registerAddress = static_cast<uint16_t>(ParseNumber(texts.registerAddress));
    if (read) {
        // Checked against the full 32-bit range, not 32, so that a count that is merely too high
        // gets the "read less" text: 40 passes here and is refused below, and a number beyond 32
        // bits gets the same text.
        switch (const NumberCheck check = CheckNumber(texts.byteCount, 0xFFFFFFFFu)) {
            case NumberCheck::Ok:
                break;
            case NumberCheck::TooLarge:
                return IDS_READ_LESS;
            default:
                return NumberRefusal("Byte count", texts.byteCount, check, MAX_REGISTER_BYTES,
                                     false);
        }
        const uint32_t count = ParseNumber(texts.byteCount);
        if (count < 1) return IDS_READ_ONE_OR_MORE;
        if (count > static_cast<uint32_t>(MAX_REGISTER_BYTES)) return IDS_READ_LESS;
        request.count = static_cast<int32_t>(count);
        return {};
    }
    // Bytes are appended in typed order until one is refused, so the request may be partly filled
    // on refusal; callers use it only when the returned text is empty.
    for (const std::string& token : tokens) {
        if (const NumberCheck check = CheckNumber(token, 0xFF); check != NumberCheck::Ok)
            return NumberRefusal("Byte", token, check, 0xFF, false);
        request.data.push_back(static_cast<uint8_t>(ParseNumber(token)));
    }
    if (request.data.empty()) return IDS_NO_WRITE_DATA;
    request.count = static_cast<int32_t>(request.data.size());
    return {};
}

// Each byte takes five characters, the trailing space included, so the result ends in a space; no
// bytes give an empty text.
std::string FormatRegisterBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x ", byte);
        text += hex;
    }
    return text;
}

void CDlgCommunication::OnBnClickedRead() {
    Request(true);
}

void CDlgCommunication::OnBnClickedWrite() {
    Request(false);
}

void CDlgCommunication::Request(bool read) {
    // The request record belongs to a running request until its completion.
    if (m_pMainDlg->RefuseWhileBusy(m_surface)) return;
    RegisterFieldTexts texts;
    texts.deviceAddress = m_surface.GetControlText(IDC_COMM_DEVICE_ADDRESS);
    texts.registerAddress = m_surface.GetControlText(IDC_COMM_REGISTER_ADDRESS);
    if (read) {
        texts.byteCount = m_surface.GetControlText(IDC_COMM_BYTE_COUNT);
    } else {
        texts.writeData = m_surface.GetControlText(IDC_COMM_WRITE_DATA);
    }
    RegisterRequest request;
    if (const std::string refusal = BuildRegisterRequest(m_target, read, texts, request);
        !refusal.empty()) {
        m_surface.MessageBox(refusal, MsgIcon::Warning, MsgButtons::Ok);
        return;
    }
    // The count of a write comes from the bytes typed, so the field is brought in line with it.
    if (!read) m_surface.SetControlText(IDC_COMM_BYTE_COUNT, std::to_string(request.count));
    // The task captures the main window and a copy of the request, not the dialog, which may be
    // closed before the task runs.
    CUSB3Dlg* main = m_pMainDlg;
    main->GetDispatcher().Post([main, request] {
        // The device is the one chosen in the main window's list.
        main->TakeDeviceChoice();
        main->AccessRegisters(request);
    });
}

int32_t CDlgCommunication::OnRegisterResult(int32_t wParam, int32_t /*lParam*/) {
    // A write brings no bytes to show, so the read field keeps its text.
    if (wParam != 0) return 0;
    m_surface.SetControlText(IDC_COMM_READ_DATA, FormatRegisterBytes(m_pMainDlg->RegisterBytes()));
    return 0;
}

void CDlgCommunication::PostRegisterResult(int32_t wParam, int32_t lParam) {
    // The task holds only a weak token and tests it before touching the dialog, which may be gone
    // by then.
    m_pMainDlg->GetDispatcher().Post([this, alive = m_alive.Weak(), wParam, lParam] {
        if (!alive.expired()) OnRegisterResult(wParam, lParam);
    });
}

// ---------------------------------------------------------------- main window side

int32_t CUSB3Dlg::OnRegisterRequest(int32_t wParam, int32_t lParam) {
    // Without fields the addresses and write bytes already in the record are used as they stand.
    StartRegisterRequest(wParam, lParam, nullptr);
    return 0;
}

bool CUSB3Dlg::AccessRegisters(const RegisterRequest& request) {
    return StartRegisterRequest(request.op, request.count, &request);
}

// Returns true only once the worker has been woken. The busy check has to come before the record
// is written and before OpenDeviceEntry, which closes the current device.
bool CUSB3Dlg::StartRegisterRequest(int32_t wParam, int32_t lParam, const RegisterRequest* fields) {
    // The operation indexes KINDS and LOG_LINES below, so anything outside 0 to 5 stops here.
    if (wParam < 0 || wParam > RegWriteCamera) return false;
    // The reports carry 1 to 32 bytes; the dialog asks for no other count.
    if (wParam % 2 == 0 && (lParam < 1 || lParam > MAX_REGISTER_BYTES)) return false;
    DialogSurface& s = Surface();
    const int selected = m_devices.selected;
    if (m_devices.Selected() == nullptr) {
        s.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return false;
    }
    if (m_deviceCount <= 0) return false;
    // A request started since the dialog asked (a device change's query) keeps
    // its device and record.
    if (RefuseWhileBusy(s)) return false;
    if (fields != nullptr) {
        m_deviceAddress = fields->deviceAddress;
        m_registerAddress = fields->registerAddress;
        // Only a write brings bytes; a read sizes the buffer further down, after the device has
        // been opened.
        if (wParam % 2 == 1) m_registerData = fields->data;
    }
    const uint32_t tag = m_devices.Selected()->Tag();
    // Registers are reached only by HID reports: a driver entry would "succeed"
    // without any exchange and show bytes never read.
    if ((tag & DEVICE_SOURCE_HID) == 0) {
        s.MessageBox(IDS_HID_ENTRY_ONLY, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    switch (OpenDeviceEntry(selected, tag)) {
        case EntryOpenFailed:
            s.MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            s.MessageBox(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    // Both tables follow the order of RegisterOp: entry 4 is the camera read in each.
    static const WorkerRequest KINDS[] = {ReadI2c,      WriteI2c,   ReadLmh0394,
                                          WriteLmh0394, ReadCamera, WriteCamera};
    static const char* const LOG_LINES[] = {
        "Reading I2C data...\n",     "Writing I2C data...\n",    "Reading LMH0394 data...\n",
        "Writing LMH0394 data...\n", "Reading camera data...\n", "Writing camera data...\n"};
    PrepareProgressMarquee();
    const bool read = wParam % 2 == 0;
    // The buffer's size is how the read count gets into the record: a count of 4 leaves four
    // elements, with zeros in those newly added.
    if (read) m_registerData.resize(static_cast<size_t>(lParam), 0);
    m_requestKind = KINDS[wParam];
    AppendLog(LOG_LINES[wParam]);
    // Comes last, because the worker may start at once and needs the open device, the kind and the
    // fields in place.
    WakeWorker();
    return true;
}

}  // namespace qzn
