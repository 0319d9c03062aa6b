// The shared history of a production line: every record also goes to one
// PostgreSQL database, through libpq. The local store is the outbox: a record
// is marked sent only once the server committed it, and the server keeps a
// record sent twice once (its id is the key), so nothing is lost or doubled.
#pragma once

#include <cstddef>
#include <string>

#include "HistoryStore.h"

namespace qzn::history {

// The server's tables' version (table qzn_history_schema).
constexpr int SHARED_SCHEMA_VERSION = 1;
// A server that cannot be reached holds a caller up this long at most.
constexpr int CONNECT_TIMEOUT_SECONDS = 3;

// The connection setting as it may be printed: its host, port, database and
// user, never its password; "(a connection setting that cannot be read)"
// when libpq cannot parse it.
std::string ServerForPeople(const std::string& url);

struct SendOutcome {
    size_t sent = 0;      // records the server committed in this call
    size_t waiting = 0;   // records still waiting to be sent
    std::string warning;  // why some could not be sent; never holds the password
};

// Sends every record of the store not yet sent, oldest first, and marks each
// sent once the server committed it. The tables are made when missing. An
// empty url (no shared server) sends nothing.
SendOutcome SendPending(HistoryStore& store, const std::string& url);

}  // namespace qzn::history
