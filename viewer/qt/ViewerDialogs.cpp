/*
 * Builds the settings page and the about box in code, each control placed in dialog units, and
 * paints the program icon. The settings page works on its own copy of the choice, which changes
 * only in accept, so a cancelled page leaves it as it was. The about box only shows the texts it
 * is given. Numeric control ids serve as object names, by which a control can be found.
 */
#include "ViewerDialogs.h"

#include <QPainter>
#include <QPushButton>

#include "DialogUnits.h"
#include "SuiteVersion.h"
#include "ViewerKeys.h"
#include "ViewerResource.h"

namespace qzn::viewer {

CApplicationPropertyPage::CApplicationPropertyPage(QWidget* parent, const SettingsChoice& current)
    : QDialog(parent), m_choice(current) {
    setWindowTitle(QStringLiteral("Property Page"));
    // Set before the units are measured, as they come from font().
    setFont(DialogFont());
    const DialogUnits du(font());
    setFixedSize(du.X(223), du.Y(111));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(du.Rect(161, 90, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* label = new QLabel(QStringLiteral("Video Renderer Output :"), this);
    label->setGeometry(du.Rect(17, 17, 78, 8));
    m_cbRenderer = new QComboBox(this);
    m_cbRenderer->setObjectName(QString::number(IDC_RENDERER));
    m_cbRenderer->setGeometry(du.Rect(101, 15, 110, 12));
    // The positions are the stored values: accept returns the current index as rendererOutput, so
    // the order must stay NULL 0, DEFAULT 1.
    m_cbRenderer->insertItem(0, QStringLiteral("NULL"));
    m_cbRenderer->insertItem(1, QStringLiteral("DEFAULT"));
    m_cbRenderer->setCurrentIndex(current.rendererOutput);

    m_sound = new QCheckBox(QStringLiteral(" "), this);
    m_sound->setObjectName(QString::number(IDC_SOUND));
    m_sound->setGeometry(du.Rect(18, 42, 12, 12));
    m_bSound = current.soundRender;
    m_sound->setChecked(m_bSound != 0);
    // QCheckBox::clicked is not emitted by setChecked, so a box checked from code leaves m_bSound
    // unchanged.
    connect(m_sound, &QCheckBox::clicked, this,
            [this] { m_bSound = m_sound->isChecked() ? 1 : 0; });

    auto* soundLabel = new QLabel(QStringLiteral("Sound Renderer Output"), this);
    soundLabel->setGeometry(du.Rect(36, 43, 175, 8));
    auto* attention =
        new QLabel(QStringLiteral("Attention! Audio maybe become dual output."), this);
    attention->setGeometry(du.Rect(36, 53, 175, 8));
}

// Takes the controls' state before the base class ends the dialog; Choice() holds the new values
// from then on.
void CApplicationPropertyPage::accept() {
    m_choice.rendererOutput = m_cbRenderer->currentIndex();
    m_choice.soundRender = m_bSound;
    QDialog::accept();
}

CAboutDlg::CAboutDlg(QWidget* parent, const QIcon& icon, const std::string& programVersion,
                     const std::string& libraryVersion)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("About QZN KVT-742Q AP"));
    setFont(DialogFont());
    const DialogUnits du(font());
    // Below the template's controls: the keys, so they can be found.
    setFixedSize(du.X(209), du.Y(75 + 30));

    auto* iconLabel = new QLabel(this);
    iconLabel->setPixmap(icon.pixmap(32, 32));
    // Only the position is in dialog units: the pixmap is 32 pixels whatever the font.
    iconLabel->setGeometry(du.X(14), du.Y(14), 32, 32);
    auto* name = new QLabel(QStringLiteral("KVT-742Q-R10"), this);
    name->setGeometry(du.Rect(41, 17, 70, 8));
    auto* dll = new QLabel(QStringLiteral("DLL"), this);
    dll->setGeometry(du.Rect(117, 17, 40, 8));
    m_version = new QLabel(QString::fromStdString(programVersion), this);
    m_version->setObjectName(QString::number(IDC_ABOUT_VERSION));
    m_version->setGeometry(du.Rect(41, 31, 71, 8));
    m_library = new QLabel(QString::fromStdString(libraryVersion), this);
    m_library->setObjectName(QString::number(IDC_ABOUT_LIBRARY));
    m_library->setGeometry(du.Rect(117, 31, 85, 8));
    // The free line: the version of the tools as a whole.
    auto* line = new QLabel(QStringLiteral("qzn-kvt742q " QZN_SUITE_VERSION), this);
    line->setObjectName(QStringLiteral("suiteVersion"));
    line->setGeometry(du.Rect(41, 45, 74, 8));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(du.Rect(152, 54, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    m_keys = new QLabel(QString::fromLatin1(KEYS_HELP_TEXT), this);
    m_keys->setWordWrap(true);
    // Ends at unit 102 of the dialog's 105, so a longer help text needs a taller dialog.
    m_keys->setGeometry(du.Rect(7, 72, 195, 30));
}

QString CAboutDlg::KeysText() const {
    return m_keys->text();
}

QString CAboutDlg::VersionText() const {
    return m_version->text();
}
QString CAboutDlg::LibraryText() const {
    return m_library->text();
}

QIcon ProgramIcon() {
    // QPixmap needs a running QGuiApplication, so this cannot be called during static
    // initialisation.
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(0, 1, 191));
    QPainter p(&pixmap);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(20);
    f.setBold(true);
    // The font above is a copy; without this call the painter keeps its old one.
    p.setFont(f);
    p.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("Q"));
    return QIcon(pixmap);
}

}  // namespace qzn::viewer
