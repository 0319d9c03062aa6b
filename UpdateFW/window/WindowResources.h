// The configurator's window resources: dialog and control IDs, icons and the
// texts only the windows show. The service never sees these.
#pragma once

namespace qzn::res {

// Main window (dialog 102) and its controls.
constexpr int IDD_USB3_DIALOG = 102;
constexpr int IDC_EXIT = 1;
constexpr int IDC_USB_UPDATE = 1000;
constexpr int IDC_FPGA_UPDATE = 1003;
constexpr int IDC_I2C = 1004;
constexpr int IDC_FPGA_UPLOAD = 1005;
constexpr int IDC_PROGRESS = 1007;
constexpr int IDC_STATUS_LOG = 1008;
constexpr int IDC_LMH0394 = 1010;
constexpr int IDC_DEVICE_LIST = 1015;
constexpr int IDC_INPUT_LIST = 1017;
constexpr int IDC_RESOLUTION_LIST = 1019;
constexpr int IDC_CAMERA = 1021;
constexpr int IDC_ABOUT = 1022;
constexpr int IDC_VIDEO_FORMAT = 1025;
constexpr int IDC_HID_REQ = 1026;
constexpr int IDC_HID_VALUE = 1027;
constexpr int IDC_HID_INDEX = 1028;
constexpr int IDC_HID_LENGTH = 1029;
constexpr int IDC_HID_DATA = 1030;
constexpr int IDC_HID_READ = 1031;
constexpr int IDC_HID_WRITE = 1032;
constexpr int IDC_GET_FW_VERSION = 1033;
constexpr int IDC_GET_FPGA_VERSION = 1034;
// Our own: the outcome of the last update or read-back, where the progress bar stands.
constexpr int IDC_OUTCOME = 1040;
// Our own: opens the History window (the writes kept on this machine).
constexpr int IDC_HISTORY = 1041;

// Icons: 128 application, 130 USB download, 132 FPGA download, 133 FPGA upload, 143 decoration.
constexpr int IDR_MAINFRAME = 128;
constexpr int IDI_USB_DOWNLOAD = 130;
constexpr int IDI_FPGA_DOWNLOAD = 132;
constexpr int IDI_FPGA_UPLOAD = 133;
constexpr int IDI_DECORATION = 143;

constexpr int MARQUEE_INTERVAL_MS = 100;

// Window messages (application message base 0x8000).
constexpr unsigned WM_OPERATION_STATUS = 0x8640;
constexpr unsigned WM_REGISTER_REQUEST = 0x8641;
constexpr unsigned WM_REGISTER_RESULT = 0x8642;

// String table.
constexpr const char* IDS_APP_TITLE = "QZN Quellix";  // 57344
constexpr const char* IDS_WINDOW_CAPTION = "QZN KVT-742Q Update V1.3";
constexpr const char* IDS_ABOUT = "QZN Quellix version 1.2.0.4";  // 146
constexpr const char* IDS_BIT_EXT = "bit";                        // 153
constexpr const char* IDS_BIT_FILTER =
    "FPGA firmware files (*.bit)|*.bit|All files (*.*)|*.*|";  // 154
constexpr const char* IDS_NOT_AVAILABLE = "N/A";               // 160

// Register communication dialog (dialog 137) and its controls.
constexpr int IDD_COMMUNICATION = 137;  // SetControlText on it sets the caption
constexpr int IDC_COMM_CLOSE = 1;
constexpr int IDC_COMM_DEVICE_ADDRESS = 1009;
constexpr int IDC_COMM_READ_DATA = 1011;
constexpr int IDC_COMM_WRITE_DATA = 1013;
constexpr int IDC_COMM_REGISTER_ADDRESS = 1016;
constexpr int IDC_COMM_BYTE_COUNT = 1018;
constexpr int IDC_COMM_READ = 1020;
constexpr int IDC_COMM_WRITE = 1023;
constexpr int IDC_COMM_DEVICE_ADDRESS_LABEL = 1024;
constexpr const char* IDS_I2C_COMMUNICATION = "I2C Communication";          // 140
constexpr const char* IDS_LMH0394_COMMUNICATION = "LMH0394 Communication";  // 142
constexpr const char* IDS_CAMERA_COMMUNICATION = "Camera Communication";    // 143

constexpr const char* IDS_IMG_FILTER = "Firmware images (*.img)|*.img|All files (*.*)|*.*|";
constexpr const char* IDS_CHOOSE_FIRMWARE = "Choose the firmware image";

}  // namespace qzn::res
