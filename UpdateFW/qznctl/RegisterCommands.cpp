// The register commands (i2c, lmh0394, camera) and the HID panel's reports.
#include "Session.h"
#include "service/HidExchanges.h"
#include "service/RegisterFields.h"
#include "service/ServiceTexts.h"
#include "service/WorkerOperations.h"

namespace qzn::cli {

using namespace texts;

// The register dialog's fields filled in as a user would fill them.
int Session::Register(CommTarget target, bool read, const std::vector<std::string>& operands) {
    if (m_service.Busy()) {
        m_surface.Question(IDS_REQUEST_IN_PROGRESS, MsgIcon::Warning, MsgButtons::Ok);
        return EXIT_NOT_STARTED;
    }
    RegisterFieldTexts fields;
    size_t next = 0;
    fields.deviceAddress = target == TargetI2c ? operands[next++] : std::string("0x00");
    fields.registerAddress = operands[next++];
    const bool counted = read && target != TargetLmh0394;
    fields.byteCount = counted ? operands[next++] : std::string("1");
    if (!read) fields.writeData = JoinWords(operands, next);

    RegisterRequest request;
    if (const std::string refusal = BuildRegisterRequest(target, read, fields, request);
        !refusal.empty()) {
        m_surface.Question(refusal, MsgIcon::Warning, MsgButtons::Ok);
        return EXIT_NOT_STARTED;
    }
    static const RequestKind READS[] = {RequestKind::ReadI2c, RequestKind::ReadLmh0394,
                                        RequestKind::ReadCamera};
    static const RequestKind WRITES[] = {RequestKind::WriteI2c, RequestKind::WriteLmh0394,
                                         RequestKind::WriteCamera};
    const RequestKind kind = (read ? READS : WRITES)[target - 1];
    // The dialog posts its request to the main window, as here.
    const int rc = RunRequest(kind, [this, &request] {
        StartResult started;
        m_loop.Post([this, &started, &request] {
            started = m_service.StartOperation(RegisterAccess(request));
        });
        Drain();
        return started;
    });
    // A failed read leaves stale bytes behind: they are not shown.
    if (read && rc == EXIT_SUCCESS_CODE) {
        m_console.PrintLine(FormatRegisterBytes(m_service.RegisterBytes()));
        m_result["bytes"] = m_service.RegisterBytes();
    }
    return rc;
}

// The HID panel's fields filled in, then its Read or Write. The panel works
// on the calling thread.
int Session::HidPanel(bool read, const std::vector<std::string>& operands) {
    const OperationOutcome result =
        read ? m_service.RunExchange(PanelRead(operands[0], operands[1]))
             : m_service.RunExchange(PanelWrite(operands[0], operands[1], JoinWords(operands, 2)));
    if (!result.start) return NotStarted(result.start);
    if (!result.ok()) return ExitCodeOf(ResultCode::Failed);
    if (read) {
        m_console.PrintLine(result.text);
        std::string text = result.text;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        m_result["data"] = result.bytes;
        m_result["text"] = text;
    }
    return EXIT_SUCCESS_CODE;
}

}  // namespace qzn::cli
