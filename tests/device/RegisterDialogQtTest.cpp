// The service view in the real Qt windows against the simulator: the register
// dialog opened from "I2C" reads the FPGA version register, and the HID panel
// logs the versions.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

#include "MainWindow.h"
#include "QtDispatcher.h"
#include "RegisterDialog.h"
#include "SimulatedBus.h"
#include "WindowResources.h"
#include "service/Configurator.h"
#include "service/ServiceTexts.h"

namespace qzn {
namespace {

using namespace res;
using namespace texts;

bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void Click(QWidget* w) {
    auto* b = qobject_cast<QAbstractButton*>(w);
    ASSERT_NE(b, nullptr);
    b->click();
}

TEST(RegisterDialogQt, ServiceViewReadsRegistersAndVersionsFromTheSimulator) {
    int argc = 1;
    char name[] = "device_qt_tests";
    char* argv[] = {name, nullptr};
    // No display needed: a plain ctest run works without the environment test.sh sets.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    sim::SimulatedBus bus;
    ASSERT_TRUE(bus.AttachFromList("app", ""));
    bus.Devices().at(0).SetFirmwareVersion("V1.02.0003");
    QtDispatcher dispatcher;
    MainWindow window(true);
    Configurator controller(window.Events(), dispatcher, &bus, &bus);
    window.show();
    window.Attach(&controller, dispatcher, {"/opt/tools/configurator"});
    // Idle once the worker has re-enabled the controls (step 7 follows that).
    ASSERT_TRUE(WaitFor([&] { return controller.Idle(); }));

    // The dialog runs modally: drive it from inside its own event loop.
    std::string caption, readData;
    bool sawSink = false;
    QTimer::singleShot(0, [&] {
        RegisterDialog* dlg = nullptr;
        WaitFor([&] {
            dlg = dynamic_cast<RegisterDialog*>(QApplication::activeModalWidget());
            return dlg != nullptr;
        });
        if (dlg == nullptr) return;
        caption = dlg->windowTitle().toStdString();
        sawSink = controller.RegisterSink() != nullptr;
        dlg->SetControlText(IDC_COMM_DEVICE_ADDRESS, "0x10");
        dlg->SetControlText(IDC_COMM_REGISTER_ADDRESS, "0");
        dlg->SetControlText(IDC_COMM_BYTE_COUNT, "1");
        Click(dlg->Control(IDC_COMM_READ));
        WaitFor([&] { return dlg->GetControlText(IDC_COMM_READ_DATA) != "0x00"; });
        readData = dlg->GetControlText(IDC_COMM_READ_DATA);
        Click(dlg->Control(IDC_COMM_CLOSE));
    });
    Click(window.Control(IDC_I2C));
    EXPECT_EQ(caption, "I2C Communication");
    EXPECT_TRUE(sawSink);
    EXPECT_EQ(readData, "0x1c ");
    EXPECT_EQ(controller.RegisterSink(), nullptr);

    Click(window.Control(IDC_GET_FW_VERSION));
    Click(window.Control(IDC_GET_FPGA_VERSION));
    window.SetControlText(IDC_HID_VALUE, "0A");
    window.SetControlText(IDC_HID_LENGTH, "4");
    window.SetControlText(IDC_HID_DATA, "09 10 00 01");
    Click(window.Control(IDC_HID_WRITE));
    window.SetControlText(IDC_HID_LENGTH, "2");
    Click(window.Control(IDC_HID_READ));
    EXPECT_EQ(window.GetControlText(IDC_HID_DATA), "1C 00 ");
    const std::string log = window.GetControlText(IDC_STATUS_LOG);
    const std::string tail =
        "Reading I2C data...\nTransfer status: success.\nFW : ver V1.02.0003\nFPGA : ver 1.1C\n"
        "Success\nSuccess\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    window.Detach();
}

}  // namespace
}  // namespace qzn
