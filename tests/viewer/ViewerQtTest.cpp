// The viewer's Qt windows, offscreen, against the scripted capture fake.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <algorithm>
#include <functional>

#include "FakeCapture.h"
#include "FramePainter.h"
#include "QtDispatcher.h"
#include "SuiteVersion.h"
#include "ViewerDialogs.h"
#include "ViewerKeys.h"
#include "ViewerMainWindow.h"
#include "ViewerResource.h"
#include "ViewerTexts.h"

using namespace qzn;
using namespace qzn::viewer;
using qzn::test::FakeCapture;
using qzn::test::FakeScript;
using qzn::test::FakeSignal;

namespace {

// The application object lives in main(), ahead of and after every test.
void App() {
    // A failed ASSERT leaves only this function; the calling test is marked as failed but goes on.
    ASSERT_NE(QApplication::instance(), nullptr);
}

// Runs the Qt event loop until pred holds (or a generous real-time limit).
bool Pump(const std::function<bool()>& pred, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is looked at before any event is handled, so one that already holds returns
    // true at once, even with a limit of 0.
    while (!pred()) {
        if (timer.elapsed() > limitMs) return false;
        // The 20 ms bound keeps a busy event queue from holding up the next look at the condition
        // and the time limit.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Gives each test a fresh window over a freshly reset capture fake, shown but with no device open
// yet. Tests that need a picture call OpenAndShowVideo first; the others see the window as it
// stands before the open.
class ViewerQt : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        // The fake is reset before the window is built, so the window's device search and its
        // later open both meet the default script.
        FakeCapture::Get().Reset(FakeScript());
        // The last argument is the service mode; with false the bypass, reset and settings
        // controls stay hidden.
        m_window =
            std::make_unique<ViewerMainWindow>(m_dispatcher, std::vector<DeviceMonitor*>{}, false);
        m_window->Initialise();
        m_window->move(50, 40);
        m_window->show();
    }
    void TearDown() override {
        // Closed first and then destroyed, and the fake is reset last, so that it is not reset
        // under a window that still has the device open.
        m_window->close();
        m_window.reset();
        FakeCapture::Get().Reset();
    }
    // Opens the device (the 2 s timer) and waits for painted frames.
    void OpenAndShowVideo() {
        // The limit has to stay well above the 2 s delay before the open. A failed ASSERT in here
        // returns only from this helper, so the calling test would carry on without video.
        ASSERT_TRUE(Pump([&] { return m_window->Controller().Session().IsCapturing(); }, 5000));
        ASSERT_TRUE(Pump([&] { return m_window->Preview()->Paints() > 3; }));
    }
    template <typename T>
    T* Get(int id) {
        // Gives null when the control is of another class than T. The callers use the result
        // unchecked, so the type has to match the control.
        return qobject_cast<T*>(m_window->Control(id));
    }

    QtDispatcher m_dispatcher;
    // Declared after the dispatcher, so it is destroyed before the dispatcher it was built with.
    std::unique_ptr<ViewerMainWindow> m_window;
};

// The frame rate stays readable on the bars where blue alone vanished: its
// text stands on a dark band of its own.
TEST_F(ViewerQt, TheFrameRateIsReadableOnAnyBar) {
    const QColor bars[] = {QColor(0, 0, 255), QColor(255, 0, 0), QColor(255, 0, 255),
                           QColor(255, 255, 255), QColor(0, 0, 0)};
    for (const QColor& bar : bars) {
        SCOPED_TRACE(bar.name().toStdString());
        QImage image(160, 40, QImage::Format_RGB32);
        image.fill(bar);
        {
            // The painter lives in its own block because it has to finish before the image's
            // pixels are read.
            QPainter painter(&image);
            DrawFrameRate(painter, 60, 0, QString());
        }
        // The band's corner is dark whatever the bar; the digits on it are light.
        EXPECT_LT(qGray(image.pixel(4, 5)), 110);
        // The digits' exact place depends on the font, so the lightest pixel of the area where
        // they start is taken instead of a fixed one. The bars differ widely in grey: blue counts
        // as 39 and white as 255, so both the band and the text must bring their own contrast.
        int lightest = 0;
        for (int y = 4; y < 4 + QFontMetrics(QFont()).height(); ++y)
            for (int x = 4; x < 30; ++x) lightest = std::max(lightest, qGray(image.pixel(x, y)));
        EXPECT_GT(lightest - qGray(image.pixel(4, 5)), 80);
    }
}

TEST_F(ViewerQt, MainWindowControlsAsInTheTemplate) {
    struct Row {
        int id;
        const char* text;
        bool visible;
        bool enabled;
    };
    // The state before the device opens: Run and Stop are both disabled, and the three service
    // controls are hidden because the fixture's window is not in service mode.
    const Row rows[] = {
        {IDC_RUN, "Run", true, false},
        {IDC_STOP, "Stop", true, false},
        {IDC_FULL_SCREEN, "Full screen", true, true},
        {IDC_FR, "FR", true, true},
        {IDC_FRAME_RATE, "0", true, true},
        {IDC_ZOOM_IN, "ZoomIn", true, true},
        {IDC_ZOOM_OUT, "ZoomOut", true, true},
        {IDC_ZOOM_LABEL, "100%", true, true},
        {IDC_BYPASS, "bypass", false, true},
        {IDC_RESET, "Reset", false, false},
        {IDC_OTHER_SETTING, "Other Setting", false, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(m_window->GetControlText(r.id), r.text) << r.id;
        EXPECT_EQ(m_window->IsControlVisible(r.id), r.visible) << r.id;
        EXPECT_EQ(m_window->IsControlEnabled(r.id), r.enabled) << r.id;
    }
    EXPECT_FALSE(m_window->IsControlVisible(IDC_VIDEO_AREA));
    EXPECT_TRUE(Get<QCheckBox>(IDC_FR)->isChecked());
    EXPECT_EQ(m_window->windowTitle(), "QZN KVT-742Q AP v1.0.0.23");
    EXPECT_EQ(Get<QComboBox>(IDC_DEVICE_LIST)->currentText(), "KVT-742Q-R10");
}

TEST_F(ViewerQt, EnterAndEscDoNothing) {
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(m_window.get(), &press);
        // sendEvent has already delivered the key; this round lets a close that was merely queued
        // take effect, so that it would be noticed.
        QApplication::processEvents();
        EXPECT_TRUE(m_window->isVisible());
        EXPECT_FALSE(m_window->Ended());
    }
}

TEST_F(ViewerQt, OpensAfterTwoSecondsAndPaintsFrames) {
    OpenAndShowVideo();
    // The picture's 1920 pixels plus a margin of 5 on either side.
    EXPECT_EQ(m_window->Surface().GetWindowRect(IDD_MAIN).Width(), 1930);
    EXPECT_TRUE(m_window->Preview()->isVisible());
    EXPECT_EQ(m_window->windowTitle(),
              "QZN KVT-742Q AP v1.0.0.23 - 1920x1080 60p 48kHz - FW:FW1234 - FPGA:2.1F");
}

TEST_F(ViewerQt, FullScreenUnderOutput0) {
    OpenAndShowVideo();
    auto* full = m_window->FullScreenWindow();
    auto* button = Get<QPushButton>(IDC_FULL_SCREEN);
    button->click();
    EXPECT_TRUE(full->isVisible());
    EXPECT_EQ(button->text(), "Normal");
    EXPECT_TRUE(m_window->isVisible());
    // More than two paints, so that the window is seen to receive running video and not just its
    // first exposure.
    ASSERT_TRUE(Pump([&] { return full->Paints() > 2; }));  // frames go to the full screen
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(full, &enter);
    EXPECT_TRUE(full->isVisible());  // Enter does nothing
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(full, &esc);
    EXPECT_FALSE(full->isVisible());
    EXPECT_EQ(button->text(), "Full screen");

    // Not capturing: a plain RGB(0, 1, 191) area.
    Get<QPushButton>(IDC_STOP)->click();
    // Full screen can be entered while stopped. There is no video to show then, so the window must
    // fill itself with a flat colour.
    button->click();
    // grab() paints the widget into a pixmap right away, so there is no need to wait for an event.
    // The centre pixel stands for the area.
    const QImage shot = full->grab().toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor(0, 1, 191));
    button->click();
    EXPECT_FALSE(full->isVisible());
}

