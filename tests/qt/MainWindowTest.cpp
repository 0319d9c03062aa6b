// The real main window, offscreen: size, which controls show, and the surface.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "MainWindow.h"
#ifdef QZN_HAS_HISTORY
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>

#include "HistoryWindow.h"
#endif
#include "MessageBoxTitle.h"
#include "QtDispatcher.h"
#include "WindowResources.h"
#include "service/ServiceTexts.h"
#ifdef QZN_SAMPLES_DIR
#include "SimulatedBus.h"
#endif
#include "SuiteVersion.h"
#include "service/Configurator.h"

namespace qzn {
namespace {

using namespace res;
using namespace texts;

// Each test that builds a widget calls this first. The first call creates the one QApplication the
// process may have, later calls return the same one, and it is never deleted. argc and argv are
// static because QApplication keeps references to them for as long as it lives.
QApplication* App() {
    static int argc = 1;
    static char name[] = "configurator_qt_tests";
    static char* argv[] = {name, nullptr};
    // No display needed: a plain ctest run works without the environment test.sh sets.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return app;
}

// Reads the IDs back from the object names of the window's direct children: "control_-4" loses its
// first 8 characters and gives -4. isHidden() asks about the child's own state, so the answer does
// not depend on the window itself being on screen. The result is sorted, so a test that compares
// whole lists must write its IDs in ascending order.
std::vector<int> VisibleIds(const MainWindow& w) {
    std::vector<int> ids;
    for (QObject* child : w.children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget == nullptr || widget->isHidden()) continue;
        const QString name = widget->objectName();
        if (name.startsWith("control_")) ids.push_back(name.mid(8).toInt());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

#ifdef QZN_HAS_HISTORY
// The History window opens from its button (service view) and from Ctrl+H
// (either view), once however often it is asked for.
TEST(MainWindow, HistoryOpensFromItsButtonAndFromCtrlH) {
    App();
    QTemporaryDir dir;
    // Set before the first window exists and unset at the end, so that later tests do not inherit
    // a path into a folder that goes away with dir.
    qputenv("QZN_HISTORY_DB", (dir.path() + "/history.sqlite").toUtf8());
    // Counts visible windows only, so one that was closed in an earlier pass but still exists does
    // not add to the number.
    const auto historyWindows = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && dynamic_cast<HistoryWindow*>(w) != nullptr) ++n;
        }
        return n;
    };
    // With the service view both the button and the shortcut ask for the window, and the count
    // must still be 1. The normal view has no visible button, so there the shortcut alone must
    // open it.
    for (bool service : {true, false}) {
        MainWindow w(service);
        w.show();
        EXPECT_EQ(w.IsControlVisible(IDC_HISTORY), service);
        if (service) static_cast<QPushButton*>(w.Control(IDC_HISTORY))->click();
        // findChild returns the first shortcut it meets, hence the check of its key before it is
        // used. Emitting activated() directly needs neither keyboard focus nor an active window.
        auto* key = w.findChild<QShortcut*>();
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->key(), QKeySequence(Qt::CTRL | Qt::Key_H));
        emit key->activated();
        QApplication::processEvents();
        EXPECT_EQ(historyWindows(), 1) << service;
        // Closes what this pass opened, or the next pass would count it too.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (dynamic_cast<HistoryWindow*>(top)) top->close();
        }
        QApplication::processEvents();
    }
    qunsetenv("QZN_HISTORY_DB");
}
#endif

