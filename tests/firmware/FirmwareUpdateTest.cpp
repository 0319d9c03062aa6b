// USB firmware update end to end over both roads, and the vendor download
// routines against the simulated boot loader and boot programmer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>

#include "SimImages.h"
#include "UpdateHarness.h"
#include "app/Startup.h"
#include "protocol/BootImage.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/HidReports.h"
#include "protocol/VendorUsbDevice.h"
#include "service/HidExchanges.h"
#include "service/ProtocolTexts.h"
#include "service/WorkerOperations.h"

namespace qzn {
namespace {

using namespace res;
using namespace texts;
using test::Bytes;
using test::Matching;
using test::UpdateHarness;

// Runs the test in the harness's folder, where "Update.img" is looked for.
class InFolder {
  public:
    explicit InFolder(const std::string& dir) {
        char buffer[4096];
        m_old = getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InFolder() { (void)chdir(m_old.c_str()); }

  private:
    std::string m_old;
};

// A firmware image whole in its structure (sections in the controller's RAM,
// the closing record) around length bytes of filler, with no program in it:
// the simulated controller does not start it.
Bytes StructuredImage(size_t length, uint32_t seed = 1) {
    sim::BootImage image;
    image.entry = sim::PROGRAM_ENTRY;
    image.sections.push_back({sim::PROGRAM_ENTRY, sim::Filler(length, seed)});
    return sim::BuildBootImage(image);
}

std::string ChecksumLine(const Bytes& image) {
    char line[40];
    std::snprintf(line, sizeof line, "Firmware Check sum : %02X",
                  ImageChecksum(image.size(), image.data()));
    return line;
}

TEST(FirmwareUpdate, OverHid) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
    InFolder folder(h.Dir());
    const Bytes image = sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION);
    test::WriteBytes(h.PathOf("Update.img"), image);
    h.Start();

    const size_t log = h.LogMark();
    const size_t trace = h.TraceMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.LogSince(log),
              (std::vector<std::string>{
                  ChecksumLine(image), "Running firmware: V1.02.0003",
                  "Downloading USB firmware Update.img...", "Downloading firmware...",
                  "Verifying the firmware written...", "Verify: the flash holds the image.",
                  "Transfer status: success."}));
    EXPECT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 0);
    // One question, naming what runs now and the file with its size and checksum.
    ASSERT_FALSE(h.surface.m_boxes.empty());
    EXPECT_EQ(h.surface.m_boxes.back().text.rfind(IDS_CONFIRM_FIRMWARE_UPDATE, 0), 0u);
    EXPECT_EQ(h.surface.m_checkTexts,
              std::vector<std::string>{std::string(VERIFY_OPTION_TEXT) + " [x]"});
    char facts[96];
    std::snprintf(facts, sizeof facts, " (%s bytes, checksum %02X)",
                  GroupedNumber(image.size()).c_str(), ImageChecksum(image.size(), image.data()));
    // The file is named in full, as the system writes its paths.
    const std::string shown =
        std::filesystem::absolute(h.PathOf("Update.img")).lexically_normal().string();
    EXPECT_NE(
        h.surface.m_boxes.back().text.find("Running firmware: V1.02.0003\nFile: " + shown + facts),
        std::string::npos)
        << h.surface.m_boxes.back().text;

    const auto lines = h.TraceSince(trace);
    const auto erases = Matching(lines, "hid set_output 05");
    ASSERT_EQ(erases.size(), image.size() / 65536 + 1);
    for (size_t i = 0; i < erases.size(); ++i) {
        EXPECT_EQ(erases[i].substr(17, 2), test::Hex({static_cast<uint8_t>(i)}));
    }
    const auto hid = Matching(lines, "hid ");
    ASSERT_FALSE(hid.empty());
    EXPECT_EQ(hid.back(), "hid set_output 1200 ok");

    // The device reset itself and now runs the new firmware.
    h.DeviceChange();
    EXPECT_EQ(device.ReadFlash(0, image.size()), image);
    EXPECT_EQ(device.CurrentMode(), sim::Mode::Application);
    EXPECT_EQ(device.FirmwareVersion(), sim::UPDATE_FIRMWARE_VERSION);
}

// Update.img and the boot programmer beside the program, then the start:
// the image the update will write.
Bytes StartWithBootLoaderFiles(UpdateHarness& h) {
    const Bytes image = sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION);
    test::WriteBytes(h.PathOf("Update.img"), image);
    test::WriteBytes(h.PathOf(BOOT_PROGRAMMER_FILE), sim::BuildBootProgrammerImage());
    h.Start();
    return image;
}

TEST(FirmwareUpdate, ThroughTheBootProgrammer) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::BootLoader);
    InFolder folder(h.Dir());
    const Bytes image = StartWithBootLoaderFiles(h);
    ASSERT_EQ(h.dlg->Mode(), DeviceModeBootLoader);

    const size_t log = h.LogMark();
    const size_t trace = h.TraceMark();
    h.dlg->OnBnClickedUsbUpdate();
    EXPECT_TRUE(h.surface.Get(IDC_PROGRESS).marquee);
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::FirmwareProgrammerStarted);

    // The device comes back as the boot programmer; the open of the pass
    // finds no boot loader there, and the stage waits for the timer.
    h.DeviceChange();
    EXPECT_EQ(device.ProductId(), 0x4720);
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::FirmwareProgrammerStarted);
    EXPECT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 0);

    h.dispatcher.AdvanceTime(TIMER_REENUMERATE_MS);
    // The step set stage 2 and started the second request; the worker owns the
    // stage from here on, and the log below shows the stage-2 path ran.
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::None);
    ASSERT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 1);
    EXPECT_EQ(h.surface.m_boxes.back().icon, MsgIcon::Information);

    // The pass leaves the boot programmer to the re-enumeration step: no
    // presence request, no line about a boot loader.
    EXPECT_EQ(h.LogSince(log),
              (std::vector<std::string>{
                  ChecksumLine(image), "Running firmware: none, the device is in its boot loader",
                  "Downloading USB firmware Update.img...", "Downloading boot programmer...",
                  "Waiting for device to reenumerate...", "Transfer status: success.",
                  "Downloading firmware...", "Verifying the firmware written...",
                  "Verify: the flash holds the image.", "Transfer status: success."}));

    // The image from flash address 0, the rest of its last page erased-looking padding.
    const size_t padded = (image.size() + 255) / 256 * 256;
    Bytes expected = image;
    expected.resize(padded, 0xFF);
    EXPECT_EQ(device.ReadFlash(0, padded), expected);
    const auto lines = h.TraceSince(trace);
    EXPECT_EQ(Matching(lines, "bus attach 04b4:4720 usb").size(), 1u);
    EXPECT_EQ(Matching(lines, "usb out c4 0001 ").size(), SpiSectorCount(image.size()));

    // Further ticks do nothing.
    const size_t after = h.TraceMark();
    h.dispatcher.AdvanceTime(3 * TIMER_REENUMERATE_MS);
    EXPECT_TRUE(h.TraceSince(after).empty());
}