TEST_F(ViewerQt, LastFrameStaysAfterStop) {
    // Frames from the fake carry their sequence in byte 0; all else is 0 (black).
    // Paint into a white pixmap so a frame and "nothing drawn" differ.
    OpenAndShowVideo();
    Get<QPushButton>(IDC_STOP)->click();
    auto* preview = m_window->Preview();
    // Read after the stop, so that the higher count below proves the render call itself went
    // through the paint code.
    const int painted = preview->Paints();
    QPixmap canvas(preview->size());
    canvas.fill(Qt::white);
    preview->render(&canvas);
    EXPECT_GT(preview->Paints(), painted);
    const QImage image = canvas.toImage();
    // Black gives red 0, whereas an untouched white canvas would give 255.
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2).red(), 0);
}

TEST_F(ViewerQt, PreviewPaintsEveryPixelWithTheFrame) {
    // The preview erases nothing: what its paint leaves out shows whatever the
    // memory held. Stand that in with magenta: at every zoom the frame (black
    // here) must cover the whole view, edges included.
    OpenAndShowVideo();
    // Starting from 100 %, these clicks give 90, 100 and 110 %, so shrinking, full size and
    // stretching are all covered.
    for (int id : {IDC_ZOOM_IN, IDC_ZOOM_OUT, IDC_ZOOM_OUT}) {
        Get<QPushButton>(id)->click();
        auto* preview = m_window->Preview();
        QPixmap canvas(preview->size());
        canvas.fill(Qt::magenta);
        preview->render(&canvas);
        const QImage image = canvas.toImage();
        const int w = image.width(), h = image.height();
        // The points sit on and just inside the right and bottom edges, where a picture that is
        // rounded a pixel short would let magenta through, with the centre as a control.
        for (const QPoint p : {QPoint(w - 5, h / 2), QPoint(w - 1, 0), QPoint(w / 2, h - 5),
                               QPoint(0, h - 1), QPoint(w - 1, h - 1), QPoint(w / 2, h / 2)})
            EXPECT_EQ(image.pixelColor(p), QColor(Qt::black)) << id << " " << p.x() << "," << p.y();
    }
}

TEST_F(ViewerQt, InterlacedSignalSizesTheWindowForTheFrame) {
    // The fixture's window was set up on the default signal. It is closed and destroyed before the
    // fake gets the interlaced one, and a new window is then built on that.
    m_window->close();
    m_window.reset();
    FakeScript script;
    script.signal = {1920, 1080, 50, 1, 1};
    FakeCapture::Get().Reset(script);
    m_window =
        std::make_unique<ViewerMainWindow>(m_dispatcher, std::vector<DeviceMonitor*>{}, false);
    m_window->Initialise();
    m_window->show();
    OpenAndShowVideo();
    // The stored field has 540 lines, while the preview is laid out at 2 * 540 = 1080 and the
    // window at 1920 + 10 = 1930, as for a progressive picture.
    EXPECT_EQ(m_window->Controller().Session().Format().height, 540);
    EXPECT_EQ(m_window->Preview()->size(), QSize(1920, 1080));
    EXPECT_EQ(m_window->Surface().GetWindowRect(IDD_MAIN).bottom -
                  m_window->Surface().GetWindowRect(IDC_PREVIEW).bottom,
              5);
    EXPECT_EQ(m_window->Surface().GetWindowRect(IDD_MAIN).Width(), 1930);
}

TEST_F(ViewerQt, StopClearsTheFrameRate) {
    OpenAndShowVideo();
    auto* label = Get<QLabel>(IDC_FRAME_RATE);
    // Waits for a rate above zero first; otherwise the "0" after the stop would prove nothing.
    ASSERT_TRUE(Pump([&] { return label->text().toInt() > 0; }));
    Get<QPushButton>(IDC_STOP)->click();
    // Read straight after the click with no events handled in between: the handler itself has to
    // clear the label, not a later timer.
    EXPECT_EQ(label->text(), "0");
    EXPECT_TRUE(label->isVisible());
}

