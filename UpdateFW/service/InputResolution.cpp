// Video input and resolution lists: filled from their tables at start-up,
// and a choice sends its code to the selected HID device.
#include <cstdint>

#include "Resource.h"
#include "core/SelectionTables.h"
#include "service/Configurator.h"

namespace qzn {

using namespace res;

void Configurator::FillSelectionLists() {
    DialogSurface& s = Surface();
    s.ListReset(IDC_INPUT_LIST);
    for (const SelectionEntry& e : INPUT_TABLE) s.ListAdd(IDC_INPUT_LIST, e.text, e.code);
    s.ListSetSelection(IDC_INPUT_LIST, 0);
    s.ListReset(IDC_RESOLUTION_LIST);
    for (const SelectionEntry& e : RESOLUTION_TABLE) s.ListAdd(IDC_RESOLUTION_LIST, e.text, e.code);
    s.ListSetSelection(IDC_RESOLUTION_LIST, 0);
}

namespace {

struct SelectionRequest {
    const char* noEntryText;
    WorkerRequest kind;
    const char* logLine;
};

const SelectionRequest INPUT_REQUEST{IDS_SELECT_INPUT, SetInput, "Setting input...\n"};
const SelectionRequest RESOLUTION_REQUEST{IDS_SELECT_RESOLUTION, SetResolution,
                                          "Setting resolution...\n"};

bool StartSelection(Configurator& dlg, const SelectionRequest& r, std::optional<uint32_t> code) {
    DialogSurface& s = dlg.Surface();
    const DeviceEntry* device = dlg.Devices().Selected();
    if (device == nullptr) {
        s.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return false;
    }
    const uint32_t tag = device->Tag();
    if (dlg.m_deviceCount <= 0) return false;
    if (!code) {
        s.MessageBox(r.noEntryText, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    // The lists are disabled during a request, but a choice may still arrive
    // before its completion has been handled.
    if (dlg.RefuseWhileBusy(s)) return false;
    dlg.m_selectValue = *code;
    switch (dlg.OpenDeviceEntry(dlg.Devices().selected, tag)) {
        case EntryOpenFailed:
            s.MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            s.MessageBox(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    // A driver entry has no HID handle: the choice cannot reach the device, so
    // no request is started (it would report a success that did nothing).
    if ((tag & DEVICE_SOURCE_HID) == 0) return false;
    dlg.PrepareProgressMarquee();
    dlg.AppendLog(r.logLine);
    dlg.StartRequest(r.kind);
    return true;
}

// The line chosen in one of the window's lists, as its code.
std::optional<uint32_t> ChosenCode(DialogSurface& s, int listId) {
    const int entry = s.ListGetSelection(listId);
    if (entry < 0) return std::nullopt;
    return s.ListItemData(listId, entry);
}

}  // namespace

void Configurator::OnCbnSelendokInput() {
    TakeDeviceChoice();
    ChooseInput(ChosenCode(Surface(), IDC_INPUT_LIST));
}

void Configurator::OnCbnSelendokResolution() {
    TakeDeviceChoice();
    ChooseResolution(ChosenCode(Surface(), IDC_RESOLUTION_LIST));
}

bool Configurator::ChooseInput(std::optional<uint32_t> code) {
    return StartSelection(*this, INPUT_REQUEST, code);
}

bool Configurator::ChooseResolution(std::optional<uint32_t> code) {
    return StartSelection(*this, RESOLUTION_REQUEST, code);
}

}  // namespace qzn