// The programmer's arrival can reach us before the system lists it, and then
// no change follows: the re-enumeration step lists the devices itself while
// the device is away, and the write goes on.
TEST(FirmwareUpdate, BootProgrammerArrivalMissed) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::BootLoader);
    InFolder folder(h.Dir());
    const Bytes image = StartWithBootLoaderFiles(h);
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(h.WaitIdle());
    ASSERT_EQ(h.dlg->HandOverStage(), BootStage::FirmwareProgrammerStarted);

    // A pass sees the device gone; its return as the programmer brings none.
    device.Unplug();
    h.DeviceChange();
    ASSERT_EQ(h.dlg->Devices().Count(), 0);
    device.PlugAs(sim::Mode::BootProgrammer);

    h.dispatcher.AdvanceTime(TIMER_REENUMERATE_MS);
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::None);
    EXPECT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 1);
    EXPECT_EQ(device.ReadFlash(0, image.size()), image);
}

TEST(FirmwareUpdate, BootProgrammerMissingAndRefusals) {
    UpdateHarness h;
    h.bus.Attach(sim::Mode::BootLoader);
    InFolder folder(h.Dir());
    h.Start();
    // A boot loader answers no version query nor panel report: those buttons are off.
    for (int id : {IDC_HID_READ, IDC_HID_WRITE, IDC_GET_FW_VERSION, IDC_GET_FPGA_VERSION})
        EXPECT_FALSE(h.surface.IsControlEnabled(id)) << id;
    EXPECT_TRUE(h.surface.IsControlEnabled(IDC_USB_UPDATE));

    // No Update.img: the user chooses the image (here: chooses nothing).
    h.dlg->OnBnClickedUsbUpdate();
    EXPECT_EQ(h.surface.m_fileDialogs,
              std::vector<std::string>{std::string(IDS_CHOOSE_FIRMWARE) + "|" + IDS_IMG_FILTER});
    EXPECT_TRUE(h.surface.m_boxes.empty());

    // No boot programmer where it is looked for: nothing starts, and the box
    // says where it was looked for.
    const Bytes image = StructuredImage(4);
    test::WriteBytes(h.PathOf("Update.img"), image);
    const size_t log = h.LogMark();
    const size_t trace = h.TraceMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(h.WaitIdle());
    ASSERT_FALSE(h.surface.m_boxes.empty());
    EXPECT_EQ(h.surface.m_boxes.back().text, std::string(IDS_NO_BOOT_PROGRAMMER) + "\n    " +
                                                 h.Dir() + "\n" + IDS_NO_BOOT_PROGRAMMER_END);
    EXPECT_EQ(h.surface.m_boxes.back().icon, MsgIcon::Error);
    EXPECT_TRUE(h.LogSince(log).empty());
    EXPECT_TRUE(Matching(h.TraceSince(trace), "usb out").empty());
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::None);

    // A request started all the same finds it missing before anything is sent.
    const size_t log2 = h.LogMark();
    h.dlg->StartRequest(std::make_shared<FirmwareUpdateRequest>(
        ImageBytes(image, "Update.img"), FirmwareMedium::SpiFlash, true, BootStage::None,
        BootProgrammerSource{h.PathOf(BOOT_PROGRAMMER_FILE), ImagePolicyFor(false)}));
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.LogSince(log2), (std::vector<std::string>{"Downloading boot programmer...",
                                                          "CyBootProgrammer.img file missing.",
                                                          "Transfer status: invalid file."}));
    EXPECT_TRUE(Matching(h.TraceSince(trace), "usb out").empty());
}

// Any image path: a load that fails names the path and the system's reason;
// the image chosen when Update.img is absent is the one written.
TEST(FirmwareUpdate, ChosenImageAndLoadFailures) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
    InFolder folder(h.Dir());
    h.Start();
    ASSERT_TRUE(std::filesystem::create_directory(h.PathOf("folder.img")));
    const struct {
        std::string path;
        std::string box;
    } failures[] = {
        {h.PathOf("none.img"), std::string(IDS_LOAD_IMG_FAILED) + "\n" + h.PathOf("none.img") +
                                   ": No such file or directory."},
        // Windows' C library refuses a folder as "Permission denied".
        {h.PathOf("folder.img"), std::string(IDS_LOAD_IMG_FAILED) + "\n" + h.PathOf("folder.img") +
#ifdef _WIN32
                                     ": Permission denied."},
#else
                                     ": Is a directory."},
#endif
    };
    for (const auto& f : failures) {
        h.surface.m_boxes.clear();
        EXPECT_FALSE(h.dlg->UpdateFirmware(f.path));
        ASSERT_EQ(h.surface.m_boxes.size(), 1u) << f.path;
        EXPECT_EQ(h.surface.m_boxes[0].text, f.box);
    }
#ifndef _WIN32
    // A FIFO nothing writes to: the window has no stop signal, so the wait
    // ends by itself and says so, for either image (it hung the window).
    const std::string fifo = h.PathOf("fifo.img");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool firmware : {true, false}) {
        h.surface.m_boxes.clear();
        EXPECT_FALSE(firmware ? h.dlg->UpdateFirmware(fifo) : h.dlg->ProgramFpgaFile(fifo));
        ASSERT_EQ(h.surface.m_boxes.size(), 1u);
        EXPECT_EQ(h.surface.m_boxes[0].text, NoWriterText(fifo));
    }
#endif

    const Bytes image = sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION);
    test::WriteBytes(h.PathOf("chosen.img"), image);
    h.surface.m_paths.push_back(h.PathOf("chosen.img"));
    const size_t log = h.LogMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(h.WaitIdle());
    const auto lines = h.LogSince(log);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Downloading USB firmware chosen.img...");
    EXPECT_EQ(lines.back(), "Transfer status: success.");
    EXPECT_EQ(device.ReadFlash(0, image.size()), image);
}

// The boot programmer is looked for beside the program, then in the folders
// the installation gives; the first that holds it is sent.
TEST(FirmwareUpdate, BootProgrammerFromTheDataFolders) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::BootLoader);
    InFolder folder(h.Dir());
    const std::string data = h.PathOf("share");
    ASSERT_TRUE(std::filesystem::create_directory(data));
    test::WriteBytes(data + "/" + BOOT_PROGRAMMER_FILE, sim::BuildBootProgrammerImage());
    ServiceSettings settings;
    settings.programPath = h.PathOf("configurator");
    settings.bootProgrammerFolders = {h.PathOf("nowhere"), data};
    h.StartWith(settings);
    EXPECT_EQ(h.dlg->BootProgrammerFolders(),
              (std::vector<std::string>{h.Dir(), h.PathOf("nowhere"), data}));
    EXPECT_EQ(h.dlg->BootProgrammerPath(), data + "/" + BOOT_PROGRAMMER_FILE);

    test::WriteBytes(h.PathOf("Update.img"), StructuredImage(4));
    const size_t log = h.LogMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(h.WaitIdle());
    const auto lines = h.LogSince(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Waiting for device to reenumerate..."),
              lines.end());
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::FirmwareProgrammerStarted);
}

