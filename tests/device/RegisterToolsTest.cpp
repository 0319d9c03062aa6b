// The register dialog, input and resolution, the video status and the HID
// panel, end to end: what the user types, the bytes on the bus, what is shown.
#include <functional>

#include "DeviceAccessFixture.h"
#include "RegisterDialogController.h"
#include "core/DeviceText.h"

namespace qzn::test {
namespace {

using namespace res;
using namespace texts;

// The trace writes each byte as two hex digits, so Zeros(35) is 70 characters. It stands for the
// zero padding of a report buffer.
std::string Zeros(size_t bytes) {
    return std::string(bytes * 2, '0');
}

class RegisterToolsTest : public DeviceAccessFixture {
  protected:
    void SetUp() override {
        // The device is attached before Start so that it is there when the configurator comes up.
        // The trace is cleared afterwards, which keeps start-up exchanges out of what the tests
        // compare.
        app = bus.AddHid("/dev/hidraw1");
        Start();
        bus.ClearTrace();
    }
    std::shared_ptr<FakeDeviceState> app;
};

// One dialog session: its own surface, run as the main window opens it.
struct Session {
    // The surface is declared before the dialog because members are built in that order and the
    // dialog's constructor takes the surface. On the way out the dialog goes first, while its
    // surface still exists.
    Session(test::ConfiguratorOnSurface& main, Dispatcher& dispatcher, CommTarget target)
        : dlg(main, dispatcher, target, surface, &main.Panel()) {
        dlg.OnInitDialog();
    }
    FakeSurface surface;
    CDlgCommunication dlg;
};

TEST_F(RegisterToolsTest, DialogFieldsByTarget) {
    const struct {
        CommTarget target;
        const char* caption;
        const char* address;
        bool addressEnabled;
        bool countEnabled;
    } cases[] = {
        {TargetI2c, "I2C Communication", "0x00", true, true},
        {TargetLmh0394, "LMH0394 Communication", "N/A", false, false},
        {TargetCamera, "Camera Communication", "N/A", false, true},
    };
    for (const auto& c : cases) {
        // A new session for each row shows the fields as OnInitDialog leaves them. It ends with
        // the loop body, so the register sink must be gone once the loop is done.
        Session s(*dlg, dispatcher, c.target);
        EXPECT_EQ(dlg->RegisterSink(), &s.dlg);
        // The caption is read as the text of the dialog's own ID, next to the texts of its
        // controls.
        EXPECT_EQ(s.surface.GetControlText(IDD_COMMUNICATION), c.caption);
        EXPECT_EQ(s.surface.GetControlText(IDC_COMM_DEVICE_ADDRESS), c.address);
        EXPECT_EQ(s.surface.IsControlEnabled(IDC_COMM_DEVICE_ADDRESS), c.addressEnabled);
        EXPECT_EQ(s.surface.IsControlEnabled(IDC_COMM_DEVICE_ADDRESS_LABEL), c.addressEnabled);
        EXPECT_EQ(s.surface.IsControlEnabled(IDC_COMM_BYTE_COUNT), c.countEnabled);
        EXPECT_EQ(s.surface.GetControlText(IDC_COMM_BYTE_COUNT), "1");
        for (int id : {IDC_COMM_REGISTER_ADDRESS, IDC_COMM_READ_DATA, IDC_COMM_WRITE_DATA}) {
            EXPECT_EQ(s.surface.GetControlText(id), "0x00");
        }
    }
    EXPECT_EQ(dlg->RegisterSink(), nullptr);
}

// Each row: what is typed into the dialog and pressed; the bytes on the bus,
// the dialog's read data and byte count, and the main window's log.
TEST_F(RegisterToolsTest, RegisterAccessesEndToEnd) {
    // The typed fields can be followed into the sent bytes. In the first row 0x50, 0x10 and 4
    // become 50 10 04 after the report ID 09. In the I2C write the address 80 is decimal and is
    // sent as 50, and the data byte 56 is sent as 38. A camera register takes two bytes, high byte
    // first: 0x3012 becomes 30 12.
    const struct {
        const char* name;
        CommTarget target;
        const char* address;
        const char* reg;
        const char* count;
        const char* write;  // null: Read
        std::vector<std::string> trace;
        const char* readData;
        const char* countAfter;
        const char* logTail;
    } cases[] = {
        {"i2c read",
         TargetI2c,
         "0x50",
         "0x10",
         "4",
         nullptr,
         {"hid set_output 09501004 ok",
          "hid get_input 0a" + Zeros(35) + " ok 01020304" + Zeros(32)},
         "0x01 0x02 0x03 0x04 ",
         "4",
         "Reading I2C data...\nTransfer status: success.\n"},
        {"i2c read of 32 uses answer bytes 0-31",
         TargetI2c,
         "0x50",
         "0",
         "0x20",
         nullptr,
         {"hid set_output 09500020 ok",
          "hid get_input 0a" + Zeros(35) + " ok 01020304" + Zeros(32)},
         "0x01 0x02 0x03 0x04 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 "
         "0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 ",
         "0x20",
         "Transfer status: success.\n"},
        {"i2c write",
         TargetI2c,
         "80",
         "0x12",
         "1",
         "0x12 0x34\t56",
         {"hid set_output 0b501203123438" + Zeros(29) + " ok"},
         "0x00",
         "3",
         "Writing I2C data...\nTransfer status: success.\n"},
        {"lmh0394 read",
         TargetLmh0394,
         "N/A",
         "5",
         "1",
         nullptr,
         {"hid set_output 0c05 ok", "hid get_input 0d" + Zeros(32) + " ok 2a" + Zeros(32)},
         "0x2a ",
         "1",
         "Reading LMH0394 data...\nTransfer status: success.\n"},
        {"lmh0394 write",
         TargetLmh0394,
         "N/A",
         "0x04",
         "1",
         "0x5A",
         {"hid set_output 0e045a" + Zeros(31) + " ok"},
         "0x00",
         "1",
         "Writing LMH0394 data...\nTransfer status: success.\n"},
        {"camera read",
         TargetCamera,
         "N/A",
         "0x3012",
         "2",
         nullptr,
         {"hid set_output 0f301202 ok", "hid get_input 10" + Zeros(32) + " ok abcdef" + Zeros(30)},
         "0xab 0xcd ",
         "2",
         "Reading camera data...\nTransfer status: success.\n"},
        {"camera write",
         TargetCamera,
         "N/A",
         "0x3012",
         "1",
         "1 2",
         {"hid set_output 113012020102" + Zeros(30) + " ok"},
         "0x00",
         "2",
         "Writing camera data...\nTransfer status: success.\n"},
    };
    // Answers are keyed by report ID and start with the first data byte, without the ID in front.
    // The trace shows the rest of the buffer as zeros. The camera answer has three bytes although
    // its row asks for two, so the third must not be shown.
    app->inputAnswers[0x0A] = {1, 2, 3, 4};
    app->inputAnswers[0x0D] = {0x2A};
    app->inputAnswers[0x10] = {0xAB, 0xCD, 0xEF};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.ClearTrace();
        Session s(*dlg, dispatcher, c.target);
        s.surface.SetControlText(IDC_COMM_DEVICE_ADDRESS, c.address);
        s.surface.SetControlText(IDC_COMM_REGISTER_ADDRESS, c.reg);
        s.surface.SetControlText(IDC_COMM_BYTE_COUNT, c.count);
        // A write takes its count from the bytes typed, not from the count field: three bytes turn
        // a typed 1 into 3. A read leaves the field as it was typed, so 0x20 stays 0x20.
        if (c.write != nullptr) {
            s.surface.SetControlText(IDC_COMM_WRITE_DATA, c.write);
            s.dlg.OnBnClickedWrite();
        } else {
            s.dlg.OnBnClickedRead();
        }
        dispatcher.RunPending();  // WM_REGISTER_REQUEST
        Settle();                 // the worker, the completion and WM_REGISTER_RESULT
        EXPECT_EQ(bus.Trace(), c.trace);
        EXPECT_EQ(s.surface.GetControlText(IDC_COMM_READ_DATA), c.readData);
        EXPECT_EQ(s.surface.GetControlText(IDC_COMM_BYTE_COUNT), c.countAfter);
        const std::string log = surface.Log();
        // The main window's log grows over the rows, so only its end can be compared with the
        // row's text.
        EXPECT_EQ(log.substr(log.size() - std::string(c.logTail).size()), c.logTail);
        EXPECT_TRUE(s.surface.m_boxes.empty());
        // The progress control belongs to the main window's surface and must be hidden again once
        // the result is in.
        EXPECT_FALSE(surface.IsControlVisible(IDC_PROGRESS));
    }
}

TEST_F(RegisterToolsTest, BadDialogInputIsRefusedAndSendsNothing) {
    // A field that is no number, or too large for its width, is refused with
    // a message instead of being read as 0 or cut.
    const struct {
        // A count over 32 gets the same message whether it is 33 or too big for 32 bits. Where two
        // fields are bad, the first one checked is named: with register 0x101 and byte 0x1ab the
        // box speaks of the register. The register limit follows the target, 0xff for I2C and
        // 0xffff for the camera.
        CommTarget target;
        const char* device;
        const char* reg;
        const char* count;
        const char* write;  // null: Read
        std::string box;
    } cases[] = {
        {TargetI2c, "0x00", "0x00", "0", nullptr, IDS_READ_ONE_OR_MORE},
        {TargetI2c, "0x00", "0x00", "", nullptr, "Byte count is empty: enter a number."},
        {TargetI2c, "0x00", "0x00", "-1", nullptr,
         "Byte count \"-1\" is not a number: 0x1A hexadecimal, 032 octal or 26 decimal."},
        {TargetI2c, "0x00", "0x00", "33", nullptr, IDS_READ_LESS},
        {TargetI2c, "0x00", "0x00", "999999999999", nullptr, IDS_READ_LESS},
        {TargetI2c, "0x00", "0x00", "1", " \t  ", IDS_NO_WRITE_DATA},
        {TargetI2c, "0x00", "0x00", "1",
         "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 "
         "33",
         IDS_WRITE_LESS},
        {TargetI2c, "zz", "0x00", "1", nullptr,
         "Device address \"zz\" is not a number: 0x1A hexadecimal, 032 octal or 26 decimal."},
        {TargetI2c, "0x10", "0x101", "1", "0x1ab",
         "Register address \"0x101\" is too large: at most 0xff."},
        {TargetI2c, "0x10", "0x01", "1", "0x1ab", "Byte \"0x1ab\" is too large: at most 0xff."},
        {TargetI2c, "0x10", "0xzz", "1", nullptr,
         "Register address \"0xzz\" is not a number: 0x1A hexadecimal, 032 octal or 26 decimal."},
        {TargetCamera, "N/A", "0x3012", "1", "256", "Byte \"256\" is too large: at most 0xff."},
        {TargetCamera, "N/A", "0x10000", "1", nullptr,
         "Register address \"0x10000\" is too large: at most 0xffff."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count + std::string("/") + (c.write ? c.write : ""));
        Session s(*dlg, dispatcher, c.target);
        s.surface.SetControlText(IDC_COMM_DEVICE_ADDRESS, c.device);
        s.surface.SetControlText(IDC_COMM_REGISTER_ADDRESS, c.reg);
        s.surface.SetControlText(IDC_COMM_BYTE_COUNT, c.count);
        if (c.write != nullptr) {
            s.surface.SetControlText(IDC_COMM_WRITE_DATA, c.write);
            s.dlg.OnBnClickedWrite();
        } else {
            s.dlg.OnBnClickedRead();
        }
        // Anything a handler had posted gets its chance to run here. Without this an empty trace
        // could just mean that the request was still waiting.
        Settle();
        // Exactly one box may appear, so checking stops at the first bad field. The session and
        // its surface are new for each row, so no box is left from the row before.
        ASSERT_EQ(s.surface.m_boxes.size(), 1u);
        EXPECT_EQ(s.surface.m_boxes[0].text, c.box);
        EXPECT_EQ(s.surface.m_boxes[0].icon, MsgIcon::Warning);
    }
    // The trace is not cleared between the rows, so this one check covers them all.
    EXPECT_TRUE(bus.Trace().empty());
}

TEST_F(RegisterToolsTest, RegisterRequestOnADriverEntryIsRefused) {
    bus.AddUsb("usb:1", 0x00EA);
    DeviceChange();
    // The added USB entry is listed ahead of the HID device. The selection below goes by index, so
    // the test stops here if entry 0 is something else.
    ASSERT_EQ(surface.ListItemText(IDC_DEVICE_LIST, 0), "usb:1");
    surface.ListSetSelection(IDC_DEVICE_LIST, 0);
    bus.ClearTrace();
    Session s(*dlg, dispatcher, TargetI2c);
    s.dlg.OnBnClickedRead();
    Settle();
    // The dialog's fields are valid as they open, so it passes the request on. The refusal comes
    // from the main window, which knows the selected entry, and the dialog's read data keeps its
    // initial text.
    EXPECT_EQ(Boxes(), std::vector<std::string>{IDS_HID_ENTRY_ONLY});
    EXPECT_TRUE(bus.Trace().empty());
    EXPECT_EQ(s.surface.GetControlText(IDC_COMM_READ_DATA), "0x00");
}

TEST_F(RegisterToolsTest, ChoosingInputAndResolutionSendsTheirCodes) {
    // The index of the chosen entry is itself the code sent: entry 3 of the inputs gives 07 03 and
    // entry 6 of the resolutions gives 08 06. The order of the list texts checked below is
    // therefore part of the protocol, and moving an entry would change what the device is told.
    const struct {
        void (test::ConfiguratorOnSurface::*handler)();
        int list;
        int entry;
        std::string sent;
        const char* log;
    } cases[] = {
        {&test::ConfiguratorOnSurface::OnCbnSelendokInput, IDC_INPUT_LIST, 3,
         "hid set_feature 0703 ok", "Setting input...\nTransfer status: success.\n"},
        {&test::ConfiguratorOnSurface::OnCbnSelendokResolution, IDC_RESOLUTION_LIST, 6,
         "hid set_feature 0806 ok", "Setting resolution...\nTransfer status: success.\n"},
    };
    EXPECT_EQ(ListTexts(IDC_INPUT_LIST),
              (std::vector<std::string>{"HDMI", "SDI", "Camera", "Pattern"}));
    EXPECT_EQ(ListTexts(IDC_RESOLUTION_LIST),
              (std::vector<std::string>{"1920x1080p60", "1920x1080p30", "1280x720p60",
                                        "1280x720p30", "640x480p60", "640x480p30", "Autodetect"}));
    for (const auto& c : cases) {
        bus.ClearTrace();
        const std::string before = surface.Log();
        surface.ListSetSelection(c.list, c.entry);
        (dlg.get()->*c.handler)();
        Settle();
        EXPECT_EQ(bus.Trace(), std::vector<std::string>{c.sent});
        EXPECT_EQ(surface.Log(), before + c.log);
        // The choice has to survive the completion of the request.
        EXPECT_EQ(surface.ListGetSelection(c.list), c.entry);
    }
    // No entry chosen in the list used.
    surface.ListSetSelection(IDC_INPUT_LIST, -1);
    // With nothing selected there is no code to send, so the handler asks for a choice instead.
    dlg->OnCbnSelendokInput();
    EXPECT_EQ(Boxes(), std::vector<std::string>{IDS_SELECT_INPUT});
}

TEST_F(RegisterToolsTest, VideoStatusSelectsTheCodesReadAndShowsTheFormat) {
    // Width and height arrive low byte first: 80 07 is 0x0780 = 1920 and 38 04 is 0x0438 = 1080.
    // The last byte selects the ending, 0 for p and 1 for i. The byte before it is 0x55 in the
    // first row and does not show in the text.
    const struct {
        uint8_t input, resolution;
        std::array<uint8_t, 6> format;
        bool fail;
        int inputSel, resolutionSel;
        const char* readout;
    } cases[] = {
        {1, 3, {0x80, 0x07, 0x38, 0x04, 0x55, 0x00}, false, 1, 3, "1920x1080p"},
        {2, 9, {0x80, 0x07, 0x38, 0x04, 0x00, 0x01}, false, 2, 3, "1920x1080i"},
        {0, 0, {0x00, 0x05, 0xD0, 0x02, 0x00, 0x01}, false, 0, 0, "1280x720i"},
        {3, 6, {0x00, 0x05, 0xD0, 0x02, 0x00, 0x00}, true, 0, 0, ""},
    };
    // The rows depend on their order. Resolution 9 lies outside the seven entries, so the second
    // row keeps the 3 selected by the first, while its input is still applied. The failing row
    // keeps both selections of the row before it and only blanks the format.
    for (const auto& c : cases) {
        app->input = c.input;
        app->resolution = c.resolution;
        app->format = c.format;
        app->fail = c.fail;
        const std::string log = surface.Log();
        DeviceChange();
        EXPECT_EQ(surface.ListGetSelection(IDC_INPUT_LIST), c.inputSel);
        EXPECT_EQ(surface.ListGetSelection(IDC_RESOLUTION_LIST), c.resolutionSel);
        EXPECT_EQ(surface.GetControlText(IDC_VIDEO_FORMAT), c.readout);
        // The status is read as part of the device change, and neither success nor failure may add
        // a line to the log.
        EXPECT_EQ(surface.Log(), log);
    }
}

TEST_F(RegisterToolsTest, HidPanel) {
    // Length is hexadecimal: 24 is 36 bytes, so five data bytes are followed by 31 zeros, and 100
    // is 256. A read asks for the whole 256-byte buffer whatever Length says, and Length only
    // limits how many bytes are shown. The FPGA version is an I2C read in the form used by the
    // register dialog: device 10, register 00, one byte.
    const struct {
        const char* name;
        void (test::ConfiguratorOnSurface::*handler)();
        const char* value;
        const char* length;
        const char* data;
        std::vector<std::string> trace;
        const char* dataAfter;
        const char* log;
    } cases[] = {
        {"read",
         &test::ConfiguratorOnSurface::OnBnClickedHidRead,
         "0A",
         "4",
         "",
         {"hid get_input 0a" + Zeros(255) + " ok 12345678" + Zeros(252)},
         "12 34 56 78 ",
         "Success\n"},
        {"write: the first Data byte replaces the ID",
         &test::ConfiguratorOnSurface::OnBnClickedHidWrite,
         "0B",
         "24",
         "50 10 02 AA BB",
         {"hid set_output 501002aabb" + Zeros(31) + " ok"},
         "50 10 02 AA BB",
         "Success\n"},
        {"write with empty Data sends the ID",
         &test::ConfiguratorOnSurface::OnBnClickedHidWrite,
         "0B",
         "24",
         "",
         {"hid set_output 0b" + Zeros(35) + " ok"},
         "",
         "Success\n"},
        {"two spaces write a zero",
         &test::ConfiguratorOnSurface::OnBnClickedHidWrite,
         "0B",
         "3",
         "01  02",
         {"hid set_output 010002 ok"},
         "01  02",
         "Success\n"},
        {"a length of 100 is the whole buffer",
         &test::ConfiguratorOnSurface::OnBnClickedHidWrite,
         "0B",
         "100",
         "",
         {"hid set_output 0b" + Zeros(255) + " ok"},
         "",
         "Success\n"},
        {"firmware version",
         &test::ConfiguratorOnSurface::OnBnClickedGetFirmwareVersion,
         "",
         "",
         "",
         {"hid get_input 14" + Zeros(255) + " ok 56312e30322e30303033" + Zeros(246)},
         "",
         "FW : ver V1.02.0003\n"},
        {"fpga version",
         &test::ConfiguratorOnSurface::OnBnClickedGetFpgaVersion,
         "",
         "",
         "",
         {"hid set_output 09100001 ok", "hid get_input 0a" + Zeros(255) + " ok 1c" + Zeros(255)},
         "",
         "FPGA : ver 1.1C\n"},
    };
    const std::string v = "V1.02.0003";
    // The answer is the bare text without a terminating zero; the zeros that follow it in the
    // buffer end the version shown.
    app->inputAnswers[0x14] = std::vector<uint8_t>(v.begin(), v.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plain read and the FPGA version both take their answer from report 0A, so the bytes
        // have to be set for each row.
        app->inputAnswers[0x0A] =
            c.handler == &test::ConfiguratorOnSurface::OnBnClickedGetFpgaVersion
                ? std::vector<uint8_t>{0x1C}
                : std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78};
        bus.ClearTrace();
        surface.SetControlText(IDC_HID_VALUE, c.value);
        surface.SetControlText(IDC_HID_LENGTH, c.length);
        surface.SetControlText(IDC_HID_DATA, c.data);
        const std::string log = surface.Log();
        (dlg.get()->*c.handler)();
        // The trace is compared without a Settle in between: the panel handlers finish their
        // exchange before they return, unlike the register requests, which go through the worker.
        EXPECT_EQ(bus.Trace(), c.trace);
        EXPECT_EQ(surface.GetControlText(IDC_HID_DATA), c.dataAfter);
        EXPECT_EQ(surface.Log(), log + c.log);
        EXPECT_NE(dlg->Session().Hid(), nullptr);  // stays open after the handler
    }
    // Four handlers run against a failing device but only two lines are expected: the read and the
    // write each log Failed, while the two version queries log nothing. None of them opens a box.
    app->fail = true;
    const std::string log = surface.Log();
    surface.SetControlText(IDC_HID_VALUE, "0A");
    surface.SetControlText(IDC_HID_LENGTH, "4");
    dlg->OnBnClickedHidRead();
    dlg->OnBnClickedHidWrite();
    dlg->OnBnClickedGetFirmwareVersion();
    dlg->OnBnClickedGetFpgaVersion();
    EXPECT_EQ(surface.Log(), log + "Failed\nFailed\n");
    EXPECT_TRUE(surface.m_boxes.empty());
}

