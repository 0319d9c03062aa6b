// The viewer's drawing windows: the preview view inside the main window, the
// full-screen window, and the render window the capture library draws into.
#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <mutex>

#include "QZN_KVT_SDK.h"

namespace qzn::viewer {

class CQZNCameraSampleAPDlg;

// Preview view, child of the main window (control 59648): draws the newest
// stored frame while not in full screen; never erases its background.
class QZNCameraPreview : public QWidget {
  public:
    explicit QZNCameraPreview(QWidget* parent);
    void SetController(CQZNCameraSampleAPDlg* dlg) { m_dlg = dlg; }
    int Paints() const { return m_paints; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

  private:
    CQZNCameraSampleAPDlg* m_dlg = nullptr;
    int m_paints = 0;
};

// Full-screen window (modeless): the frames over the whole screen while
// capturing, at their own shape with black bars, a plain RGB(0, 1, 191) area
// otherwise.
class CDisplayDlg : public QWidget {
  public:
    CDisplayDlg();
    void SetController(CQZNCameraSampleAPDlg* dlg) { m_dlg = dlg; }
    // Covers the screen geometry given (the screen the main window is on).
    void ShowOnScreen(const QRect& screen);
    int Paints() const { return m_paints; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    CQZNCameraSampleAPDlg* m_dlg = nullptr;
    int m_paints = 0;
};

// Render window (borderless, blue background): under renderer output 1 the
// capture library presents its frames here through the render target.
class CDisplayComboDlg : public QWidget {
  public:
    CDisplayComboDlg();
    ~CDisplayComboDlg() override;
    void SetController(CQZNCameraSampleAPDlg* dlg) { m_dlg = dlg; }
    QZN_KVT_WindowHandle* Handle() { return &m_handle; }
    int Presents() const { return m_presents.load(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    static void Present(void* context, const unsigned char* pixels, int width, int height,
                        QZN_KVT_Rect rect);

    CQZNCameraSampleAPDlg* m_dlg = nullptr;
    QZN_KVT_RenderTarget m_target{};
    QZN_KVT_WindowHandle m_handle = nullptr;
    // Protects m_image and m_rect, written on the library's thread.
    std::mutex m_mutex;
    QImage m_image;
    QRect m_rect;
    std::atomic<bool> m_updatePending{false};
    std::atomic<int> m_presents{0};
};

}  // namespace qzn::viewer
