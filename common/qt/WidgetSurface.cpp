/*
 * Lets dialog code written around integer control ids drive Qt widgets. Nearly every call finds
 * its widget through Control and casts it to the kind it needs; an unknown id or another kind of
 * widget makes a setter do nothing and a getter return an empty or fallback value. Two ids are
 * special: m_captionId stands for the owner window's title, and m_readOnlyWhenDisabled for a line
 * edit that turns read-only instead of grey. The file dialogs turn a "|" separated filter into
 * Qt's form first.
 */
#include "WidgetSurface.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSettings>
#include <QStringList>
#include <QTextCursor>
#include <QVariant>
#include <algorithm>

namespace qzn {

namespace {

// qobject_cast turns null into null, so callers can pass Control's result without a test.
QComboBox* AsCombo(QWidget* w) {
    return qobject_cast<QComboBox*>(w);
}

}  // namespace

// "Bits|*.bit;*.bin|All|*.*||" becomes "Bits (*.bit *.bin);;All (*.*)". The empty part after the
// last pair ends the list.
QString ToQtFilter(const std::string& mfcFilter) {
    QStringList parts = QString::fromStdString(mfcFilter).split('|');
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        // A description that already has a bracket is taken as it stands, and its pattern part is
        // not used.
        filters << (parts[i].contains('(') ? parts[i] : parts[i] + " (" + patterns + ")");
    }
    return filters.join(";;");
}

QWidget* WidgetSurface::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void WidgetSurface::EnableControl(int id, bool enable) {
    QWidget* w = Control(id);
    // A read-only line edit still lets the user select and copy its text, which a disabled one
    // does not.
    if (id == m_readOnlyWhenDisabled) {
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setReadOnly(!enable);
        return;
    }
    if (w != nullptr) w->setEnabled(enable);
}

bool WidgetSurface::IsControlEnabled(int id) const {
    QWidget* w = Control(id);
    // Must mirror EnableControl: the widget itself stays enabled here, so isEnabled would not show
    // the change.
    if (id == m_readOnlyWhenDisabled) {
        auto* e = qobject_cast<QLineEdit*>(w);
        return e != nullptr && !e->isReadOnly();
    }
    return w != nullptr && w->isEnabled();
}

void WidgetSurface::ShowControl(int id, bool show) {
    if (QWidget* w = Control(id)) w->setVisible(show);
}

bool WidgetSurface::IsControlVisible(int id) const {
    QWidget* w = Control(id);
    // isVisible would be false for each control while the window is not yet shown; isHidden tells
    // only whether this control was hidden itself.
    return w != nullptr && !w->isHidden();
}

void WidgetSurface::SetControlText(int id, const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (id == m_captionId) {
        m_owner->setWindowTitle(t);
        return;
    }
    QWidget* w = Control(id);
    if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(t);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(t);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w))
        p->setPlainText(t);
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(t);
    else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        // The progress bar's text names the phase of the operation.
        bar->setFormat(t + "  %p%");
        // Qt replaces %p with the percentage: "Erase" at 42 percent reads "Erase  42%". An empty
        // text hides the percentage as well.
        bar->setTextVisible(!t.isEmpty());
    } else if (auto* c = AsCombo(w)) {
        // Text can only clear a combo box's choice; any other text leaves it alone, and
        // ListSetSelection does the choosing.
        if (t.isEmpty()) c->setCurrentIndex(-1);
    }
    // Reached even when no widget took the text, but not for the caption, which returned earlier.
    TextSet(id);
}

std::string WidgetSurface::GetControlText(int id) const {
    if (id == m_captionId) return m_owner->windowTitle().toStdString();
    QWidget* w = Control(id);
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->toPlainText().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* c = AsCombo(w)) return c->currentText().toStdString();
    // A progress bar ends up here too: its phase text can be set but is not read back.
    return {};
}

void WidgetSurface::ListReset(int id) {
    if (auto* c = AsCombo(Control(id))) c->clear();
}

int WidgetSurface::ListAdd(int id, const std::string& text, uint32_t itemData) {
    auto* c = AsCombo(Control(id));
    if (c == nullptr) return -1;
    // Stored as quint32, the type ListItemData reads back.
    c->addItem(QString::fromStdString(text), QVariant::fromValue<quint32>(itemData));
    return c->count() - 1;
}

