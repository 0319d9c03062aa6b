/*
 * Carries register reads and writes between the dialog's fields and the configurator service. A
 * click goes through Request, which turns the field texts into a RegisterRequest and posts its
 * start to the dispatcher. The result comes back through PostRegisterResult, is posted once more
 * and ends in OnRegisterResult, which shows the bytes the service holds. The service allows one
 * request at a time, so Request turns a click away while another is running.
 */
#include "RegisterDialogController.h"

#include "WindowResources.h"
#include "service/ServiceTexts.h"
#include "service/WorkerOperations.h"

namespace qzn {

using namespace res;
using namespace texts;

CDlgCommunication::CDlgCommunication(ConfiguratorService& mainDlg, Dispatcher& dispatcher,
                                     CommTarget target, DialogSurface& surface,
                                     ConfiguratorPanel* mainWindow)
    : m_pMainDlg(&mainDlg),
      m_dispatcher(dispatcher),
      m_target(target),
      m_surface(surface),
      m_mainWindow(mainWindow) {
    m_pMainDlg->SetRegisterResultSink(this);
}

CDlgCommunication::~CDlgCommunication() {
    // Results already posted hold a weak reference to this token; killing it makes them do nothing
    // when they run after the dialog is gone.
    m_alive.Kill();
    // Cleared only while it is still this object, so a sink registered later by someone else is
    // kept.
    if (m_pMainDlg->RegisterSink() == this) m_pMainDlg->SetRegisterResultSink(nullptr);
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
    // Only the I2C target takes a device address from the user. The byte count stays editable for
    // I2C and the camera, and is locked at 1 to begin with for the LMH0394.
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

void CDlgCommunication::OnBnClickedRead() {
    Request(true);
}

void CDlgCommunication::OnBnClickedWrite() {
    Request(false);
}

void CDlgCommunication::Request(bool read) {
    // The request record belongs to a running request until its completion.
    if (m_pMainDlg->RequestInProgress()) {
        m_surface.MessageBox(IDS_REQUEST_IN_PROGRESS, MsgIcon::Warning, MsgButtons::Ok);
        return;
    }
    RegisterFieldTexts texts;
    texts.deviceAddress = m_surface.GetControlText(IDC_COMM_DEVICE_ADDRESS);
    texts.registerAddress = m_surface.GetControlText(IDC_COMM_REGISTER_ADDRESS);
    if (read) {
        texts.byteCount = m_surface.GetControlText(IDC_COMM_BYTE_COUNT);
    } else {
        texts.writeData = m_surface.GetControlText(IDC_COMM_WRITE_DATA);
    }
    RegisterRequest request;
    // An empty string means the request was built; otherwise it is the reason shown to the user,
    // and nothing is started. Only the texts the direction needs are filled in: the byte count for
    // a read, the data for a write.
    if (const std::string refusal = BuildRegisterRequest(m_target, read, texts, request);
        !refusal.empty()) {
        m_surface.MessageBox(refusal, MsgIcon::Warning, MsgButtons::Ok);
        return;
    }
    // For a write the count follows from the request built out of the data, so the field shows a
    // result here and whatever the user typed in it is replaced.
    if (!read) m_surface.SetControlText(IDC_COMM_BYTE_COUNT, std::to_string(request.count));
    // The posted call captures copies of these pointers and of the request instead of this, so it
    // stays valid if the dialog closes before it runs. The service and the panel must still
    // outlive it.
    ConfiguratorService* main = m_pMainDlg;
    ConfiguratorPanel* window = m_mainWindow;
    m_dispatcher.Post([main, window, request] {
        // The device is the one chosen in the main window's list.
        if (window != nullptr) window->TakeDeviceChoice();
        main->StartOperation(RegisterAccess(request));
    });
}

int32_t CDlgCommunication::OnRegisterResult(int32_t wParam, int32_t /*lParam*/) {
    // A write brings back no bytes to show, so the read field keeps its last content.
    if (wParam != 0) return 0;
    m_surface.SetControlText(IDC_COMM_READ_DATA, FormatRegisterBytes(m_pMainDlg->RegisterBytes()));
    return 0;
}

void CDlgCommunication::PostRegisterResult(int32_t wParam, int32_t lParam) {
    m_dispatcher.Post([this, alive = m_alive.Weak(), wParam, lParam] {
        // The token is tested before this is touched, since the object may have been destroyed
        // between posting and running.
        if (!alive.expired()) OnRegisterResult(wParam, lParam);
    });
}

}  // namespace qzn
