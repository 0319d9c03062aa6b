// The worker's HID requests: input and resolution select, register reads and
// writes, and the video status query. Byte 0 of every buffer is the report ID
// and every length includes it; answers fill the buffer from byte 0.
#include "Resource.h"
#include "protocol/RegisterAccess.h"
#include "service/Configurator.h"

namespace qzn {

using namespace res;

int32_t Configurator::HidSetSelect(uint8_t reportId) {
    if (!m_session.OverHid()) return ResultSuccess;
    return ToInt(
        qzn::HidSetSelect(*m_session.Hid(), reportId, static_cast<uint8_t>(m_selectValue & 0xFF)));
}

int32_t Configurator::HidRegisterRead(WorkerRequest kind) {
    if (!m_session.OverHid()) return ResultSuccess;
    return ToInt(qzn::HidRegisterRead(*m_session.Hid(), static_cast<RequestKind>(kind),
                                      m_deviceAddress, m_registerAddress, m_registerData));
}

int32_t Configurator::HidRegisterWrite(WorkerRequest kind) {
    if (!m_session.OverHid()) return ResultSuccess;
    return ToInt(qzn::HidRegisterWrite(*m_session.Hid(), static_cast<RequestKind>(kind),
                                       m_deviceAddress, m_registerAddress, m_registerData));
}

int32_t Configurator::HidQueryVideoStatus() {
    ShowVideoFormat("");
    if (!m_session.OverHid()) return ResultSuccess;
    VideoStatusReport status;
    status.input = m_currentInput;
    status.resolution = m_currentResolution;
    const ResultCode result = qzn::HidQueryVideoStatus(*m_session.Hid(), status);
    m_currentInput = status.input;
    m_currentResolution = status.resolution;
    if (result == ResultCode::Success) ShowVideoFormat(status.format);
    return ToInt(result);
}

}  // namespace qzn
