// The settings page and the about box.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>

#include "ViewerSurface.h"

namespace qzn::viewer {

// Renderer output ("NULL" 0, "DEFAULT" 1) and the sound output switch.
class CApplicationPropertyPage : public QDialog {
  public:
    CApplicationPropertyPage(QWidget* parent, const SettingsChoice& current);
    SettingsChoice Choice() const { return m_choice; }
    QComboBox* Renderer() { return m_cbRenderer; }
    QCheckBox* Sound() { return m_sound; }

    void accept() override;  // OK: the choice is taken

  private:
    QComboBox* m_cbRenderer;
    QCheckBox* m_sound;
    int m_bSound = 0;
    SettingsChoice m_choice;
};

class CAboutDlg : public QDialog {
  public:
    CAboutDlg(QWidget* parent, const QIcon& icon, const std::string& programVersion,
              const std::string& libraryVersion);
    QString VersionText() const;
    QString LibraryText() const;
    QString KeysText() const;

  private:
    QLabel* m_version;
    QLabel* m_library;
    QLabel* m_keys;
};

// The program icon (resource 128), drawn: no image files to ship.
QIcon ProgramIcon();

}  // namespace qzn::viewer
