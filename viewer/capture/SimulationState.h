// Shared state of the pattern device: its signal, whether it is plugged, and
// its plug generation (which changes on every arrival, so a stale device list
// can be told apart).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureSource.h"

namespace qzn::capture {

// "1920x1080p60", "1920x1080i50@44.1", "none". Nothing when malformed.
std::optional<SignalInfo> ParseSignal(const std::string& text);

// The first step of a timeline "<ms>:<action>;..." that cannot be read
// (an action is a signal, "unplug" or "plug"); nothing when all can.
std::optional<std::string> BadScriptStep(const std::string& script);

class SimulationState {
  public:
    using Hotplug = void (*)(void*, int);

    SimulationState();
    ~SimulationState();

    SignalInfo Signal() const;
    void SetSignal(const SignalInfo& signal);
    bool Plugged() const;
    uint64_t Generation() const;
    void SetPlugged(bool plugged);
    void SetHotplug(Hotplug callback, void* context);
    // Reports a change of another device of the library's (a V4L2 device's
    // emulated re-enumeration or loss) through the same callback.
    void NotifyHotplug(bool added);
    // Unplug now, plug again after delayMs (on the timeline thread).
    void Bounce(int delayMs);
    // Starts a timeline "<ms>:<action>;..." (see QZN_KVT_Simulation.h).
    void RunScript(const std::string& script);
    void StopTimeline();

    // Drawing statistics of the pattern device.
    void CountFrame(int64_t drawNs) {
        ++m_frames;
        m_drawNs += drawNs;
    }
    int64_t Frames() const { return m_frames.load(); }
    int64_t DrawNs() const { return m_drawNs.load(); }

  private:
    struct Step {
        int64_t atMs;
        std::string action;
    };
    void TimelineLoop();
    void Apply(const std::string& action);

    // Held while the hotplug callback runs, so that after SetHotplug returns
    // no call to the previous callback is still in flight.
    std::mutex m_hotplugMutex;
    // Protects every member below except the thread object itself.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    SignalInfo m_signal;
    bool m_plugged = true;
    uint64_t m_generation = 1;
    Hotplug m_hotplug = nullptr;
    void* m_hotplugContext = nullptr;
    std::vector<Step> m_steps;  // sorted by time, relative to m_timelineStart
    std::chrono::steady_clock::time_point m_timelineStart;
    bool m_quit = false;
    std::thread m_timeline;
    std::atomic<int64_t> m_frames{0};
    std::atomic<int64_t> m_drawNs{0};
};

}  // namespace qzn::capture