// A control is reachable when a click at its centre lands on it, and not
// clipped when it lies inside the window and its text fits its contents.
// only: the control IDs to look at (empty: every visible control).
void ExpectReachableAndUnclipped(QWidget& window, const char* when,
                                 const std::vector<int>& only = {}) {
    for (QWidget* w : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // isHidden() looks at the widget's own flag, not at whether it is on screen. Group boxes
        // are passed over because they frame other controls and would overlap them by design.
        if (w->isHidden() || qobject_cast<QGroupBox*>(w) || w->objectName() == "59648") continue;
        // Control IDs are kept as text in the object name, so the name is turned back into a
        // number for the lookup. A name that is no number becomes 0.
        if (!only.empty() &&
            std::find(only.begin(), only.end(), w->objectName().toInt()) == only.end())
            continue;
        const QString name =
            w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName();
        SCOPED_TRACE(std::string(when) + " control " + name.toStdString());
        EXPECT_TRUE(window.rect().contains(w->geometry())) << "outside the window";
        // childAt gives the topmost visible child at that point, or null. A hit on a part inside
        // the control, such as a combo box's own child, counts as the control.
        QWidget* hit = window.childAt(w->geometry().center());
        EXPECT_TRUE(hit == w || w->isAncestorOf(hit))
            << "covered by " << (hit ? hit->metaObject()->className() : "nothing");
        const QFontMetrics fm(w->font());
        QString text;
        QRect contents;
        // Asks the style where the text may go, since borders, the tick box and the drop-down
        // arrow take room from the widget's width. A visible child of a class not listed here
        // keeps an empty rectangle and fails the height check below, so a new kind of control
        // needs a branch of its own.
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            QStyleOptionButton opt;
            opt.initFrom(b);
            text = b->text();
            contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
        } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
            QStyleOptionButton opt;
            opt.initFrom(c);
            opt.text = c->text();
            text = c->text();
            contents = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c);
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            text = l->text();
            contents = l->contentsRect();
        } else if (auto* cb = qobject_cast<QComboBox*>(w)) {
            QStyleOptionComboBox opt;
            opt.initFrom(cb);
            text = cb->currentText();
            contents = cb->style()->subControlRect(QStyle::CC_ComboBox, &opt,
                                                   QStyle::SC_ComboBoxEditField, cb);
        }
        EXPECT_LE(fm.horizontalAdvance(text), contents.width()) << text.toStdString();
        EXPECT_LE(fm.height(), contents.height()) << text.toStdString();
    }
}

TEST(ViewerQtLayout, EveryControlIsReachableAndUnclipped) {
    App();
    struct Row {
        bool service;
        FakeSignal signal;
        int zoomIns;
        std::vector<int> only;
    };
    // The last row limits the check with video to these, which sit in the service row.
    const std::vector<int> serviceControls{IDC_BYPASS, IDC_RESET, IDC_OTHER_SETTING};
    const Row rows[] = {
        {false, {1920, 1080, 60, 0, 1}, 0, {}},
        {true, {1920, 1080, 60, 0, 1}, 0, {}},
        {true, {1920, 1080, 50, 1, 1}, 0, {}},
        // The narrowest window "ZoomIn" allows (658 pixels): the service row
        // stays whole; the template's top row is wider than that with our font.
        {true, {720, 576, 50, 0, 1}, 1, serviceControls},
    };
    for (const Row& r : rows) {
        FakeScript script;
        script.signal = r.signal;
        FakeCapture::Get().Reset(script);
        // Made anew for each row and declared ahead of the window, so it outlives the window built
        // on it.
        QtDispatcher dispatcher;
        ViewerMainWindow window(dispatcher, {}, r.service);
        window.Initialise();
        window.show();
        const std::string when =
            std::string(r.service ? "service" : "normal") + " " + std::to_string(r.signal.width);
        // Without a list, so even the last row has its whole layout checked before the open. The
        // limit applies only once the window has shrunk to 720 * 0.9 + 10 = 658 pixels.
        ExpectReachableAndUnclipped(window, (when + " before open").c_str());
        ASSERT_TRUE(Pump([&] { return window.Controller().Session().IsCapturing(); }, 5000));
        for (int i = 0; i < r.zoomIns; ++i)
            qobject_cast<QPushButton*>(window.Control(IDC_ZOOM_IN))->click();
        // The layout with video is worth checking only when the preview is up, as it could cover
        // controls that were free before.
        ASSERT_TRUE(window.Preview()->isVisible());
        ExpectReachableAndUnclipped(window, (when + " with video").c_str(), r.only);
        window.close();
    }
    FakeCapture::Get().Reset();
}

TEST(ViewerQtDraw, RowsTopDownBlitAtFullSizeNearestScalingOtherwise) {
    App();
    // A 4 x 2 ring frame, rows top-down: top row red, green, blue, white;
    // bottom row black, grey, yellow, cyan. Each painted pixel must be the
    // frame's pixel at the nearest source position, nothing blended, at the
    // target's offset (a shift or a flip shows at once).
    const uint32_t frame[8] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF,
                               0xFF000000, 0xFF808080, 0xFFFFFF00, 0xFF00FFFF};
    struct Row {
        const char* what;
        QRect target;
    };
    // The targets cover equal size, enlarging by whole and by uneven factors, halving, and
    // stretching in height alone. All of them fit inside the 12 x 10 image, so there are pixels
    // around each one to check.
    const Row rows[] = {
        {"100 %, at the origin", QRect(0, 0, 4, 2)},
        {"100 %, offset (full screen's bars)", QRect(3, 1, 4, 2)},
        {"200 %", QRect(0, 0, 8, 4)},
        {"150 %, offset", QRect(2, 3, 6, 3)},
        {"50 %", QRect(1, 1, 2, 1)},
        {"line-doubled field", QRect(0, 0, 4, 4)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QImage target(12, 10, QImage::Format_RGB32);
        // Magenta is not among the frame's eight colours, so a pixel that was left out or painted
        // outside the target cannot pass for a frame pixel.
        target.fill(Qt::magenta);
        QPainter painter(&target);
        DrawFrame(painter, r.target, reinterpret_cast<const uint8_t*>(frame), 4, 2);
        // Ended before the pixels are read, so that the drawing is complete.
        painter.end();
        for (int y = 0; y < target.height(); ++y) {
            for (int x = 0; x < target.width(); ++x) {
                if (!r.target.contains(x, y)) {
                    ASSERT_EQ(target.pixel(x, y), QColor(Qt::magenta).rgb()) << x << "," << y;
                    continue;
                }
                // Nearest source pixel: the one whose area holds the centre
                // (on a border between two, either).
                auto near = [](int d, int size, int source) {
                    // Works in whole numbers to avoid rounding: the centre of pixel d lies at (2d
                    // + 1) * source / (2 * size). For 4 pixels shown on 6, d = 1 gives 12 / 12 = 1
                    // with no remainder, exactly on the border between source pixels 0 and 1, so
                    // both are allowed. For d = 0 it is 4 / 12, so only pixel 0. The result stays
                    // below source, because 2d + 1 is less than 2 * size.
                    const int num = (2 * d + 1) * source, den = 2 * size;
                    const int s = num / den;
                    return std::pair{num % den == 0 && s > 0 ? s - 1 : s, s};
                };
                const auto [x0, x1] = near(x - r.target.left(), r.target.width(), 4);
                const auto [y0, y1] = near(y - r.target.top(), r.target.height(), 2);
                const uint32_t p = target.pixel(x, y);
                // On a border in both directions any of the four neighbours may be chosen, but a
                // mixture of them fails.
                ASSERT_TRUE(p == frame[y0 * 4 + x0] || p == frame[y0 * 4 + x1] ||
                            p == frame[y1 * 4 + x0] || p == frame[y1 * 4 + x1])
                    << x << "," << y << ": " << std::hex << p;
            }
        }
    }
}