TEST(MainWindow, NormalViewIs630By170AndShowsOnlyDeviceAndUpdate) {
    App();
    // The font is set before the window is built. Dialog units follow the font, yet both sizes
    // must end in the same 630 by 170, frame included.
    for (int pointSize : {8, 14}) {  // whatever the dialog unit size
        QFont f = QApplication::font();
        f.setPointSize(pointSize);
        QApplication::setFont(f);
        MainWindow w(false);
        w.show();
        EXPECT_EQ(w.frameGeometry().size(), QSize(630, 170)) << pointSize;
        // The "Device" label (no ID, -4 here), the device list and "Update".
        EXPECT_EQ(VisibleIds(w), (std::vector<int>{-4, IDC_USB_UPDATE, IDC_DEVICE_LIST}));
        EXPECT_EQ(w.windowTitle(), "QZN KVT-742Q Update V1.3");
        EXPECT_FALSE(w.IsControlVisible(IDC_PROGRESS));
        w.ShowControl(IDC_PROGRESS, true);
        EXPECT_TRUE(w.IsControlVisible(IDC_PROGRESS));
    }
}

TEST(MainWindow, ServiceViewShowsTheWholeTemplate) {
    App();
    MainWindow w(true);
    w.show();
    const auto visible = VisibleIds(w);
    // Looks for each ID by itself instead of comparing whole lists, so another visible control
    // does not fail the test.
    for (int id :
         {IDC_USB_UPDATE, IDC_FPGA_UPDATE, IDC_FPGA_UPLOAD, IDC_I2C, IDC_LMH0394, IDC_CAMERA,
          IDC_INPUT_LIST, IDC_RESOLUTION_LIST, IDC_STATUS_LOG, IDC_PROGRESS, IDC_HID_READ,
          IDC_HID_WRITE, IDC_GET_FW_VERSION, IDC_GET_FPGA_VERSION, IDC_EXIT, IDC_ABOUT}) {
        EXPECT_NE(std::find(visible.begin(), visible.end(), id), visible.end()) << id;
    }
    // The template measures 401 by 230 dialog units. The expected pixels come from the window's
    // own conversion, since they change with the font.
    const QRect full = w.DluRect(0, 0, 401, 230);
    EXPECT_EQ(w.size(), full.size());
    // Every control lies inside the window.
    for (QObject* child : w.children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            EXPECT_TRUE(QRect(QPoint(0, 0), w.size()).contains(widget->geometry()))
                << widget->objectName().toStdString();
        }
    }
}

TEST(MainWindow, ControllerStartsOnTheWindowAndLogsWithoutDevice) {
    App();
    MainWindow w(false);
    QtDispatcher dispatcher;
    // The two null pointers stand where WindowOnBus passes its simulated bus: with neither, the
    // controller finds no device, and the log must say 0.
    Configurator controller(w.Events(), dispatcher, nullptr, nullptr);
    w.show();
    w.Attach(&controller, dispatcher, {"/usr/local/bin/configurator"});
    EXPECT_EQ(w.GetControlText(IDC_STATUS_LOG), "QZN Quellix\n0 device(s) detected.\n");
    for (int id : {IDC_USB_UPDATE, IDC_FPGA_UPDATE, IDC_FPGA_UPLOAD, IDC_I2C, IDC_LMH0394,
                   IDC_CAMERA, IDC_INPUT_LIST, IDC_RESOLUTION_LIST}) {
        EXPECT_FALSE(w.IsControlEnabled(id)) << id;
    }
    EXPECT_TRUE(w.IsControlEnabled(IDC_DEVICE_LIST));
    // Marquee and percentage modes of the progress bar.
    auto* bar = static_cast<QProgressBar*>(w.Control(IDC_PROGRESS));
    // A QProgressBar whose minimum and maximum are both 0 shows a moving busy mark, so a maximum
    // of 0 tells the Busy mode from the Percent one.
    w.Events().ProgressStarted(ProgressMode::Busy);
    EXPECT_EQ(bar->maximum(), 0);
    w.Events().ProgressEnded();
    w.Events().ProgressStarted(ProgressMode::Percent);
    // QProgressBar ignores a value outside its range, so 140 would leave the old position
    // standing. The 100 expected below shows that the window limits the value before it hands it
    // on.
    w.ProgressSetPos(IDC_PROGRESS, 140);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 100);
    // The controller is declared after the window and so is destroyed before it; the link between
    // them is cut while both still exist.
    w.Detach();
}

