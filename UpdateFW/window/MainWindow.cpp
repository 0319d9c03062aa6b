#include "MainWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>

#ifdef QZN_HAS_HISTORY
#include "HistorySettings.h"
#include "HistoryWindow.h"
#endif
#include "MessageBoxes.h"
#include "RegisterDialog.h"
#include "StartupTrace.h"
#include "SuiteVersion.h"
#include "WindowResources.h"

namespace qzn {

using namespace res;

namespace {

enum class Kind {
    Group,
    OwnerButton,
    Button,
    Static,
    StaticCentred,
    Progress,
    Log,
    Edit,
    EditRO,
    Combo,
    Icon,
    Outcome
};

struct ControlDef {
    int id;  // negative: controls without an ID of their own
    Kind kind;
    const char* text;
    int x, y, w, h;
    bool visible;
};

// Dialog 102 in the template's order (positions and sizes in dialog units).
const ControlDef CONTROLS[] = {
    {-1, Kind::Group, "Communication", 190, 25, 85, 55, false},
    {IDC_I2C, Kind::OwnerButton, "I2C", 195, 34, 75, 14, false},
    {-2, Kind::Group, "FPGA Bitfile", 7, 25, 115, 55, false},
    {IDC_FPGA_UPDATE, Kind::OwnerButton, "Update", 12, 35, 50, 40, false},
    {IDC_FPGA_UPLOAD, Kind::OwnerButton, "Upload", 67, 35, 50, 40, false},
    {-3, Kind::Static, "Status", 5, 90, 50, 10, false},
    {IDC_PROGRESS, Kind::Progress, "", 7, 65, 387, 10, false},
    {IDC_OUTCOME, Kind::Outcome, "", 7, 64, 387, 18, false},
    {IDC_STATUS_LOG, Kind::Log, "", 5, 100, 325, 60, false},
    {IDC_EXIT, Kind::Button, "Exit", 340, 145, 50, 14, false},
    {-4, Kind::Static, "Device", 6, 6, 50, 10, true},
    {IDC_DEVICE_LIST, Kind::Combo, "", 65, 5, 325, 100, true},
    {-5, Kind::Group, "Input && resolution", 280, 25, 110, 55, false},
    {IDC_INPUT_LIST, Kind::Combo, "", 310, 40, 75, 100, false},
    {IDC_RESOLUTION_LIST, Kind::Combo, "", 310, 55, 75, 100, false},
    {IDC_ABOUT, Kind::Button, "About", 340, 130, 50, 14, false},
    {-6, Kind::Icon, "", 285, 45, 20, 20, false},
    {IDC_LMH0394, Kind::OwnerButton, "LMH0394", 195, 49, 75, 14, false},
    {IDC_CAMERA, Kind::OwnerButton, "Camera", 195, 64, 75, 14, false},
    {-7, Kind::Group, "Resolution", 340, 90, 50, 33, false},
    {IDC_VIDEO_FORMAT, Kind::StaticCentred, "1920x1080", 342, 104, 46, 11, false},
    {IDC_HID_REQ, Kind::EditRO, "", 26, 182, 28, 14, false},
    {IDC_HID_VALUE, Kind::Edit, "", 60, 182, 28, 14, false},
    {IDC_HID_INDEX, Kind::EditRO, "", 94, 182, 28, 14, false},
    {IDC_HID_LENGTH, Kind::Edit, "", 126, 182, 28, 14, false},
    {IDC_HID_DATA, Kind::Edit, "", 26, 206, 127, 14, false},
    {-8, Kind::Static, "Req", 28, 173, 14, 8, false},
    {-9, Kind::Static, "Value", 62, 173, 18, 8, false},
    {-10, Kind::Static, "Index", 96, 173, 20, 8, false},
    {-11, Kind::Static, "Length", 128, 173, 23, 8, false},
    {-12, Kind::Static, "Data", 28, 196, 16, 8, false},
    {-13, Kind::Group, "HID control", 7, 162, 192, 61, false},
    {IDC_HID_READ, Kind::Button, "Read", 159, 181, 36, 14, false},
    {IDC_HID_WRITE, Kind::Button, "Write", 159, 207, 36, 14, false},
    {IDC_GET_FW_VERSION, Kind::Button, "Get Firmware version", 208, 166, 92, 14, false},
    {IDC_GET_FPGA_VERSION, Kind::Button, "Get FPGA version", 208, 187, 92, 14, false},
    {IDC_USB_UPDATE, Kind::OwnerButton, "Update", 7, 22, 387, 40, true},
    {-14, Kind::Group, "USB3 Firmware", 125, 25, 60, 55, false},
};

// Our own pictures for the icon resources: a board with an arrow.
QIcon MakeIcon(int iconId) {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor body = iconId == IDI_USB_DOWNLOAD ? QColor(30, 90, 170) : QColor(40, 130, 70);
    if (iconId == IDR_MAINFRAME || iconId == IDI_DECORATION) body = QColor(0, 1, 191);
    p.setBrush(body);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(4, 6, 24, 20, 3, 3);
    p.setBrush(Qt::white);
    QPainterPath arrow;
    const bool up = iconId == IDI_FPGA_UPLOAD;
    if (iconId == IDR_MAINFRAME || iconId == IDI_DECORATION) {
        p.drawRect(10, 12, 12, 8);
    } else if (up) {
        arrow.moveTo(16, 9);
        arrow.lineTo(23, 17);
        arrow.lineTo(19, 17);
        arrow.lineTo(19, 23);
        arrow.lineTo(13, 23);
        arrow.lineTo(13, 17);
        arrow.lineTo(9, 17);
        arrow.closeSubpath();
        p.drawPath(arrow);
    } else {
        arrow.moveTo(16, 23);
        arrow.lineTo(23, 15);
        arrow.lineTo(19, 15);
        arrow.lineTo(19, 9);
        arrow.lineTo(13, 9);
        arrow.lineTo(13, 15);
        arrow.lineTo(9, 15);
        arrow.closeSubpath();
        p.drawPath(arrow);
    }
    return QIcon(pm);
}

int IconOf(int id) {
    switch (id) {
        case IDC_USB_UPDATE:
            return IDI_USB_DOWNLOAD;
        case IDC_FPGA_UPDATE:
            return IDI_FPGA_DOWNLOAD;
        case IDC_FPGA_UPLOAD:
            return IDI_FPGA_UPLOAD;
        default:
            return 0;
    }
}

}  // namespace

MainWindow::MainWindow(bool serviceView, QWidget* parent)
    : QDialog(parent), WidgetSurface(this), m_serviceView(serviceView) {
    SetLastFolderKey("files/lastFolder");
    setWindowTitle(IDS_WINDOW_CAPTION);
    setWindowIcon(MakeIcon(IDR_MAINFRAME));
    // Caption and system menu, no minimise or maximise box, not resizable.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The template was laid out for a font with 6 x 13 pixel base units (8 point
    // at 96 dpi); the stand-ins on Linux run wider, so step the size down until
    // the template fits the window again.
    QFont dialogFont("MS Shell Dlg");
    dialogFont.setStyleHint(QFont::SansSerif);
    const int maxBaseX = 6 * std::max(96, logicalDpiX()) / 96;
    for (qreal points = 8.0; points >= 6.0; points -= 0.5) {
        dialogFont.setPointSizeF(points);
        // Dialog base units: the average width of the alphabet and the font height.
        QFontMetrics fm(dialogFont);
        const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        m_baseX = std::max(1, (fm.horizontalAdvance(alphabet) / 26 + 1) / 2);
        m_baseY = std::max(1, fm.height());
        if (m_baseX <= maxBaseX) break;
    }
    setFont(dialogFont);
    BuildControls();
    ConnectHandlers();
    if (m_serviceView) {
        const QRect full = DluRect(0, 0, 401, 230);
        setFixedSize(full.width(), full.height());
    } else {
        setFixedSize(630, 170);
    }
}

MainWindow::~MainWindow() {
    Detach();
}

QRect MainWindow::DluRect(int x, int y, int w, int h) const {
    return QRect(x * m_baseX / 4, y * m_baseY / 8, w * m_baseX / 4, h * m_baseY / 8);
}

void MainWindow::BuildControls() {
    for (const ControlDef& def : CONTROLS) {
        QWidget* w = nullptr;
        const QString text = QString::fromUtf8(def.text);
        QRect rect = DluRect(def.x, def.y, def.w, def.h);
        // With the whole template shown, the big firmware button would cover the
        // FPGA and register groups: it goes into its "USB3 Firmware" group.
        if (m_serviceView && def.id == IDC_USB_UPDATE) rect = DluRect(130, 35, 50, 40);
        // Nor may the progress bar or the outcome line cover the groups: they
        // go beside the "Status" label.
        if (m_serviceView && (def.id == IDC_PROGRESS || def.id == IDC_OUTCOME)) {
            rect = DluRect(58, 88, 272, 11);
        }
        switch (def.kind) {
            case Kind::Group:
                w = new QGroupBox(text, this);  // "&&" shows one "&", as in the template
                break;
            case Kind::OwnerButton: {
                auto* b = new QToolButton(this);
                b->setText(text);
                const int icon = IconOf(def.id);
                if (icon != 0) {
                    b->setIcon(MakeIcon(icon));
                    b->setIconSize(QSize(32, 32));
                    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
                } else {
                    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
                }
                w = b;
                break;
            }
            case Kind::Button:
                w = new QPushButton(text, this);
                static_cast<QPushButton*>(w)->setAutoDefault(false);
                break;
            case Kind::Static:
                w = new QLabel(text, this);
                break;
            case Kind::Outcome: {
                auto* l = new QLabel(this);
                l->setWordWrap(true);
                l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                l->setTextInteractionFlags(Qt::TextSelectableByMouse);
                w = l;
                break;
            }
            case Kind::StaticCentred:
                w = new QLabel(text, this);
                static_cast<QLabel*>(w)->setAlignment(Qt::AlignCenter);
                break;
            case Kind::Icon: {
                auto* l = new QLabel(this);
                l->setPixmap(MakeIcon(IDI_DECORATION).pixmap(rect.size()));
                w = l;
                break;
            }
            case Kind::Progress: {
                auto* p = new QProgressBar(this);
                p->setTextVisible(false);
                p->setRange(0, 100);
                w = p;
                break;
            }
            case Kind::Log: {
                auto* e = new QPlainTextEdit(this);
                e->setReadOnly(true);
                e->setUndoRedoEnabled(false);
                e->setLineWrapMode(QPlainTextEdit::NoWrap);
                w = e;
                break;
            }
            case Kind::Edit:
            case Kind::EditRO: {
                auto* e = new QLineEdit(this);
                e->setReadOnly(def.kind == Kind::EditRO);
                w = e;
                break;
            }
            case Kind::Combo: {
                auto* c = new QComboBox(this);
                // The template's height is the drop-down's; the closed box is one line.
                rect.setHeight(std::max(rect.height() / 8, c->sizeHint().height()));
                rect.setHeight(std::min(rect.height(), 12 * m_baseY / 8 + 6));
                c->setMaxVisibleItems(8);
                w = c;
                break;
            }
        }
        w->setGeometry(rect);
        w->setObjectName(QString("control_%1").arg(def.id));
        // The outcome line shows only once there is an outcome.
        w->setVisible((m_serviceView && def.id != IDC_OUTCOME) || def.visible);
        AddControl(def.id, w);
    }
    // Group boxes come after their fields in the template's order, so they would
    // lie on top of them and take their clicks: they go to the bottom.
    for (const ControlDef& def : CONTROLS) {
        if (def.kind == Kind::Group) Control(def.id)->lower();
    }
    // The log scrolls in the service view only; it is never shown otherwise.
#ifdef QZN_HAS_HISTORY
    // Not in the template: below Exit in the service view. The small view
    // keeps to the device list and Update (the outcome line takes the rest);
    // there Ctrl+H opens it.
    auto* history = new QPushButton("History...", this);
    history->setAutoDefault(false);
    history->setObjectName(QString("control_%1").arg(IDC_HISTORY));
    history->setGeometry(DluRect(340, 166, 50, 14));
    history->setVisible(m_serviceView);
    AddControl(IDC_HISTORY, history);
#endif
}

QComboBox* MainWindow::Combo(int id) const {
    return qobject_cast<QComboBox*>(Control(id));
}

void MainWindow::ConnectHandlers() {
    auto click = [this](int id, auto handler) {
        QWidget* w = Control(id);
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            QObject::connect(b, &QAbstractButton::clicked, this, [this, handler] {
                if (m_controller) handler(m_panel);
            });
        }
    };
    auto activated = [this](int id, auto handler) {
        if (auto* c = Combo(id)) {
            QObject::connect(c, &QComboBox::activated, this, [this, handler](int) {
                if (m_controller) handler(m_panel);
            });
        }
    };
    QObject::connect(static_cast<QPushButton*>(Control(IDC_EXIT)), &QPushButton::clicked, this,
                     &QDialog::reject);
    click(IDC_ABOUT, [](ConfiguratorPanel& p) { p.OnBnClickedAbout(); });
#ifdef QZN_HAS_HISTORY
    // Read-only and needs no device: open also while a write runs.
    const auto showHistory = [this] {
        ShowHistoryWindow(this, history::CurrentHistorySettings().databasePath);
    };
    QObject::connect(static_cast<QPushButton*>(Control(IDC_HISTORY)), &QPushButton::clicked, this,
                     showHistory);
    auto* historyKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
    QObject::connect(historyKey, &QShortcut::activated, this, showHistory);
#endif
    click(IDC_USB_UPDATE, [](ConfiguratorPanel& p) { p.OnBnClickedUsbUpdate(); });
    click(IDC_FPGA_UPDATE, [](ConfiguratorPanel& p) { p.OnBnClickedFpgaUpdate(); });
    click(IDC_FPGA_UPLOAD, [](ConfiguratorPanel& p) { p.OnBnClickedFpgaUpload(); });
    click(IDC_HID_READ, [](ConfiguratorPanel& p) { p.OnBnClickedHidRead(); });
    click(IDC_HID_WRITE, [](ConfiguratorPanel& p) { p.OnBnClickedHidWrite(); });
    click(IDC_GET_FW_VERSION, [](ConfiguratorPanel& p) { p.OnBnClickedGetFirmwareVersion(); });
    click(IDC_GET_FPGA_VERSION, [](ConfiguratorPanel& p) { p.OnBnClickedGetFpgaVersion(); });
    activated(IDC_DEVICE_LIST, [](ConfiguratorPanel& p) { p.OnCbnSelendokDevice(); });
    activated(IDC_INPUT_LIST, [](ConfiguratorPanel& p) { p.OnCbnSelendokInput(); });
    activated(IDC_RESOLUTION_LIST, [](ConfiguratorPanel& p) { p.OnCbnSelendokResolution(); });
    click(IDC_I2C, [this](ConfiguratorPanel& p) {
        OpenRegisterDialog(*m_controller, *m_dispatcher, p, 1, this);
    });
    click(IDC_LMH0394, [this](ConfiguratorPanel& p) {
        OpenRegisterDialog(*m_controller, *m_dispatcher, p, 2, this);
    });
    click(IDC_CAMERA, [this](ConfiguratorPanel& p) {
        OpenRegisterDialog(*m_controller, *m_dispatcher, p, 3, this);
    });
}

