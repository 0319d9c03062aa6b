// What the configurator tells its client, as typed events on the UI thread:
// the window draws them on its widgets, qznctl on the console. The service
// never names a widget and never reads one.
#pragma once

#include <cstdint>
#include <string>

#include "MessageKinds.h"
#include "core/OperationOutcome.h"

namespace qzn {

struct DeviceList;

// How the progress bar counts: a percentage, or busy without an end.
enum class ProgressMode { Percent, Busy };

// What a notice tells: each is a message for the user, never a question.
enum class NoticeKind {
    Refusal,           // a start refused, with the reason
    SelectDevice,      // nothing is chosen in the device list
    BitstreamRefused,  // the worker refused the design file it was given
    RestartDevice,     // the boot loader's firmware is written: the user restarts it
};

// A message the service shows once, as its words and the icon it is shown with.
struct Notice {
    NoticeKind kind = NoticeKind::Refusal;
    std::string text;
    MsgIcon icon = MsgIcon::None;
};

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

    // A message for the user; nothing is asked (the clients make their decisions).
    virtual void Notify(const Notice& notice) = 0;

    // The device list was rebuilt, or its selection moved.
    virtual void DeviceListChanged(const DeviceList& devices) = 0;
    virtual void ControlsChanged(const ControlStates& states) = 0;

    // The input or resolution code the device reports (one its table has).
    virtual void InputShown(uint32_t code) = 0;
    virtual void ResolutionShown(uint32_t code) = 0;
    // The video format line the device reports (empty while it is asked).
    virtual void VideoFormatShown(const std::string& text) = 0;

    // Something that went wrong beside the request and does not change how it
    // ended (a history of writes that cannot be kept): a line in the log.
    virtual void Warning(const std::string& text) { LogText("Warning: " + text + "\n"); }

    // A request's completion has been handled: its log line, outcome and boxes
    // shown. outcome is how it ended, as a value.
    virtual void RequestDone(const OperationOutcome& outcome) = 0;
};

}  // namespace qzn
