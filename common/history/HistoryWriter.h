// What an operation calls when a write ends: the record is kept locally, then
// what waits is sent to the shared server when one is set. It never fails the
// caller: whatever goes wrong comes back as warnings for the client to print.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "HistoryRecord.h"
#include "HistorySettings.h"

namespace qzn::history {

class HistoryWriter {
  public:
    // settings.warning (a settings file not understood) comes back with the
    // first record written.
    explicit HistoryWriter(HistorySettings settings);

    // Keeps the record (its station taken from the settings when it has
    // none) and sends what waits to the shared server. The send runs on a
    // thread of its own that is waited for sendWait at most: a server that
    // connects but then stalls cannot hold up the caller either. A send
    // still running then goes on in the background and its records stay
    // unsent locally until it commits (a later write sends them otherwise).
    std::vector<std::string> Write(HistoryRecord record);

    // How long Write waits for the shared send (the connect timeout).
    void SetSendWait(std::chrono::milliseconds wait) { m_sendWait = wait; }

  private:
    HistorySettings m_settings;
    std::string m_pendingWarning;
    std::chrono::milliseconds m_sendWait;
};

}  // namespace qzn::history