TEST_F(ViewerQt, FullScreenUnderOutput1) {
    OpenAndShowVideo();
    // Stands in for the user at the modal settings page: whatever the page was opened with, the
    // answer is output 1 and no sound.
    m_window->SetSettingsPageAnswer([](const SettingsChoice&) { return SettingsChoice{1, 0}; });
    // Called on the controller because the button for it is hidden outside service mode.
    m_window->Controller().OnBnClickedOtherSetting();
    auto* render = m_window->RenderWindow();
    EXPECT_TRUE(render->isVisible());
    EXPECT_FALSE(m_window->Preview()->isVisible());
    // The render window is a top-level window, so its place is compared in global coordinates with
    // the video area, which is a child of the main window.
    EXPECT_EQ(render->frameGeometry().topLeft(),
              m_window->mapToGlobal(m_window->Control(IDC_VIDEO_AREA)->pos()));
    EXPECT_EQ(render->size(), QSize(1920, 1080));

    // Enter and Esc outside full screen: swallowed, nothing else.
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        EXPECT_TRUE(QApplication::sendEvent(render, &press));
        // An accepted key goes no further; an ignored one could be passed on and act elsewhere.
        EXPECT_TRUE(press.isAccepted());
        EXPECT_TRUE(render->isVisible());
        EXPECT_TRUE(m_window->isVisible());
    }
    Get<QPushButton>(IDC_FULL_SCREEN)->click();
    EXPECT_TRUE(m_window->Controller().FullScreen().IsFullScreen());
    EXPECT_FALSE(m_window->isVisible());  // the main window hides
    EXPECT_TRUE(render->isVisible());
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Sent to the render window, as the main window is hidden at this point and cannot take the
    // key.
    QApplication::sendEvent(render, &esc);
    EXPECT_FALSE(m_window->Controller().FullScreen().IsFullScreen());
    EXPECT_TRUE(m_window->isVisible());  // and comes back
    // Back from full screen it must have its native size again, not the screen's.
    EXPECT_EQ(render->size(), QSize(1920, 1080));
}

TEST(ViewerQtService, ServiceModeShowsTheHiddenControls) {
    App();
    FakeCapture::Get().Reset(FakeScript());
    QtDispatcher dispatcher;
    // Both modes run through the same steps, so the constructor's last argument is the one
    // difference. The video area is a mere placeholder for the layout and stays hidden in both.
    for (bool service : {false, true}) {
        ViewerMainWindow window(dispatcher, {}, service);
        window.Initialise();
        window.show();
        for (int id : {IDC_BYPASS, IDC_RESET, IDC_OTHER_SETTING})
            EXPECT_EQ(window.IsControlVisible(id), service) << id;
        EXPECT_FALSE(window.IsControlVisible(IDC_VIDEO_AREA));
        window.close();
    }
    FakeCapture::Get().Reset();
}

// With no device open and none picked, the window says which device it waits
// for (not only the terminal).
TEST(ViewerQtNotice, SaysWhichDeviceItWaitsFor) {
    App();
    struct Case {
        std::vector<std::string> names;  // the devices there
        std::string wanted;
        std::string notice;
    } cases[] = {
        {{}, "KVT-742Q-R10", NoDeviceNotice("KVT-742Q-R10")},
        {{"KVT-742Q-R10"}, "KVT-742Q-R10", ""},
        {{"KVT-742Q-R10"}, "vivid", NoDeviceNotice("vivid")},
    };
    for (const Case& c : cases) {
        FakeScript script;
        script.names = c.names;
        FakeCapture::Get().Reset(script);
        QtDispatcher dispatcher;
        ViewerMainWindow w(dispatcher, {}, false);
        // The name has to be set before Initialise, so that the wanted device is known when the
        // window first looks for one.
        w.Controller().Devices().SetDeviceName(c.wanted);
        w.Initialise();
        w.show();
        // One round of events is enough: the notice must be there without waiting for the 2 s open
        // timer.
        QApplication::processEvents();
        EXPECT_EQ(w.Notice(), c.notice) << c.wanted << " among " << c.names.size();
        w.close();
    }
    FakeCapture::Get().Reset();
}

TEST(ViewerQtDialogs, SettingsPageAndAboutBox) {
    App();
    // Starts from output 1 and sound on, so the list must stand on its second entry, "DEFAULT",
    // and the box must be ticked.
    CApplicationPropertyPage page(nullptr, SettingsChoice{1, 1});
    EXPECT_EQ(page.windowTitle(), "Property Page");
    EXPECT_EQ(page.Renderer()->count(), 2);
    EXPECT_EQ(page.Renderer()->itemText(0), "NULL");
    EXPECT_EQ(page.Renderer()->currentText(), "DEFAULT");
    EXPECT_TRUE(page.Sound()->isChecked());
    page.Renderer()->setCurrentIndex(0);
    page.Sound()->click();
    // Rejecting keeps Choice() at the starting values but does not put the widgets back. The
    // accept below therefore still picks up the edits made above: index 0 and sound off.
    page.reject();  // Cancel: nothing changes
    EXPECT_EQ(page.Choice().rendererOutput, 1);
    EXPECT_EQ(page.Choice().soundRender, 1);
    page.accept();
    EXPECT_EQ(page.Choice().rendererOutput, 0);
    EXPECT_EQ(page.Choice().soundRender, 0);

    CAboutDlg about(nullptr, ProgramIcon(), "Version :  v1.0.0.23", "Version : 2026010203");
    EXPECT_EQ(about.windowTitle(), "About QZN KVT-742Q AP");
    EXPECT_EQ(about.VersionText(), "Version :  v1.0.0.23");
    EXPECT_EQ(about.LibraryText(), "Version : 2026010203");
    // The free line names the tools' version.
    auto* suite = about.findChild<QLabel*>(QStringLiteral("suiteVersion"));
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->text(), "qzn-kvt742q " QZN_SUITE_VERSION);
    for (const char* key :
         {"F11", "double click", "Esc", "Ctrl+plus", "Ctrl+minus", "Ctrl+0", "fit to window"})
        EXPECT_TRUE(about.KeysText().contains(QString::fromLatin1(key))) << key;
}

