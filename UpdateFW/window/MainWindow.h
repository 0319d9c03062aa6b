// The configurator's main window: builds the controls of dialog 102 at their
// template positions; its panel (ConfiguratorPanel) handles them and draws the
// service's events on them through the dialog surface.
#pragma once

#include <QDialog>
#include <map>
#include <memory>

#include "ConfiguratorPanel.h"
#include "DialogSurface.h"
#include "service/ConfiguratorService.h"

class QComboBox;
class QPlainTextEdit;
class QProgressBar;

namespace qzn {

class Dispatcher;

class MainWindow : public QDialog, public DialogSurface {
  public:
    // serviceView shows the whole template with every control (QZN_SERVICE_MODE=1).
    MainWindow(bool serviceView, QWidget* parent = nullptr);
    ~MainWindow() override;

    // What the service tells the window: give it to the service's constructor.
    ServiceEvents& Events() { return m_panel; }
    ConfiguratorPanel& Panel() { return m_panel; }
    // Binds the service and starts it; dispatcher is the UI thread's.
    void Attach(ConfiguratorService* controller, Dispatcher& dispatcher,
                const ServiceSettings& settings);
    // Ends the controller (worker stopped, device closed); safe to call twice.
    void Detach();

    QWidget* Control(int id) const;
    bool ServiceView() const { return m_serviceView; }
    // Dialog units to pixels with this window's font.
    QRect DluRect(int x, int y, int w, int h) const;

    // DialogSurface
    void EnableControl(int id, bool enable) override;
    bool IsControlEnabled(int id) const override;
    void ShowControl(int id, bool show) override;
    bool IsControlVisible(int id) const override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) const override;
    void ListReset(int id) override;
    int ListAdd(int id, const std::string& text, uint32_t itemData) override;
    void ListSetSelection(int id, int index) override;
    int ListGetSelection(int id) const override;
    uint32_t ListItemData(int id, int index) const override;
    int ListCount(int id) const override;
    std::string ListItemText(int id, int index) const override;
    void ProgressSetRange(int id, int low, int high) override;
    void ProgressSetPos(int id, int pos) override;
    void ProgressSetMarquee(int id, bool on, int intervalMs) override;
    void AppendText(int id, const std::string& text) override;
    MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) override;
    MsgAnswer MessageBoxWithCheck(const std::string& text, const std::string& checkText,
                                  bool& checked) override;
    std::optional<std::string> OpenFileDialog(const std::string& title,
                                              const std::string& filter) override;
    std::optional<std::string> SaveFileDialog(const std::string& title, const std::string& filter,
                                              const std::string& defaultExt) override;

  protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void BuildControls();
    void ConnectHandlers();
    QComboBox* Combo(int id) const;
    // Gives the outcome line the height its wrapped text needs.
    void FitOutcome();

    bool m_serviceView;
    ConfiguratorPanel m_panel{*this};
    ConfiguratorService* m_controller = nullptr;
    Dispatcher* m_dispatcher = nullptr;
    std::map<int, QWidget*> m_controls;
    int m_baseX = 6;  // dialog base units of the window font
    int m_baseY = 13;
    int m_progressLow = 0, m_progressHigh = 100;
    bool m_sized = false;
    QString m_lastFolder;    // where the file dialog opened a file last
    bool m_painted = false;  // the first paint is marked for bench_startup
    bool m_closeConfirmed = false;
    // False when a flash write runs and the user chose not to close.
    bool MayClose();
};

// Converts "Text|*.a|Other|*.*|" to Qt's "Text (*.a);;Other (*.*)" filter form.
QString ToQtFilter(const std::string& mfcFilter);

}  // namespace qzn
