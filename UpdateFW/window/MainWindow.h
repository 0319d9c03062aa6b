// The configurator's main window: builds the controls of dialog 102 at their
// template positions; its panel (ConfiguratorPanel) handles them and draws the
// service's events on them through the dialog surface.
#pragma once

#include <QDialog>
#include <map>
#include <memory>

#include "ConfiguratorPanel.h"
#include "WidgetSurface.h"
#include "service/ConfiguratorService.h"

class QComboBox;
class QPlainTextEdit;
class QProgressBar;

namespace qzn {

class Dispatcher;

class MainWindow : public QDialog, public WidgetSurface {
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

    bool ServiceView() const { return m_serviceView; }
    // Dialog units to pixels with this window's font.
    QRect DluRect(int x, int y, int w, int h) const;

    // DialogSurface: the boxes (the rest is WidgetSurface's)
    MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons) override;
    MsgAnswer MessageBoxWithCheck(const std::string& text, const std::string& checkText,
                                  bool& checked) override;

  protected:
    void TextSet(int id) override;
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
    int m_baseX = 6;  // dialog base units of the window font
    int m_baseY = 13;
    bool m_sized = false;
    bool m_painted = false;  // the first paint is marked for bench_startup
    bool m_closeConfirmed = false;
    // False when a flash write runs and the user chose not to close.
    bool MayClose();
};

}  // namespace qzn
