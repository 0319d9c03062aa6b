#include "Qznctl.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <system_error>

#include "CommandLine.h"
#include "HeadlessSurface.h"
#include "LoopDispatcher.h"
#include "Resource.h"
#include "USB3Dlg.h"
#include "core/FileBytes.h"
#include "device/DeviceIdentity.h"
#include "device/DlgCommunication.h"
#include "device/InputResolution.h"
#include "protocol/FlashLayout.h"

namespace qzn::cli {

using namespace res;

namespace {

std::string JoinWords(const std::vector<std::string>& words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

// What a file dialog gives: the full path (the name itself if that fails).
std::string FullPath(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(name, ec);
    return ec ? name : full.string();
}

int ExitOf(int32_t result) {
    return result >= 0 && result <= 9 ? result : 1;
}

// ---------------------------------------------------------------- the controller

// The window's controller, counting the requests it carried out and keeping
// each kind's last result for the exit status. Nothing else differs.
class HeadlessDlg final : public CUSB3Dlg {
  public:
    using CUSB3Dlg::CUSB3Dlg;
    ~HeadlessDlg() override { OnDestroy(); }

    int Carried(WorkerRequest kind) const { return m_carried[static_cast<size_t>(kind)].load(); }
    int32_t Result(WorkerRequest kind) const { return m_results[static_cast<size_t>(kind)].load(); }

  protected:
    int32_t CarryOutRequest(WorkerRequest kind) override {
        const int32_t result = CUSB3Dlg::CarryOutRequest(kind);
        if (kind >= 0 && kind < Quit) {
            // Stored before the completion is posted, so the UI thread sees it
            // once that completion has been handled.
            m_results[static_cast<size_t>(kind)] = result;
            ++m_carried[static_cast<size_t>(kind)];
        }
        return result;
    }

  private:
    std::array<std::atomic<int>, Quit + 1> m_carried{};
    std::array<std::atomic<int32_t>, Quit + 1> m_results{};
};

// Device changes are polled on this timer when no monitor reports them.
constexpr int TIMER_POLL_CHANGES = 0x7E01;
constexpr int POLL_CHANGES_MS = 500;
// A device that came back is used once no change has arrived for this long.
constexpr int QUIET_MS = 500;
// How long a reset device may take to leave the bus before it is taken as gone and back.
constexpr int LEAVE_WAIT_MS = 10000;
constexpr int FOREVER_MS = INT_MAX;

class Session {
  public:
    explicit Session(const Environment& env)
        : m_env(env),
          m_console(*env.out, *env.err, *env.in, env.errIsTerminal, env.inIsTerminal),
          m_surface(m_console, &m_loop, IDC_STATUS_LOG, IDC_PROGRESS),
          m_dlg(m_surface, m_loop, env.hid, env.usb) {
        // The window template's text of the format readout.
        m_surface.SetControlText(IDC_VIDEO_FORMAT, "1920x1080");
    }
    ~Session() { Shutdown(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int Run(const Command& command);

  private:
    using Clock = std::chrono::steady_clock;

    int Start(const Command& command);
    void Shutdown();
    void OnDeviceChange();

    bool Idle();
    void WaitIdle() {
        m_loop.RunUntil([this] { return Idle(); }, FOREVER_MS);
    }
    void Drain();
    int BoxCount(const HeadlessSurface* other) const {
        return m_surface.BoxCount() + (other != nullptr ? other->BoxCount() : 0);
    }
    int NotStarted(int boxesBefore, const HeadlessSurface* other);
    int RunRequest(WorkerRequest kind, const std::function<void()>& click,
                   const HeadlessSurface* other = nullptr);
    bool WaitForComeback(int removalsBefore, const std::string& path);

    int List();
    int Status();
    int UpdateFirmware();
    int FpgaWrite(const Command& command);
    int FpgaRead(const std::string& file);
    int Verify(const std::string& file, bool reset, int removalsBefore, const std::string& path);
    int Selection(int listId, WorkerRequest kind, const std::string& arg);
    int Register(CommTarget target, bool read, const std::vector<std::string>& operands);
    int HidPanel(bool read, const std::vector<std::string>& operands);
    int Version(bool fpga);

    const Environment& m_env;
    Console m_console;
    LoopDispatcher m_loop;
    HeadlessSurface m_surface;
    HeadlessDlg m_dlg;

    bool m_monitoring = false;
    bool m_polling = false;
    bool m_shutDown = false;
    // Removals seen by the monitor's thread or by a polled pass.
    std::atomic<int> m_removals{0};
    Clock::time_point m_lastChange = Clock::now();
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

int Session::Run(const Command& command) {
    if (const int rc = Start(command); rc != 0) return rc;
    const std::string& c = command.name;
    const std::vector<std::string>& ops = command.operands;
    int rc = EXIT_SUCCESS_CODE;
    if (c == "list") {
        rc = List();
    } else if (c == "status") {
        rc = Status();
    } else if (c == "update-firmware") {
        rc = UpdateFirmware();
    } else if (c == "fpga-write") {
        rc = FpgaWrite(command);
    } else if (c == "fpga-read") {
        rc = FpgaRead(ops[0]);
    } else if (c == "input") {
        rc = Selection(IDC_INPUT_LIST, SetInput, ops[0]);
    } else if (c == "resolution") {
        rc = Selection(IDC_RESOLUTION_LIST, SetResolution, ops[0]);
    } else if (c == "i2c-read" || c == "i2c-write") {
        rc = Register(TargetI2c, c == "i2c-read", ops);
    } else if (c == "lmh0394-read" || c == "lmh0394-write") {
        rc = Register(TargetLmh0394, c == "lmh0394-read", ops);
    } else if (c == "camera-read" || c == "camera-write") {
        rc = Register(TargetCamera, c == "camera-read", ops);
    } else if (c == "hid-read" || c == "hid-write") {
        rc = HidPanel(c == "hid-read", ops);
    } else if (c == "firmware-version" || c == "fpga-version") {
        rc = Version(c == "fpga-version");
    }
    Shutdown();
    return rc;
}

// As the window starts: the enumeration pass, the count line, the selected
// device opened and queried. Then the line that -d names is chosen as a user
// would choose it.
int Session::Start(const Command& command) {
    if (m_env.monitor != nullptr) {
        m_monitoring = m_env.monitor->Start(
            [this, alive = std::weak_ptr<bool>(m_alive)](const DeviceEvent& event) {
                if (!event.added) ++m_removals;
                m_loop.Post([this, alive] {
                    if (!alive.expired()) OnDeviceChange();
                });
            });
    }
    m_dlg.m_refuseSimulatorImages = m_env.realDevices;
    m_dlg.m_ownVendorId = m_env.ownVendorId;
    m_dlg.OnInitDialog(m_env.programPath);
    WaitIdle();

    if (command.deviceLine >= 0) {
        const int count = m_surface.ListCount(IDC_DEVICE_LIST);
        if (command.deviceLine >= count) {
            m_console.Message("error: ", "there is no line " + std::to_string(command.deviceLine) +
                                             " in the device list (" + std::to_string(count) +
                                             " line(s)).");
            return EXIT_NOT_STARTED;
        }
        m_surface.ListSetSelection(IDC_DEVICE_LIST, command.deviceLine);
        m_dlg.OnCbnSelendokDevice();
        WaitIdle();
    }
    return 0;
}

void Session::Shutdown() {
    if (m_shutDown) return;
    m_shutDown = true;
    if (m_monitoring) m_env.monitor->Stop();
    m_alive.reset();
    if (m_polling) m_loop.KillTimer(TIMER_POLL_CHANGES);
    m_dlg.OnDestroy();
    m_console.EndLogLine();
}

void Session::OnDeviceChange() {
    m_lastChange = Clock::now();
    m_dlg.OnDeviceChange(0, 0);
}

// No request handed over or running, its completion handled (that hides the
// progress bar), and no open waiting for a request to end.
bool Session::Idle() {
    return !m_dlg.RequestInProgress() && !m_surface.IsControlVisible(IDC_PROGRESS) &&
           !m_dlg.m_deferredOpen && !m_dlg.m_deferredSelection;
}

// Runs what is posted now (a dialog's request, a register result).
void Session::Drain() {
    bool done = false;
    m_loop.Post([&done] { done = true; });
    m_loop.RunUntil([&done] { return done; }, FOREVER_MS);
}

int Session::NotStarted(int boxesBefore, const HeadlessSurface* other) {
    // A handler that stopped without a box (a driver entry for a HID-only
    // request) would otherwise end without a word.
    if (BoxCount(other) == boxesBefore) m_console.Message("error: ", "no request was started.");
    return EXIT_NOT_STARTED;
}

// Clicks, waits for the request's completion and, on the boot-loader road,
// for the second request that the re-enumeration step starts.
int Session::RunRequest(WorkerRequest kind, const std::function<void()>& click,
                        const HeadlessSurface* other) {
    const int before = m_dlg.Carried(kind);
    const int boxes = BoxCount(other);
    click();
    Drain();
    WaitIdle();
    if (m_dlg.Carried(kind) == before) return NotStarted(boxes, other);
    int32_t result = m_dlg.Result(kind);

    const bool handOver = (kind == UpdateUsbFirmware && m_dlg.m_bootStage == 1) ||
                          (kind == ProgramFpga && m_dlg.m_bootStage == 4);
    if (result == ResultSuccess && handOver) {
        const int first = m_dlg.Carried(kind);
        if (!m_monitoring) {
            m_polling = true;
            m_loop.SetTimer(TIMER_POLL_CHANGES, POLL_CHANGES_MS, [this] { OnDeviceChange(); });
        }
        const bool back = m_loop.RunUntil([&] { return m_dlg.Carried(kind) > first && Idle(); },
                                          m_env.comebackTimeoutMs);
        if (m_polling) m_loop.KillTimer(TIMER_POLL_CHANGES);
        m_polling = false;
        if (!back) {
            m_console.Message("error: ", "the device did not come back as the boot programmer.");
            return ResultFailed;
        }
        result = m_dlg.Result(kind);
    }
    return ExitOf(result);
}

// After a reset the device leaves the bus and comes back booted from its
// flash. Waits for both, then for the passes they cause to settle, and keeps
// the device of the same path selected when it is there.
bool Session::WaitForComeback(int removalsBefore, const std::string& path) {
    if (!m_monitoring) {
        m_polling = true;
        m_loop.SetTimer(TIMER_POLL_CHANGES, POLL_CHANGES_MS, [this, &path] {
            OnDeviceChange();
            bool listed = false;
            for (int i = 0; i < m_surface.ListCount(IDC_DEVICE_LIST) && !listed; ++i) {
                listed = m_surface.ListItemText(IDC_DEVICE_LIST, i) == path;
            }
            if (!listed) ++m_removals;
        });
    }
    // A device that never seems to leave was quicker than the changes: go on.
    m_loop.RunUntil([&] { return m_removals.load() > removalsBefore; }, LEAVE_WAIT_MS);
    // The removal's pass may still be queued: until it has run, the list still
    // shows the device that left, so the quiet time counts from here.
    m_lastChange = Clock::now();
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_env.comebackTimeoutMs);
    bool back = false;
    while (!back && Clock::now() < deadline) {
        m_loop.RunUntil(
            [&] {
                return Idle() && m_dlg.m_deviceCount > 0 &&
                       m_surface.ListGetSelection(IDC_DEVICE_LIST) >= 0 &&
                       Clock::now() - m_lastChange >= std::chrono::milliseconds(QUIET_MS);
            },
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count()));
        back = Idle() && m_dlg.m_deviceCount > 0;
        if (!back) break;
        const int selected = m_surface.ListGetSelection(IDC_DEVICE_LIST);
        if (m_surface.ListItemText(IDC_DEVICE_LIST, selected) == path) break;
        for (int i = 0; i < m_surface.ListCount(IDC_DEVICE_LIST); ++i) {
            if (m_surface.ListItemText(IDC_DEVICE_LIST, i) != path) continue;
            m_surface.ListSetSelection(IDC_DEVICE_LIST, i);
            m_dlg.OnCbnSelendokDevice();
            WaitIdle();
            break;
        }
    }
    if (m_polling) m_loop.KillTimer(TIMER_POLL_CHANGES);
    m_polling = false;
    return back;
}

// ---------------------------------------------------------------- commands

int Session::List() {
    for (int i = 0; i < m_surface.ListCount(IDC_DEVICE_LIST); ++i) {
        const uint32_t tag = m_surface.ListItemData(IDC_DEVICE_LIST, i);
        char head[48];
        std::snprintf(head, sizeof head, "%d 0x%08x %s ", i, static_cast<unsigned>(tag),
                      IsBootLoaderProduct(tag) ? "boot" : "app");
        m_console.PrintLine(head + m_surface.ListItemText(IDC_DEVICE_LIST, i));
    }
    return EXIT_SUCCESS_CODE;
}

// What the start-up query (or the query of the line -d chose) read.
int Session::Status() {
    const int selected = m_surface.ListGetSelection(IDC_DEVICE_LIST);
    if (selected < 0) {
        m_console.Message("info: ", IDS_SELECT_DEVICE);
        return EXIT_NOT_STARTED;
    }
    // A driver entry's query exchanges nothing and "succeeds": the lists would
    // show their first entries as if the device had reported them.
    if ((m_surface.ListItemData(IDC_DEVICE_LIST, selected) & DEVICE_SOURCE_HID) == 0) {
        m_console.Message("error: ", "the status is read only through the device's HID entry.");
        return EXIT_NOT_STARTED;
    }
    if (m_dlg.Carried(QueryVideoStatus) == 0) {
        m_console.Message("error: ", "the selected device was not queried.");
        return EXIT_NOT_STARTED;
    }
    const int32_t result = m_dlg.Result(QueryVideoStatus);
    if (result != ResultSuccess) {
        m_console.Message("error: ", std::string("the status query ended with \"") +
                                         TransferStatusText(result) + "\".");
        return ExitOf(result);
    }
    for (const auto& [label, id] :
         {std::pair<const char*, int>{"input", IDC_INPUT_LIST},
          std::pair<const char*, int>{"resolution", IDC_RESOLUTION_LIST}}) {
        const int entry = m_surface.ListGetSelection(id);
        m_console.PrintLine(std::string(label) + ": " + m_surface.ListItemText(id, entry) + " (" +
                            std::to_string(m_surface.ListItemData(id, entry)) + ")");
    }
    m_console.PrintLine("format: " + m_surface.GetControlText(IDC_VIDEO_FORMAT));
    return EXIT_SUCCESS_CODE;
}

// Over HID the device resets itself onto the new firmware: the update has
// worked only when it comes back running it.
int Session::UpdateFirmware() {
    const int selected = m_surface.ListGetSelection(IDC_DEVICE_LIST);
    const bool overHid = selected >= 0 && (m_surface.ListItemData(IDC_DEVICE_LIST, selected) &
                                           DEVICE_SOURCE_HID) != 0;
    const std::string path = m_surface.ListItemText(IDC_DEVICE_LIST, selected);
    const int removals = m_removals.load();
    const int rc = RunRequest(UpdateUsbFirmware, [this] { m_dlg.OnBnClickedUsbUpdate(); });
    if (rc != EXIT_SUCCESS_CODE || !overHid) return rc;
    if (!WaitForComeback(removals, path)) {
        m_console.Message("error: ", "the device did not come back after its reset.");
        return ResultFailed;
    }
    if (m_dlg.FirmwareFailedToStart()) {
        m_console.Message("error: ",
                          "the device came back in its boot loader: the firmware "
                          "written does not start.");
        return ResultFailed;
    }
    return rc;
}

int Session::FpgaWrite(const Command& command) {
    // The file dialog gives a full path.
    const std::string file = FullPath(command.operands[0]);
    const int selected = m_surface.ListGetSelection(IDC_DEVICE_LIST);
    const bool reset = selected >= 0 &&
                       (m_surface.ListItemData(IDC_DEVICE_LIST, selected) & DEVICE_SOURCE_HID) != 0;
    const std::string path = m_surface.ListItemText(IDC_DEVICE_LIST, selected);
    const int removals = m_removals.load();

    m_surface.SetFileAnswer(file);
    m_surface.SetConfirm(command.yes ? Confirm::Yes : Confirm::Ask);
    const int rc = RunRequest(ProgramFpga, [this] { m_dlg.OnBnClickedFpgaUpdate(); });
    m_surface.SetFileAnswer(std::nullopt);
    if (rc != EXIT_SUCCESS_CODE || !command.verify) return rc;
    return Verify(file, reset, removals, path);
}

int Session::FpgaRead(const std::string& file) {
    m_surface.SetFileAnswer(FullPath(file));
    const int rc = RunRequest(UploadFpga, [this] { m_dlg.OnBnClickedFpgaUpload(); });
    m_surface.SetFileAnswer(std::nullopt);
    return rc;
}

// Reads the FPGA region back with the window's "Upload" into a temporary file
// and compares it with the file written; the read-back holds exactly the length
// of the size record on both roads.
int Session::Verify(const std::string& file, bool reset, int removalsBefore,
                    const std::string& path) {
    std::vector<uint8_t> expected;
    if (ReadFileBytes(file, expected, FPGA_MAX_LENGTH) != FileRead::Ok) {
        m_console.Message("error: ", "verification cannot read " + file + ".");
        return ResultFailed;
    }
    if (reset && !WaitForComeback(removalsBefore, path)) {
        m_console.Message("error: ", "the device did not come back after its reset.");
        return ResultFailed;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string temp =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qznctl-verify-XXXXXX.bit";
    const int fd = mkstemps(temp.data(), 4);
    if (fd < 0) {
        m_console.Message("error: ", "verification cannot create a temporary file.");
        return ResultFailed;
    }
    close(fd);
    const int rc = FpgaRead(temp);
    std::vector<uint8_t> found;
    const FileRead read = ReadFileBytes(temp, found, FLASH_ADDRESS_LIMIT);
    std::remove(temp.c_str());
    if (rc != EXIT_SUCCESS_CODE) {
        // The write itself went through: a read-back that could not start is a failure.
        m_console.Message("error: ", "verification could not read the FPGA region back.");
        return rc == EXIT_NOT_STARTED ? ResultFailed : rc;
    }
    if (read != FileRead::Ok) found.clear();

    const size_t span = std::max(expected.size(), found.size());
    size_t differing = 0;
    size_t first = 0;
    for (size_t i = 0; i < span; ++i) {
        const bool same = i < expected.size() && i < found.size() && expected[i] == found[i];
        if (same) continue;
        if (differing++ == 0) first = i;
    }
    char line[160];
    if (differing == 0) {
        std::snprintf(line, sizeof line, "verify: %zu bytes match from flash address 0x%08x",
                      expected.size(), static_cast<unsigned>(FPGA_DATA_ADDRESS));
        m_console.PrintLine(line);
        return EXIT_SUCCESS_CODE;
    }
    auto byteText = [](const std::vector<uint8_t>& bytes, size_t i) {
        char text[8];
        if (i >= bytes.size()) return std::string("none");
        std::snprintf(text, sizeof text, "0x%02x", bytes[i]);
        return std::string(text);
    };
    std::snprintf(line, sizeof line,
                  "verify: first difference at flash address 0x%08x: expected %s, found %s; "
                  "%zu byte(s) differ",
                  static_cast<unsigned>(FPGA_DATA_ADDRESS + first),
                  byteText(expected, first).c_str(), byteText(found, first).c_str(), differing);
    m_console.PrintLine(line);
    m_console.Message("error: ", "verification found a difference.");
    return EXIT_VERIFY_MISMATCH;
}

// Chooses the list entry as a user would, then the list's selection handler.
int Session::Selection(int listId, WorkerRequest kind, const std::string& arg) {
    const int code = listId == IDC_INPUT_LIST ? FindInputCode(arg) : FindResolutionCode(arg);
    for (int i = 0; i < m_surface.ListCount(listId); ++i) {
        if (m_surface.ListItemData(listId, i) == static_cast<uint32_t>(code)) {
            m_surface.ListSetSelection(listId, i);
            break;
        }
    }
    return RunRequest(kind, [this, listId] {
        if (listId == IDC_INPUT_LIST) {
            m_dlg.OnCbnSelendokInput();
        } else {
            m_dlg.OnCbnSelendokResolution();
        }
    });
}

// The register dialog, filled in as a user would fill it, with Read or Write.
int Session::Register(CommTarget target, bool read, const std::vector<std::string>& operands) {
    HeadlessSurface dialogSurface(m_console, nullptr, -1, -1);
    CDlgCommunication dialog(m_dlg, target, dialogSurface);
    dialog.OnInitDialog();
    size_t next = 0;
    if (target == TargetI2c)
        dialogSurface.SetControlText(IDC_COMM_DEVICE_ADDRESS, operands[next++]);
    dialogSurface.SetControlText(IDC_COMM_REGISTER_ADDRESS, operands[next++]);
    if (read && target != TargetLmh0394) {
        dialogSurface.SetControlText(IDC_COMM_BYTE_COUNT, operands[next++]);
    }
    if (!read) dialogSurface.SetControlText(IDC_COMM_WRITE_DATA, JoinWords(operands, next));

    static const WorkerRequest READS[] = {ReadI2c, ReadLmh0394, ReadCamera};
    static const WorkerRequest WRITES[] = {WriteI2c, WriteLmh0394, WriteCamera};
    const WorkerRequest kind = (read ? READS : WRITES)[target - 1];
    const int rc = RunRequest(
        kind,
        [&] {
            if (read) {
                dialog.OnBnClickedRead();
            } else {
                dialog.OnBnClickedWrite();
            }
        },
        &dialogSurface);
    // The dialog shows the bytes when the main window's result reaches it.
    Drain();
    // A failed read leaves stale bytes in the dialog: they are not shown.
    if (read && rc == EXIT_SUCCESS_CODE) {
        m_console.PrintLine(dialogSurface.GetControlText(IDC_COMM_READ_DATA));
    }
    return rc;
}

// The HID panel's fields filled in, then its Read or Write button. The panel
// works on the UI thread and tells its outcome only in the log.
int Session::HidPanel(bool read, const std::vector<std::string>& operands) {
    m_surface.SetControlText(IDC_HID_VALUE, operands[0]);
    m_surface.SetControlText(IDC_HID_LENGTH, operands[1]);
    if (!read) m_surface.SetControlText(IDC_HID_DATA, JoinWords(operands, 2));
    const size_t mark = m_console.LogText().size();
    const int boxes = BoxCount(nullptr);
    if (read) {
        m_dlg.OnBnClickedHidRead();
    } else {
        m_dlg.OnBnClickedHidWrite();
    }
    const std::string logged = m_console.LogText().substr(mark);
    if (logged == "Success\n") {
        if (read) m_console.PrintLine(m_surface.GetControlText(IDC_HID_DATA));
        return EXIT_SUCCESS_CODE;
    }
    if (logged == "Failed\n") return ResultFailed;
    return NotStarted(boxes, nullptr);
}

int Session::Version(bool fpga) {
    const int selected = m_surface.ListGetSelection(IDC_DEVICE_LIST);
    const bool hid = selected >= 0 &&
                     (m_surface.ListItemData(IDC_DEVICE_LIST, selected) & DEVICE_SOURCE_HID) != 0;
    const size_t mark = m_console.LogText().size();
    const int boxes = BoxCount(nullptr);
    if (fpga) {
        m_dlg.OnBnClickedGetFpgaVersion();
    } else {
        m_dlg.OnBnClickedGetFirmwareVersion();
    }
    if (m_console.LogText().size() > mark) return EXIT_SUCCESS_CODE;
    if (!hid || BoxCount(nullptr) != boxes) return NotStarted(boxes, nullptr);
    // The query itself says nothing when the device does not answer.
    m_console.Message("error: ", "the device did not answer the version query.");
    return ResultFailed;
}

}  // namespace

// ---------------------------------------------------------------- entry points

int RunCommand(const Command& command, const Environment& env) {
    Session session(env);
    return session.Run(command);
}

int RunQznctl(const std::vector<std::string>& args, const Environment& env) {
    Command command;
    std::string error;
    switch (ParseCommandLine(args, command, error)) {
        case ParseStatus::Help:
            *env.out << UsageText();
            return EXIT_SUCCESS_CODE;
        case ParseStatus::UsageError:
            *env.err << "qznctl: " << error << "\n\n" << UsageText();
            return EXIT_USAGE;
        case ParseStatus::Ok:
            break;
    }
    return RunCommand(command, env);
}

}  // namespace qzn::cli
