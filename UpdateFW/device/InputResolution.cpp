// Video input and resolution lists: filled from their tables at start-up,
// and a choice sends its code to the selected HID device.
#include "device/InputResolution.h"

#include <cstdint>

#include "Resource.h"
#include "USB3Dlg.h"

namespace qzn {

using namespace res;

void CUSB3Dlg::FillSelectionLists() {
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
    int listId;
    const char* noEntryText;
    WorkerRequest kind;
    const char* logLine;
};

void StartSelection(CUSB3Dlg& dlg, const SelectionRequest& r) {
    DialogSurface& s = dlg.Surface();
    const int device = s.ListGetSelection(IDC_DEVICE_LIST);
    if (device < 0) {
        s.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return;
    }
    const uint32_t tag = s.ListItemData(IDC_DEVICE_LIST, device);
    if (dlg.m_deviceCount <= 0) return;
    const int entry = s.ListGetSelection(r.listId);
    if (entry < 0) {
        s.MessageBox(r.noEntryText, MsgIcon::Error, MsgButtons::Ok);
        return;
    }
    // The lists are disabled during a request, but a choice may still arrive
    // before its completion has been handled.
    if (dlg.RefuseWhileBusy(s)) return;
    dlg.m_selectValue = s.ListItemData(r.listId, entry);
    switch (dlg.OpenDeviceEntry(device, tag)) {
        case EntryOpenFailed:
            s.MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return;
        case EntryNoBootLoader:
            s.MessageBox(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return;
        case EntryOpened:
            break;
    }
    // A driver entry has no HID handle: the choice cannot reach the device, so
    // no request is started (it would report a success that did nothing).
    if ((tag & DEVICE_SOURCE_HID) == 0) return;
    dlg.PrepareProgressMarquee();
    dlg.AppendLog(r.logLine);
    dlg.StartRequest(r.kind);
}

}  // namespace

void CUSB3Dlg::OnCbnSelendokInput() {
    StartSelection(*this, {IDC_INPUT_LIST, IDS_SELECT_INPUT, SetInput, "Setting input...\n"});
}

void CUSB3Dlg::OnCbnSelendokResolution() {
    StartSelection(*this, {IDC_RESOLUTION_LIST, IDS_SELECT_RESOLUTION, SetResolution,
                           "Setting resolution...\n"});
}

}  // namespace qzn