// Each refusal of a start comes back as its reason with its words; what the
// user was shown is those words, and a refusal not shown leaves no box.
TEST(StartRefusals, EachReasonComesBackTypedWithItsText) {
    const Bytes firmware = sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION);
    const Bytes bit = sim::BuildBitstream(600, 3);
    const std::string useHid = IDS_USE_HID_ENTRY;
    struct Case {
        const char* name;
        // The device, if any, and the files; returns the start's answer.
        std::function<StartResult(UpdateHarness&)> start;
        Refusal reason;
        std::string text;
        bool prefix;  // text is the start of the refusal's words
        bool told;
    };
    auto application = [](UpdateHarness& h, bool vendorEntry = false) {
        sim::DeviceConfig config;
        config.vendorInterface = vendorEntry;
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application, config);
        h.Start();
        if (vendorEntry) h.dlg->TakeDeviceChoice(0);
        return device;
    };
    const Case cases[] = {
        {"no device",
         [&](UpdateHarness& h) {
             h.Start();
             return h.dlg->UpdateFirmware(h.PathOf("Update.img"));
         },
         Refusal::NoDevice, IDS_SELECT_DEVICE, false, true},
        {"panel without a device",
         [&](UpdateHarness& h) {
             h.Start();
             const OperationOutcome result =
                 h.dlg->RunExchange(VersionQuery(RequestKind::FirmwareVersion));
             EXPECT_FALSE(result.start.started);
             // A refusal is never read as a success.
             EXPECT_FALSE(result.ok());
             return result.start;
         },
         Refusal::NoDevice, IDS_SELECT_DEVICE, false, true},
        {"busy",
         [&](UpdateHarness& h) {
             application(h);
             EXPECT_TRUE(h.dlg->StartOperation(SelectionChoice(RequestKind::SetInput, 1u)).started);
             const StartResult second =
                 h.dlg->StartOperation(SelectionChoice(RequestKind::SetResolution, 1u));
             EXPECT_TRUE(h.WaitIdle());
             return second;
         },
         Refusal::Busy, IDS_REQUEST_IN_PROGRESS, false, true},
        {"vendor entry for a firmware update",
         [&](UpdateHarness& h) {
             application(h, true);
             return h.dlg->UpdateFirmware(h.PathOf("Update.img"));
         },
         Refusal::WrongEntry, useHid.substr(0, useHid.find("%s")), true, true},
        {"vendor entry for a choice (no words of its own)",
         [&](UpdateHarness& h) {
             application(h, true);
             return h.dlg->StartOperation(SelectionChoice(RequestKind::SetInput, 1u));
         },
         Refusal::WrongEntry, "", false, false},
        {"device gone before the open",
         [&](UpdateHarness& h) {
             sim::SimDevice device = application(h);
             device.Unplug();
             return h.dlg->StartOperation(SelectionChoice(RequestKind::SetInput, 1u));
         },
         Refusal::OpenFailed, IDS_OPEN_FAILED, false, true},
        {"boot loader does not answer (told in the log)",
         [&](UpdateHarness& h) {
             sim::SimDevice device = application(h, true);
             test::WriteBytes(h.PathOf("f.bit"), bit);
             device.InjectFault({sim::FaultKind::Fail, sim::Exchange::AnyUsb, -1, 1, 0});
             return h.dlg->ProgramFpgaFile(h.PathOf("f.bit"));
         },
         Refusal::NoBootLoader, IDS_NO_BOOTLOADER, false, true},
        {"boot programmer missing",
         [&](UpdateHarness& h) {
             h.bus.Attach(sim::Mode::BootLoader);
             test::WriteBytes(h.PathOf("Update.img"), firmware);
             h.Start();
             return h.dlg->UpdateFirmware(h.PathOf("Update.img"));
         },
         Refusal::NoBootProgrammer, IDS_NO_BOOT_PROGRAMMER, true, true},
        {"image missing",
         [&](UpdateHarness& h) {
             application(h);
             return h.dlg->UpdateFirmware(h.PathOf("none.img"));
         },
         Refusal::ImageUnreadable, "", true, true},
        {"not a firmware image",
         [&](UpdateHarness& h) {
             application(h);
             test::WriteBytes(h.PathOf("Update.img"), Bytes(64, 0x5A));
             return h.dlg->UpdateFirmware(h.PathOf("Update.img"));
         },
         Refusal::ImageRejected, IDS_NOT_FIRMWARE_IMAGE, false, true},
        {"read-back into a missing folder",
         [&](UpdateHarness& h) {
             application(h);
             return h.dlg->ReadFpgaFile(h.PathOf("none/back.bit"));
         },
         Refusal::OutputUnwritable, IDS_CANNOT_WRITE_READ_BACK, true, true},
        {"no resolution chosen",
         [&](UpdateHarness& h) {
             application(h);
             return h.dlg->StartOperation(
                 SelectionChoice(RequestKind::SetResolution, std::nullopt));
         },
         Refusal::NoChoice, IDS_SELECT_RESOLUTION, false, true},
        {"register operation out of range",
         [&](UpdateHarness& h) {
             application(h);
             RegisterRequest request;
             request.op = 99;
             return h.dlg->StartOperation(RegisterAccess(request));
         },
         Refusal::BadArguments, "", false, false},
        {"panel fields that are no numbers",
         [&](UpdateHarness& h) {
             application(h);
             return h.dlg->RunExchange(PanelRead("zz", "1")).start;
         },
         Refusal::BadArguments, PanelFieldsRefusal(CheckPanelFields("zz", "1", nullptr)), false,
         true},
        {"write declined",
         [&](UpdateHarness& h) {
             application(h);
             test::WriteBytes(h.PathOf("Update.img"), firmware);
             h.surface.m_boxAnswers.push_back(MsgAnswer::Cancel);
             return h.dlg->UpdateFirmware(h.PathOf("Update.img"));
         },
         Refusal::Declined, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        InFolder folder(h.Dir());
        const StartResult result = c.start(h);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(static_cast<bool>(result));
        EXPECT_EQ(result.reason, c.reason);
        if (c.prefix) {
            EXPECT_EQ(result.text.rfind(c.text, 0), 0u) << result.text;
        } else {
            EXPECT_EQ(result.text, c.text);
        }
        EXPECT_EQ(result.told, c.told);
        // Told in words, in those words: the last box, or the log.
        if (c.told && !result.text.empty()) {
            const bool boxed =
                !h.surface.m_boxes.empty() && h.surface.m_boxes.back().text == result.text;
            EXPECT_TRUE(boxed || h.surface.Log().find(result.text) != std::string::npos);
        }
        EXPECT_TRUE(h.WaitIdle());
    }
}

