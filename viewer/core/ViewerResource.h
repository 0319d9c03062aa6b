// Control, window, string and timer IDs of the viewer.
#pragma once

namespace qzn::viewer {

// Windows (template IDs) addressed through ViewerSurface.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_MAIN = 102;
constexpr int IDD_FULL_SCREEN = 129;
constexpr int IDD_RENDER = 133;
constexpr int IDD_PROPERTY_PAGE = 134;
constexpr int IDR_MAINFRAME = 128;  // icon

// Main window controls.
constexpr int IDC_DEVICE_LIST = 1000;
constexpr int IDC_VIDEO_AREA = 1008;
constexpr int IDC_RUN = 1012;
constexpr int IDC_STOP = 1013;
constexpr int IDC_FULL_SCREEN = 1015;
constexpr int IDC_BYPASS = 1017;
constexpr int IDC_RESET = 1018;
constexpr int IDC_FR = 1019;
constexpr int IDC_OTHER_SETTING = 1020;
constexpr int IDC_FRAME_RATE = 1026;
constexpr int IDC_ZOOM_OUT = 1027;
constexpr int IDC_ZOOM_IN = 1028;
constexpr int IDC_ZOOM_LABEL = 1030;
constexpr int IDC_PREVIEW = 59648;  // 0xE900, the view's pane ID

// Settings page controls.
constexpr int IDC_SOUND = 1028;
constexpr int IDC_RENDERER = 1029;
// About box labels.
constexpr int IDC_ABOUT_VERSION = 1020;
constexpr int IDC_ABOUT_LIBRARY = 1021;

constexpr int IDS_ABOUTBOX = 101;
constexpr int ID_SYSMENU_ABOUT = 16;

constexpr int TIMER_OPEN_DEVICE = 50001;
constexpr int TIMER_POLL_SIGNAL = 50002;
constexpr int TIMER_FRAME_RATE = 50003;

// Device-change event types.
constexpr int DBT_DEVICEARRIVAL = 0x8000;
constexpr int DBT_DEVICEREMOVECOMPLETE = 0x8004;

}  // namespace qzn::viewer
