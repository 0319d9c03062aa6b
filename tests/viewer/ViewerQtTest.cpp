// The viewer's Qt windows, offscreen, against the scripted capture fake.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <algorithm>

#include "FakeCapture.h"
#include "FramePainter.h"
#include "QtDispatcher.h"
#include "SuiteVersion.h"
#include "ViewerDialogs.h"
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
    ASSERT_NE(QApplication::instance(), nullptr);
}

// Runs the Qt event loop until pred holds (or a generous real-time limit).
bool Pump(const std::function<bool()>& pred, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > limitMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ViewerQt : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        FakeCapture::Get().Reset(FakeScript());
        m_window =
            std::make_unique<ViewerMainWindow>(m_dispatcher, std::vector<DeviceMonitor*>{}, false);
        m_window->Initialise();
        m_window->move(50, 40);
        m_window->show();
    }
    void TearDown() override {
        m_window->close();
        m_window.reset();
        FakeCapture::Get().Reset();
    }
    // Opens the device (the 2 s timer) and waits for painted frames.
    void OpenAndShowVideo() {
        ASSERT_TRUE(Pump([&] { return m_window->Controller().IsCapturing(); }, 5000));
        ASSERT_TRUE(Pump([&] { return m_window->Preview()->Paints() > 3; }));
    }
    template <typename T>
    T* Get(int id) {
        return qobject_cast<T*>(m_window->Control(id));
    }

    QtDispatcher m_dispatcher;
    std::unique_ptr<ViewerMainWindow> m_window;
};

TEST_F(ViewerQt, MainWindowControlsAsInTheTemplate) {
    struct Row {
        int id;
        const char* text;
        bool visible;
        bool enabled;
    };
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
        QApplication::processEvents();
        EXPECT_TRUE(m_window->isVisible());
        EXPECT_FALSE(m_window->Ended());
    }
}

TEST_F(ViewerQt, OpensAfterTwoSecondsAndPaintsFrames) {
    OpenAndShowVideo();
    EXPECT_EQ(m_window->GetWindowRect(IDD_MAIN).Width(), 1930);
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
    button->click();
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
    const int painted = preview->Paints();
    QPixmap canvas(preview->size());
    canvas.fill(Qt::white);
    preview->render(&canvas);
    EXPECT_GT(preview->Paints(), painted);
    const QImage image = canvas.toImage();
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2).red(), 0);
}

TEST_F(ViewerQt, PreviewPaintsTheStripBesideTheFrame) {
    // The preview erases nothing: what its paint leaves out shows whatever the
    // memory held. Stand that in with magenta and look at the 5-pixel strip.
    OpenAndShowVideo();
    const QColor background = m_window->palette().color(QPalette::Window);
    for (int id : {IDC_ZOOM_IN, IDC_ZOOM_OUT, IDC_ZOOM_OUT}) {
        Get<QPushButton>(id)->click();
        auto* preview = m_window->Preview();
        QPixmap canvas(preview->size());
        canvas.fill(Qt::magenta);
        preview->render(&canvas);
        const QImage image = canvas.toImage();
        const int w = image.width(), h = image.height();
        for (const QPoint p : {QPoint(w - 5, h / 2), QPoint(w - 1, 0), QPoint(w / 2, h - 5),
                               QPoint(0, h - 1), QPoint(w - 1, h - 1)})
            EXPECT_EQ(image.pixelColor(p), background) << id << " " << p.x() << "," << p.y();
        EXPECT_NE(image.pixelColor(w - 6, h - 6), QColor(Qt::magenta)) << id;  // the frame
    }
}

TEST_F(ViewerQt, InterlacedSignalSizesTheWindowForTheFrame) {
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
    EXPECT_EQ(m_window->Controller().VideoHeight(), 540);
    EXPECT_EQ(m_window->Preview()->size(), QSize(1920, 1080));
    EXPECT_EQ(
        m_window->GetWindowRect(IDD_MAIN).bottom - m_window->GetWindowRect(IDC_PREVIEW).bottom, 5);
    EXPECT_EQ(m_window->GetWindowRect(IDD_MAIN).Width(), 1930);
}

TEST_F(ViewerQt, StopClearsTheFrameRate) {
    OpenAndShowVideo();
    auto* label = Get<QLabel>(IDC_FRAME_RATE);
    ASSERT_TRUE(Pump([&] { return label->text().toInt() > 0; }));
    Get<QPushButton>(IDC_STOP)->click();
    EXPECT_EQ(label->text(), "0");
    EXPECT_TRUE(label->isVisible());
}