TEST(MainWindow, FileDialogFiltersConvertToQtForm) {
    // The input is a row of name and pattern pairs split by "|". The closing "|" must not add an
    // empty filter, and a name that already carries its pattern in brackets does not get it twice.
    EXPECT_EQ(ToQtFilter("FPGA firmware files (*.bit)|*.bit|All files (*.*)|*.*|").toStdString(),
              "FPGA firmware files (*.bit);;All files (*.*)");
    // Here the name has no brackets, so the patterns are added to it, with the ";" between them
    // turned into a space.
    EXPECT_EQ(ToQtFilter("Images|*.img;*.bin|").toStdString(), "Images (*.img *.bin)");
}

// A controller whose requests run until the test lets them end.
class HeldController : public Configurator {
  public:
    using Configurator::Configurator;
    // The image is empty and no boot stage is asked for. That is enough, because CarryOutRequest
    // below never looks at the contents and touches no device.
    void StartFpgaWrite() {
        StartRequest(std::make_shared<FpgaWriteRequest>(ImageBytes(), false, BootStage::None,
                                                        BootProgrammerSource{}));
    }
    // Release comes first, or a request still waiting would never end. OnDestroy is called here
    // and not left to the base class: by the time the base destructor runs, the override, the
    // mutex and the condition variable the request uses are gone.
    ~HeldController() override {
        Release();
        OnDestroy();
    }
    // The flag is never taken back, so a second call does no harm (the test releases, then the
    // destructor does), and a write started after a release runs straight through.
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