// The names are those in the screen configuration written by main(). Null means that the tests run
// on another platform setup, so callers have to check it.
QScreen* ScreenNamed(const char* name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == QLatin1String(name)) return s;
    return nullptr;
}

// Goes straight to the widget whatever has the focus, then runs the event loop once so that a
// layout the key has set off is finished before the caller measures.
void SendKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(w, &press);
    QApplication::processEvents();
}

// Moves a window's frame to p and lets the screen change arrive.
void MoveTo(QWidget& window, QPoint p) {
    window.move(p);
    QApplication::processEvents();
}

QString LabelText(ViewerMainWindow& window) {
    return qobject_cast<QLabel*>(window.Control(IDC_ZOOM_LABEL))->text();
}

TEST(ViewerQtFit, TheWindowFitsTheScreenItIsOn) {
    App();
    QScreen* large = ScreenNamed("large");
    // 1920 x 1200 just misses a 1080p window at 100 %, because of its margins, and 1366 x 768
    // misses it by far, so both slight and strong limiting are met.
    const std::vector<QScreen*> targets{ScreenNamed("wuxga"), ScreenNamed("wxga")};
    ASSERT_TRUE(large && targets[0] && targets[1]) << "the test's screens are missing";
    const QPoint offset(50, 40);
    for (const FakeSignal& signal :
         {FakeSignal{1920, 1080, 60, 0, 1}, FakeSignal{3840, 2160, 30, 0, 1}}) {
        FakeScript script;
        script.signal = signal;
        script.deliverFrames = false;  // placement only
        FakeCapture::Get().Reset(script);
        QtDispatcher dispatcher;
        ViewerMainWindow window(dispatcher, {}, false);
        window.Initialise();
        // Placed before it is shown, so that it comes up on the large screen and is not fitted to
        // another one first.
        window.move(large->geometry().topLeft() + offset);
        window.show();
        auto& dlg = window.Controller();
        ASSERT_TRUE(Pump([&] { return dlg.Session().IsCapturing(); }, 5000));
        for (int zoom = 50; zoom <= 200; zoom += 10) {
            // Asked on the large screen, where every zoom fits as described.
            MoveTo(window, large->geometry().topLeft() + offset);
            // Each round starts again from 100 %, and then at most one of the two loops runs: for
            // 130 % three presses of plus, for 70 % three of minus.
            SendKey(&window, Qt::Key_0, Qt::ControlModifier);
            for (int z = 100; z < zoom; z += 10)
                SendKey(&window, Qt::Key_Plus, Qt::ControlModifier);
            for (int z = 100; z > zoom; z -= 10)
                SendKey(&window, Qt::Key_Minus, Qt::ControlModifier);
            ASSERT_EQ(dlg.Placement().Zoom(), zoom);
            ASSERT_EQ(dlg.Placement().ShownZoom(), zoom);
            EXPECT_EQ(LabelText(window), QString("%1%").arg(zoom));
            // Returning from a small screen and zooming must leave the window at the place it was
            // moved to.
            EXPECT_EQ(window.frameGeometry().topLeft(), large->geometry().topLeft() + offset);
            for (QScreen* target : targets) {
                MoveTo(window, target->geometry().topLeft() + offset);
                const QRect available = target->availableGeometry();
                const QRect frame = window.frameGeometry();
                const int shown = dlg.Placement().ShownZoom();
                SCOPED_TRACE(std::to_string(signal.height) + "p at " + std::to_string(zoom) +
                             "% on " + target->name().toStdString() + ": shown " +
                             std::to_string(shown) + "%");
                EXPECT_TRUE(available.contains(frame)) << frame.x() << "," << frame.y() << " "
                                                       << frame.width() << "x" << frame.height();
                EXPECT_LE(shown, zoom);
                // Two values are kept apart: Zoom() is what was asked for, ShownZoom() what the
                // current screen allows. The label and the picture follow the second.
                EXPECT_EQ(dlg.Placement().Zoom(),
                          zoom);  // what was asked is kept for a larger screen
                EXPECT_EQ(LabelText(window), QString("%1%").arg(shown));
                // The picture keeps its shape at the scale the label says.
                const QSize picture = window.Preview()->size();
                EXPECT_NEAR(picture.width(), shown * signal.width / 100.0, 1.0);
                EXPECT_NEAR(picture.height(), shown * signal.height / 100.0, 1.0);
                // Checks that the limit is not too cautious. For 1080p one percent is 1920 / 100 =
                // 19 pixels, plus 1 for the cut remainder, so a frame 20 pixels wider or 11 higher
                // must exceed the screen in at least one direction.
                if (shown < zoom) {
                    // Limited: one percent more would not fit.
                    EXPECT_TRUE(frame.width() + signal.width / 100 + 1 > available.width() ||
                                frame.height() + signal.height / 100 + 1 > available.height());
                } else if (available.contains(QRect(available.topLeft() + offset, frame.size()))) {
                    EXPECT_EQ(frame.topLeft(), available.topLeft() + offset);  // not moved
                }
            }
        }
        window.close();
    }
    FakeCapture::Get().Reset();
}

