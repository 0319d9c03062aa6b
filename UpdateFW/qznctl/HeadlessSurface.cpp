#include "HeadlessSurface.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <istream>
#include <ostream>

#include "portable/Console.h"
#include "service/ServiceTexts.h"

namespace qzn::cli {

namespace {

// The spinner's timer; the controllers' own timers use IDs from 1600.
constexpr int TIMER_SPINNER = 0x7E00;
// The spinner turns as fast as the window's marquee moves.
constexpr int SPINNER_INTERVAL_MS = 100;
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

void Console::Log(const std::string& text) {
    Erase();
    m_log += text;
    std::ostream& to = m_json || m_outputIsData ? m_err : m_out;
    to << text;
    to.flush();
    Draw();
}

void Console::EndLogLine() {
    if (!m_log.empty() && m_log.back() != '\n') Log("\n");
}

void Console::PrintLine(const std::string& line) {
    Erase();
    std::ostream& to = m_json || m_outputIsData ? m_err : m_out;
    to << line << '\n';
    to.flush();
    Draw();
}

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

bool Console::Ask(const std::string& question) {
    if (!m_inIsTerminal) return false;
    Erase();
    m_err << question << " [y/N] ";
    m_err.flush();
    if (m_interrupted) {
        // Signals are taken on their own thread, so the read would not end on
        // one: wait for input and look at the interruption in between.
        for (;;) {
            if (portable::WaitForStandardInput(100) != portable::InputWait::TimedOut) break;
            if (m_interrupted()) {
                m_err << '\n';
                Draw();
                return false;
            }
        }
    }
    std::string answer;
    const bool got = static_cast<bool>(std::getline(m_in, answer));
    if (!got) m_err << '\n';  // end of input: the next line starts on its own
    const std::string a = Lower(answer);
    Draw();
    return got && (a == "y" || a == "yes" || a == "ok");
}

void Console::ProgressShow(bool show) {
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

void Console::Draw() {
    if (!m_errIsTerminal || !m_shown) return;
    std::string line = "\r";
    if (m_marquee) {
        line += SPINNER_FRAMES[m_frame % sizeof SPINNER_FRAMES];
        line += m_phase.empty() ? std::string(" working") : " " + m_phase;
    } else {
        const int span = m_high > m_low ? m_high - m_low : 1;
        // Erase progress may report more than the range: the bar stops at full.
        const int pos = std::clamp(m_pos, m_low, m_low + span);
        const int percent = (pos - m_low) * 100 / span;
        // The line stays within 79 columns: a long phase text (bytes and time
        // left) takes room from the bar rather than wrapping, which \r cannot redraw.
        const int room = 79 - static_cast<int>(m_phase.size()) - 8;
        const int width = std::clamp(room, 10, BAR_WIDTH);
        const int filled = percent * width / 100;
        if (!m_phase.empty()) line += m_phase + " ";
        line += '[';
        line.append(static_cast<size_t>(filled), '#');
        line.append(static_cast<size_t>(width - filled), '.');
        line += "] ";
        const std::string number = std::to_string(percent);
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

void Console::Erase() {
    if (!m_drawn) return;
    m_err << "\r\033[K";
    m_err.flush();
    m_drawn = false;
}

// ---------------------------------------------------------------- the service's events

HeadlessSurface::HeadlessSurface(Console& console, Dispatcher* dispatcher)
    : m_console(console), m_dispatcher(dispatcher) {}

HeadlessSurface::~HeadlessSurface() {
    StopSpinner();
}

void HeadlessSurface::LogText(const std::string& text) {
    m_console.Log(text);
}

void HeadlessSurface::Warning(const std::string& text) {
    m_console.Message("warning: ", text);
}

void HeadlessSurface::ProgressStarted(ProgressMode mode) {
    if (mode == ProgressMode::Percent) {
        m_console.ProgressPhase("");
        m_console.ProgressRange(0, 100);
        m_console.ProgressPos(0);
    } else {
        m_console.ProgressMarquee(true);
        // Only a terminal shows the spinner, so only then does it need a timer.
        if (m_dispatcher != nullptr && m_console.ProgressOnTerminal()) {
            m_spinning = true;
            m_dispatcher->SetTimer(TIMER_SPINNER, SPINNER_INTERVAL_MS,
                                   [this] { m_console.ProgressTick(); });
        }
    }
    m_console.ProgressShow(true);
}

void HeadlessSurface::ProgressValue(int32_t value) {
    m_console.ProgressPos(value);
}

void HeadlessSurface::ProgressPhase(const std::string& phase) {
    m_console.ProgressPhase(phase);
}

void HeadlessSurface::ProgressEnded() {
    StopSpinner();
    m_console.ProgressShow(false);
    m_console.ProgressMarquee(false);
}

void HeadlessSurface::StopSpinner() {
    if (!m_spinning) return;
    m_spinning = false;
    m_dispatcher->KillTimer(TIMER_SPINNER);
}

void HeadlessSurface::DeviceListChanged(const DeviceList& devices) {
    const DeviceEntry* selected = devices.Selected();
    m_selectedPath = selected != nullptr ? selected->path : std::string();
}

std::string CancelledText(bool asked) {
    return asked ? "cancelled: nothing was written."
                 : "cancelled: no terminal to ask (--yes answers OK); nothing was written.";
}

void HeadlessSurface::Notify(const Notice& notice) {
    Question(notice.text, notice.icon, MsgButtons::Ok);
}

MsgAnswer HeadlessSurface::Question(const std::string& text, MsgIcon icon, MsgButtons buttons) {
    if (buttons != MsgButtons::Ok) {
        const bool yes = m_confirm == Confirm::Yes || m_console.Ask(text);
        if (!yes) {
            m_declined = true;
            // Without a terminal nobody saw the question: it is shown for what
            // it would have asked, and the run ends as cancelled.
            const bool asked = m_console.CanAsk();
            if (!asked) m_console.Message("info: ", text);
            m_console.Message("error: ", CancelledText(asked));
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
            if (text == texts::IDS_OPEN_FAILED) ExplainOpenFailure();
            break;
    }
    return MsgAnswer::Ok;
}

// A device node that the user may not open is the usual cause on Linux; the
// message above cannot say so.
void HeadlessSurface::ExplainOpenFailure() {
    const std::string& path = m_selectedPath;
    if (path.rfind("/dev/", 0) != 0) return;
    if (access(path.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return;
    m_console.Message("error: ", "cannot open " + path +
                                     ": permission denied (the udev rules of the README grant "
                                     "access to the device's nodes).");
}

}  // namespace qzn::cli