// Where two refusals of a choice or a register access hold at once, the one
// checked first is given: the access's arguments before the device, the
// device before the choice, the choice before the busy rule, the busy rule
// before the entry. A register access on a driver entry, or a write of more
// bytes than its report carries, is refused before anything reaches the device.
TEST(StartRefusals, WorkerOperationsRefuseInTheirOrder) {
    auto registers = [](int32_t op, int32_t count) {
        RegisterRequest request;
        request.op = op;
        request.count = count;
        return request;
    };
    auto busy = [](UpdateHarness& h) {
        EXPECT_TRUE(h.dlg->StartOperation(SelectionChoice(RequestKind::SetInput, 1u)).started);
    };
    const struct {
        const char* name;
        bool device;
        bool vendorEntry;
        bool whileBusy;
        std::function<StartResult(UpdateHarness&)> start;
        Refusal reason;
        std::string text;
    } cases[] = {
        {"register op out of range, no device", false, false, false,
         [&](UpdateHarness& h) { return h.dlg->StartOperation(RegisterAccess(registers(6, 4))); },
         Refusal::BadArguments, ""},
        {"register read of no bytes, no device", false, false, false,
         [&](UpdateHarness& h) { return h.dlg->StartOperation(RegisterAccess(registers(0, 0))); },
         Refusal::BadArguments, ""},
        {"register read of 33 bytes while busy", true, false, true,
         [&](UpdateHarness& h) { return h.dlg->StartOperation(RegisterAccess(registers(2, 33))); },
         Refusal::BadArguments, ""},
        {"register write of 33 bytes", true, false, false,
         [&](UpdateHarness& h) {
             RegisterRequest request = registers(1, 33);
             request.data.assign(33, 0x5A);
             return h.dlg->StartOperation(RegisterAccess(request));
         },
         Refusal::BadArguments, ""},
        {"register write while busy", true, false, true,
         [&](UpdateHarness& h) { return h.dlg->StartOperation(RegisterAccess(registers(1, 0))); },
         Refusal::Busy, IDS_REQUEST_IN_PROGRESS},
        {"register read on a driver entry", true, true, false,
         [&](UpdateHarness& h) { return h.dlg->StartOperation(RegisterAccess(registers(4, 1))); },
         Refusal::WrongEntry, IDS_HID_ENTRY_ONLY},
        {"no input chosen, no device", false, false, false,
         [&](UpdateHarness& h) {
             return h.dlg->StartOperation(SelectionChoice(RequestKind::SetInput, std::nullopt));
         },
         Refusal::NoDevice, IDS_SELECT_DEVICE},
        {"no input chosen while busy", true, false, true,
         [&](UpdateHarness& h) {
             return h.dlg->StartOperation(SelectionChoice(RequestKind::SetInput, std::nullopt));
         },
         Refusal::NoChoice, IDS_SELECT_INPUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        InFolder folder(h.Dir());
        if (c.device) {
            sim::DeviceConfig config;
            config.vendorInterface = c.vendorEntry;
            h.bus.Attach(sim::Mode::Application, config);
        }
        h.Start();
        if (c.vendorEntry) h.dlg->TakeDeviceChoice(0);
        if (c.whileBusy) busy(h);
        const size_t trace = h.TraceMark();
        const size_t boxes = h.surface.m_boxes.size();
        const StartResult result = c.start(h);
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.text, c.text);
        // Refusals with words are shown in a box, the others not at all.
        EXPECT_EQ(h.surface.m_boxes.size(), boxes + (c.text.empty() ? 0u : 1u));
        if (!c.whileBusy) {
            EXPECT_TRUE(h.TraceSince(trace).empty());
        }
        EXPECT_TRUE(h.WaitIdle());
    }
}

TEST(DataFolders, UserThenSystem) {
    const struct {
        const char* xdg;
        const char* home;
        std::vector<std::string> folders;
    } cases[] = {
        {"/x/data", "/home/u", {"/x/data/qzn-kvt742q", "/usr/share/qzn-kvt742q"}},
        {nullptr, "/home/u", {"/home/u/.local/share/qzn-kvt742q", "/usr/share/qzn-kvt742q"}},
        {"relative", "/home/u", {"/home/u/.local/share/qzn-kvt742q", "/usr/share/qzn-kvt742q"}},
        {nullptr, nullptr, {"/usr/share/qzn-kvt742q"}},
    };
    for (const auto& c : cases) EXPECT_EQ(DataFolders(c.xdg, c.home), c.folders);
}

// With real devices the sample images made for the simulator are refused:
// a real controller would run them and hang, or fail to boot from them.
TEST(FirmwareUpdate, SimulatorSamplesNeverReachARealDevice) {
    UpdateHarness h;
    h.bus.Attach(sim::Mode::BootLoader);
    InFolder folder(h.Dir());
    test::WriteBytes(h.PathOf(BOOT_PROGRAMMER_FILE), sim::BuildBootProgrammerImage());
    h.Start();
    h.dlg->SetImagePolicy(ImagePolicyFor(true));

    test::WriteBytes(h.PathOf("Update.img"),
                     sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION));
    size_t trace = h.TraceMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_FALSE(h.surface.m_boxes.empty());
    EXPECT_EQ(h.surface.m_boxes.back().text, IDS_SIMULATOR_IMAGE);
    EXPECT_EQ(h.surface.m_boxes.back().icon, MsgIcon::Error);
    EXPECT_TRUE(Matching(h.TraceSince(trace), "usb out").empty());

    const Bytes image = StructuredImage(4);
    test::WriteBytes(h.PathOf("Update.img"), image);
    const size_t log = h.LogMark();
    trace = h.TraceMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.LogSince(log),
              (std::vector<std::string>{
                  ChecksumLine(image), "Running firmware: none, the device is in its boot loader",
                  "Downloading USB firmware Update.img...", "Downloading boot programmer...",
                  "CyBootProgrammer.img is a sample image of the simulated device; it is never "
                  "sent to a real device.",
                  "Transfer status: invalid file."}));
    EXPECT_TRUE(Matching(h.TraceSince(trace), "usb out a0").empty());
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::None);
}