TEST(ViewerQtFit, FullScreenKeepsTheShapeOnTheWindowsScreen) {
    App();
    QScreen* wuxga = ScreenNamed("wuxga");
    ASSERT_NE(wuxga, nullptr);
    FakeScript script;
    script.fill = 0x80;  // grey frames: told apart from the black bars
    FakeCapture::Get().Reset(script);
    QtDispatcher dispatcher;
    ViewerMainWindow window(dispatcher, {}, false);
    window.Initialise();
    window.move(wuxga->geometry().topLeft() + QPoint(50, 40));
    window.show();
    ASSERT_TRUE(Pump([&] { return window.Preview()->Paints() > 3; }));
    auto* full = window.FullScreenWindow();

    SendKey(&window, Qt::Key_F11);
    ASSERT_TRUE(full->isVisible());
    // The whole screen the main window is on, not the primary one, which is "large" here.
    EXPECT_EQ(full->geometry(), wuxga->geometry());
    EXPECT_EQ(full->windowTitle(), window.windowTitle());
    EXPECT_TRUE(full->windowTitle().startsWith("QZN KVT-742Q AP"));
    ASSERT_TRUE(Pump([&] { return full->Paints() > 2; }));
    // 16:9 on 16:10: 1920 x 1080 centred, bars of 60 lines above and below.
    const QImage shot = full->grab().toImage();
    struct Probe {
        int y;
        bool bar;
    };
    for (const Probe p : {Probe{0, true},
                          {59, true},
                          {60, false},
                          {600, false},
                          {1139, false},
                          {1140, true},
                          {1199, true}}) {
        // Column 960 is the middle of the 1920 pixels, clear of anything drawn near the left or
        // right edge.
        const QColor c = shot.pixelColor(960, p.y);
        EXPECT_EQ(c, p.bar ? QColor(Qt::black) : QColor(0x80, 0x80, 0x80)) << "line " << p.y;
    }

    // F11 and Esc on the full-screen window, F11 and double click on the main one.
    SendKey(full, Qt::Key_F11);
    EXPECT_FALSE(full->isVisible());
    SendKey(&window, Qt::Key_F11);
    EXPECT_TRUE(full->isVisible());
    SendKey(full, Qt::Key_Escape);
    EXPECT_FALSE(full->isVisible());
    EXPECT_EQ(window.GetControlText(IDC_FULL_SCREEN), "Full screen");
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
    // Sent to the preview because that widget lies under the pointer when the user double-clicks
    // the picture.
    QApplication::sendEvent(window.Preview(), &dbl);
    EXPECT_TRUE(full->isVisible());
    SendKey(&window, Qt::Key_Escape);  // Esc on the main window leaves full screen too
    EXPECT_FALSE(full->isVisible());
    SendKey(&window, Qt::Key_Escape);  // and otherwise does nothing
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.Ended());
    window.close();
    FakeCapture::Get().Reset();
}

TEST(ViewerQtFormats, ContextMenuChoiceIsKeptInTheSettingsFile) {
    App();
    FakeScript script;
    script.deliverFrames = false;
    // "YUYV" with its first character in the lowest byte, as the texts in the menu below show.
    const uint32_t yuyv = 0x56595559;
    script.modes = {{yuyv, 640, 360, 1, 30}, {yuyv, 1280, 720, 1, 25}};
    // The device starts in its first mode, so setting 1280x720 is a real change.
    script.mode = script.modes[0];
    FakeCapture::Get().Reset(script);
    QTemporaryFile file(QDir::tempPath() + "/viewer_settings_XXXXXX.conf");
    // The file gets its unique name when it is opened, so this has to come before fileName() is
    // used.
    ASSERT_TRUE(file.open());
    QtDispatcher dispatcher;
    ViewerMainWindow window(dispatcher, {}, false);
    // Set ahead of Initialise so that the test reads and writes its own file and not the user's
    // settings.
    window.SetSettingsFile(file.fileName());
    window.Initialise();
    window.show();
    ASSERT_TRUE(Pump([&] { return window.Controller().Session().IsCapturing(); }, 5000));
    QStringList offered;
    // Installs a picker in place of the modal menu, which would otherwise wait for a user, and
    // then sends the event that opens it. The picker notes the entries, with a star on the ticked
    // one, and gives back the action whose text matches, or null for no choice.
    auto pick = [&](const QString& text) {
        window.SetContextMenuPicker([&, text](QMenu& menu) -> QAction* {
            auto* formats = menu.findChild<QMenu*>(QStringLiteral("formats"));
            if (!formats) return nullptr;
            offered.clear();
            QAction* found = nullptr;
            for (QAction* a : formats->actions()) {
                offered << a->text() + (a->isChecked() ? "*" : "");
                if (a->text() == text) found = a;
            }
            return found;
        });
        QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5),
                            window.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&window, &e);
    };
    pick(QStringLiteral("YUYV 1280x720, 25 fps"));
    // The list is noted while the menu is open, before the choice takes effect, so the star is
    // still on the old entry. The new one shows up in the next pick.
    EXPECT_EQ(offered,
              (QStringList{"Device default*", "YUYV 640x360, 30 fps", "YUYV 1280x720, 25 fps"}));
    EXPECT_EQ(FakeCapture::Get().Count("SetVideoMode:1280x720/25"), 1);
    // Read back through a QSettings object of its own, which shows that the choice went to the
    // named file under the device's name.
    EXPECT_EQ(QSettings(file.fileName(), QSettings::IniFormat).value("formats/KVT-742Q-R10"),
              "YUYV 1280x720 1/25");
    pick(QStringLiteral("Device default"));
    EXPECT_EQ(offered,
              (QStringList{"Device default", "YUYV 640x360, 30 fps", "YUYV 1280x720, 25 fps*"}));
    // Choosing the default removes the key instead of storing a value for it.
    EXPECT_FALSE(QSettings(file.fileName(), QSettings::IniFormat).contains("formats/KVT-742Q-R10"));
    window.close();
    FakeCapture::Get().Reset();
}

