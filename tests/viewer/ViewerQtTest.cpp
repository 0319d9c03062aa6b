// The viewer's Qt windows, offscreen, against the scripted capture fake.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "FakeCapture.h"
#include "QtDispatcher.h"
#include "ViewerMainWindow.h"
#include "ViewerResource.h"

using namespace qzn;
using namespace qzn::viewer;
using qzn::test::FakeCapture;
using qzn::test::FakeScript;

namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "viewer_qt_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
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

}  // namespace