void WidgetSurface::ListSetSelection(int id, int index) {
    // An index out of range clears the selection rather than keeping the old one.
    if (auto* c = AsCombo(Control(id)))
        c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
}

int WidgetSurface::ListGetSelection(int id) const {
    auto* c = AsCombo(Control(id));
    return c ? c->currentIndex() : -1;
}

uint32_t WidgetSurface::ListItemData(int id, int index) const {
    auto* c = AsCombo(Control(id));
    // The 0 returned here looks the same as an item whose data is 0, so a caller that must tell
    // them apart has to check the index.
    if (c == nullptr || index < 0 || index >= c->count()) return 0;
    return c->itemData(index).value<quint32>();
}

int WidgetSurface::ListCount(int id) const {
    auto* c = AsCombo(Control(id));
    return c ? c->count() : 0;
}

std::string WidgetSurface::ListItemText(int id, int index) const {
    auto* c = AsCombo(Control(id));
    if (c == nullptr || index < 0 || index >= c->count()) return {};
    return c->itemText(index).toStdString();
}

void WidgetSurface::ProgressSetRange(int id, int low, int high) {
    // Remembered apart from the bar, because the marquee overwrites the bar's own range and needs
    // this one to go back to.
    m_progressRanges[id] = {low, high};
    if (auto* p = qobject_cast<QProgressBar*>(Control(id))) p->setRange(low, high);
}

void WidgetSurface::ProgressSetPos(int id, int pos) {
    // QProgressBar ignores a value outside its range: on a bar from 0 to 100, an unclamped 130
    // would leave the old position standing instead of showing 100.
    if (auto* p = qobject_cast<QProgressBar*>(Control(id))) {
        // Positions beyond the range (the vendor erase phase) show as full.
        p->setValue(std::clamp(pos, p->minimum(), p->maximum()));
    }
}

void WidgetSurface::ProgressSetMarquee(int id, bool on, int /*intervalMs*/) {
    auto* p = qobject_cast<QProgressBar*>(Control(id));
    if (p == nullptr) return;
    // Qt animates a busy bar when its range is empty.
    if (on) {
        p->setRange(0, 0);
    } else {
        auto it = m_progressRanges.find(id);
        // A bar whose range was never set through ProgressSetRange returns to 0 to 100, which is
        // Qt's default.
        const auto range = it == m_progressRanges.end() ? std::pair{0, 100} : it->second;
        p->setRange(range.first, range.second);
    }
}

void WidgetSurface::AppendText(int id, const std::string& text) {
    auto* e = qobject_cast<QPlainTextEdit*>(Control(id));
    if (e == nullptr) return;
    // A separate cursor inserts at the end wherever the user's own cursor is, and does not replace
    // text the user has selected. No line break is added.
    QTextCursor cursor(e->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(text));
    // Moves the widget's cursor to the end, so that the next call scrolls to the new text; a
    // selection is lost by this.
    e->setTextCursor(cursor);
    e->ensureCursorVisible();
}

std::optional<std::string> WidgetSurface::OpenFileDialog(const std::string& title,
                                                         const std::string& filter) {
    // Only a program that names itself keeps settings (not the tests' windows).
    const bool keep = m_lastFolderKey != nullptr && !QCoreApplication::organizationName().isEmpty();
    // Starts where the last file was chosen (this run, else the last run).
    if (m_lastFolder.isEmpty() && keep)
        m_lastFolder = QSettings().value(m_lastFolderKey).toString();
    const QString path = QFileDialog::getOpenFileName(m_owner, QString::fromStdString(title),
                                                      m_lastFolder, ToQtFilter(filter));
    // Cancelling returns before the folder is touched, so the remembered one stays.
    if (path.isEmpty()) return std::nullopt;
    m_lastFolder = QFileInfo(path).absolutePath();
    if (keep) QSettings().setValue(m_lastFolderKey, m_lastFolder);
    return path.toStdString();
}

std::optional<std::string> WidgetSurface::SaveFileDialog(const std::string& title,
                                                         const std::string& filter,
                                                         const std::string& defaultExt) {
    QFileDialog dialog(m_owner, QString::fromStdString(title), QString(), ToQtFilter(filter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Added only to a name typed without an extension: with "bit", "out" becomes "out.bit".
    dialog.setDefaultSuffix(QString::fromStdString(defaultExt));
    // An existing file is replaced without asking.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

}  // namespace qzn