void MainWindow::Attach(ConfiguratorService* controller, Dispatcher& dispatcher,
                        const ServiceSettings& settings) {
    m_controller = controller;
    m_dispatcher = &dispatcher;
    m_panel.Attach(*controller);
    m_controller->Start(settings);
}

void MainWindow::Detach() {
    if (m_controller == nullptr) return;
    ConfiguratorService* c = m_controller;
    c->ShutDown();
    m_controller = nullptr;
}

void MainWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_sized && !m_serviceView) {
        // 630 x 170 is the outer size: take the window manager's frame off the client.
        m_sized = true;
        const QSize extra = frameGeometry().size() - geometry().size();
        if (extra.width() > 0 || extra.height() > 0) {
            setFixedSize(630 - extra.width(), 170 - extra.height());
        }
    }
}

void MainWindow::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    if (m_painted) return;
    m_painted = true;
    // The children paint and the frame is flushed before the event loop runs again.
    QTimer::singleShot(0, this, [] { MarkStartup("painted"); });
}

bool MainWindow::MayClose() {
    if (m_closeConfirmed || m_controller == nullptr) return true;
    if (!m_panel.ConfirmClose()) return false;
    m_closeConfirmed = true;  // asked once: the close that follows goes through
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!MayClose()) {
        event->ignore();
        return;
    }
    Detach();
    QDialog::closeEvent(event);
}