// A control is reachable when a click at its centre lands on it, and not
// clipped when it lies inside the window and its text fits its contents.
// only: the control IDs to look at (empty: every visible control).
void ExpectReachableAndUnclipped(QWidget& window, const char* when,
                                 const std::vector<int>& only = {}) {
    for (QWidget* w : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w->isHidden() || qobject_cast<QGroupBox*>(w) || w->objectName() == "59648") continue;
        if (!only.empty() &&
            std::find(only.begin(), only.end(), w->objectName().toInt()) == only.end())
            continue;
        const QString name =
            w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName();
        SCOPED_TRACE(std::string(when) + " control " + name.toStdString());
        EXPECT_TRUE(window.rect().contains(w->geometry())) << "outside the window";
        QWidget* hit = window.childAt(w->geometry().center());
        EXPECT_TRUE(hit == w || w->isAncestorOf(hit))
            << "covered by " << (hit ? hit->metaObject()->className() : "nothing");
        const QFontMetrics fm(w->font());
        QString text;
        QRect contents;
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
        QtDispatcher dispatcher;
        ViewerMainWindow window(dispatcher, {}, r.service);
        window.Initialise();
        window.show();
        const std::string when =
            std::string(r.service ? "service" : "normal") + " " + std::to_string(r.signal.width);
        ExpectReachableAndUnclipped(window, (when + " before open").c_str());
        ASSERT_TRUE(Pump([&] { return window.Controller().IsCapturing(); }, 5000));
        for (int i = 0; i < r.zoomIns; ++i)
            qobject_cast<QPushButton*>(window.Control(IDC_ZOOM_IN))->click();
        ASSERT_TRUE(window.Preview()->isVisible());
        ExpectReachableAndUnclipped(window, (when + " with video").c_str(), r.only);
        window.close();
    }
    FakeCapture::Get().Reset();
}

TEST(ViewerQtDraw, RowsBottomUpNearestScaling) {
    App();
    // 2 x 2 frame, memory row 0 (the picture's bottom) red, row 1 blue.
    const uint32_t pixels[4] = {0xFFFF0000, 0xFFFF0000, 0xFF0000FF, 0xFF0000FF};
    QImage target(4, 4, QImage::Format_RGB32);
    target.fill(Qt::white);
    QPainter painter(&target);
    DrawBottomUpFrame(painter, QRect(0, 0, 4, 4), reinterpret_cast<const uint8_t*>(pixels), 2, 2);
    painter.end();
    EXPECT_EQ(target.pixel(0, 0), 0xFF0000FFu);  // top: blue
    EXPECT_EQ(target.pixel(3, 1), 0xFF0000FFu);
    EXPECT_EQ(target.pixel(0, 2), 0xFFFF0000u);  // bottom: red, no blend
    EXPECT_EQ(target.pixel(3, 3), 0xFFFF0000u);
}

TEST_F(ViewerQt, FullScreenUnderOutput1) {
    OpenAndShowVideo();
    m_window->m_settingsHook = [](const SettingsChoice&) { return SettingsChoice{1, 0}; };
    m_window->Controller().OnBnClickedOtherSetting();
    auto* render = m_window->RenderWindow();
    EXPECT_TRUE(render->isVisible());
    EXPECT_FALSE(m_window->Preview()->isVisible());
    EXPECT_EQ(render->frameGeometry().topLeft(),
              m_window->mapToGlobal(m_window->Control(IDC_VIDEO_AREA)->pos()));
    EXPECT_EQ(render->size(), QSize(1920, 1080));

    // Enter and Esc outside full screen: swallowed, nothing else.
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        EXPECT_TRUE(QApplication::sendEvent(render, &press));
        EXPECT_TRUE(press.isAccepted());
        EXPECT_TRUE(render->isVisible());
        EXPECT_TRUE(m_window->isVisible());
    }
    Get<QPushButton>(IDC_FULL_SCREEN)->click();
    EXPECT_TRUE(m_window->Controller().IsFullScreen());
    EXPECT_FALSE(m_window->isVisible());  // the main window hides
    EXPECT_TRUE(render->isVisible());
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(render, &esc);
    EXPECT_FALSE(m_window->Controller().IsFullScreen());
    EXPECT_TRUE(m_window->isVisible());  // and comes back
    EXPECT_EQ(render->size(), QSize(1920, 1080));
}

TEST(ViewerQtService, ServiceModeShowsTheHiddenControls) {
    App();
    FakeCapture::Get().Reset(FakeScript());
    QtDispatcher dispatcher;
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
        w.Controller().SetDeviceName(c.wanted);
        w.Initialise();
        w.show();
        QApplication::processEvents();
        EXPECT_EQ(w.Notice(), c.notice) << c.wanted << " among " << c.names.size();
        w.close();
    }
    FakeCapture::Get().Reset();
}

TEST(ViewerQtDialogs, SettingsPageAndAboutBox) {
    App();
    CApplicationPropertyPage page(nullptr, SettingsChoice{1, 1});
    EXPECT_EQ(page.windowTitle(), "Property Page");
    EXPECT_EQ(page.Renderer()->count(), 2);
    EXPECT_EQ(page.Renderer()->itemText(0), "NULL");
    EXPECT_EQ(page.Renderer()->currentText(), "DEFAULT");
    EXPECT_TRUE(page.Sound()->isChecked());
    page.Renderer()->setCurrentIndex(0);
    page.Sound()->click();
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
}

}  // namespace

int main(int argc, char** argv) {
    // Test discovery at build time runs without the tests' environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // No display needed: a plain ctest run works without the environment test.sh sets.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
