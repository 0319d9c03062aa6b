#include "ViewerWindows.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <algorithm>
#include <cstring>

#include "FramePainter.h"
#include "QZNCameraSampleAPDlg.h"
#include "ViewerKeys.h"

namespace qzn::viewer {

namespace {
const QColor BACKDROP(0, 1, 191);  // full-screen window while not capturing
const QColor RENDER_BRUSH(0, 0, 255);

bool IsEnterOrEsc(const QKeyEvent* e) {
    return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape;
}

// The picture's place in a full-screen window: its own shape, centred; the
// interlaced field is shown at the frame's height.
QRect PictureRect(const QRect& area, const CQZNCameraSampleAPDlg& dlg) {
    const Rect r =
        FitAspect({area.left(), area.top(), area.left() + area.width(), area.top() + area.height()},
                  dlg.Session().Format().width, dlg.Session().Format().frameHeight);
    return QRect(r.left, r.top, r.Width(), r.Height());
}

// Frame rate, lost frames, recording and notice over the video.
void DrawOverlays(QPainter& painter, const QRect& area, const CQZNCameraSampleAPDlg& dlg) {
    if (dlg.Overlays().ShowFrameRate())
        DrawFrameRate(
            painter, dlg.Overlays().FramesPerSecond(), dlg.Overlays().FramesLost(),
            dlg.Preview().ShowLatency() ? LatencyText(dlg.Preview().LatencyMs()) : QString());
    DrawRecordingState(painter, QString::fromStdString(dlg.Overlays().RecordingOverlay()));
    DrawNotice(painter, area, QString::fromStdString(dlg.Overlays().NoticeOverlay()));
}

// Black bars: the parts of area outside picture.
void FillBars(QPainter& painter, const QRect& area, const QRect& picture) {
    const QRegion bars = QRegion(area).subtracted(QRegion(picture));
    for (const QRect& r : bars) painter.fillRect(r, Qt::black);
}
}  // namespace

// ---- Preview view ----

QZNCameraPreview::QZNCameraPreview(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);  // no background erase
    setAttribute(Qt::WA_NoSystemBackground);
}

void QZNCameraPreview::paintEvent(QPaintEvent*) {
    if (!m_dlg) return;
    QPainter painter(this);
    // The view is the video's rectangle at the zoom shown (the window keeps
    // its 5-pixel margins around it): at 100 % the frame is blitted 1:1.
    const QRect area = rect();
    FrameView frame;
    if (!m_dlg->FullScreen().IsFullScreen()) frame = m_dlg->Preview().AcquireShowFrame();
    if (frame.data) {
        DrawFrame(painter, area, frame.data, frame.width, frame.height);
        m_dlg->Preview().ReleaseShowFrame();
        ++m_paints;
    } else {
        // No background erase: what is not painted would show stale memory.
        painter.fillRect(area, palette().color(QPalette::Window));
    }
    DrawOverlays(painter, area, *m_dlg);
    painter.end();
    m_dlg->Preview().OnFramePainted(frame);
}

void QZNCameraPreview::mouseDoubleClickEvent(QMouseEvent*) {
    if (m_dlg) m_dlg->FullScreen().OnBnClickedFullScreen();
}

// ---- Full-screen window ----

CDisplayDlg::CDisplayDlg() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
    setWindowTitle(QStringLiteral("Dialog"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_QuitOnClose, false);
}

void CDisplayDlg::ShowOnScreen(const QRect& screen) {
    // Exactly the screen (no border to trim on a frameless window): the
    // picture is centred on what the user sees.
    setGeometry(screen);
    show();
    raise();
    activateWindow();
}

void CDisplayDlg::paintEvent(QPaintEvent*) {
    if (!m_dlg || !m_dlg->FullScreen().IsFullScreen()) return;
    QPainter painter(this);
    if (m_dlg->Session().IsCapturing()) {
        const QRect area(0, 0, width(), height());
        const QRect picture = PictureRect(area, *m_dlg);
        FillBars(painter, area, picture);
        const FrameView frame = m_dlg->Preview().AcquireShowFrame();
        if (frame.data) {
            DrawFrame(painter, picture, frame.data, frame.width, frame.height);
            m_dlg->Preview().ReleaseShowFrame();
            ++m_paints;
        }
        DrawOverlays(painter, rect(), *m_dlg);
        painter.end();
        m_dlg->Preview().OnFramePainted(frame);
    } else {
        painter.fillRect(rect(), BACKDROP);
    }
}

void CDisplayDlg::mouseDoubleClickEvent(QMouseEvent*) {
    if (m_dlg) m_dlg->FullScreen().OnFullScreenWindowCancel();
}

void CDisplayDlg::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        if (m_dlg) m_dlg->FullScreen().OnFullScreenWindowCancel();
    } else if (m_dlg) {
        HandleViewerKey(*m_dlg, *e);
    }
    e->accept();  // Enter does nothing
}

// ---- Render window ----

CDisplayComboDlg::CDisplayComboDlg() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_QuitOnClose, false);
    m_target.context = this;
    m_target.Present = &CDisplayComboDlg::Present;
    m_handle = &m_target;
}

CDisplayComboDlg::~CDisplayComboDlg() = default;

void CDisplayComboDlg::Present(void* context, const unsigned char* pixels, int width, int height,
                               QZN_KVT_Rect rect) {
    auto* self = static_cast<CDisplayComboDlg*>(context);
    {
        std::lock_guard lock(self->m_mutex);
        if (self->m_image.width() != width || self->m_image.height() != height)
            self->m_image = QImage(width, height, QImage::Format_RGB32);
        // Copied before returning (the library reuses its frame), turned
        // top-down on the way so the paint is a plain blit.
        const size_t rowBytes = size_t(width) * 4;
        for (int y = 0; y < height; ++y)
            std::memcpy(self->m_image.scanLine(height - 1 - y), pixels + size_t(y) * rowBytes,
                        rowBytes);
        self->m_rect = QRect(QPoint(rect.left, rect.top), QPoint(rect.right - 1, rect.bottom - 1));
    }
    ++self->m_presents;
    if (!self->m_updatePending.exchange(true))
        QMetaObject::invokeMethod(
            self,
            [self] {
                self->m_updatePending = false;
                self->update();
            },
            Qt::QueuedConnection);
}

void CDisplayComboDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    std::lock_guard lock(m_mutex);
    if (m_dlg && m_dlg->FullScreen().IsFullScreen()) {
        // Full screen: the picture at its own shape, black bars around it.
        const QRect picture = PictureRect(rect(), *m_dlg);
        FillBars(painter, rect(), picture);
        if (!m_image.isNull())
            DrawFrame(painter, picture, m_image.constBits(), m_image.width(), m_image.height());
        return;
    }
    // The blue brush is the background; the frame covers the rectangle given.
    painter.fillRect(rect(), RENDER_BRUSH);
    if (!m_image.isNull() && m_rect.isValid())
        DrawFrame(painter, m_rect, m_image.constBits(), m_image.width(), m_image.height());
}

void CDisplayComboDlg::mouseDoubleClickEvent(QMouseEvent*) {
    if (m_dlg) m_dlg->FullScreen().OnRenderWindowDoubleClick();
}

void CDisplayComboDlg::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_F11 && m_dlg) {
        m_dlg->FullScreen().OnToggleFullScreenKey();
        e->accept();
        return;
    }
    if (IsEnterOrEsc(e)) {
        if (m_dlg) m_dlg->FullScreen().OnRenderWindowKey();
        e->accept();  // consumed in every case
        return;
    }
    QWidget::keyPressEvent(e);
}

}  // namespace qzn::viewer
