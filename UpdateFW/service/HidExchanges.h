// The exchanges of the HID panel, the version queries and the reset, each
// run through ConfiguratorService::RunExchange on the caller's thread.
#pragma once

#include <string>

#include "service/HidExchange.h"

namespace qzn {

// The panel's Read: the input report of the report ID in value, of which the
// first length bytes (hexadecimal) are shown.
class PanelRead final : public HidExchange {
  public:
    PanelRead(std::string value, std::string length);
    std::string ArgumentsRefusal() const override;
    // Logs "Success" or "Failed"; the text is the bytes as the panel shows
    // them, the bytes those read.
    OperationOutcome Run(ExchangeHost& host) override;

  private:
    std::string m_value;
    std::string m_length;
};

// The panel's Write: the output report of length bytes, data's bytes from
// byte 0 on (the report ID of value when data is empty).
class PanelWrite final : public HidExchange {
  public:
    PanelWrite(std::string value, std::string length, std::string data);
    std::string ArgumentsRefusal() const override;
    OperationOutcome Run(ExchangeHost& host) override;

  private:
    std::string m_value;
    std::string m_length;
    std::string m_data;
};

// The firmware's (RequestKind::FirmwareVersion) or the FPGA design's version
// (RequestKind::FpgaVersion): its line in the log and in the text. A device
// that does not answer leaves no line.
class VersionQuery final : public HidExchange {
  public:
    explicit VersionQuery(RequestKind kind) : HidExchange(kind) {}
    OperationOutcome Run(ExchangeHost& host) override;
};

// Both versions in one go: the firmware's, then the FPGA design's, each line
// logged as its own query logs it; the text holds both. A device that does
// not answer one ends it there.
class VersionsQuery final : public HidExchange {
  public:
    VersionsQuery() : HidExchange(RequestKind::Versions) {}
    OperationOutcome Run(ExchangeHost& host) override;
    // Each version's log line, empty while it has not been answered.
    const std::string& FirmwareLine() const { return m_firmware; }
    const std::string& FpgaLine() const { return m_fpga; }

  private:
    std::string m_firmware;
    std::string m_fpga;
};

// The device's reset: it restarts its firmware, and its return is watched
// (ConfiguratorService::DeviceComeback).
class DeviceReset final : public HidExchange {
  public:
    DeviceReset() : HidExchange(RequestKind::Reset) {}
    OperationOutcome Run(ExchangeHost& host) override;
};

}  // namespace qzn