// The RAM download of a boot image into the simulated boot loader.
TEST(RamDownload, BootImagesAgainstTheBootLoader) {
    auto le32 = [](Bytes& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    Bytes entryOnly = {'C', 'Y', 0, 0};
    le32(entryOnly, 0);
    le32(entryOnly, 0x40003000);
    Bytes pastEnd = {'C', 'Y', 0, 0};
    le32(pastEnd, 1024);  // 4096 bytes announced
    le32(pastEnd, 0x1000);
    pastEnd.resize(pastEnd.size() + 3000, 0x5A);
    Bytes noSignature = entryOnly;
    noSignature[1] = 'X';
    const Bytes programmer = sim::BuildBootProgrammerImage();

    struct Case {
        const char* name;
        Bytes image;
        int32_t result;
        size_t writes;  // 0xA0 out with data
        bool started;
    };
    const Case cases[] = {
        {"entry only", entryOnly, 0, 0, true},
        {"no signature", noSignature, 3, 0, false},
        {"section past the end", pastEnd, 5, 1, false},
        {"boot programmer", programmer, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimulatedBus bus(test::FastBus());
        std::vector<std::string> trace;
        std::mutex mutex;
        bus.SetTraceSink([&](const std::string& line) {
            std::lock_guard lock(mutex);
            trace.push_back(line);
        });
        bus.Attach(sim::Mode::BootLoader);
        VendorUsbDevice device(&bus, UsbRoute::DriverB);
        ASSERT_TRUE(device.IsOpen());
        EXPECT_EQ(ToInt(DownloadImageToRam(device, c.image.data(), c.image.size())), c.result);
        bus.SetTraceSink(nullptr);
        size_t writes = 0, starts = 0;
        for (const auto& line : trace) {
            if (line.rfind("usb out a0 ", 0) != 0) continue;
            (line.find(" - ok") != std::string::npos || line.find("  ok") != std::string::npos ||
             line.size() <= 26)
                ? ++starts
                : ++writes;
        }
        if (c.image == programmer) {
            const auto plan = PlanRamDownload(programmer.data(), programmer.size());
            EXPECT_EQ(writes, plan.blocks.size());
        } else {
            EXPECT_EQ(writes, c.writes);
        }
        EXPECT_EQ(starts, c.started ? 1u : 0u);
    }
}

// Read-backs that differ: once is retried, three times fails the block.
TEST(RamDownload, ReadBackCompare) {
    const Bytes image = sim::BuildBootProgrammerImage();
    for (int corrupt : {1, 2, 3}) {
        SCOPED_TRACE(corrupt);
        sim::SimulatedBus bus(test::FastBus());
        sim::SimDevice dev = bus.Attach(sim::Mode::BootLoader);
        for (int i = 0; i < corrupt; ++i) {
            dev.InjectFault({sim::FaultKind::Corrupt, sim::Exchange::UsbIn, 0xA0, i + 1, 0});
        }
        VendorUsbDevice device(&bus, UsbRoute::DriverB);
        ASSERT_TRUE(device.IsOpen());
        EXPECT_EQ(ToInt(DownloadImageToRam(device, image.data(), image.size())),
                  corrupt < 3 ? 0 : 1);
        if (corrupt < 3) {
            bus.Settle();
            EXPECT_EQ(dev.ProductId(), 0x4720);
        }
    }
}

// The raw SPI write: sectors, blocks at their pages, padding of the last page.
TEST(SpiWrite, ImagesAgainstTheBootProgrammer) {
    for (size_t n : {300u, 2049u, 65536u, 65537u}) {
        SCOPED_TRACE(n);
        sim::SimulatedBus bus(test::FastBus());
        std::vector<std::string> trace;
        std::mutex mutex;
        bus.SetTraceSink([&](const std::string& line) {
            std::lock_guard lock(mutex);
            trace.push_back(line);
        });
        sim::SimDevice dev = bus.Attach(sim::Mode::BootProgrammer);
        const Bytes image = sim::Filler(n, 11);
        VendorUsbDevice device(&bus, UsbRoute::DriverB);
        ASSERT_TRUE(device.IsOpen());
        EXPECT_EQ(WriteImageToSpiFlash(device, image.data(), image.size()).code,
                  ResultCode::Success);
        bus.SetTraceSink(nullptr);
        EXPECT_EQ(Matching(trace, "usb out c4 0001 ").size(), SpiSectorCount(n));
        const auto writes = Matching(trace, "usb out c2 ");
        const auto blocks = PlanSpiWrite(n);
        ASSERT_EQ(writes.size(), blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            char head[32];
            std::snprintf(head, sizeof head, "usb out c2 0000 %04x ", blocks[i].page);
            EXPECT_EQ(writes[i].substr(0, 21), head);
            EXPECT_EQ(writes[i].size(), 21 + 2 * blocks[i].length + 3);
        }
        const size_t padded = (n + 255) / 256 * 256;
        Bytes expected = image;
        expected.resize(padded, 0xFF);
        EXPECT_EQ(dev.ReadFlash(0, padded), expected);
    }
}

// An erase that never finishes fails the sector within the bound.
TEST(SpiWrite, EraseThatNeverFinishes) {
    sim::SimulatedBus bus(test::FastBus());
    sim::SimDevice dev = bus.Attach(sim::Mode::BootProgrammer);
    dev.SetEraseStuck(true);
    VendorUsbDevice device(&bus, UsbRoute::DriverB);
    const Bytes image = sim::Filler(1000, 1);
    EXPECT_EQ(EraseFlashSector(device, 0, 20), 1);
    const RequestResult result = WriteImageToSpiFlash(device, image.data(), image.size(), 20);
    EXPECT_EQ(result.code, ResultCode::EraseFailed);
    // The result itself says where: the first sector, before anything was written.
    EXPECT_EQ(result.where.step, FlashStep::Erase);
    EXPECT_EQ(result.where.address, 0u);
    EXPECT_EQ(result.where.done, 0u);
    EXPECT_EQ(result.where.total, 1000u);
    ImageBytes missing;
    EXPECT_EQ(missing.Read("/nonexistent/Update.img", INT32_MAX), FileRead::OpenFailed);
    const RequestResult refused = DownloadFirmware(device, missing, FirmwareMedium::SpiFlash);
    EXPECT_EQ(refused.code, ResultCode::InvalidFile);
    EXPECT_EQ(refused.where.step, FlashStep::None);
}

// Images the flash cannot take whole are refused before anything is erased:
// no image whole in its structure is that long, so the window refuses it first.
TEST(FirmwareUpdate, ImagesThatCannotBeWritten) {
    UpdateHarness h;
    h.bus.Attach(sim::Mode::Application);
    InFolder folder(h.Dir());
    Bytes image((16u << 20) + 1, 0x11);
    image[0] = 'C';
    image[1] = 'Y';
    test::WriteBytes(h.PathOf("Update.img"), image);
    h.Start();
    const size_t trace = h.TraceMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_FALSE(h.surface.m_boxes.empty());
    EXPECT_NE(h.surface.m_boxes.back().text.find("Update.img is not a usable firmware image"),
              std::string::npos);
    EXPECT_TRUE(h.TraceSince(trace).empty());
    EXPECT_FALSE(h.dlg->RequestInProgress());
    // Through the boot programmer the same image length is refused by the routine.
    sim::SimulatedBus bus(test::FastBus());
    bus.Attach(sim::Mode::BootProgrammer);
    VendorUsbDevice device(&bus, UsbRoute::DriverB);
    const Bytes tooLong((16u << 20) + 1, 0x11);
    EXPECT_EQ(WriteImageToSpiFlash(device, tooLong.data(), tooLong.size()).code,
              ResultCode::IncorrectImageLength);
}

// Files that are not firmware are refused before anything is erased, on both
// roads; an empty file is one of them.
TEST(FirmwareUpdate, FilesThatAreNotFirmwareAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {'C'}},
        {"random bytes", sim::Filler(70000, 5)},
        {"a bitstream", sim::BuildBitstream(20000, 3)},
        {"signature in the wrong order", {'Y', 'C', 0, 0, 0, 0, 0, 0}},
    };
    for (sim::Mode mode : {sim::Mode::Application, sim::Mode::BootLoader}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (mode == sim::Mode::Application ? " over HID" : " on the boot road"));
            UpdateHarness h;
            sim::SimDevice device = h.bus.Attach(mode);
            InFolder folder(h.Dir());
            test::WriteBytes(h.PathOf("Update.img"), c.bytes);
            test::WriteBytes(h.PathOf(BOOT_PROGRAMMER_FILE), sim::BuildBootProgrammerImage());
            h.Start();
            const Bytes flashBefore = device.ReadFlash(0, 4096);
            const size_t log = h.LogMark();
            const size_t trace = h.TraceMark();
            h.dlg->OnBnClickedUsbUpdate();
            ASSERT_EQ(h.BoxesWith(IDS_NOT_FIRMWARE_IMAGE), 1);
            EXPECT_EQ(h.surface.m_boxes.back().icon, MsgIcon::Error);
            EXPECT_TRUE(h.LogSince(log).empty());
            EXPECT_TRUE(h.TraceSince(trace).empty());
            EXPECT_FALSE(h.dlg->RequestInProgress());
            EXPECT_EQ(device.ReadFlash(0, 4096), flashBefore);
        }
    }
}