  protected:
    // Runs off the UI thread, which is why the test can go on while a write is held here. Other
    // kinds of request end at once with a default result.
    RequestResult CarryOutRequest(DeviceRequest& request) override {
        if (request.Kind() != RequestKind::ProgramFpga) return {};
        std::unique_lock lock(m_mutex);
        // Waiting on the flag, not just on the notification, means a Release that came before the
        // wait is not missed.
        m_cv.wait(lock, [this] { return m_released; });
        return {};
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
};

// Answers the next message box with the given button and keeps its text.
void AnswerNextBox(QMessageBox::StandardButton answer, QString* text) {
    // A message box runs its own event loop and blocks its caller, so the answer has to be
    // scheduled before the box opens. If no box is up after 50 ms nothing is clicked and the text
    // stays as it was. The string must outlive the timer.
    QTimer::singleShot(50, [answer, text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        *text = box->text();
        box->button(answer)->click();
    });
}

TEST(MainWindow, EscAndCloseDuringAFlashWrite) {
    App();
    MainWindow w(true);
    QtDispatcher dispatcher;
    HeldController controller(w.Events(), dispatcher, nullptr, nullptr);
    w.show();
    w.Attach(&controller, dispatcher, {"/usr/local/bin/configurator"});
    controller.StartFpgaWrite();
    // Without a write under way the window would simply close, and the checks below would mean
    // nothing.
    ASSERT_TRUE(controller.FlashWriteInProgress());

    // No answer is scheduled here: Esc must neither close the window nor open a box, which would
    // wait for a click that never comes.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&w, &esc);
    EXPECT_TRUE(w.isVisible());

    QString asked;
    AnswerNextBox(QMessageBox::No, &asked);
    // close() returns false when the window refuses to go. The No clicked inside the box is what
    // makes it refuse.
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
    EXPECT_NE(asked.toStdString().find("without a valid FPGA design"), std::string::npos);

    // The Exit button asks the same question.
    asked.clear();
    AnswerNextBox(QMessageBox::No, &asked);
    static_cast<QPushButton*>(w.Control(IDC_EXIT))->click();
    EXPECT_TRUE(w.isVisible());
    EXPECT_NE(asked.toStdString().find("without a valid FPGA design"), std::string::npos);

    // The end of the request reaches the controller through the event loop, so events are pumped
    // until it has arrived.
    controller.Release();
    while (controller.RequestInProgress()) QApplication::processEvents(QEventLoop::AllEvents, 10);
    // Idle: no question, the window closes.
    asked.clear();
    EXPECT_TRUE(w.close());
    EXPECT_TRUE(asked.isEmpty());
}

#ifdef QZN_SAMPLES_DIR
// A window on a simulated bus, its device changes carried to the UI thread as
// the program wires them; every message box is answered with its default.
class WindowOnBus {
  public:
    explicit WindowOnBus(const char* simulate) : w(true) {
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        // The devices are on the bus before the controller is attached, so they are there from the
        // start.
        EXPECT_TRUE(bus.AttachFromList(simulate, ""));
        monitor = bus.NewMonitor({"hidraw", "usb"});
        monitor->Start([this](const DeviceEvent&) {
            dispatcher.Post([this] { controller.DevicesChanged(); });
        });
        w.show();
        ServiceSettings settings;
        settings.programPath = std::string(QZN_SAMPLES_DIR) + "/configurator";
        w.Attach(&controller, dispatcher, settings);
        // Polls every 20 ms instead of answering once, so any number of boxes can follow each
        // other; the timer keeps firing inside a box's own event loop. Each text is kept in asked
        // for a failure message to show.
        boxes.setInterval(20);
        QObject::connect(&boxes, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            asked.push_back(box->text().toStdString());
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            (ok != nullptr ? ok : box->defaultButton())->click();
        });
        boxes.start();
    }
    // The monitor stops first, since its callback posts work that uses this object. The window is
    // detached while the controller is still alive.
    ~WindowOnBus() {
        monitor->Stop();
        boxes.stop();
        w.Detach();
    }
    // Work ends through the event loop, so waiting without pumping it would never finish. There is
    // no time limit here.
    void WaitIdle() {
        while (controller.Busy()) QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    int Line() const { return static_cast<QComboBox*>(w.Control(IDC_DEVICE_LIST))->currentIndex(); }
    // The device behind the line the list shows, or null when no line is chosen (index -1) or the
    // controller's list is shorter. The pointer leads into that list, so fetch it again after
    // events have run.
    const DeviceEntry* Shown() const {
        const int line = Line();
        const DeviceList& devices = controller.Devices();
        return line >= 0 && line < devices.Count() ? &devices.entries[static_cast<size_t>(line)]
                                                   : nullptr;
    }

    // The order of the members matters. The application must exist before the window, and the
    // controller is built from the window, the dispatcher and the bus, so it comes after them and
    // is destroyed before them.
    QApplication* app = App();
    sim::SimulatedBus bus;
    std::unique_ptr<DeviceMonitor> monitor;
    MainWindow w;
    QtDispatcher dispatcher;
    Configurator controller{w.Events(), dispatcher, &bus, &bus};
    QTimer boxes;
    std::vector<std::string> asked;
};

// With an application device listed on both routes, its HID entry is chosen:
// Update goes through it without an error box.
TEST(MainWindow, TheDefaultSelectionIsTheApplicationDevicesHidEntry) {
    for (const char* simulate : {"app+usb", "boot,app+usb"}) {
        SCOPED_TRACE(simulate);
        WindowOnBus on(simulate);
        ASSERT_NE(on.Shown(), nullptr);
        EXPECT_TRUE(on.Shown()->OverHid());
        EXPECT_FALSE(on.Shown()->InBootLoader());
        EXPECT_EQ(on.Line(), on.controller.Devices().selected);
    }
}

// The boot loader's road re-enumerates the device twice over while an
// application device stays listed: the list never shows the other device
// selected, and the firmware lands in the boot loader's flash only.
TEST(MainWindow, TheSelectionStaysOnTheDeviceBeingWritten) {
    WindowOnBus on("app,boot");
    // In the order of the list above: 0 is the application device, 1 the boot loader. The loop
    // below reads the flash through these copies and has to see what is written later.
    const std::vector<sim::SimDevice> devices = on.bus.Devices();
    const std::vector<uint8_t> appFlash = devices[0].ReadFlash(0, 0x80000);
    const DeviceList& list = on.controller.Devices();
    int boot = -1;
    for (int i = 0; i < list.Count(); ++i)
        if (list.entries[static_cast<size_t>(i)].InBootLoader()) boot = i;
    ASSERT_GE(boot, 0);
    on.WaitIdle();
    on.controller.SelectDevice(boot);
    on.WaitIdle();
    // Written as the window's OK would have it.
    const auto yes = [](const WritePlan&, bool&) { return true; };
    ASSERT_TRUE(on.controller.StartWrite(
        std::make_shared<FirmwareWrite>(std::string(QZN_SAMPLES_DIR) + "/Update.img"), yes))
        << (on.asked.empty() ? std::string() : on.asked.back());

    QFile image(QString(QZN_SAMPLES_DIR) + "/Update.img");
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    const QByteArray bytes = image.readAll();
    const std::vector<uint8_t> expected(bytes.begin(), bytes.end());
    bool written = false;
    bool elsewhere = false;
    // A guard against a hang only: the road takes well under a second.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The selection is looked at after each round of events, so a short change to the other device
    // is noticed as well. No selection at all is allowed, as the device leaves the list while it
    // re-enumerates.
    while (!written && std::chrono::steady_clock::now() < giveUp) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (on.Shown() != nullptr && !on.Shown()->InBootLoader()) elsewhere = true;
        // No running request is not enough: between the stages the controller only waits for the
        // boot programmer to appear. The flash must also equal the whole image from address 0.
        written = !on.controller.RequestInProgress() && !on.controller.AwaitingBootProgrammer() &&
                  devices[1].ReadFlash(0, expected.size()) == expected;
    }
    EXPECT_TRUE(written) << on.w.GetControlText(IDC_STATUS_LOG);
    EXPECT_FALSE(elsewhere) << "the other device was selected during the write";
    ASSERT_NE(on.Shown(), nullptr);
    EXPECT_EQ(on.Shown()->productId, PRODUCT_ID_BOOT_PROGRAMMER);
    EXPECT_TRUE(devices[0].ReadFlash(0, 0x80000) == appFlash) << "the other device was written";
}
#endif

