/*
 * Lays out the register dialog from a table of controls and runs it. The constructor scales each
 * table row from dialog units to pixels and hands the controls that have an id to the surface,
 * which is how the controller later reads and fills them. OpenRegisterDialog then pairs that view
 * with a CDlgCommunication, connects the buttons, fills the fields and blocks until the dialog
 * closes. View and controller both live on its stack, so nothing may use them after it returns.
 */
#include "RegisterDialog.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "MessageBoxes.h"
#include "RegisterDialogController.h"
#include "WindowResources.h"

namespace qzn {

using namespace res;

namespace {

enum class Kind { Static, Edit, Button, DefaultButton };

// One row of the layout. Position and size are in dialog units, so they grow with the font instead
// of being fixed in pixels.
struct ControlDef {
    int id;  // 0: a label the program never addresses
    Kind kind;
    const char* text;
    int x, y, w, h;
};

// Rows are created in this order, and Qt moves the Tab key through widgets in creation order, so
// reordering rows changes the keyboard path through the dialog.
const ControlDef CONTROLS[] = {
    {IDC_COMM_DEVICE_ADDRESS_LABEL, Kind::Static, "Device address", 5, 5, 75, 10},
    {IDC_COMM_DEVICE_ADDRESS, Kind::Edit, "", 5, 15, 50, 12},
    {0, Kind::Static, "Register address", 85, 5, 75, 10},
    {IDC_COMM_REGISTER_ADDRESS, Kind::Edit, "", 85, 15, 50, 12},
    {0, Kind::Static, "# bytes", 170, 5, 75, 10},
    {IDC_COMM_BYTE_COUNT, Kind::Edit, "", 170, 15, 50, 12},
    {0, Kind::Static, "Read data", 5, 35, 50, 10},
    {IDC_COMM_READ_DATA, Kind::Edit, "", 5, 45, 160, 12},
    {IDC_COMM_READ, Kind::Button, "Read", 170, 45, 50, 14},
    {0, Kind::Static, "Write data", 5, 65, 50, 10},
    {IDC_COMM_WRITE_DATA, Kind::Edit, "", 5, 75, 160, 12},
    {IDC_COMM_WRITE, Kind::Button, "Write", 170, 75, 50, 14},
    {IDC_COMM_CLOSE, Kind::DefaultButton, "Close", 250, 10, 50, 14},
};

}  // namespace

RegisterDialog::RegisterDialog(QWidget* parent) : QDialog(parent), WidgetSurface(this) {
    SetCaptionId(IDD_COMMUNICATION);
    SetReadOnlyWhenDisabled(IDC_COMM_BYTE_COUNT);
    setWindowTitle("Communication");
    setModal(true);
    // Dialog units from the font's average character width and height.
    const QFontMetrics fm(font());
    // Rounded average letter width: if the 52 letters measure 364 pixels, 364 / 26 + 1 is 15, and
    // half of that is 7. The lower bound of 1 keeps a degenerate font from collapsing the layout
    // to zero.
    const int baseX = std::max(
        1, (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) /
               2);
    const int baseY = std::max(1, fm.height());
    // A horizontal unit is a quarter of baseX, a vertical one an eighth of baseY. Multiplying
    // first keeps the fraction: with bases 7 and 16 the Read button at 170, 45 lands at pixel 297,
    // 90, whereas 7 / 4 taken first would give only 170.
    auto rect = [&](int x, int y, int w, int h) {
        return QRect(x * baseX / 4, y * baseY / 8, w * baseX / 4, h * baseY / 8);
    };
    for (const ControlDef& def : CONTROLS) {
        QWidget* w = nullptr;
        switch (def.kind) {
            case Kind::Static:
                w = new QLabel(def.text, this);
                break;
            case Kind::Edit:
                w = new QLineEdit(this);
                break;
            case Kind::Button:
            case Kind::DefaultButton: {
                auto* b = new QPushButton(def.text, this);
                // Push buttons in a QDialog are auto-default unless told otherwise, which would
                // let Read or Write become the button that Enter presses. With it off, Enter in an
                // edit goes to Close.
                b->setAutoDefault(false);
                b->setDefault(def.kind == Kind::DefaultButton);
                w = b;
                break;
            }
        }
        QRect r = rect(def.x, def.y, def.w, def.h);
        // Edits and buttons need at least their natural height to stay legible.
        if (def.kind != Kind::Static) r.setHeight(std::max(r.height(), w->sizeHint().height()));
        w->setGeometry(r);
        // Labels with id 0 are left out of the surface, as several rows share that id and could
        // not be told apart.
        if (def.id != 0) AddControl(def.id, w);
    }
    const QRect full = rect(0, 0, 307, 99);
    setFixedSize(full.width(), full.height());
}

MsgAnswer RegisterDialog::MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) {
    return ShowMessageBox(this, text, icon, buttons);
}

void OpenRegisterDialog(ConfiguratorService& mainDlg, Dispatcher& dispatcher,
                        ConfiguratorPanel& mainWindow, int target, QWidget* parent) {
    // Checked before the static_cast below, so the controller is given only a value within the
    // CommTarget range.
    if (target < TargetI2c || target > TargetCamera) return;
    RegisterDialog view(parent);
    // Declared after the view: it goes first and leaves the result sink cleared.
    CDlgCommunication dlg(mainDlg, dispatcher, static_cast<CommTarget>(target), view, &mainWindow);
    // The cast is unchecked: it holds because the three ids used below are button rows in
    // CONTROLS.
    auto button = [&view](int id) { return static_cast<QPushButton*>(view.Control(id)); };
    QObject::connect(button(IDC_COMM_READ), &QPushButton::clicked, &view,
                     [&dlg] { dlg.OnBnClickedRead(); });
    QObject::connect(button(IDC_COMM_WRITE), &QPushButton::clicked, &view,
                     [&dlg] { dlg.OnBnClickedWrite(); });
    QObject::connect(button(IDC_COMM_CLOSE), &QPushButton::clicked, &view, &QDialog::accept);
    dlg.OnInitDialog();
    view.exec();
}

}  // namespace qzn
