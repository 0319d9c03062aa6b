// An operation the worker carries out, as it is started: the object holds its
// arguments, says what it refuses and when, gives its start line and the
// request it hands over. The service does the part they share once
// (ConfiguratorService::StartOperation): the device choice, the busy rule,
// the opening of the selected entry with its refusals, the marquee and the
// hand-over. The request then finishes itself (DeviceRequest::Finish).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MessageKinds.h"
#include "core/StartResult.h"

namespace qzn {

class DeviceRequest;

// A refusal as the operation words it: without text it has no box of its own.
struct StartRefusal {
    Refusal reason = Refusal::None;
    std::string text;
    MsgIcon icon = MsgIcon::None;

    explicit operator bool() const { return reason != Refusal::None; }
};

class WorkerOperation {
  public:
    WorkerOperation() = default;
    virtual ~WorkerOperation() = default;
    WorkerOperation(const WorkerOperation&) = delete;
    WorkerOperation& operator=(const WorkerOperation&) = delete;

    // Why its arguments cannot be sent, asked before the device is looked at.
    virtual StartRefusal ArgumentsRefusal() const { return {}; }
    // Asked once a device is chosen, before the busy rule: a choice the user
    // has not made.
    virtual StartRefusal ChoiceRefusal() const { return {}; }
    // Why the selected entry (tag) cannot take it: asked before the entry is
    // opened, and again once it is (opened).
    virtual StartRefusal EntryRefusal(uint32_t /*tag*/, bool /*opened*/) const { return {}; }
    // Asked only once nothing refused it: its line in the log as it starts.
    virtual std::string StartLine() const = 0;
    // The request handed to the worker.
    virtual std::shared_ptr<DeviceRequest> Request() const = 0;
};

}  // namespace qzn
