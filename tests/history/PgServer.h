// A PostgreSQL server of the test's own: Debian's binaries, a cluster made
// with initdb in a temporary folder, listening on a Unix socket there only,
// with a password for its one user. Run as nobody when the tests run as root
// (initdb refuses root). Stopped and removed with the object.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "HistoryTestSupport.h"

namespace qzn::history::test {

constexpr const char* PG_BIN = "/usr/lib/postgresql/15/bin";
constexpr const char* PG_PASSWORD = "pw-7Hq2-secret";

class PgServer {
  public:
    // Empty when the server's programs are there, else what is missing.
    static std::string Missing();

    PgServer();
    ~PgServer();
    // Empty when it runs, else what went wrong (with the server's log).
    const std::string& Failure() const { return m_failure; }

    bool Start();
    // mode: "fast" (sessions ended), "immediate" (as a crash).
    bool Stop(const char* mode);

    // A connection URI with the password, for a database made on demand.
    std::string Url(const std::string& database) const;
    std::string UrlWithoutPassword(const std::string& database) const;
    const std::string& SocketFolder() const { return m_folder.Path(); }

    // Makes an empty database; false when it could not.
    bool CreateDatabase(const std::string& name);
    // The rows a query gives, each as its fields' texts; one row with the error when it fails.
    std::vector<std::vector<std::string>> Query(const std::string& database,
                                                const std::string& sql);

  private:
    int Run(const std::vector<std::string>& arguments);
    // A process that stops the server and removes its folder when this one
    // ends without doing so (a crash, the test runner's timeout).
    void StartGuard();

    TempFolder m_folder;
    std::string m_failure;
    bool m_running = false;
    int m_guardPipe = -1;
    pid_t m_guard = -1;
};

}  // namespace qzn::history::test
