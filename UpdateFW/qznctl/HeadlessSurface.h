// The console of the command-line tool: the service's events as text, the
// status log written to standard output as it grows, message boxes and the
// progress bar on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DialogSurface.h"
#include "Dispatcher.h"
#include "service/ConfiguratorService.h"

namespace qzn::cli {

// How a question box (OK/Cancel, Yes/No) is answered.
enum class Confirm {
    Yes,  // --yes: OK or Yes
    Ask,  // ask on the terminal, Cancel or No without one
};

// The process's streams, shared by every surface of one run. Standard output
// carries the status log; standard error the boxes and, on a terminal, the
// progress bar, which is erased before each log line and drawn again after it.
class Console {
  public:
    Console(std::ostream& out, std::ostream& err, std::istream& in, bool errIsTerminal,
            bool inIsTerminal);

    // JSON mode: the log and the command's lines go to standard error, and
    // standard output is left to the one JSON document.
    void SetJson(bool json) { m_json = json; }
    // Standard output carries the command's data (fpga-read -): the log and
    // the command's lines go to standard error.
    void SetOutputIsData(bool data) { m_outputIsData = data; }
    void Log(const std::string& text);
    // Everything logged so far (the tool reads back what a handler logged).
    const std::string& LogText() const { return m_log; }
    // Ends the log's last line if a text without a line end was logged last.
    void EndLogLine();
    // Output of a command after the log: one line.
    void PrintLine(const std::string& line);
    void Message(const std::string& prefix, const std::string& text);
    // The text of the last "error: " message, for the JSON error document.
    const std::string& LastError() const { return m_lastError; }
    // How many "error: " messages were shown so far.
    int ErrorCount() const { return m_errors; }

    // Asks on the terminal; false (Cancel) when there is no terminal to ask.
    bool Ask(const std::string& question);
    // While a terminal is asked, standard input is watched and this is checked
    // in between: true ends the question with Cancel (the user interrupted).
    void SetInterruptCheck(std::function<bool()> interrupted) {
        m_interrupted = std::move(interrupted);
    }
    bool CanAsk() const { return m_inIsTerminal; }

    void ProgressShow(bool show);
    void ProgressRange(int low, int high);
    void ProgressPos(int pos);
    void ProgressMarquee(bool on);
    void ProgressTick();
    // The phase the bar shows ("Erasing", "Writing"), or none.
    void ProgressPhase(const std::string& phase);
    bool ProgressOnTerminal() const { return m_errIsTerminal; }

  private:
    void Draw();
    void Erase();

    std::ostream& m_out;
    std::ostream& m_err;
    std::istream& m_in;
    std::function<bool()> m_interrupted;
    bool m_errIsTerminal;
    bool m_inIsTerminal;
    std::string m_log;
    bool m_json = false;
    bool m_outputIsData = false;
    std::string m_lastError;
    int m_errors = 0;

    bool m_shown = false;
    bool m_drawn = false;
    bool m_marquee = false;
    int m_low = 0;
    int m_high = 100;
    int m_pos = 0;
    std::string m_phase;
    unsigned m_frame = 0;
    std::string m_drawnLine;
};

// What a declined question prints: asked is false when no terminal could ask it.
std::string CancelledText(bool asked);

// qznctl's side of the service: its events written to the console (the log on
// standard output, boxes and the progress bar on standard error), its
// questions answered by --yes or on the terminal. No window system is needed.
class HeadlessSurface : public ServiceEvents {
  public:
    // dispatcher drives the spinner; may be null.
    HeadlessSurface(Console& console, Dispatcher* dispatcher);
    ~HeadlessSurface() override;
    HeadlessSurface(const HeadlessSurface&) = delete;
    HeadlessSurface& operator=(const HeadlessSurface&) = delete;

    void LogText(const std::string& text) override;
    // On standard error, as "warning: ...".
    void Warning(const std::string& text) override;
    void ProgressStarted(ProgressMode mode) override;
    void ProgressValue(int32_t value) override;
    void ProgressPhase(const std::string& phase) override;
    void ProgressEnded() override;
    void Outcome(const std::string& text) override { m_outcome = text; }
    // Printed as an OK box's text: "warning: ", "info: " or "error: " by its icon.
    void Notify(const Notice& notice) override;
    // A message (OK), or a question asked on the terminal or answered by --yes.
    MsgAnswer Question(const std::string& text, MsgIcon icon, MsgButtons buttons);
    // Without check boxes: the plain question, checked left as it was.
    MsgAnswer QuestionWithOption(const std::string& text, const std::string& /*option*/,
                                 bool& /*checked*/) {
        return Question(text, MsgIcon::None, MsgButtons::OkCancel);
    }
    void DeviceListChanged(const DeviceList& devices) override;
    void ControlsChanged(const ControlStates& /*states*/) override {}
    void InputShown(uint32_t /*code*/) override {}
    void ResolutionShown(uint32_t /*code*/) override {}
    void VideoFormatShown(const std::string& /*text*/) override {}
    void RequestDone(const OperationOutcome& outcome) override {
        if (m_requestDone) m_requestDone(outcome);
    }

    // Told of every request's completion once it has been handled.
    void OnRequestDone(std::function<void(const OperationOutcome&)> done) {
        m_requestDone = std::move(done);
    }
    void SetConfirm(Confirm confirm) { m_confirm = confirm; }

    // Whether a question was answered Cancel or No.
    bool QuestionDeclined() const { return m_declined; }
    const std::string& OutcomeText() const { return m_outcome; }

  private:
    void ExplainOpenFailure();
    void StopSpinner();

    Console& m_console;
    Dispatcher* m_dispatcher;
    std::function<void(const OperationOutcome&)> m_requestDone;
    std::string m_selectedPath;  // the device line selected, for the open failure's cause
    std::string m_outcome;
    Confirm m_confirm = Confirm::Ask;
    bool m_declined = false;
    bool m_spinning = false;
};

}  // namespace qzn::cli
