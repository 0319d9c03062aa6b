/*
 * Holds the pattern device's signal, plug state and arrival counter, and changes them at set times
 * from a single timeline thread. Scripts and bounces become steps sorted by time; the thread waits
 * for the front step and applies it through the same setters that other callers use. Where both
 * mutexes are needed, m_hotplugMutex is taken before m_mutex, and the callback runs with only the
 * first one held. A callback that changes the plug state or the callback itself would therefore
 * deadlock.
 */
#include "SimulationState.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qzn::capture {

std::optional<SignalInfo> ParseSignal(const std::string& text) {
    SignalInfo s;
    if (text.empty() || text == "none") {
        // No signal is a valid result with zero sizes; an empty optional is kept for malformed
        // text.
        s.width = s.height = s.rate = s.interlaced = 0;
        return s;
    }
    std::string body = text;
    const auto at = body.find('@');
    if (at != std::string::npos) {
        const std::string audio = body.substr(at + 1);
        if (audio == "44.1")
            s.audio48k = 0;
        else if (audio != "48")
            return std::nullopt;
        body.resize(at);
    }
    // Digits only, at most five of them: a number too long for an int would wrap
    // into another, valid-looking size.
    size_t pos = 0;
    auto number = [&](int& value) {
        const size_t start = pos;
        value = 0;
        // Reads up to a sixth digit so that a number that is too long is noticed and refused,
        // while the value still fits an int.
        while (pos < body.size() && pos - start < 6 && body[pos] >= '0' && body[pos] <= '9')
            value = value * 10 + (body[pos++] - '0');
        return pos > start && pos - start <= 5;
    };
    int w = 0, h = 0, rate = 0;
    // The order of the tests matters, as each one moves pos on. "1920x1080i50" gives w 1920, h
    // 1080, scan 'i' and rate 50, with pos at the end.
    if (!number(w) || pos >= body.size() || body[pos++] != 'x' || !number(h) || pos >= body.size())
        return std::nullopt;
    const char scan = body[pos++];
    if ((scan != 'p' && scan != 'i') || !number(rate) || pos != body.size()) return std::nullopt;
    // Sizes a frame buffer can hold; even heights so a field is exact.
    if (w < 16 || h < 16 || w > 8192 || h > 4320 || rate < 1 || rate > 240 || (w % 2) || (h % 2))
        return std::nullopt;
    s.width = w;
    s.height = h;
    s.rate = rate;
    s.interlaced = scan == 'i' ? 1 : 0;
    return s;
}

SimulationState::SimulationState() {
    // The literal must stay parseable, since the optional is dereferenced unchecked.
    m_signal = *ParseSignal("1920x1080p60");
}

SimulationState::~SimulationState() {
    StopTimeline();
}

SignalInfo SimulationState::Signal() const {
    std::lock_guard lock(m_mutex);
    return m_signal;
}

void SimulationState::SetSignal(const SignalInfo& signal) {
    std::lock_guard lock(m_mutex);
    m_signal = signal;
}

bool SimulationState::Plugged() const {
    std::lock_guard lock(m_mutex);
    return m_plugged;
}

uint64_t SimulationState::Generation() const {
    std::lock_guard lock(m_mutex);
    // The counter starts at 1 and only grows, so 0 never equals the generation of a plugged
    // device.
    return m_plugged ? m_generation : 0;
}

void SimulationState::SetPlugged(bool plugged) {
    std::lock_guard hotplugLock(m_hotplugMutex);
    Hotplug callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // Setting the present state again neither counts as an arrival nor calls back.
        if (m_plugged == plugged) return;
        m_plugged = plugged;
        if (plugged) ++m_generation;
        callback = m_hotplug;
        context = m_hotplugContext;
    }
    if (callback) callback(context, plugged ? 1 : 0);
}

void SimulationState::SetHotplug(Hotplug callback, void* context) {
    std::lock_guard hotplugLock(m_hotplugMutex);
    std::lock_guard lock(m_mutex);
    m_hotplug = callback;
    m_hotplugContext = context;
}

void SimulationState::NotifyHotplug(bool added) {
    std::lock_guard hotplugLock(m_hotplugMutex);
    Hotplug callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(m_mutex);
        callback = m_hotplug;
        context = m_hotplugContext;
    }
    if (callback) callback(context, added ? 1 : 0);
}