TEST(ViewerQtFit, ZoomKeysAndFitToWindow) {
    App();
    QScreen* large = ScreenNamed("large");
    QScreen* wuxga = ScreenNamed("wuxga");
    ASSERT_TRUE(large && wuxga);
    FakeScript script;
    script.deliverFrames = false;
    FakeCapture::Get().Reset(script);
    QtDispatcher dispatcher;
    ViewerMainWindow window(dispatcher, {}, false);
    window.Initialise();
    window.move(large->geometry().topLeft() + QPoint(50, 40));
    window.show();
    auto& dlg = window.Controller();
    ASSERT_TRUE(Pump([&] { return dlg.Session().IsCapturing(); }, 5000));
    // Opens the context menu with a picker that chooses the fit entry by its text. Null would mean
    // that the entry is missing, and the step would then fail on its expected zoom.
    auto fit = [&] {
        window.SetContextMenuPicker([](QMenu& menu) -> QAction* {
            for (QAction* a : menu.actions())
                if (a->text() == QLatin1String(FIT_TO_WINDOW_TEXT)) return a;
            return nullptr;
        });
        QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5),
                            window.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&window, &e);
    };
    struct Step {
        std::function<void()> act;
        int shown;
    };
    // The steps build on one another, so their order matters. On the smaller screen 100 % needs
    // more than 1930 pixels and is limited to 99 %; Ctrl+minus then counts from the shown 99 to
    // 89, not from the asked 100 to 90. The second fit stores 99 %, so moving back to the large
    // screen leaves it at 99 instead of growing to 200.
    const Step steps[] = {
        {[&] { SendKey(&window, Qt::Key_Equal, Qt::ControlModifier); }, 110},
        {[&] { SendKey(&window, Qt::Key_Plus, Qt::ControlModifier | Qt::KeypadModifier); }, 120},
        {[&] { SendKey(&window, Qt::Key_Minus, Qt::ControlModifier); }, 110},
        {[&] { SendKey(&window, Qt::Key_Plus); }, 110},  // no Ctrl: not a zoom key
        {[&] { SendKey(&window, Qt::Key_0, Qt::ControlModifier); }, 100},
        {fit, 200},  // the large screen holds 200 %
        {[&] { MoveTo(window, wuxga->geometry().topLeft() + QPoint(50, 40)); }, 99},
        {[&] { SendKey(&window, Qt::Key_0, Qt::ControlModifier); }, 99},
        {[&] { SendKey(&window, Qt::Key_Minus, Qt::ControlModifier); }, 89},
        {fit, 99},
        {[&] { MoveTo(window, large->geometry().topLeft() + QPoint(50, 40)); }, 99},
    };
    int i = 0;
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(dlg.Placement().ShownZoom(), s.shown) << "step " << i;
        EXPECT_EQ(LabelText(window), QString("%1%").arg(s.shown)) << "step " << i;
        ++i;
    }
    window.close();
    FakeCapture::Get().Reset();
}

