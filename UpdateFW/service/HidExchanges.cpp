/*
 * Carries out the HID panel's read and write, the version queries and the reset against a device
 * that is already open. Each Run builds a request, hands it to the host's RunOnDevice and turns
 * the answer into log lines and an OperationOutcome. The panel exchanges keep the typed fields as
 * text and parse them only in Run, which has no refusal of its own, so ArgumentsRefusal must have
 * accepted them first.
 */
#include "service/HidExchanges.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "protocol/HidReports.h"
#include "service/ProtocolTexts.h"
#include "service/Requests.h"

namespace qzn {

PanelRead::PanelRead(std::string value, std::string length)
    : HidExchange(RequestKind::PanelRead), m_value(std::move(value)), m_length(std::move(length)) {}

// Fields that are no numbers, or too large for a report, get a message
// instead of being sent as 0 or cut.
std::string PanelRead::ArgumentsRefusal() const {
    // A read has no data field, so null takes the place where PanelWrite passes its own.
    return PanelFieldsRefusal(CheckPanelFields(m_value, m_length, nullptr));
}

OperationOutcome PanelRead::Run(ExchangeHost& host) {
    const size_t n = PanelLength(m_length);
    PanelReadRequest request(PanelReportId(m_value), n);
    if (!host.RunOnDevice(request).ok()) {
        host.LogLine("Failed\n");
        return Ended(false);
    }
    host.LogLine("Success\n");
    const PanelBuffer& buffer = request.Buffer();
    // Copying n bytes relies on the accepted Length being no larger than the buffer.
    return Ended(
        true, PanelDataText(buffer, n),
        std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
}

PanelWrite::PanelWrite(std::string value, std::string length, std::string data)
    : HidExchange(RequestKind::PanelWrite),
      m_value(std::move(value)),
      m_length(std::move(length)),
      m_data(std::move(data)) {}

std::string PanelWrite::ArgumentsRefusal() const {
    return PanelFieldsRefusal(CheckPanelFields(m_value, m_length, &m_data));
}

OperationOutcome PanelWrite::Run(ExchangeHost& host) {
    PanelBuffer buffer{};
    // The report ID goes in before the data: typed bytes also start at byte 0 and replace it.
    // Bytes that neither sets stay zero.
    buffer[0] = PanelReportId(m_value);
    PutPanelBytes(m_data, buffer);
    PanelWriteRequest request(buffer, PanelLength(m_length));
    const bool ok = host.RunOnDevice(request).ok();
    host.LogLine(ok ? "Success\n" : "Failed\n");
    return Ended(ok);
}

OperationOutcome VersionQuery::Run(ExchangeHost& host) {
    VersionRequest request(Kind());
    if (!host.RunOnDevice(request).ok()) return Ended(false);
    const std::string line = Kind() == RequestKind::FpgaVersion
                                 ? FpgaVersionLine(request.Fpga())
                                 : FirmwareVersionLine(request.Firmware());
    host.LogLine(line);
    return Ended(true, line);
}

OperationOutcome VersionsQuery::Run(ExchangeHost& host) {
    const OperationOutcome firmware = VersionQuery(RequestKind::FirmwareVersion).Run(host);
    if (!firmware.ok()) return Ended(false);
    // Kept before the second query, so a device that answers only the first still leaves its
    // firmware line in the outcome.
    m_firmware = firmware.text;
    const OperationOutcome fpga = VersionQuery(RequestKind::FpgaVersion).Run(host);
    if (!fpga.ok()) return Ended(false, m_firmware);
    m_fpga = fpga.text;
    return Ended(true, m_firmware + m_fpga);
}

OperationOutcome DeviceReset::Run(ExchangeHost& host) {
    host.LogLine("Resetting the device...\n");
    // Must come before the request, while the list still shows the device as it was.
    // DeviceRestarts follows only a successful request, because it closes the handle.
    host.RestartStarts(RestartRoad::Reset);
    ResetRequest request;
    if (!host.RunOnDevice(request).ok()) return Ended(false);
    host.DeviceRestarts();
    return Ended(true);
}

}  // namespace qzn
