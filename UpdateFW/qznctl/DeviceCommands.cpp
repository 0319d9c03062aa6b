// The commands that read or set the device's state: list, status, input,
// resolution, reset and the version queries.
#include <cstdio>
#include <optional>

#include "Session.h"
#include "core/DeviceText.h"
#include "core/SelectionTables.h"
#include "service/HidExchanges.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"
#include "service/WorkerOperations.h"

namespace qzn::cli {

using namespace texts;

int Session::List() {
    const DeviceList& devices = m_service.Devices();
    m_result["devices"] = nlohmann::json::array();
    for (int i = 0; i < devices.Count(); ++i) {
        const DeviceEntry& entry = devices.entries[static_cast<size_t>(i)];
        char head[48];
        std::snprintf(head, sizeof head, "%d 0x%08x %s ", i, static_cast<unsigned>(entry.Tag()),
                      entry.InBootLoader() ? "boot" : "app");
        m_console.PrintLine(head + DeviceLineText(entry));
        char tag[16], vendor[8], product[8];
        std::snprintf(tag, sizeof tag, "0x%08x", static_cast<unsigned>(entry.Tag()));
        std::snprintf(vendor, sizeof vendor, "%04x", entry.vendorId);
        std::snprintf(product, sizeof product, "%04x", entry.productId);
        m_result["devices"].push_back(
            {{"index", i},
             {"tag", tag},
             {"mode", entry.InBootLoader() ? "boot" : "app"},
             {"route", entry.OverHid() ? "hid" : "usb"},
             {"path", entry.path},
             {"vendor_id", vendor},
             {"product_id", product},
             {"serial",
              entry.serial.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.serial)}});
    }
    return EXIT_SUCCESS_CODE;
}

// What the start-up query (or the query of the line -d chose) read.
int Session::Status() {
    const DeviceEntry* selected = Selected();
    if (selected == nullptr) {
        m_console.Message("info: ", IDS_SELECT_DEVICE);
        return EXIT_NOT_STARTED;
    }
    // A driver entry's query exchanges nothing and "succeeds": the lists would
    // show their first entries as if the device had reported them.
    if (!selected->OverHid()) {
        m_console.Message("error: ", "the status is read only through the device's HID entry.");
        return EXIT_NOT_STARTED;
    }
    if (Done(RequestKind::QueryVideoStatus) == 0) {
        m_console.Message("error: ", "the selected device was not queried.");
        return EXIT_NOT_STARTED;
    }
    const OperationOutcome& query = Outcome(RequestKind::QueryVideoStatus);
    if (!query.ok()) {
        m_console.Message("error: ", std::string("the status query ended with \"") +
                                         TransferStatusText(ToInt(query.code)) + "\".");
        return ExitCodeOf(query.code);
    }
    const VideoStatus status = m_service.LastVideoStatus();
    auto name = [](const char* text) { return std::string(text != nullptr ? text : "?"); };
    m_console.PrintLine("input: " + name(InputName(status.input)) + " (" +
                        std::to_string(status.input) + ")");
    m_console.PrintLine("resolution: " + name(ResolutionName(status.resolution)) + " (" +
                        std::to_string(status.resolution) + ")");
    m_console.PrintLine("format: " + status.format);
    m_result["input"] = {{"name", name(InputName(status.input))}, {"code", status.input}};
    m_result["resolution"] = {{"name", name(ResolutionName(status.resolution))},
                              {"code", status.resolution}};
    m_result["format"] = status.format;
    return EXIT_SUCCESS_CODE;
}

int Session::Selection(bool input, const std::string& arg) {
    // The command line has checked that the list has this code.
    const int code = input ? FindInputCode(arg) : FindResolutionCode(arg);
    const std::optional<uint32_t> chosen =
        code >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(code)) : std::nullopt;
    const RequestKind kind = input ? RequestKind::SetInput : RequestKind::SetResolution;
    return RunRequest(kind, [this, kind, chosen] {
        return m_service.StartOperation(SelectionChoice(kind, chosen));
    });
}

// The reset a write ends with: the device leaves and is back when listed again.
int Session::Reset() {
    const DeviceMark mark = MarkDevice(m_service.Devices().entries, m_service.Devices().selected);
    const OperationOutcome result = m_service.RunExchange(DeviceReset());
    if (!result.start) return NotStarted(result.start);
    if (!result.ok()) {
        m_console.Message("error: ", "the device did not take the reset.");
        return ExitCodeOf(ResultCode::Failed);
    }
    if (WaitForComeback(mark) != Comeback::Back) {
        if (Interrupted()) return EXIT_INTERRUPTED;
        m_console.Message("error: ", "the device did not come back after its reset. Reconnect it.");
        return ExitCodeOf(ResultCode::Failed);
    }
    return EXIT_SUCCESS_CODE;
}

namespace {

// A version's log line as a JSON value: without its line end.
std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace

int Session::Version(bool fpga) {
    const OperationOutcome result = m_service.RunExchange(
        VersionQuery(fpga ? RequestKind::FpgaVersion : RequestKind::FirmwareVersion));
    if (!result.start) return NotStarted(result.start);
    if (result.ok()) {
        m_result["version"] = WithoutLineEnd(result.text);
        return EXIT_SUCCESS_CODE;
    }
    // The query itself says nothing when the device does not answer.
    m_console.Message("error: ", "the device did not answer the version query.");
    return ExitCodeOf(ResultCode::Failed);
}

// The two queries in one command, their lines in the log as each logs it.
int Session::Versions() {
    VersionsQuery query;
    const OperationOutcome result = m_service.RunExchange(query);
    if (!result.start) return NotStarted(result.start);
    if (!query.FirmwareLine().empty()) m_result["firmware"] = WithoutLineEnd(query.FirmwareLine());
    if (!query.FpgaLine().empty()) m_result["fpga"] = WithoutLineEnd(query.FpgaLine());
    if (result.ok()) return EXIT_SUCCESS_CODE;
    m_console.Message("error: ", query.FirmwareLine().empty()
                                     ? "the device did not answer the firmware version query."
                                     : "the device did not answer the FPGA version query.");
    return ExitCodeOf(ResultCode::Failed);
}

}  // namespace qzn::cli