// The request writes the bytes confirmed at the press, not what the file holds
// by then; a request whose image is not firmware is still refused before the
// first erase, on both roads.
TEST(FirmwareUpdate, ConfirmedBytesAreWhatIsWritten) {
    const Bytes notFirmware = sim::Filler(5000, 9);
    const Bytes firmware = StructuredImage(2980, 4);
    {
        UpdateHarness h;
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
        InFolder folder(h.Dir());
        h.Start();
        ASSERT_TRUE(h.dlg->Session().Hid());  // the start-up pass opened the HID entry
        const ImageBytes image(firmware, "Update.img");
        // The file changes after the press: the worker never reads it.
        test::WriteBytes(h.PathOf("Update.img"), notFirmware);
        h.dlg->StartRequest(std::make_shared<FirmwareUpdateRequest>(
            image, FirmwareMedium::SpiFlash, false, BootStage::None, BootProgrammerSource{}));
        ASSERT_TRUE(h.WaitIdle());
        EXPECT_EQ(h.LogSince(0).back(), "Transfer status: success.");
        EXPECT_EQ(device.ReadFlash(0, firmware.size()), firmware);
    }
    {
        UpdateHarness h;
        h.bus.Attach(sim::Mode::Application);
        InFolder folder(h.Dir());
        h.Start();
        ASSERT_TRUE(h.dlg->Session().Hid());
        const size_t log = h.LogMark();
        const size_t trace = h.TraceMark();
        const ImageBytes image(notFirmware, "Update.img");
        h.dlg->StartRequest(std::make_shared<FirmwareUpdateRequest>(
            image, FirmwareMedium::SpiFlash, false, BootStage::None, BootProgrammerSource{}));
        ASSERT_TRUE(h.WaitIdle());
        EXPECT_EQ(h.LogSince(log),
                  (std::vector<std::string>{
                      "Downloading firmware...",
                      "Update.img is not a whole firmware image: nothing was written.",
                      "Transfer status: invalid firmware signature."}));
        EXPECT_TRUE(Matching(h.TraceSince(trace), "hid").empty());
    }
    UpdateHarness h;
    h.bus.Attach(sim::Mode::BootProgrammer);
    VendorUsbDevice device(&h.bus, UsbRoute::DriverB);
    ASSERT_TRUE(device.Open(0));
    const size_t trace = h.TraceMark();
    EXPECT_EQ(
        DownloadFirmware(device, ImageBytes(notFirmware, "Update.img"), FirmwareMedium::SpiFlash)
            .code,
        ResultCode::InvalidSignature);
    EXPECT_TRUE(Matching(h.TraceSince(trace), "usb out c4").empty());
}

// A write puts its plan to the client before anything is sent: what it
// writes, from which file, what runs now; a no leaves the device untouched,
// and the read-back choice made on the plan is the one the write follows.
TEST(WritePlan, TheClientDecidesOnWhatWillBeWritten) {
    const Bytes firmware = sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION);
    const Bytes bit = sim::BuildBitstream(600, 3);
    struct Case {
        const char* name;
        bool fpga;
        bool yes;
        bool verify;  // the choice made on a plan that offers it
    };
    const Case cases[] = {
        {"firmware, yes with the read-back", false, true, true},
        {"firmware, yes without the read-back", false, true, false},
        {"firmware, no", false, false, true},
        {"FPGA design, yes", true, true, false},
        {"FPGA design, no", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
        InFolder folder(h.Dir());
        h.Start();
        const Bytes& bytes = c.fpga ? bit : firmware;
        const std::string path = h.PathOf(c.fpga ? "design.bit" : "Update.img");
        test::WriteBytes(path, bytes);
        std::vector<WritePlan> plans;
        const size_t trace = h.TraceMark();
        size_t traceAtPlan = 0;
        const WriteDecision decide = [&](const WritePlan& plan, bool& verify) {
            plans.push_back(plan);
            traceAtPlan = h.TraceMark();
            verify = c.verify;
            return c.yes;
        };
        const StartResult started =
            c.fpga ? h.dlg->ProgramFpgaFile(path, decide) : h.dlg->UpdateFirmware(path, decide);
        ASSERT_EQ(plans.size(), 1u);
        const WritePlan& plan = plans[0];
        EXPECT_EQ(plan.kind, c.fpga ? RequestKind::ProgramFpga : RequestKind::UpdateUsbFirmware);
        // Named in full, as the system names it (a drive letter on Windows).
        EXPECT_EQ(plan.file, std::filesystem::absolute(path).lexically_normal().string());
        EXPECT_EQ(plan.size, bytes.size());
        EXPECT_EQ(plan.checksum, ImageChecksum(bytes.size(), bytes.data()));
        EXPECT_EQ(plan.runningLine, c.fpga ? "Running FPGA design: 1.1C"
                                           : "Running firmware: " + device.FirmwareVersion());
        EXPECT_EQ(plan.verifyOption.empty(), c.fpga);
        // Before the answer the device was only asked its version: nothing erased.
        const std::vector<std::string> beforeAnswer = h.TraceSince(trace);
        for (size_t i = 0; i < traceAtPlan - trace && i < beforeAnswer.size(); ++i)
            EXPECT_EQ(beforeAnswer[i].find("erase"), std::string::npos) << beforeAnswer[i];
        EXPECT_EQ(started.started, c.yes);
        if (!c.yes) {
            EXPECT_EQ(started.reason, Refusal::Declined);
            EXPECT_EQ(h.TraceSince(traceAtPlan), std::vector<std::string>{});
            continue;
        }
        ASSERT_TRUE(h.WaitIdle());
        if (!c.fpga) {
            EXPECT_EQ(h.dlg->FirmwareVerify(), c.verify);
        }
    }
}

// A device list that changes while the question is open (the window's box
// lets device changes in): the answer was about the device the question
// named, so nothing is written to whatever the line shows now.
TEST(WritePlan, AListChangedDuringTheQuestionWritesNothing) {
    for (const bool fpga : {false, true}) {
        SCOPED_TRACE(fpga ? "FPGA design" : "firmware");
        UpdateHarness h;
        sim::SimDevice asked = h.bus.Attach(sim::Mode::Application);
        sim::SimDevice other = h.bus.Attach(sim::Mode::Application);
        InFolder folder(h.Dir());
        h.Start();
        const std::string path = h.PathOf(fpga ? "design.bit" : "Update.img");
        test::WriteBytes(path, fpga ? sim::BuildBitstream(600, 3)
                                    : sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION));
        const std::vector<uint8_t> before = other.ReadFlash(0, 0x80000);
        size_t traceAtAnswer = 0;
        const WriteDecision decide = [&](const WritePlan&, bool&) {
            asked.Unplug();
            h.DeviceChange();
            traceAtAnswer = h.TraceMark();
            return true;
        };
        const StartResult started =
            fpga ? h.dlg->ProgramFpgaFile(path, decide) : h.dlg->UpdateFirmware(path, decide);
        EXPECT_FALSE(started.started);
        EXPECT_EQ(started.reason, Refusal::NoDevice);
        EXPECT_EQ(h.BoxesWith(IDS_LIST_CHANGED_DURING_QUESTION), 1);
        ASSERT_TRUE(h.WaitIdle());
        for (const std::string& line : h.TraceSince(traceAtAnswer))
            EXPECT_EQ(line.find("erase"), std::string::npos) << line;
        EXPECT_TRUE(other.ReadFlash(0, 0x80000) == before);
    }
}

// "Update" on the vendor interface of a device running its application
// firmware cannot write anything: refused before it starts, naming the HID entry.
TEST(FirmwareUpdate, VendorEntryOfApplicationFirmwareIsRefused) {
    UpdateHarness h;
    sim::DeviceConfig withUsb;
    withUsb.vendorInterface = true;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application, withUsb);
    InFolder folder(h.Dir());
    test::WriteBytes(h.PathOf("Update.img"),
                     sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION));
    h.Start();
    const auto& items = h.surface.Get(IDC_DEVICE_LIST).items;
    ASSERT_EQ(items.size(), 2u);
    int vendor = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if ((items[i].second & DEVICE_SOURCE_HID) == 0) vendor = static_cast<int>(i);
    }
    ASSERT_GE(vendor, 0);
    const std::string hidPath = device.HidPath();
    h.surface.ListSetSelection(IDC_DEVICE_LIST, vendor);
    const std::string version = device.FirmwareVersion();
    const size_t log = h.LogMark();
    const size_t trace = h.TraceMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_FALSE(h.surface.m_boxes.empty());
    const auto& box = h.surface.m_boxes.back();
    EXPECT_EQ(box.icon, MsgIcon::Error);
    EXPECT_NE(box.text.find("Please select the HID entry (" + hidPath + ")"), std::string::npos)
        << box.text;
    EXPECT_TRUE(h.LogSince(log).empty());
    EXPECT_TRUE(h.TraceSince(trace).empty());
    EXPECT_FALSE(h.dlg->RequestInProgress());
    EXPECT_EQ(device.FirmwareVersion(), version);
}

