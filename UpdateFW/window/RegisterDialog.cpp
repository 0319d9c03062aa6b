#include "RegisterDialog.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "MessageBoxes.h"
#include "RegisterDialogController.h"
#include "Resource.h"

namespace qzn {

using namespace res;

namespace {

enum class Kind { Static, Edit, Button, DefaultButton };

struct ControlDef {
    int id;  // 0: a label the program never addresses
    Kind kind;
    const char* text;
    int x, y, w, h;
};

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

RegisterDialog::RegisterDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Communication");
    setModal(true);
    // Dialog units from the font's average character width and height.
    const QFontMetrics fm(font());
    const int baseX = std::max(
        1, (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) /
               2);
    const int baseY = std::max(1, fm.height());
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
        if (def.id != 0) m_controls[def.id] = w;
    }
    const QRect full = rect(0, 0, 307, 99);
    setFixedSize(full.width(), full.height());
}

QWidget* RegisterDialog::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void RegisterDialog::EnableControl(int id, bool enable) {
    QWidget* w = Control(id);
    if (id == IDC_COMM_BYTE_COUNT) {
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setReadOnly(!enable);
        return;
    }
    if (w != nullptr) w->setEnabled(enable);
}

bool RegisterDialog::IsControlEnabled(int id) const {
    QWidget* w = Control(id);
    if (id == IDC_COMM_BYTE_COUNT) {
        auto* e = qobject_cast<QLineEdit*>(w);
        return e != nullptr && !e->isReadOnly();
    }
    return w != nullptr && w->isEnabled();
}

void RegisterDialog::ShowControl(int id, bool show) {
    if (QWidget* w = Control(id)) w->setVisible(show);
}

bool RegisterDialog::IsControlVisible(int id) const {
    QWidget* w = Control(id);
    return w != nullptr && !w->isHidden();
}

void RegisterDialog::SetControlText(int id, const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (id == IDD_COMMUNICATION) {
        setWindowTitle(t);
        return;
    }
    QWidget* w = Control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(t);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(t);
    else if (auto* b = qobject_cast<QPushButton*>(w))
        b->setText(t);
}

std::string RegisterDialog::GetControlText(int id) const {
    if (id == IDD_COMMUNICATION) return windowTitle().toStdString();
    QWidget* w = Control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text().toStdString();
    return {};
}

MsgAnswer RegisterDialog::MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) {
    return ShowMessageBox(this, text, icon, buttons);
}

void OpenRegisterDialog(ConfiguratorService& mainDlg, Dispatcher& dispatcher,
                        ConfiguratorPanel& mainWindow, int target, QWidget* parent) {
    if (target < TargetI2c || target > TargetCamera) return;
    RegisterDialog view(parent);
    // Declared after the view: it goes first and leaves the result sink cleared.
    CDlgCommunication dlg(mainDlg, dispatcher, static_cast<CommTarget>(target), view, &mainWindow);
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
