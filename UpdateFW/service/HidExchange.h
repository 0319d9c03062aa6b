// An exchange with the selected HID device on the caller's thread: the
// object holds its arguments, checks them, runs its requests and makes its
// outcome from the answers. The service does the part they share once
// (ConfiguratorService::RunExchange): the busy rule, the device choice and
// the opening of the selected HID entry with its refusals.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/OperationOutcome.h"
#include "core/RequestKind.h"
#include "core/RequestResult.h"
#include "service/OperationHost.h"

namespace qzn {

class DeviceRequest;

// What an exchange may use of the service while it runs: the device it opened
// and the status log.
class ExchangeHost {
  public:
    // Runs request on the open device; its notes go to the log.
    virtual RequestResult RunOnDevice(DeviceRequest& request) = 0;
    virtual void LogLine(const std::string& text) = 0;
    // The device is about to be told to restart: what the list shows now is
    // what its return is measured against.
    virtual void RestartStarts(RestartRoad road) = 0;
    // It restarts now: nothing more goes to the handle, the list keeps it
    // selected through its re-enumeration and its return is watched.
    virtual void DeviceRestarts() = 0;

  protected:
    ~ExchangeHost() = default;
};

class HidExchange {
  public:
    explicit HidExchange(RequestKind kind) : m_kind(kind) {}
    virtual ~HidExchange() = default;
    HidExchange(const HidExchange&) = delete;
    HidExchange& operator=(const HidExchange&) = delete;

    RequestKind Kind() const { return m_kind; }
    // Why its arguments cannot be sent, empty when they can. Asked once the
    // entry is known to be a HID one, before the device is opened.
    virtual std::string ArgumentsRefusal() const { return {}; }
    // Its exchanges on the opened device, and how they ended.
    virtual OperationOutcome Run(ExchangeHost& host) = 0;

  protected:
    OperationOutcome Ended(bool ok, std::string text = {}, std::vector<uint8_t> bytes = {}) const {
        OperationOutcome outcome;
        outcome.kind = m_kind;
        outcome.code = ok ? ResultCode::Success : ResultCode::Failed;
        outcome.text = std::move(text);
        outcome.bytes = std::move(bytes);
        return outcome;
    }

  private:
    RequestKind m_kind;
};

}  // namespace qzn
