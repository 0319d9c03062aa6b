/*
 * Runs a throwaway PostgreSQL cluster by starting its command line programs as child processes,
 * and talks to it through libpq. The constructor makes the cluster with initdb, starts the server
 * and then forks a guard process; a step that fails leaves its log in m_failure instead of
 * throwing. Server commands go through Run, which gives up root first. The destructor stops the
 * server before it dismisses the guard, and the folder goes last, as a member. Start and Stop can
 * be called in between to play a server that goes away and comes back on the same data.
 */
#include "PgServer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qzn::history::test {

namespace {
// With TCP off, the port only names the socket file inside the server's own folder, so servers of
// several test runs do not collide.
constexpr const char* PORT = "5432";
}

// Gives the path of the first program that cannot be executed, or an empty string when all three
// can.
std::string PgServer::Missing() {
    for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
        const std::string path = std::string(PG_BIN) + "/" + program;
        if (access(path.c_str(), X_OK) != 0) return path;
    }
    return {};
}

int PgServer::Run(const std::vector<std::string>& arguments) {
    const std::string log = m_folder / "commands.log";
    const pid_t child = fork();
    if (child == 0) {
        // Moves to the server's folder, as the unprivileged user may have no access to the
        // directory the tests were started in.
        if (chdir(m_folder.Path().c_str()) != 0) _exit(126);
        // Groups first, then the group id, the user id last: once the user id is given up, the
        // process may no longer change the others.
        if (RunningAsRoot() && (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 ||
                                setuid(UNPRIVILEGED_ID) != 0)) {
            _exit(126);
        }
        // Opened after the change of user, so the log belongs to the user the program runs as.
        // Appending keeps the output of earlier commands.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return WaitChild(child);
}

PgServer::PgServer() {
    GiveToUnprivileged(m_folder.Path());
    { std::ofstream(m_folder / "password") << PG_PASSWORD << "\n"; }
    // Done again now that the password file exists, because initdb has to read it as the
    // unprivileged user.
    GiveToUnprivileged(m_folder.Path());
    const int code = Run({std::string(PG_BIN) + "/initdb", "-D", m_folder / "data", "-U", "qzn",
                          "--pwfile=" + (m_folder / "password"), "--auth=scram-sha-256", "-E",
                          "UTF8", "--locale=C", "--no-sync"});
    if (code != 0) {
        std::ifstream log(m_folder / "commands.log");
        std::stringstream text;
        text << log.rdbuf();
        m_failure = "initdb failed (" + std::to_string(code) + "): " + text.str();
        return;
    }
    if (Start()) StartGuard();
}

PgServer::~PgServer() {
    if (m_running) Stop("immediate");
    if (m_guard > 0) {
        const char done = 'd';
        // One byte tells the guard that all is cleaned up. If it cannot be sent the guard is
        // killed, or it would take the closed pipe for a crash.
        if (write(m_guardPipe, &done, 1) != 1) kill(m_guard, SIGKILL);
        close(m_guardPipe);
        WaitChild(m_guard);
    }
}

void PgServer::StartGuard() {
    int fds[2];
    // The pipe closes on exec, so programs started later, the server among them, do not hold its
    // write end open.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    m_guard = fork();
    if (m_guard == 0) {
        // With its own copy of the write end open, the guard would never see the pipe end when the
        // test process dies.
        close(fds[1]);
        // Nothing of the test runner's output stays open through the guard.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        char byte;
        ssize_t n;
        // Blocks for the test's whole life. One byte means a normal end; 0 means that the last
        // write end was closed without one.
        while ((n = read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) _exit(0);
        // The test process is gone without stopping its server.
        Stop("immediate");
        std::error_code error;
        std::filesystem::remove_all(m_folder.Path(), error);
        _exit(0);
    }
    close(fds[0]);
    m_guardPipe = fds[1];
}

bool PgServer::Start() {
    const std::string options =
        "-c listen_addresses='' -c fsync=off -k " + m_folder.Path() + " -p " + PORT;
    const int code = Run({std::string(PG_BIN) + "/pg_ctl", "-D", m_folder / "data", "-l",
                          m_folder / "server.log", "-o", options, "-w", "-t", "60", "start"});
    if (code != 0) {
        std::ifstream log(m_folder / "server.log");
        std::stringstream text;
        text << log.rdbuf();
        m_failure = "the server did not start (" + std::to_string(code) + "): " + text.str();
        return false;
    }
    m_running = true;
    return true;
}

bool PgServer::Stop(const char* mode) {
    const int code = Run({std::string(PG_BIN) + "/pg_ctl", "-D", m_folder / "data", "-m", mode,
                          "-w", "-t", "60", "stop"});
    // A failed stop leaves the flag set, so the destructor tries once more.
    m_running = code != 0;
    return code == 0;
}

std::string PgServer::Url(const std::string& database) const {
    // The host part stays empty and the socket folder goes in as a parameter: libpq takes a host
    // that begins with a slash as a socket folder.
    return "postgresql://qzn:" + std::string(PG_PASSWORD) + "@/" + database +
           "?host=" + m_folder.Path() + "&port=" + PORT;
}

std::string PgServer::UrlWithoutPassword(const std::string& database) const {
    return "postgresql://qzn@/" + database + "?host=" + m_folder.Path() + "&port=" + PORT;
}

bool PgServer::CreateDatabase(const std::string& name) {
    const auto rows = Query("postgres", "CREATE DATABASE " + name);
    // Query gives no rows for a command that succeeded and one row with the error for one that
    // failed.
    return rows.empty();
}

std::vector<std::vector<std::string>> PgServer::Query(const std::string& database,
                                                      const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    PGconn* connection = PQconnectdb(Url(database).c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        rows.push_back({std::string("connection failed: ") + PQerrorMessage(connection)});
        PQfinish(connection);
        return rows;
    }
    PGresult* result = PQexec(connection, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
        for (int r = 0; r < PQntuples(result); ++r) {
            std::vector<std::string> row;
            // libpq gives an empty string for a NULL, so the two look the same to callers.
            for (int c = 0; c < PQnfields(result); ++c) row.push_back(PQgetvalue(result, r, c));
            rows.push_back(row);
        }
    } else if (status != PGRES_COMMAND_OK) {
        rows.push_back({std::string("query failed: ") + PQerrorMessage(connection)});
    }
    PQclear(result);
    PQfinish(connection);
    return rows;
}

}  // namespace qzn::history::test