void SimulationState::Bounce(int delayMs) {
    // Takes both mutexes itself, so it has to run before m_mutex is locked here.
    SetPlugged(false);
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // Step times count from m_timelineStart. With a timeline running for 5000 ms, a delay of 1000
    // is stored as 6000; without a thread the start is now and it is stored as 1000.
    if (!m_timeline.joinable()) m_timelineStart = now;
    const auto at =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - m_timelineStart).count() +
        delayMs;
    m_steps.push_back({at, "plug"});
    std::stable_sort(m_steps.begin(), m_steps.end(),
                     [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
    if (!m_timeline.joinable()) {
        m_quit = false;
        m_timeline = std::thread(&SimulationState::TimelineLoop, this);
    }
    // The new step may be due before the one the thread is waiting for, so the thread must look
    // again.
    m_cv.notify_all();
}

std::optional<std::string> BadScriptStep(const std::string& script) {
    size_t begin = 0;
    while (begin < script.size()) {
        size_t end = script.find(';', begin);
        if (end == std::string::npos) end = script.size();
        const std::string item = script.substr(begin, end - begin);
        begin = end + 1;
        // Allows a trailing or doubled ';'.
        if (item.empty()) continue;
        const auto colon = item.find(':');
        const std::string ms = item.substr(0, colon);
        // Nine digits reach 999999999 ms, about 11.5 days.
        const bool number = !ms.empty() && ms.size() <= 9 &&
                            ms.find_first_not_of("0123456789") == std::string::npos;
        if (colon == std::string::npos || !number) return item;
        const std::string action = item.substr(colon + 1);
        if (action != "unplug" && action != "plug" && !ParseSignal(action)) return item;
    }
    return std::nullopt;
}

void SimulationState::RunScript(const std::string& script) {
    std::vector<Step> steps;
    size_t begin = 0;
    while (begin < script.size()) {
        size_t end = script.find(';', begin);
        if (end == std::string::npos) end = script.size();
        const std::string item = script.substr(begin, end - begin);
        const auto colon = item.find(':');
        if (colon != std::string::npos)
            steps.push_back({std::atoll(item.substr(0, colon).c_str()), item.substr(colon + 1)});
        begin = end + 1;
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
    // Assigning to a std::thread that is still joinable ends the process, so the old thread is
    // joined first. It is done before locking, because StopTimeline locks m_mutex. For the same
    // reason as the join, this must not run on the timeline thread.
    StopTimeline();
    std::lock_guard lock(m_mutex);
    m_steps = std::move(steps);
    m_timelineStart = std::chrono::steady_clock::now();
    m_quit = false;
    m_timeline = std::thread(&SimulationState::TimelineLoop, this);
}

void SimulationState::StopTimeline() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so the loop cannot miss the wake-up between testing m_quit and
        // starting to wait.
        m_quit = true;
        m_cv.notify_all();
    }
    // Joined without m_mutex, which the loop needs in order to see m_quit. A step in progress,
    // with its callback, finishes first.
    if (m_timeline.joinable()) m_timeline.join();
    std::lock_guard lock(m_mutex);
    m_steps.clear();
}

void SimulationState::TimelineLoop() {
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        if (m_steps.empty()) {
            // The thread outlives its last step, so Bounce can hand it more.
            m_cv.wait(lock);
            continue;
        }
        const auto due = m_timelineStart + std::chrono::milliseconds(m_steps.front().atMs);
        // Woken before the due time: start over, as m_quit may be set or an earlier step may now
        // be in front.
        if (m_cv.wait_until(lock, due) != std::cv_status::timeout &&
            std::chrono::steady_clock::now() < due)
            continue;
        const std::string action = m_steps.front().action;
        m_steps.erase(m_steps.begin());
        // Apply's setters lock m_mutex themselves and it is not recursive; the action was copied
        // because the list may change meanwhile.
        lock.unlock();
        Apply(action);
        lock.lock();
    }
}

void SimulationState::Apply(const std::string& action) {
    if (action == "unplug") {
        SetPlugged(false);
    } else if (action == "plug") {
        SetPlugged(true);
    } else if (auto signal = ParseSignal(action)) {
        SetSignal(*signal);
    } else {
        std::fprintf(stderr, "qzn-kvt-742q-sdk: ignored simulation step \"%s\"\n", action.c_str());
    }
}

}  // namespace qzn::capture