// Fields that are no hexadecimal numbers, or too large for a report, get a
// message instead of an exchange.
TEST_F(RegisterToolsTest, HidPanelRefusesFieldsThatAreNoNumbers) {
    // 257 bytes are one more than the largest report. The table below keeps only a pointer to this
    // text, so the string must stay alive and unchanged while the rows run.
    std::string tooMany;
    for (int i = 0; i < 257; ++i) tooMany += "01 ";
    // The panel's fields are hexadecimal without a prefix, unlike those of the register dialog, so
    // 0x0A is refused here and accepted there. Length 1000 is 4096 and exceeds the limit of 0x100
    // = 256. Each byte of Data is checked, not just the first, and their number is compared with
    // Length before anything is sent.
    const struct {
        void (test::ConfiguratorOnSurface::*handler)();
        const char* value;
        const char* length;
        const char* data;
        const char* box;
    } cases[] = {
        {&test::ConfiguratorOnSurface::OnBnClickedHidRead, "1G", "4", "",
         "Value (the report ID) \"1G\" is not a number: hexadecimal digits without a prefix, "
         "such as 1A."},
        {&test::ConfiguratorOnSurface::OnBnClickedHidRead, "0x0A", "4", "",
         "Value (the report ID) \"0x0A\" is not a number: hexadecimal digits without a prefix, "
         "such as 1A."},
        {&test::ConfiguratorOnSurface::OnBnClickedHidRead, "", "4", "",
         "Value (the report ID) is empty: enter a number in hexadecimal (0 to FF)."},
        {&test::ConfiguratorOnSurface::OnBnClickedHidRead, "123", "4", "",
         "Value (the report ID) \"123\" is too large: at most FF (hexadecimal)."},
        {&test::ConfiguratorOnSurface::OnBnClickedHidWrite, "0B", "1000", "",
         "Length \"1000\" is too large: at most 100 (hexadecimal)."},
        {&test::ConfiguratorOnSurface::OnBnClickedHidWrite, "0B", "0", "",
         "Length is 0: enter 1 to 100 (hexadecimal)."},
        {&test::ConfiguratorOnSurface::OnBnClickedHidWrite, "0B", "4", "01 1FF",
         "Data byte \"1FF\" is too large: at most FF (hexadecimal)."},
        {&test::ConfiguratorOnSurface::OnBnClickedHidWrite, "0B", "4", tooMany.c_str(),
         "Data holds more than 256 bytes: a report carries at most 256."},
        // Bytes past Length would be dropped without a word.
        {&test::ConfiguratorOnSurface::OnBnClickedHidWrite, "09", "4", "09 10 00 01 02 03 04",
         "Data holds 7 bytes, more than Length sends: give a larger Length or fewer bytes. "
         "Nothing was sent."},
        // Two spaces write a 0 byte: it counts too.
        {&test::ConfiguratorOnSurface::OnBnClickedHidWrite, "09", "2", "01  02",
         "Data holds 3 bytes, more than Length sends: give a larger Length or fewer bytes. "
         "Nothing was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + "/" + c.length + "/" + c.data);
        bus.ClearTrace();
        // All rows share the main window's surface, so boxes from the row before must go or the
        // count of one below would not hold.
        surface.m_boxes.clear();
        surface.SetControlText(IDC_HID_VALUE, c.value);
        surface.SetControlText(IDC_HID_LENGTH, c.length);
        surface.SetControlText(IDC_HID_DATA, c.data);
        (dlg.get()->*c.handler)();
        EXPECT_TRUE(bus.Trace().empty());
        ASSERT_EQ(surface.m_boxes.size(), 1u);
        EXPECT_EQ(surface.m_boxes[0].text, c.box);
        EXPECT_EQ(surface.m_boxes[0].icon, MsgIcon::Warning);
    }
}

// A version text the device sends reaches the log escaped: it cannot move
// the cursor or retitle the terminal.
TEST(DeviceText, BytesOutsidePrintableUtf8AreEscaped) {
    // A backslash is escaped too, so text from the device that spells out an escape cannot be
    // mistaken for an escaped byte. Some literals are split because \x takes in every hex digit
    // that follows: without the split, \x07 and b would be read as one number. Bytes that do not
    // form valid UTF-8 are escaped one by one.
    const std::pair<std::string, std::string> cases[] = {
        {"V1.02.0003", "V1.02.0003"},
        {"V1\x1b[2J", "V1\\x1b[2J"},
        {"a\x07"
         "b\x7f",
         "a\\x07b\\x7f"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 kept
        {"\xc2\x9b"
         "1m",
         "\\xc2\\x9b"
         "1m"},                               // the 8-bit CSI escaped
        {"\xff\xc3", "\\xff\\xc3"},           // not UTF-8
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"back\\slash", "back\\x5cslash"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(EscapeDeviceText(in), out) << in;
}

TEST_F(RegisterToolsTest, HidPanelOnADriverEntryOnlyClosesTheDevice) {
    bus.AddUsb("usb:1", 0x00F3);
    DeviceChange();
    surface.ListSetSelection(IDC_DEVICE_LIST, 0);
    dlg->OnCbnSelendokDevice();
    // The driver entry has to be open first, or finding no vendor device afterwards would prove
    // nothing. The trace is cleared next, so that the exchanges of opening it do not count.
    ASSERT_EQ(dlg->OpenDeviceEntry(0, 0x200F3), EntryOpened);
    bus.ClearTrace();
    // The device is opened once, before the loop: the first handler closes it and the others must
    // leave it closed. None of them may send anything or show a message, since the panel works on
    // HID entries only.
    for (auto handler : {&test::ConfiguratorOnSurface::OnBnClickedHidRead,
                         &test::ConfiguratorOnSurface::OnBnClickedHidWrite,
                         &test::ConfiguratorOnSurface::OnBnClickedGetFirmwareVersion,
                         &test::ConfiguratorOnSurface::OnBnClickedGetFpgaVersion}) {
        (dlg.get()->*handler)();
        EXPECT_EQ(dlg->Session().Vendor(), nullptr);
    }
    EXPECT_TRUE(bus.Trace().empty());
    EXPECT_TRUE(surface.m_boxes.empty());
}

}  // namespace
}  // namespace qzn::test
