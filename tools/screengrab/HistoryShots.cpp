// The History window with a few writes, for the docs' picture:
// history_shots DATABASE SECONDS fills DATABASE when it holds nothing, shows
// the window at the screen's corner for SECONDS, then ends (run.sh's way:
// qzn-screengrab takes the picture meanwhile, under Xvfb).
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "HistoryStore.h"
#include "HistoryWindow.h"
#include "Sha256.h"

namespace {

using qzn::history::HistoryRecord;

// Adds the sample rows through a HistoryStore, but only when a default query finds no record, so a
// second run on the same database adds no duplicates. The store is a local object, destroyed on
// return, before main opens the window on the same path.
void Fill(const std::string& path) {
    qzn::history::HistoryStore store(path);
    if (!store.Find({}).records.empty()) return;
    // The rows are meant to differ in outcome as well as in road. Serial KV7420121 appears twice:
    // its FPGA write fails at 10:30 with code 4 and passes at 10:34. A zero code goes with an
    // empty step, a non-zero one with the step's name, so keep the two in agreement when adding a
    // row.
    const struct {
        const char* started;
        const char* station;
        const char* serial;
        qzn::history::HistoryOperation operation;
        qzn::history::HistoryRoad road;
        const char* file;
        uint64_t size;
        const char* before;
        const char* after;
        qzn::history::HistoryVerify verify;
        int32_t code;
        const char* step;
        int64_t durationMs;
    } writes[] = {
        {"2026-12-16T08:12:04.120Z", "line-1", "KV7420118",
         qzn::history::HistoryOperation::FirmwareWrite, qzn::history::HistoryRoad::Hid,
         "Update.img", 126976, "V1.02.0003", "V1.03.0001", qzn::history::HistoryVerify::Passed, 0,
         "", 41230},
        {"2026-12-16T08:13:10.560Z", "line-1", "KV7420119",
         qzn::history::HistoryOperation::FirmwareWrite, qzn::history::HistoryRoad::Hid,
         "Update.img", 126976, "V1.02.0003", "V1.03.0001", qzn::history::HistoryVerify::Passed, 0,
         "", 40870},
        {"2026-12-16T09:02:44.003Z", "line-2", "KV7420120",
         qzn::history::HistoryOperation::FirmwareWrite, qzn::history::HistoryRoad::BootLoader,
         "Update.img", 126976, "(boot loader)", "V1.03.0001", qzn::history::HistoryVerify::Passed,
         0, "", 58410},
        {"2026-12-16T10:30:12.900Z", "line-2", "KV7420121",
         qzn::history::HistoryOperation::FpgaWrite, qzn::history::HistoryRoad::Fpga,
         "kvt742q_top_v2.4.bit", 1191788, "0x0203", "0x0204", qzn::history::HistoryVerify::Failed,
         4, "Verify", 95120},
        {"2026-12-16T10:34:55.410Z", "line-2", "KV7420121",
         qzn::history::HistoryOperation::FpgaWrite, qzn::history::HistoryRoad::Fpga,
         "kvt742q_top_v2.4.bit", 1191788, "0x0203", "0x0204", qzn::history::HistoryVerify::Passed,
         0, "", 96300},
        {"2026-12-17T07:45:31.250Z", "bench-3", "KV7420007",
         qzn::history::HistoryOperation::ReadBack, qzn::history::HistoryRoad::Fpga,
         "saved-design.bit", 1191788, "0x0204", "0x0204", qzn::history::HistoryVerify::NotRun, 0,
         "", 30520},
        {"2026-12-17T08:01:09.780Z", "bench-3", "KV7420007",
         qzn::history::HistoryOperation::FirmwareWrite, qzn::history::HistoryRoad::Hid,
         "Update-1.3.1.img", 127488, "V1.03.0001", "V1.03.0001",
         qzn::history::HistoryVerify::NotRun, 6, "Open", 1210},
    };
    for (const auto& w : writes) {
        HistoryRecord record = qzn::history::NewHistoryRecord();
        record.startedUtc = w.started;
        record.endedUtc = w.started;
        record.durationMs = w.durationMs;
        record.stationName = w.station;
        record.deviceSerial = w.serial;
        record.devicePath = "/dev/hidraw2";
        record.operation = w.operation;
        record.road = w.road;
        record.fileName = w.file;
        record.fileSize = w.size;
        // No firmware file is read here: the digest is taken over the file name joined to the
        // version after the write. Rows that agree in both get the same digest, as the three
        // Update.img rows do, while Update-1.3.1.img gets another one.
        const std::string seed = std::string(w.file) + w.after;
        record.fileSha256 =
            qzn::history::Sha256Hex(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        record.versionBefore = w.before;
        record.versionAfter = w.after;
        record.verify = w.verify;
        record.resultCode = w.code;
        record.resultStep = w.step;
        // Only the failed verify row has code 4, so it alone is given an address; 0x00012000 is
        // 73728, which lies within its 1191788 bytes. The other rows keep what NewHistoryRecord
        // set.
        if (w.code == 4) record.resultAddress = 0x00012000;
        record.program = "qznctl";
        record.programVersion = "1.3.0";
        // Add reports trouble as text, and an empty text means none. A warning is printed and the
        // loop goes on, so one bad row does not stop the rest.
        if (const auto warning = store.Add(record); !warning.empty()) {
            std::fprintf(stderr, "history_shots: %s\n", warning.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: history_shots DATABASE SECONDS\n");
        return 64;
    }
    Fill(argv[1]);
    QApplication app(argc, argv);
    qzn::HistoryWindow* window = qzn::ShowHistoryWindow(nullptr, argv[1]);
    window->move(0, 0);
    // The argument is whole seconds: 3 gives 3000 ms. Text that is not a number reads as 0, which
    // ends the program as soon as the event loop runs.
    QTimer::singleShot(std::atoi(argv[2]) * 1000, &app, &QApplication::quit);
    const int status = app.exec();
    // The window has to go while app still exists, since Qt widgets must not outlive the
    // QApplication, which is destroyed when main returns.
    delete window;
    return status;
}
