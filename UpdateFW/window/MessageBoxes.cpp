/*
 * Turns a request in the program's own terms into a modal QMessageBox and its answer back into a
 * MsgAnswer.
 */
#include "MessageBoxes.h"

#include <QCheckBox>
#include <QMessageBox>

#include "MessageBoxTitle.h"
#include "WindowResources.h"

namespace qzn {

MsgAnswer ShowMessageBox(QWidget* parent, const std::string& text, MsgIcon icon, MsgButtons buttons,
                         const QString& informative, const std::string& checkText, bool* checked) {
    QMessageBox box(parent);
    QCheckBox* check = nullptr;
    if (checked != nullptr) {
        check = new QCheckBox(QString::fromStdString(checkText), &box);
        check->setChecked(*checked);
        box.setCheckBox(check);  // the box owns it
    }
    box.setWindowTitle(res::IDS_APP_TITLE);
    box.setText(QString::fromStdString(text));
    if (!informative.isEmpty()) box.setInformativeText(informative);
    switch (icon) {
        case MsgIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case MsgIcon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case MsgIcon::Error:
            box.setIcon(QMessageBox::Critical);
            break;
        case MsgIcon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case MsgIcon::None:
            break;
    }
    switch (buttons) {
        case MsgButtons::Ok:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case MsgButtons::OkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case MsgButtons::YesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::No);
            break;
    }
    FitTitle(box);
    const int answer = box.exec();
    // The tick is copied back whichever button ended the box, so a caller sees it even after
    // Cancel or No and has to look at the answer before acting on it.
    if (check != nullptr) *checked = check->isChecked();
    switch (answer) {
        case QMessageBox::Cancel:
            return MsgAnswer::Cancel;
        case QMessageBox::Yes:
            return MsgAnswer::Yes;
        case QMessageBox::No:
            return MsgAnswer::No;
        // Ok shares this branch with any result not named above. Escape does not end up here in a
        // two-button box: Qt reports it as Cancel for Ok/Cancel and as No for Yes/No, so
        // dismissing a question is not taken for consent.
        default:
            return MsgAnswer::Ok;
    }
}

}  // namespace qzn