// Snapshot and recording from the keys and the context menu, into the
// folders given; a signal change and closing the window end a recording
// with a file and a notice.
TEST(ViewerQtRecord, SnapshotAndRecordingFromKeysAndMenu) {
    App();
    FakeScript script;
    // A small picture keeps the encoding quick, and differs from the 640x480 used later for the
    // signal change.
    script.signal = FakeSignal{320, 240, 30, 0, 1};
    script.fill = 0x40;
    FakeCapture::Get().Reset(script);
    // Declared ahead of the windows, so the folder is still there while they finish their files.
    // It is deleted with its contents when the test ends.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // These are only names: the test does not create the two folders itself.
    const QString pictures = folder.filePath("Pictures"), videos = folder.filePath("Videos");
    QtDispatcher dispatcher;
    // A window on the fake device, its settings and output in the folder.
    auto openWindow = [&] {
        auto made =
            std::make_unique<ViewerMainWindow>(dispatcher, std::vector<DeviceMonitor*>{}, false);
        made->SetSettingsFile(folder.filePath("viewer.conf"));
        made->SetOutputFolders(pictures, videos);
        made->Initialise();
        made->show();
        return made;
    };
    auto window = openWindow();
    // Belongs to the first window and is dead once that one is destroyed; the later windows have
    // references of their own.
    auto& dlg = window->Controller();
    ASSERT_TRUE(
        Pump([&] { return dlg.Session().IsCapturing() && window->Preview()->Paints() > 0; }, 5000));
    // Holds the window pointer by reference, so the same helper works for each window opened
    // later.
    auto key = [&](int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, k, m);
        QApplication::sendEvent(window.get(), &press);
    };
    // Searches the menu and one level of submenus by text, so that the container choice and the
    // start entry can be picked in the same way.
    auto pick = [&](const QString& text) {
        window->SetContextMenuPicker([text](QMenu& menu) -> QAction* {
            for (QAction* a : menu.actions()) {
                if (a->text() == text) return a;
                if (a->menu())
                    for (QAction* b : a->menu()->actions())
                        if (b->text() == text) return b;
            }
            return nullptr;
        });
        QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5),
                            window->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(window.get(), &e);
    };

    for (auto [k, m] : {std::pair{Qt::Key_F12, Qt::KeyboardModifiers(Qt::NoModifier)},
                        std::pair{Qt::Key_S, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        // Remembered so that the second snapshot is seen to get a name of its own, even when it is
        // taken right after the first.
        const std::string before = window->LastSaved();
        key(k, m);
        const QString png = QString::fromStdString(window->LastSaved());
        ASSERT_NE(png.toStdString(), before);
        EXPECT_TRUE(png.startsWith(pictures + "/viewer-") && png.endsWith(".png"))
            << qPrintable(png);
        const QImage image(png);
        EXPECT_EQ(image.size(), QSize(320, 240));
        // The fill 0x40 must come out of the file as the same grey, so nothing may brighten or
        // tint the picture on its way.
        EXPECT_EQ(image.pixel(160, 120), qRgb(0x40, 0x40, 0x40));
        EXPECT_NE(dlg.Overlays().NoticeOverlay().find("Snapshot saved to " + png.toStdString()),
                  std::string::npos);
    }

    // Checks a running recording from outside. The mark in front of the title is put on by the
    // window alone, and the controller's title must stay without it. Waiting for more than five
    // frames makes sure that there is something to save.
    auto recordSome = [&] {
        EXPECT_TRUE(window->Recording().Active());
        EXPECT_EQ(window->windowTitle().left(6), QStringLiteral("\u25CF REC "));
        EXPECT_EQ(window->Surface().GetTitle().rfind("QZN KVT-742Q AP", 0), 0u)
            << "the controller's own";
        EXPECT_TRUE(Pump([&] { return window->Recording().Stats().framesEncoded > 5; }));
        EXPECT_TRUE(Pump([&] {
            return window->Controller().Overlays().RecordingOverlay().rfind("REC 0:0", 0) == 0;
        }));
    };
    // Checks a finished recording. Every frame handed in must be counted as either encoded or
    // dropped, the file must hold real content, and the title and the overlay must have lost their
    // recording marks.
    auto saved = [&](const char* extension) {
        EXPECT_FALSE(window->Recording().Active());
        const record::RecordStats s = window->Recording().Stats();
        EXPECT_EQ(s.framesEncoded + s.framesDropped, s.framesIn);
        const QString file = QString::fromStdString(window->LastSaved());
        EXPECT_TRUE(file.startsWith(videos + "/viewer-") && file.endsWith(extension))
            << qPrintable(file);
        EXPECT_GT(QFileInfo(file).size(), 1000);
        EXPECT_EQ(window->windowTitle().toStdString(), window->Surface().GetTitle());
        EXPECT_EQ(window->Controller().Overlays().RecordingOverlay(), "");
    };
    // Ctrl+R starts and stops.
    key(Qt::Key_R, Qt::ControlModifier);
    recordSome();
    key(Qt::Key_R, Qt::ControlModifier);
    saved(".mkv");
    EXPECT_EQ(dlg.Overlays().NoticeOverlay().rfind("Recording saved to ", 0), 0u)
        << dlg.Overlays().NoticeOverlay();

    // MP4 chosen in the menu; closing the window ends the file first.
    pick(QStringLiteral("H.264, MP4 (.mp4)"));
    // The container is kept in the settings file, so the windows opened further down start with
    // MP4 without being told.
    EXPECT_EQ(
        QSettings(folder.filePath("viewer.conf"), QSettings::IniFormat).value("record/container"),
        "mp4");
    pick(QStringLiteral("Start recording"));
    recordSome();
    window->close();
    // Checked with no events handled after close(), so the file has to be complete when close()
    // returns. The window object still exists, which is why it can be asked.
    saved(".mp4");
    EXPECT_NE(dlg.Overlays().NoticeOverlay().find("Recording stopped: the window was closed"),
              std::string::npos)
        << dlg.Overlays().NoticeOverlay();
    window.reset();

    // A signal change ends the file and says so; when the device is back
    // with the new signal the recording goes on in the next file.
    FakeCapture::Get().Reset(script);
    window = openWindow();
    auto& again = window->Controller();
    ASSERT_TRUE(Pump([&] { return again.Session().IsCapturing(); }, 5000));
    key(Qt::Key_R, Qt::ControlModifier);
    recordSome();
    const std::string first = window->Recording().Path();
    {
        // Changes the signal while the fake's stream is running, hence the lock. Only the fake's
        // copy changes; the local script keeps 320x240.
        auto lock = FakeCapture::Get().Lock();
        FakeCapture::Get().Script().signal = FakeSignal{640, 480, 30, 0, 1};
    }
    ASSERT_TRUE(Pump([&] {
        return again.Overlays().NoticeOverlay().rfind("Recording paused: the signal changed", 0) ==
               0;
    })) << again.Overlays().NoticeOverlay();
    // Paused counts as active: the recording is waiting for the video and has not given up.
    EXPECT_TRUE(window->Recording().Active());
    again.OpenSelectedDevice();  // as the device's return after its reset
    // The next file is begun once the new signal is running, so the change of path marks the
    // moment the recording goes on.
    ASSERT_TRUE(Pump([&] { return window->Recording().Path() != first; }));
    const QString second = QString::fromStdString(window->Recording().Path());
    // The following file takes the first one's name with a number before the extension: "x.mp4" is
    // followed by "x-2.mp4".
    EXPECT_EQ(second, QString::fromStdString(first).replace(".mp4", "-2.mp4"));
    EXPECT_NE(again.Overlays().NoticeOverlay().find("Recording goes on in " + second.toStdString() +
                                                    " (640x480, 30 fps)"),
              std::string::npos)
        << again.Overlays().NoticeOverlay();
    recordSome();
    key(Qt::Key_R, Qt::ControlModifier);
    saved(".mp4");
    EXPECT_EQ(window->Recording().Files().size(), 2u);
    EXPECT_EQ(again.Overlays().NoticeOverlay().rfind("Recording saved to 2 files: " + first, 0), 0u)
        << again.Overlays().NoticeOverlay();
    // The helper above looks at the last file only, so the first one is checked here: it must have
    // been finished properly at the signal change.
    EXPECT_GT(QFileInfo(QString::fromStdString(first)).size(), 1000);
    window->close();  // its timers end with it
    window.reset();

    // Told not to wait for the video, a signal change ends the recording.
    QSettings(folder.filePath("viewer.conf"), QSettings::IniFormat)
        .setValue("record/resume_within", "0");
    // The local script still has the 320x240 signal, so this puts the fake back to where it was
    // before the change. The setting is written before the window opens, so that the window reads
    // it.
    FakeCapture::Get().Reset(script);
    window = openWindow();
    auto& third = window->Controller();
    ASSERT_TRUE(Pump([&] { return third.Session().IsCapturing(); }, 5000));
    key(Qt::Key_R, Qt::ControlModifier);
    recordSome();
    {
        auto lock = FakeCapture::Get().Lock();
        FakeCapture::Get().Script().signal = FakeSignal{640, 480, 30, 0, 1};
    }
    // No key is sent: with no time allowed for the video to return, the recording must end by
    // itself at the change, and its one file must be complete.
    ASSERT_TRUE(Pump([&] { return !window->Recording().Active(); }));
    saved(".mp4");
    EXPECT_NE(third.Overlays().NoticeOverlay().find("Recording stopped: the signal changed"),
              std::string::npos)
        << third.Overlays().NoticeOverlay();
    window.reset();
    FakeCapture::Get().Reset();
}

}  // namespace

// Prepares the screens and then runs the tests inside one QApplication. The order is fixed: the
// file has to be written and the environment set before the application is built, because Qt picks
// and sets up its platform there.
int main(int argc, char** argv) {
    // Three offscreen screens side by side, with window frames: a large
    // primary one where the 100 % layouts fit, and the two the fit rules are
    // checked on. Test discovery at build time runs without the tests'
    // environment, and a plain ctest run needs no display either.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    QTemporaryFile screens(QDir::tempPath() + "/viewer_qt_screens_XXXXXX.json");
    // A platform chosen by the caller is left alone. The named screens are then missing, and the
    // tests that need them stop at their own checks.
    if (platform.isEmpty() || platform == "offscreen") {
        if (!screens.open()) return 2;
        // Each screen begins where the one before it ends: 8000, then 8000 + 1920 = 9920.
        screens.write(R"({"windowFrameMargins": true, "screens": [
            {"name": "large", "x": 0, "y": 0, "width": 8000, "height": 4800},
            {"name": "wuxga", "x": 8000, "y": 0, "width": 1920, "height": 1200},
            {"name": "wxga", "x": 9920, "y": 0, "width": 1366, "height": 768}]})");
        // The file stays open, so its buffer has to be written out before Qt reads it by name.
        screens.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.fileName().toLocal8Bit());
    }
    // Declared after the temporary file, so the application is gone before that file is deleted.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
