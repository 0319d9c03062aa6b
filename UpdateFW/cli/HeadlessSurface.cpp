/*
 * Plays the window's part on a terminal. Controls are records in a map, so that handlers read back
 * what was set before, while log text, message boxes and the progress control go to the console.
 * The console keeps one changing progress line: text output erases it, writes and draws it again,
 * so the two do not mix. A control that was never touched counts as enabled, visible and empty.
 * The spinner is driven by a dispatcher timer that must end before the surface does.
 */
#include "HeadlessSurface.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <istream>
#include <ostream>

#include "Resource.h"
#include "portable/Console.h"

namespace qzn::cli {

namespace {

// The spinner's timer; the controllers' own timers use IDs from 1600.
constexpr int TIMER_SPINNER = 0x7E00;
constexpr int BAR_WIDTH = 40;
constexpr char SPINNER_FRAMES[] = {'|', '/', '-', '\\'};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// ---------------------------------------------------------------- console

Console::Console(std::ostream& out, std::ostream& err, std::istream& in, bool errIsTerminal,
                 bool inIsTerminal)
    : m_out(out),
      m_err(err),
      m_in(in),
      m_errIsTerminal(errIsTerminal),
      m_inIsTerminal(inIsTerminal) {}

// The text is also kept in m_log whichever stream it goes to. A caller can note the log's size,
// run a handler and read what was added since.
void Console::Log(const std::string& text) {
    Erase();
    m_log += text;
    // Groups as (m_json || m_outputIsData) ? m_err : m_out. When standard output carries a
    // document or data, log text there would spoil it.
    std::ostream& to = m_json || m_outputIsData ? m_err : m_out;
    to << text;
    to.flush();
    Draw();
}

// Goes through Log, so the kept text ends in a line break too and a second call adds nothing.
void Console::EndLogLine() {
    if (!m_log.empty() && m_log.back() != '\n') Log("\n");
}

// Unlike Log, this leaves m_log alone, so result lines are not taken for something a handler
// logged.
void Console::PrintLine(const std::string& line) {
    Erase();
    std::ostream& to = m_json || m_outputIsData ? m_err : m_out;
    to << line << '\n';
    to.flush();
    Draw();
}

// The prefix is compared whole, colon and space included; only then is the text kept as the last
// error and counted.
void Console::Message(const std::string& prefix, const std::string& text) {
    if (prefix == "error: ") {
        m_lastError = text;
        ++m_errors;
    }
    Erase();
    m_err << prefix << text << '\n';
    m_err.flush();
    Draw();
}

// Without a terminal the answer is no, and nothing is printed.
bool Console::Ask(const std::string& question) {
    if (!m_inIsTerminal) return false;
    Erase();
    m_err << question << " [y/N] ";
    m_err.flush();
    // Without an interruption check the getline below simply blocks.
    if (m_interrupted) {
        // Signals are taken on their own thread, so the read would not end on
        // one: wait for input and look at the interruption in between.
        for (;;) {
            // Anything but a timeout ends the wait; getline then finds out whether there is a line
            // to read.
            if (portable::WaitForStandardInput(100) != portable::InputWait::TimedOut) break;
            if (m_interrupted()) {
                m_err << '\n';
                Draw();
                return false;
            }
        }
    }
    std::string answer;
    // End of input without any text makes this false and counts as no. A last line that lacks its
    // line break is still accepted.
    const bool got = static_cast<bool>(std::getline(m_in, answer));
    const std::string a = Lower(answer);
    Draw();
    return got && (a == "y" || a == "yes" || a == "ok");
}

void Console::ProgressShow(bool show) {
    // Draw does nothing while the progress is hidden, so the line has to be wiped here.
    if (!show) Erase();
    m_shown = show;
    Draw();
}

void Console::ProgressRange(int low, int high) {
    m_low = low;
    m_high = high;
    Draw();
}

void Console::ProgressPos(int pos) {
    m_pos = pos;
    Draw();
}

void Console::ProgressMarquee(bool on) {
    // The spinner's line is shorter than the bar's, and a carriage return alone would leave the
    // end of the bar standing.
    if (m_marquee != on) Erase();
    m_marquee = on;
    Draw();
}

void Console::ProgressPhase(const std::string& phase) {
    m_phase = phase;
    Draw();
}

void Console::ProgressTick() {
    ++m_frame;
    Draw();
}

// Builds the whole line anew from the stored state, so the setters can be called in any order.
// Without a terminal the state is still kept, but nothing is written.
void Console::Draw() {
    if (!m_errIsTerminal || !m_shown) return;
    std::string line = "\r";
    if (m_marquee) {
        // The array holds chars, so its sizeof is the number of frames, and the counter wraps from
        // 3 to 0.
        line += SPINNER_FRAMES[m_frame % sizeof SPINNER_FRAMES];
        line += " working";
    } else {
        // An empty or reversed range gets a span of 1, which avoids a division by zero. With the
        // range 0 to 200, position 50 gives 25 percent and 10 of 40 cells; position 230 is held at
        // 200 and gives 100.
        const int span = m_high > m_low ? m_high - m_low : 1;
        // Erase progress may report more than the range: the bar stops at full.
        const int pos = std::clamp(m_pos, m_low, m_low + span);
        const int percent = (pos - m_low) * 100 / span;
        // Rounded down, so the bar is full only at 100 percent: 99 fills 39 cells.
        const int filled = percent * BAR_WIDTH / 100;
        if (!m_phase.empty()) line += m_phase + " ";
        line += '[';
        line.append(static_cast<size_t>(filled), '#');
        line.append(static_cast<size_t>(BAR_WIDTH - filled), '.');
        line += "] ";
        const std::string number = std::to_string(percent);
        // Pads the number to three places, so the line keeps its width from "  7%" to "100%".
        line.append(3 - std::min<size_t>(3, number.size()), ' ');
        line += number + "%";
    }
    // Progress arrives per page: draw only what changed.
    if (m_drawn && line == m_drawnLine) return;
    m_err << line;
    m_err.flush();
    m_drawn = true;
    m_drawnLine = line;
}

// Returns to the start of the line and clears to its end. With m_drawn reset, the next Draw writes
// even if the line is the same as before.
void Console::Erase() {
    if (!m_drawn) return;
    m_err << "\r\033[K";
    m_err.flush();
    m_drawn = false;
}

// ---------------------------------------------------------------- surface

HeadlessSurface::HeadlessSurface(Console& console, Dispatcher* dispatcher, int logControl,
                                 int progressControl)
    : m_console(console),
      m_dispatcher(dispatcher),
      m_logControl(logControl),
      m_progressControl(progressControl) {
    // The progress bar starts hidden, as in the window.
    if (progressControl >= 0) m_controls[progressControl].visible = false;
}

// The timer's callback holds this object, so it must be gone first. The dispatcher therefore has
// to outlive the surface.
HeadlessSurface::~HeadlessSurface() {
    StopSpinner();
}

// Does not create a record, which m_controls[id] in the setters does. Each getter chooses its own
// answer for null.
const HeadlessSurface::Control* HeadlessSurface::Find(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : &it->second;
}

void HeadlessSurface::EnableControl(int id, bool enable) {
    m_controls[id].enabled = enable;
}

bool HeadlessSurface::IsControlEnabled(int id) const {
    const Control* c = Find(id);
    return c == nullptr || c->enabled;
}

void HeadlessSurface::ShowControl(int id, bool show) {
    m_controls[id].visible = show;
    if (id != m_progressControl) return;
    if (!show) StopSpinner();
    m_console.ProgressShow(show);
}

bool HeadlessSurface::IsControlVisible(int id) const {
    const Control* c = Find(id);
    return c == nullptr || c->visible;
}

// The progress control's text becomes the phase shown in front of the bar.
void HeadlessSurface::SetControlText(int id, const std::string& text) {
    m_controls[id].text = text;
    if (id == m_progressControl) m_console.ProgressPhase(text);
}

std::string HeadlessSurface::GetControlText(int id) const {
    const Control* c = Find(id);
    return c == nullptr ? std::string() : c->text;
}

void HeadlessSurface::ListReset(int id) {
    Control& c = m_controls[id];
    c.items.clear();
    c.selection = -1;
}

int HeadlessSurface::ListAdd(int id, const std::string& text, uint32_t itemData) {
    Control& c = m_controls[id];
    c.items.emplace_back(text, itemData);
    return static_cast<int>(c.items.size()) - 1;
}

// An index outside the list clears both selection and text: of three items, 2 selects the last and
// 3 selects none. Otherwise the text follows the chosen item, so GetControlText returns it.
void HeadlessSurface::ListSetSelection(int id, int index) {
    Control& c = m_controls[id];
    c.selection = index >= 0 && index < static_cast<int>(c.items.size()) ? index : -1;
    c.text = c.selection >= 0 ? c.items[static_cast<size_t>(c.selection)].first : std::string();
}

int HeadlessSurface::ListGetSelection(int id) const {
    const Control* c = Find(id);
    return c == nullptr ? -1 : c->selection;
}

// An item may itself carry 0, so a caller that must tell the two apart checks the index first. For
// a selection of -1 this gives 0, and flag tests on it fail.
uint32_t HeadlessSurface::ListItemData(int id, int index) const {
    const Control* c = Find(id);
    if (c == nullptr || index < 0 || index >= static_cast<int>(c->items.size())) return 0;
    return c->items[static_cast<size_t>(index)].second;
}

int HeadlessSurface::ListCount(int id) const {
    const Control* c = Find(id);
    return c == nullptr ? 0 : static_cast<int>(c->items.size());
}

std::string HeadlessSurface::ListItemText(int id, int index) const {
    const Control* c = Find(id);
    if (c == nullptr || index < 0 || index >= static_cast<int>(c->items.size())) return {};
    return c->items[static_cast<size_t>(index)].first;
}

void HeadlessSurface::ProgressSetRange(int id, int low, int high) {
    if (id == m_progressControl) m_console.ProgressRange(low, high);
}

void HeadlessSurface::ProgressSetPos(int id, int pos) {
    if (id == m_progressControl) m_console.ProgressPos(pos);
}

void HeadlessSurface::ProgressSetMarquee(int id, bool on, int intervalMs) {
    if (id != m_progressControl) return;
    m_console.ProgressMarquee(on);
    if (!on) {
        StopSpinner();
        return;
    }
    // Only a terminal shows the spinner, so only then does it need a timer.
    if (m_dispatcher == nullptr || !m_console.ProgressOnTerminal()) return;
    // Set only when a timer is really started, so StopSpinner does not reach a null dispatcher.
    m_spinning = true;
    m_dispatcher->SetTimer(TIMER_SPINNER, intervalMs > 0 ? intervalMs : 100,
                           [this] { m_console.ProgressTick(); });
}

void HeadlessSurface::StopSpinner() {
    if (!m_spinning) return;
    m_spinning = false;
    m_dispatcher->KillTimer(TIMER_SPINNER);
}

// Log text goes to the console and is not stored in the control, so GetControlText does not return
// it.
void HeadlessSurface::AppendText(int id, const std::string& text) {
    if (id == m_logControl) {
        m_console.Log(text);
        return;
    }
    m_controls[id].text += text;
}

// Each box is counted, even one answered without asking, so a caller can compare counts to see
// whether a handler gave a message.
MsgAnswer HeadlessSurface::MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) {
    ++m_boxes;
    if (buttons != MsgButtons::Ok) {
        // A preset yes skips Ask, and the question is then not printed at all.
        const bool yes = m_confirm == Confirm::Yes || m_console.Ask(text);
        if (!yes) {
            m_declined = true;
            // Without a terminal nobody saw the question: say why it ends here.
            if (m_confirm != Confirm::Yes && !m_console.CanAsk()) {
                m_console.Message("error: ",
                                  text + " Cancel: no terminal to ask (--yes answers OK).");
            }
        }
        if (buttons == MsgButtons::YesNo) return yes ? MsgAnswer::Yes : MsgAnswer::No;
        return yes ? MsgAnswer::Ok : MsgAnswer::Cancel;
    }
    switch (icon) {
        case MsgIcon::Warning:
            m_console.Message("warning: ", text);
            break;
        case MsgIcon::Information:
        case MsgIcon::Question:
            m_console.Message("info: ", text);
            break;
        case MsgIcon::Error:
        case MsgIcon::None:
            // The boxes without an icon report files that cannot be read.
            m_console.Message("error: ", text);
            if (text == res::IDS_OPEN_FAILED) ExplainOpenFailure();
            break;
    }
    return MsgAnswer::Ok;
}

// A device node that the user may not open is the usual cause on Linux; the
// message above cannot say so.
void HeadlessSurface::ExplainOpenFailure() {
    const int selected = ListGetSelection(res::IDC_DEVICE_LIST);
    // With no device selected there is no path to test.
    if (selected < 0) return;
    const std::string path = ListItemText(res::IDC_DEVICE_LIST, selected);
    if (path.rfind("/dev/", 0) != 0) return;
    // access sets errno only when it fails, so success is tested first. Other failures, such as a
    // node that has vanished, get no hint because permissions are not their cause.
    if (access(path.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return;
    m_console.Message("error: ", "cannot open " + path +
                                     ": permission denied (the udev rules of the README grant "
                                     "access to the device's nodes).");
}

std::optional<std::string> HeadlessSurface::OpenFileDialog(const std::string& /*title*/,
                                                           const std::string& /*filter*/) {
    // Both dialogs return the name set beforehand; with none set the result is empty.
    return m_fileAnswer;
}

std::optional<std::string> HeadlessSurface::SaveFileDialog(const std::string& /*title*/,
                                                           const std::string& /*filter*/,
                                                           const std::string& /*defaultExt*/) {
    return m_fileAnswer;
}

}  // namespace qzn::cli