// A box with a short text is as wide as its title needs (a window manager
// would cut it to "QZ...llix"); the About box names the tools' version beside
// its fixed text.
TEST(MainWindow, MessageBoxesFitTheirTitle) {
    App();
    MainWindow w(false);
    w.show();
    struct Case {
        std::string text;
        QString informative;
    } cases[] = {
        {"OK", QString()},
        {IDS_ABOUT, QStringLiteral("qzn-kvt742q " QZN_SUITE_VERSION)},
    };
    for (const Case& c : cases) {
        int width = 0, needed = 0;
        QString title, informative;
        // The lambda may hold references to these locals, because MessageBox returns only after
        // the click. The sizes are taken while the box is still open.
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            width = box->width();
            needed = TitleWidth(*box);
            title = box->windowTitle();
            informative = box->informativeText();
            box->button(QMessageBox::Ok)->click();
        });
        w.MessageBox(c.text, MsgIcon::Information, MsgButtons::Ok);
        EXPECT_EQ(title.toStdString(), IDS_APP_TITLE) << c.text;
        // Also proves that the box was found: had the lambda returned early, both widths would be
        // 0 and the next check would pass.
        EXPECT_GT(needed, 0) << c.text;
        EXPECT_GE(width, needed) << c.text;
        EXPECT_EQ(informative, c.informative) << c.text;
    }
}

