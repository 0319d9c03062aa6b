// Video input and resolution: a choice sends its code to the selected HID device.
#include <cstdint>

#include "Resource.h"
#include "core/SelectionTables.h"
#include "service/Configurator.h"

namespace qzn {

using namespace res;

bool Configurator::StartSelection(RequestKind kind, std::optional<uint32_t> code) {
    ServiceEvents& s = m_events;
    const DeviceEntry* device = m_devices.Selected();
    if (device == nullptr) {
        s.Question(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return false;
    }
    const uint32_t tag = device->Tag();
    if (m_deviceCount <= 0) return false;
    const bool input = kind == RequestKind::SetInput;
    if (!code) {
        s.Question(input ? IDS_SELECT_INPUT : IDS_SELECT_RESOLUTION, MsgIcon::Error,
                   MsgButtons::Ok);
        return false;
    }
    // The lists are disabled during a request, but a choice may still arrive
    // before its completion has been handled.
    if (RefuseWhileBusy()) return false;
    switch (OpenDeviceEntry(m_devices.selected, tag)) {
        case EntryOpenFailed:
            s.Question(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            s.Question(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    // A driver entry has no HID handle: the choice cannot reach the device, so
    // no request is started (it would report a success that did nothing).
    if ((tag & DEVICE_SOURCE_HID) == 0) return false;
    PrepareProgressMarquee();
    AppendLog(input ? "Setting input...\n" : "Setting resolution...\n");
    StartRequest(std::make_shared<SelectRequest>(kind, *code));
    return true;
}

bool Configurator::ChooseInput(std::optional<uint32_t> code) {
    return StartSelection(RequestKind::SetInput, code);
}

bool Configurator::ChooseResolution(std::optional<uint32_t> code) {
    return StartSelection(RequestKind::SetResolution, code);
}

}  // namespace qzn
