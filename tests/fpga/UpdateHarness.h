// A configurator on the recording surface and the manual dispatcher, wired to
// a simulated bus whose trace it keeps: the end-to-end setting of the update tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConfiguratorOnSurface.h"
#include "FakeSurface.h"
#include "ManualDispatcher.h"
#include "SimulatedBus.h"
#include "WindowResources.h"
#include "service/Configurator.h"
#include "service/ServiceTexts.h"
#include "service/ServiceTimers.h"

namespace qzn::test {

using Bytes = std::vector<uint8_t>;

inline std::string MakeTempDir() {
    char pattern[] = "/tmp/qzn_update_XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "/tmp";
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline Bytes ReadBytes(const std::string& path) {
    Bytes out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + got);
    std::fclose(f);
    return out;
}

inline sim::SimulatedBus::Options FastBus(int eraseBusyPolls = 1) {
    sim::SimulatedBus::Options options;
    options.reenumerationDelayMs = 5;
    options.eraseBusyPolls = eraseBusyPolls;
    options.stallLimitMs = 50;
    return options;
}

class UpdateHarness {
  public:
    explicit UpdateHarness(const sim::SimulatedBus::Options& options = FastBus())
        : m_dir(MakeTempDir()), bus(options) {
        bus.SetTraceSink([this](const std::string& line) {
            std::lock_guard lock(m_traceMutex);
            m_trace.push_back(line);
        });
        surface.m_controls[res::IDC_PROGRESS].visible = false;
    }
    ~UpdateHarness() {
        if (dlg) dlg->OnDestroy();
        dlg.reset();
        bus.SetTraceSink(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    const std::string& Dir() const { return m_dir; }
    std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }

    // Window initialisation with the program in the temporary folder (where
    // the boot programmer is looked for), then the start-up pass's request.
    void Start() {
        dlg = std::make_unique<test::ConfiguratorOnSurface>(surface, dispatcher, &bus, &bus);
        dlg->OnInitDialog(m_dir + "/configurator");
        WaitIdle();
    }
    // The same as a program's main starts it, with its settings.
    void StartWith(const ServiceSettings& settings) {
        dlg = std::make_unique<test::ConfiguratorOnSurface>(surface, dispatcher, &bus, &bus);
        dlg->Start(settings);
        WaitIdle();
    }
    // Serves the worker until no request is in progress and the UI side has
    // handled everything posted. False when that did not happen in time.
    // Every start shows the progress bar and every completion hides it; the
    // worker goes idle last, after the enable rule, and the timer step waits for it.
    bool WaitIdle(int realTimeoutMs = 30000) {
        const bool idle = dispatcher.RunUntil(
            [&] { return dlg->Idle() && !surface.IsControlVisible(res::IDC_PROGRESS); },
            realTimeoutMs);
        dispatcher.RunPending();
        return idle;
    }
    // The device changes that the bus made, as the window would get them.
    void DeviceChange() {
        bus.Settle();
        dlg->DevicesChanged();
        WaitIdle();
    }

    size_t TraceMark() {
        std::lock_guard lock(m_traceMutex);
        return m_trace.size();
    }
    std::vector<std::string> TraceSince(size_t mark) {
        std::lock_guard lock(m_traceMutex);
        return {m_trace.begin() + static_cast<long>(std::min(mark, m_trace.size())), m_trace.end()};
    }
    size_t LogMark() const { return surface.LogLines().size(); }
    std::vector<std::string> LogSince(size_t mark) const {
        const auto lines = surface.LogLines();
        return {lines.begin() + static_cast<long>(std::min(mark, lines.size())), lines.end()};
    }
    // Completions shown (a line without its end may carry one in its middle).
    int StatusLines() const {
        int n = 0;
        const std::string log = surface.Log();
        for (size_t at = log.find("Transfer status: "); at != std::string::npos;
             at = log.find("Transfer status: ", at + 1)) {
            ++n;
        }
        return n;
    }
    // Boxes whose text is text, or starts with it (a question followed by the
    // facts it is asked about).
    int BoxesWith(const std::string& text) const {
        int n = 0;
        for (const auto& box : surface.m_boxes) n += box.text.rfind(text, 0) == 0;
        return n;
    }

  private:
    std::string m_dir;
    std::mutex m_traceMutex;
    std::vector<std::string> m_trace;

  public:
    sim::SimulatedBus bus;
    FakeSurface surface;
    ManualDispatcher dispatcher;
    std::unique_ptr<test::ConfiguratorOnSurface> dlg;
};

// Trace lines that start with prefix.
inline std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                         const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

inline std::string Hex(const Bytes& bytes) {
    static const char* DIGITS = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += DIGITS[b >> 4];
        s += DIGITS[b & 15];
    }
    return s;
}

}  // namespace qzn::test