// Every visible control of both views takes a click at its centre (no group
// box or other control lies over it) and shows its whole text.
// A long outcome keeps its advice: the line wraps and takes the height its
// text needs, inside the window, in both views.
TEST(MainWindow, TheOutcomeLineIsShownWhole) {
    App();
    const std::string advice =
        "FPGA write failed while writing at flash address 0x041200: 4864 of 72028 bytes "
        "written. The flash holds no complete FPGA design now: write the design again before "
        "the device is restarted, and keep it connected until the write has ended; if it "
        "fails again, try another USB port or cable, then keep it.";
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service view" : "normal view");
        MainWindow w(service);
        w.show();
        w.ShowControl(IDC_PROGRESS, false);
        w.SetControlText(IDC_OUTCOME, advice);
        w.ShowControl(IDC_OUTCOME, true);
        auto* label = qobject_cast<QLabel*>(w.Control(IDC_OUTCOME));
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->wordWrap());
        // heightForWidth gives the height the wrapped text needs at the width the label really
        // has, so a label that is too low would cut off the last lines.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        EXPECT_LE(label->geometry().bottom(), w.height());
        // Nothing else lies over it, and the log below keeps some lines.
        EXPECT_EQ(w.childAt(label->geometry().center()), label);
        if (service) {
            const QRect log = w.Control(IDC_STATUS_LOG)->geometry();
            EXPECT_GT(log.top(), label->geometry().bottom());
            EXPECT_GE(log.height(), 2 * label->fontMetrics().height());
        }
        // A short one afterwards gives the normal view its size back.
        w.SetControlText(IDC_OUTCOME, "Firmware update: success.");
        // The height of 170 is the one the normal view starts with, so the growth for the long
        // text must be undone completely.
        if (!service) {
            EXPECT_EQ(w.height(), 170);
        }
    }
}

TEST(MainWindow, EveryControlIsReachableAndUnclipped) {
    App();
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service view" : "normal view");
        MainWindow w(service);
        w.show();
        // Fills lines that would otherwise be empty, so that the clipping check has a text to
        // measure.
        w.SetControlText(IDC_VIDEO_FORMAT, "1920x1080p");
        w.SetControlText(IDC_OUTCOME, "Firmware update: success.");
        w.ShowControl(IDC_OUTCOME, true);
        w.ShowControl(IDC_PROGRESS, false);
        for (QObject* child : w.children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            // Group boxes are siblings of the controls drawn inside them, so their centre may
            // rightly belong to another control.
            if (widget == nullptr || widget->isHidden() || qobject_cast<QGroupBox*>(widget))
                continue;
            const std::string name = widget->objectName().toStdString();
            // childAt may return a part of the control, such as the viewport of a text view, and
            // that counts as reaching it. With no child at that point it returns null, which fails
            // the check.
            QWidget* hit = w.childAt(widget->geometry().center());
            EXPECT_TRUE(hit == widget || widget->isAncestorOf(hit))
                << name << " is covered by "
                << (hit != nullptr ? hit->objectName().toStdString() : "nothing");
            QString text;
            int room = 0;
            // Only labels on one line are measured; a wrapped text is naturally wider than its
            // label. Controls that are neither label nor button leave the text empty and get the
            // click check alone.
            if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap()) {
                text = label->text();
                room = label->contentsRect().width();
            } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                text = button->text();
                room = button->width() - 4;
            }
            if (!text.isEmpty()) {
                EXPECT_LE(widget->fontMetrics().horizontalAdvance(text), room)
                    << name << " clips \"" << text.toStdString() << "\"";
            }
        }
        // The progress bar covers no group either.
        w.ShowControl(IDC_OUTCOME, false);
        // The bar and the outcome line are shown in turn, so the bar is checked with the line
        // hidden. Whole rectangles are compared here, group boxes included, because an overlap at
        // an edge would escape a test of the centre.
        w.ShowControl(IDC_PROGRESS, true);
        const QRect bar = w.Control(IDC_PROGRESS)->geometry();
        for (QObject* child : w.children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (widget == nullptr || widget->isHidden() || widget == w.Control(IDC_PROGRESS))
                continue;
            EXPECT_FALSE(bar.intersects(widget->geometry())) << widget->objectName().toStdString();
        }
    }
}

}  // namespace
}  // namespace qzn
