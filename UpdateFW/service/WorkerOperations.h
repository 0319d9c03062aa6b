// The worker's operations that start from a choice or a dialog's fields, each
// started through ConfiguratorService::StartOperation.
#pragma once

#include <cstdint>
#include <optional>

#include "service/ConfiguratorService.h"
#include "service/WorkerOperation.h"

namespace qzn {

// The video input (RequestKind::SetInput) or output resolution
// (RequestKind::SetResolution) by its code; nullopt: no line chosen in the list.
class SelectionChoice final : public WorkerOperation {
  public:
    SelectionChoice(RequestKind kind, std::optional<uint32_t> code) : m_kind(kind), m_code(code) {}
    StartRefusal ChoiceRefusal() const override;
    StartRefusal EntryRefusal(uint32_t tag, bool opened) const override;
    std::string StartLine() const override;
    std::shared_ptr<DeviceRequest> Request() const override;

  private:
    bool Input() const { return m_kind == RequestKind::SetInput; }

    RequestKind m_kind;
    std::optional<uint32_t> m_code;
};

// A register read or write as the register dialog asks for it.
class RegisterAccess final : public WorkerOperation {
  public:
    explicit RegisterAccess(RegisterRequest request);
    StartRefusal ArgumentsRefusal() const override;
    StartRefusal EntryRefusal(uint32_t tag, bool opened) const override;
    std::string StartLine() const override;
    std::shared_ptr<DeviceRequest> Request() const override;

  private:
    RegisterRequest m_request;
};

}  // namespace qzn