// The HID entry to name for an update refused on a vendor interface: the
// product's one HID entry, never a guess between two devices of one product.
TEST(FirmwareUpdate, VendorEntryRuleNamesOnlyAnEntryThatIsSure) {
    auto entry = [](DeviceRoute route, const char* path, uint16_t product) {
        DeviceEntry e;
        e.route = route;
        e.path = path;
        e.productId = product;
        return e;
    };
    const DeviceEntry hidA = entry(DeviceRoute::Hid, "hid-a", 0x00C3);
    const DeviceEntry hidB = entry(DeviceRoute::Hid, "hid-b", 0x00C3);
    const DeviceEntry hidOther = entry(DeviceRoute::Hid, "hid-other", 0x00C5);
    const DeviceEntry vendor = entry(DeviceRoute::DriverA, "usb-a", 0x00C3);
    const DeviceEntry bootLoader = entry(DeviceRoute::DriverA, "usb-boot", 0x00F3);
    struct Case {
        const char* name;
        std::vector<DeviceEntry> entries;
        int selected;
        bool refused;
        std::string named;
    };
    const Case cases[] = {
        {"nothing selected", {hidA, vendor}, -1, false, ""},
        {"the HID entry", {hidA, vendor}, 0, false, ""},
        {"a boot loader's entry", {hidA, bootLoader}, 1, false, ""},
        {"vendor entry beside its HID entry", {hidA, vendor}, 1, true, "hid-a"},
        {"vendor entry, other products' HID entries only", {hidOther, vendor}, 1, true, ""},
        {"vendor entry, two HID entries of its product", {hidA, hidB, vendor}, 2, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VendorEntryRefusal refusal = RefuseUpdateOnVendorEntry({c.entries, c.selected});
        EXPECT_EQ(refusal.refused, c.refused);
        EXPECT_EQ(refusal.hidEntry, c.named);
    }
}

// Every road on which the device restarts ends in the one watch's verdict;
// a road that restarts nothing leaves no watch behind.
TEST(FirmwareUpdate, EveryRestartEndsInTheWatchsVerdict) {
    static constexpr int LIMIT_MS = COMEBACK_LIMIT_MS / 4;
    struct Case {
        const char* name;
        // Starts the operation, then lets the device do what it does.
        std::function<void(UpdateHarness&, sim::SimDevice&)> run;
        bool vendorEntry;
        Comeback verdict;
    };
    auto firmware = [](const Bytes& image) {
        return [image](UpdateHarness& h, sim::SimDevice&) {
            test::WriteBytes(h.PathOf("Update.img"), image);
            h.dlg->OnBnClickedUsbUpdate();
            ASSERT_TRUE(h.WaitIdle());
            EXPECT_EQ(h.dlg->DeviceComeback(), Comeback::Waiting);
            h.DeviceChange();
        };
    };
    auto fpgaWrite = [](UpdateHarness& h, sim::SimDevice&) {
        const std::string bitPath = h.PathOf("design.bit");
        test::WriteBytes(bitPath, sim::BuildBitstream(600, 3));
        h.surface.m_paths.push_back(bitPath);
        h.dlg->OnBnClickedFpgaUpdate();
        ASSERT_TRUE(h.WaitIdle());
        h.DeviceChange();
    };
    const Case cases[] = {
        {"firmware update over HID",
         firmware(sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION)), false, Comeback::Back},
        {"firmware that does not start", firmware(StructuredImage(4000)), false,
         Comeback::BackInBootLoader},
        {"FPGA write over HID", fpgaWrite, false, Comeback::Back},
        {"FPGA write on the vendor interface: no reset", fpgaWrite, true, Comeback::None},
        // Written, but not back: the outcome says so instead of a success.
        {"FPGA write over HID, and the device stays away",
         [](UpdateHarness& h, sim::SimDevice& device) {
             const std::string bitPath = h.PathOf("design.bit");
             test::WriteBytes(bitPath, sim::BuildBitstream(600, 3));
             h.surface.m_paths.push_back(bitPath);
             h.dlg->OnBnClickedFpgaUpdate();
             ASSERT_TRUE(h.WaitIdle());
             h.bus.Settle();
             device.Unplug();
             h.DeviceChange();
             h.dispatcher.AdvanceTime(LIMIT_MS);
             EXPECT_EQ(h.surface.GetControlText(IDC_OUTCOME),
                       "FPGA update: the device did not come back after its reset. Reconnect "
                       "it, then read the design back to check it.");
         },
         false, Comeback::NotBack},
        {"reset",
         [](UpdateHarness& h, sim::SimDevice&) {
             ASSERT_TRUE(h.dlg->RunExchange(DeviceReset()).ok());
             EXPECT_EQ(h.dlg->DeviceComeback(), Comeback::Waiting);
             h.DeviceChange();
         },
         false, Comeback::Back},
        {"reset, and the device stays away",
         [](UpdateHarness& h, sim::SimDevice& device) {
             ASSERT_TRUE(h.dlg->RunExchange(DeviceReset()).ok());
             h.bus.Settle();
             device.Unplug();
             h.DeviceChange();
             // Seen gone: the watch ends at its limit, the setting's and not the default.
             h.dispatcher.AdvanceTime(LIMIT_MS - 1);
             EXPECT_EQ(h.dlg->DeviceComeback(), Comeback::Waiting);
             h.dispatcher.AdvanceTime(1);
         },
         false, Comeback::NotBack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        sim::DeviceConfig config;
        config.vendorInterface = c.vendorEntry;
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application, config);
        InFolder folder(h.Dir());
        ServiceSettings settings;
        settings.programPath = h.Dir() + "/configurator";
        settings.comebackLimitMs = LIMIT_MS;
        h.StartWith(settings);
        if (c.vendorEntry) {
            const auto& items = h.surface.Get(IDC_DEVICE_LIST).items;
            for (size_t i = 0; i < items.size(); ++i)
                if ((items[i].second & DEVICE_SOURCE_HID) == 0)
                    h.surface.ListSetSelection(IDC_DEVICE_LIST, static_cast<int>(i));
        }
        c.run(h, device);
        EXPECT_EQ(h.dlg->DeviceComeback(), c.verdict);
    }
}

