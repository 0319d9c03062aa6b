#include "HistoryWriter.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "HistoryStore.h"
#include "SharedHistory.h"

namespace qzn::history {

namespace {

// What the caller and the sending thread share: the thread may outlive the
// caller's wait, so it holds it too.
struct SendState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    SendOutcome outcome;
};

std::string WaitText(std::chrono::milliseconds wait) {
    return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                    : std::to_string(wait.count()) + " ms";
}

}  // namespace

HistoryWriter::HistoryWriter(HistorySettings settings)
    : m_settings(std::move(settings)),
      m_pendingWarning(m_settings.warning),
      m_sendWait(std::chrono::seconds(CONNECT_TIMEOUT_SECONDS)) {}

std::vector<std::string> HistoryWriter::Write(HistoryRecord record) {
    std::vector<std::string> warnings;
    if (!m_pendingWarning.empty()) warnings.push_back(std::move(m_pendingWarning));
    m_pendingWarning.clear();
    if (record.stationName.empty()) record.stationName = m_settings.stationName;
    {
        HistoryStore store(m_settings.databasePath);
        if (auto warning = store.Add(record); !warning.empty()) {
            // Nothing new to send; what waits goes with the next record kept.
            warnings.push_back(std::move(warning));
            return warnings;
        }
    }
    if (m_settings.serverUrl.empty()) return warnings;

    auto state = std::make_shared<SendState>();
    std::thread([state, path = m_settings.databasePath, url = m_settings.serverUrl] {
        // A store of the thread's own: the caller may be gone when it ends.
        HistoryStore store(path);
        SendOutcome outcome = SendPending(store, url);
        std::lock_guard lock(state->mutex);
        state->outcome = std::move(outcome);
        state->finished = true;
        state->done.notify_all();
    }).detach();

    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, m_sendWait, [&] { return state->finished; })) {
        warnings.push_back("the shared history at " + ServerForPeople(m_settings.serverUrl) +
                           " did not answer within " + WaitText(m_sendWait) +
                           ": the record is kept here and sent once it does");
    } else if (!state->outcome.warning.empty()) {
        warnings.push_back(state->outcome.warning);
    }
    return warnings;
}

}  // namespace qzn::history
