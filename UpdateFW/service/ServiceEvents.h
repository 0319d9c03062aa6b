// What the configurator tells its client, as typed events on the UI thread:
// the window draws them on its widgets, qznctl on the console. The service
// never names a widget and never reads one.
#pragma once

#include <cstdint>
#include <string>

#include "MessageKinds.h"
#include "core/RequestKind.h"
#include "core/ResultCode.h"

namespace qzn {

struct DeviceList;

// How the progress bar counts: a percentage, or busy without an end.
enum class ProgressMode { Percent, Busy };

// What the controls may do now (the window's enable rule reads it).
struct ControlStates {
    bool applicationDevice = false;  // an application-firmware entry is selected
    bool bootDevice = false;         // a boot-loader entry is selected
    bool idle = true;                // no request runs on the worker
    bool panelDevice = false;        // the selected entry is an application HID entry
};

class ServiceEvents {
  public:
    virtual ~ServiceEvents() = default;

    // Text for the status log, as it grows ("\n" ends a line).
    virtual void LogText(const std::string& text) = 0;

    // The progress of the running request: started in a mode, a value, the
    // phase it counts ("Erasing", "Writing"; empty: none), ended.
    virtual void ProgressStarted(ProgressMode mode) = 0;
    virtual void ProgressValue(int32_t value) = 0;
    virtual void ProgressPhase(const std::string& phase) = 0;
    virtual void ProgressEnded() = 0;

    // How the last update or read-back ended and what to do next; empty: none yet.
    virtual void Outcome(const std::string& text) = 0;

    // A message for the user, or a question (OK/Cancel, Yes/No) and its answer.
    virtual MsgAnswer Question(const std::string& text, MsgIcon icon, MsgButtons buttons) = 0;
    // An OK/Cancel question with one check box shown as checked says; the
    // user's choice comes back in checked. A client without check boxes
    // asks the plain question and leaves checked as it was.
    virtual MsgAnswer QuestionWithOption(const std::string& text, const std::string& option,
                                         bool& checked) {
        (void)option;
        (void)checked;
        return Question(text, MsgIcon::None, MsgButtons::OkCancel);
    }

    // The device list was rebuilt, or its selection moved.
    virtual void DeviceListChanged(const DeviceList& devices) = 0;
    virtual void ControlsChanged(const ControlStates& states) = 0;

    // The input or resolution code the device reports (one its table has).
    virtual void InputShown(uint32_t code) = 0;
    virtual void ResolutionShown(uint32_t code) = 0;
    // The video format line the device reports (empty while it is asked).
    virtual void VideoFormatShown(const std::string& text) = 0;

    // A request's completion has been handled: its log line, outcome and boxes shown.
    virtual void RequestDone(RequestKind kind, ResultCode code) = 0;
};

}  // namespace qzn