// A HID update whose image the controller cannot start: the device comes back
// in its boot loader, and the log says so once.
TEST(FirmwareUpdate, DeviceBackInItsBootLoaderIsReported) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
    InFolder folder(h.Dir());
    // Whole in its structure, but no program the controller can start.
    test::WriteBytes(h.PathOf("Update.img"), StructuredImage(4000));
    h.Start();
    const size_t log = h.LogMark();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(h.WaitIdle());
    // Written, but no success is claimed before the device is back.
    EXPECT_EQ(h.surface.GetControlText(IDC_OUTCOME).find("success"), std::string::npos)
        << h.surface.GetControlText(IDC_OUTCOME);
    h.DeviceChange();
    EXPECT_EQ(device.CurrentMode(), sim::Mode::BootLoader);
    EXPECT_EQ(h.surface.GetControlText(IDC_OUTCOME)
                  .rfind("Firmware update: failed. The device came back in its boot loader", 0),
              0u)
        << h.surface.GetControlText(IDC_OUTCOME);
    const auto lines = h.LogSince(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Transfer status: success."), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The device came back in its boot loader, not in its application "
                         "firmware: the firmware written does not start."),
              1);
    // A good update comes back in its application firmware and says nothing of the kind.
    UpdateHarness good;
    good.bus.Attach(sim::Mode::Application);
    InFolder goodFolder(good.Dir());
    test::WriteBytes(good.PathOf("Update.img"),
                     sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION));
    good.Start();
    const size_t goodLog = good.LogMark();
    good.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(good.WaitIdle());
    good.DeviceChange();
    for (const std::string& line : good.LogSince(goodLog))
        EXPECT_EQ(line.find("boot loader"), std::string::npos) << line;
    // With the version it runs now and the one before.
    EXPECT_EQ(good.surface.GetControlText(IDC_OUTCOME),
              std::string(FIRMWARE_BACK_TEXT) + " Version V1.03.0001 (was V1.02.0003).");
    EXPECT_EQ(good.dlg->LastVersionChange().after, "V1.03.0001");
}

// The normal view says how the last update ended, and what to do after a
// failure, until the next one starts.
TEST(FirmwareUpdate, OutcomeLineInTheNormalView) {
    struct Case {
        const char* name;
        sim::Mode mode;
        bool bootProgrammer;
        bool unplugMidway;
        const char* starts;
    };
    const Case cases[] = {
        {"HID success", sim::Mode::Application, false, false,
         "Firmware update: written. Waiting for the device to restart with the new firmware"},
        {"HID unplugged midway", sim::Mode::Application, false, true,
         "Firmware update: failed. The device may have no valid firmware now"},
        {"boot programmer started", sim::Mode::BootLoader, true, false,
         "Firmware update: success. Boot programmer started; waiting for the device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        sim::SimDevice device = h.bus.Attach(c.mode);
        InFolder folder(h.Dir());
        test::WriteBytes(h.PathOf("Update.img"),
                         sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION));
        if (c.bootProgrammer) {
            test::WriteBytes(h.PathOf(BOOT_PROGRAMMER_FILE), sim::BuildBootProgrammerImage());
        }
        h.Start();
        EXPECT_FALSE(h.surface.IsControlVisible(IDC_OUTCOME));
        if (c.unplugMidway) {
            device.InjectFault({sim::FaultKind::Unplug, sim::Exchange::AnyHid, -1, 20, 0});
        }
        h.dlg->OnBnClickedUsbUpdate();
        ASSERT_TRUE(h.WaitIdle());
        EXPECT_TRUE(h.surface.IsControlVisible(IDC_OUTCOME));
        EXPECT_EQ(h.surface.GetControlText(IDC_OUTCOME).rfind(c.starts, 0), 0u)
            << h.surface.GetControlText(IDC_OUTCOME);
        // Kept through device changes; the next update hides it.
        h.DeviceChange();
        EXPECT_TRUE(h.surface.IsControlVisible(IDC_OUTCOME));
    }
}

// The firmware written is read back and compared on both roads. A byte that
// reads back wrong fails the update where it differs; over HID the device is
// then not reset onto it, so it still runs the firmware it ran and can be
// written again. Without the check box nothing is read back.
TEST(FirmwareUpdate, VerifyFindsADifferenceBeforeTheRestart) {
    struct Case {
        const char* name;
        sim::Mode mode;
        bool verify;
        sim::Fault fault;
        uint32_t address;  // where the difference is reported; none without verify
    };
    const Case cases[] = {
        // The second page data report comes back with its first byte inverted.
        {"hid",
         sim::Mode::Application,
         true,
         {sim::FaultKind::Corrupt, sim::Exchange::HidGetInput, 3, 2, 0},
         256},
        {"boot loader",
         sim::Mode::BootLoader,
         true,
         {sim::FaultKind::Corrupt, sim::Exchange::UsbIn, 0xC3, 1, 0},
         0},
        {"hid, not asked",
         sim::Mode::Application,
         false,
         {sim::FaultKind::Corrupt, sim::Exchange::HidGetInput, 3, 2, 0},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        sim::SimDevice device = h.bus.Attach(c.mode);
        InFolder folder(h.Dir());
        const Bytes image = sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION);
        test::WriteBytes(h.PathOf("Update.img"), image);
        test::WriteBytes(h.PathOf(BOOT_PROGRAMMER_FILE), sim::BuildBootProgrammerImage());
        h.Start();
        h.surface.m_checks.push_back(c.verify);  // the question's check box
        const size_t trace = h.TraceMark();
        device.InjectFault(c.fault);
        h.dlg->OnBnClickedUsbUpdate();
        ASSERT_TRUE(h.WaitIdle());
        if (c.mode == sim::Mode::BootLoader) {
            h.DeviceChange();
            h.dispatcher.AdvanceTime(TIMER_REENUMERATE_MS);
            ASSERT_TRUE(h.WaitIdle());
        }
        const auto lines = h.TraceSince(trace);
        EXPECT_EQ(device.ReadFlash(0, image.size()), image);
        if (!c.verify) {
            EXPECT_EQ(Matching(lines, "hid set_output 02").size(), 0u);
            EXPECT_EQ(Matching(lines, "hid set_output 1200").size(), 1u);
            continue;
        }
        const OperationOutcome& outcome = h.dlg->Panel().LastOutcome();
        EXPECT_EQ(outcome.kind, RequestKind::UpdateUsbFirmware);
        EXPECT_EQ(outcome.where.step, FlashStep::Verify);
        EXPECT_EQ(outcome.where.address, c.address);
        EXPECT_EQ(h.surface.GetControlText(IDC_OUTCOME).rfind("Firmware update: failed", 0), 0u)
            << h.surface.GetControlText(IDC_OUTCOME);
        EXPECT_EQ(Matching(lines, "hid set_output 1200").size(), 0u);
        if (c.mode == sim::Mode::Application) {
            h.DeviceChange();
            EXPECT_EQ(device.CurrentMode(), sim::Mode::Application);
            EXPECT_EQ(device.FirmwareVersion(), sim::FACTORY_FIRMWARE_VERSION);
        }
    }
}

// A long erase is a phase of its own on the progress bar: it moves while the
// sectors are erased, then starts again for the writing.
TEST(FirmwareUpdate, EraseIsAPhaseOfItsOwn) {
    UpdateHarness h;
    h.bus.Attach(sim::Mode::Application);
    InFolder folder(h.Dir());
    const Bytes image = StructuredImage(4 * 65536 - 120, 3);  // four sectors
    ASSERT_EQ(image.size(), 4u * 65536 - 100);
    test::WriteBytes(h.PathOf("Update.img"), image);
    h.Start();
    h.surface.m_progress.clear();
    h.dlg->OnBnClickedUsbUpdate();
    ASSERT_TRUE(h.WaitIdle());
    const std::vector<int>& p = h.surface.m_progress;
    // The preparation, the four sectors' erase, the write from 0 again, then
    // the read-back from 0 once more.
    ASSERT_GE(p.size(), 8u);
    EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 6),
              (std::vector<int>{0, 25, 50, 75, 100, 0}));
    EXPECT_EQ(p.back(), 100);
    // The last text counts the bytes the read-back compared.
    EXPECT_EQ(h.surface.GetControlText(IDC_PROGRESS), "Verifying 255 of 255 KiB");
}

}  // namespace
}  // namespace qzn