void MainWindow::reject() {
    if (MayClose()) QDialog::reject();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Esc never ends the window while a device request runs.
    if (event->key() == Qt::Key_Escape && m_controller != nullptr &&
        m_controller->RequestInProgress()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void MainWindow::done(int result) {
    Detach();
    QDialog::done(result);
}

// ---------------------------------------------------------------- DialogSurface

void MainWindow::TextSet(int id) {
    if (id == IDC_OUTCOME) FitOutcome();
}

void MainWindow::FitOutcome() {
    auto* label = qobject_cast<QLabel*>(Control(IDC_OUTCOME));
    if (label == nullptr) return;
    // The advice comes last in the line: cut to the template's height it was
    // lost, so the line takes every line its text needs.
    if (m_serviceView) {
        // Beside "Status", above the log: the log gives up its top lines when
        // the outcome needs them.
        const QRect place = DluRect(58, 81, 272, 18);
        const int needed = std::max(place.height(), label->heightForWidth(place.width()));
        label->setGeometry(place.x(), place.y(), place.width(), needed);
        if (QWidget* log = Control(IDC_STATUS_LOG)) {
            const QRect logPlace = DluRect(5, 100, 325, 60);
            const int top = std::max(logPlace.top(), place.y() + needed + 2);
            log->setGeometry(logPlace.x(), top, logPlace.width(),
                             std::max(m_baseY * 2, logPlace.bottom() - top + 1));
        }
    } else {
        // At the foot of the window: down to its edge, and the window grows
        // when even that is not enough.
        const QRect place = DluRect(7, 64, 387, 18);
        const int needed = std::max(place.height(), label->heightForWidth(place.width()));
        const int room = 170 - place.y() - 4;
        label->setGeometry(place.x(), place.y(), place.width(), std::max(needed, room));
        setFixedSize(630, std::max(170, place.y() + needed + 4));
    }
    label->raise();
}

MsgAnswer MainWindow::MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) {
    // The About box also names the version of the tools as a whole.
    const QString informative =
        text == IDS_ABOUT ? QStringLiteral("qzn-kvt742q " QZN_SUITE_VERSION) : QString();
    return ShowMessageBox(this, text, icon, buttons, informative);
}

MsgAnswer MainWindow::MessageBoxWithCheck(const std::string& text, const std::string& checkText,
                                          bool& checked) {
    return ShowMessageBox(this, text, MsgIcon::None, MsgButtons::OkCancel, {}, checkText, &checked);
}

}  // namespace qzn
