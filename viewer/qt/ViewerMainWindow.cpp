/*
 * The main window: it builds the controls, owns the controller m_dlg and the two other windows,
 * and carries out the controller's requests, which name a widget or window by id. User input goes
 * the other way, from buttons, keys and menu into m_dlg. Snapshots and recording are run from
 * here, and their messages go out through the controller's overlays and the title. Call Initialise
 * after construction. On the way out the recording ends first, then the controller goes, then the
 * windows.
 */
#include "ViewerMainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <functional>
#include <memory>

#include "DialogUnits.h"
#include "MessageBoxTitle.h"
#include "Snapshot.h"
#include "ViewerDialogs.h"
#include "ViewerKeys.h"
#include "ViewerResource.h"
#include "ViewerTexts.h"

namespace qzn::viewer {

namespace {
// Dialog units the service controls' row adds above the video.
constexpr int SERVICE_ROW_HEIGHT = 19;

// Right and bottom lie one past the last pixel, unlike QRect's own: left 10 and width 100 give
// right 110, where QRect::right() returns 109.
Rect ToRect(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}
// Passes a size rather than the right and bottom edges, because QRect counts those differently.
QRect ToQRect(const Rect& r) {
    return QRect(r.left, r.top, r.Width(), r.Height());
}
}  // namespace

ViewerMainWindow::ViewerMainWindow(Dispatcher& dispatcher, std::vector<DeviceMonitor*> monitors,
                                   bool serviceMode)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      m_serviceMode(serviceMode) {
    // Must come before BuildControls, which measures font() for its dialog units.
    setFont(DialogFont());
    setWindowTitle(QStringLiteral("QZN KVT-742Q AP v.1.0.0.3"));
    // The title without the recording mark; SetTitle derives the shown title from it.
    m_baseTitle = windowTitle().toStdString();
    setWindowIcon(ProgramIcon());
    // The order matters: the controls and both windows must exist before the controller is built
    // on this window and handed to them.
    BuildControls(serviceMode);
    m_fullScreen = std::make_unique<CDisplayDlg>();
    m_render = std::make_unique<CDisplayComboDlg>();
    m_dlg = std::make_unique<CQZNCameraSampleAPDlg>(*this, dispatcher, std::move(monitors));
    m_dlg->Preview().SetShowLatency(serviceMode);
    m_preview->SetController(m_dlg.get());
    m_fullScreen->SetController(m_dlg.get());
    m_render->SetController(m_dlg.get());
    m_recording = std::make_unique<ViewerRecording>(*m_dlg);
    // Every command but Snapshot toggles the recording, so a new ViewerCommand needs a branch of
    // its own.
    m_dlg->SetCommandHandler([this](ViewerCommand c) {
        if (c == ViewerCommand::Snapshot)
            TakeSnapshot();
        else
            ToggleRecording();
    });
    // The file ends before the device closes. After a signal change or an
    // unplug the recording waits for the device to come back and goes on in
    // the next file; closed otherwise, the recording ends.
    m_dlg->SetCloseHandler([this](const std::string& why) {
        // The reasons are compared as whole texts. Reword one where it is passed in and the
        // recording would end instead of waiting, so change both places together.
        if (m_recording && m_recording->Active() &&
            (why == "the signal changed" || why == "a device was plugged or unplugged"))
            m_recording->Interrupt(why);
        else
            StopRecording(why);
    });
    m_recordingTimer = new QTimer(this);
    // Twice a second while recording; ToggleRecording starts the timer and StopRecording stops it.
    m_recordingTimer->setInterval(500);
    connect(m_recordingTimer, &QTimer::timeout, this, [this] { UpdateRecordingState(); });
    m_noticeTimer = new QTimer(this);
    m_noticeTimer->setSingleShot(true);
    connect(m_noticeTimer, &QTimer::timeout, this, [this] {
        // SetOverlayTexts takes both texts, so the recording's text is handed back unchanged and
        // only the notice goes.
        m_dlg->Overlays().SetOverlayTexts(m_dlg->Overlays().RecordingOverlay(), {});
    });
}

ViewerMainWindow::~ViewerMainWindow() {
    // First, because it writes to the overlays and the title through m_dlg, which the next step
    // destroys.
    StopRecording();
    // The controller stops any stream before the windows it draws into go.
    m_dlg.reset();
}

namespace {
// Picks where files go: a folder set explicitly wins, then the system's folder of that kind, then
// the fallback under the home folder.
QString Folder(const QString& set, QStandardPaths::StandardLocation kind, const char* fallback) {
    if (!set.isEmpty()) return set;
    // XDG's user folders (user-dirs.dirs), else ~/Pictures or ~/Videos.
    QString folder = QStandardPaths::writableLocation(kind);
    // QStandardPaths can answer with the home folder itself when the user has no folder of this
    // kind; files then go to "Pictures" or "Videos" below it.
    if (folder.isEmpty() || folder == QDir::homePath())
        folder = QDir::home().filePath(QString::fromLatin1(fallback));
    return folder;
}
}  // namespace

// Shows a notice for ms milliseconds and logs it. A newer notice replaces the one on screen and
// restarts the timer, so the older one loses its remaining time.
void ViewerMainWindow::ShowNotice(const std::string& text, int ms) {
    std::fprintf(stderr, "viewer: %s\n", text.c_str());
    m_dlg->Overlays().SetOverlayTexts(m_dlg->Overlays().RecordingOverlay(), text);
    m_noticeTimer->start(ms);
}

void ViewerMainWindow::TakeSnapshot() {
    // The frame stays pinned until ReleaseShowFrame, so its pixels must be copied before that
    // call. At 4 bytes a pixel, 1920x1080 takes 8,294,400 bytes.
    const FrameView frame = m_dlg->Preview().AcquireShowFrame();
    if (!frame.data) return ShowNotice("No picture to save yet", 3000);
    // Copied at once: the painter's pin must not wait for the file.
    std::vector<uint8_t> pixels(frame.data, frame.data + size_t(frame.width) * frame.height * 4);
    const int width = frame.width;
    const int height = frame.height;
    m_dlg->Preview().ReleaseShowFrame();
    const QString folder = Folder(m_picturesFolder, QStandardPaths::PicturesLocation, "Pictures");
    // mkpath also succeeds when the folder already exists, so this fails only when it cannot be
    // made.
    if (!QDir().mkpath(folder))
        return ShowNotice("Snapshot not saved: cannot create " + folder.toStdString(), 8000);
    const std::string path =
        record::TimestampedPath(folder.toStdString(), "viewer", ".png", std::time(nullptr));
    const std::string error = record::SavePng(
        path, pixels.data(), width, height, std::max(height, m_dlg->Session().Format().frameHeight),
        record::RowOrder::TopDown);
    // An empty text means success, here as with the recorder's Start and Stop.
    if (!error.empty()) return ShowNotice("Snapshot not saved: " + error, 8000);
    m_lastSaved = path;
    ShowNotice("Snapshot saved to " + path, 4000);
}

// Reads the recording choice afresh from the settings. A missing key, or a CRF or resume time out
// of range, leaves the default of RecordingChoice, so a hand-edited file cannot bring in such a
// number.
RecordingChoice ViewerMainWindow::RecordingSettings() const {
    RecordingChoice c;
    if (const auto codec = LoadSetting("record/codec")) record::ParseVideoCodec(*codec, c.codec);
    if (const auto container = LoadSetting("record/container"))
        c.container = *container == "mp4" ? record::Container::Mp4 : record::Container::Matroska;
    // FFV1 overrides the stored container: "ffv1" with "mp4" still gives Matroska. The menu relies
    // on this, as it has an entry for FFV1 in Matroska only.
    if (c.codec == record::VideoCodec::FFV1) c.container = record::Container::Matroska;
    if (const auto crf = LoadSetting("record/crf")) {
        bool ok = false;
        const int value = QString::fromStdString(*crf).toInt(&ok);
        // The CRF scale of 8-bit H.264 in x264; "52" or "abc" keeps the default.
        if (ok && value >= 0 && value <= 51) c.crf = value;
    }
    if (const auto split = LoadSetting("record/split")) {
        std::string why;
        // A refused rule is reset, so nothing the parser may have filled in before it failed is
        // used.
        if (!record::ParseSplit(*split, c.split, why)) c.split = {};
    }
    if (const auto resume = LoadSetting("record/resume_within")) {
        bool ok = false;
        const double value = QString::fromStdString(*resume).toDouble(&ok);
        // At most an hour. "nan" is refused as well, since it fails both comparisons.
        if (ok && value >= 0 && value <= 3600) c.resumeSeconds = value;
    }
    return c;
}

void ViewerMainWindow::ToggleRecording() {
    // No reason is given for a stop the user asked for, and the notice then says "saved" rather
    // than "stopped".
    if (m_recording->Active()) return StopRecording();
    const QString folder = Folder(m_videosFolder, QStandardPaths::MoviesLocation, "Videos");
    if (!QDir().mkpath(folder))
        return ShowNotice("Not recording: cannot create " + folder.toStdString(), 8000);
    const std::string error = m_recording->Start(folder.toStdString(), RecordingSettings());
    if (!error.empty()) return ShowNotice("Not recording: " + error, 8000);
    // Lets the new recording give the keep-up notice again, even with the same words as last time.
    m_keepUpSaid.clear();
    m_recordingTimer->start();
    // Shows the state at once instead of after the first 500 ms.
    UpdateRecordingState();
    std::fprintf(stderr, "viewer: recording to %s\n", m_recording->Path().c_str());
}

// Ends the recording and tells the user which files there are. Does nothing when no recording is
// active, so callers need not check. The reason says why it ended, and is empty when the user
// stopped it.
void ViewerMainWindow::StopRecording(const std::string& reason) {
    if (!m_recording || !m_recording->Active()) return;
    m_recordingTimer->stop();
    // Not empty when the recorder failed. With files kept, the failure is named before the reason;
    // with none, the reason comes first.
    const std::string failure = m_recording->Stop();
    const std::vector<record::RecordedFile>& files = m_recording->Files();
    // "PATH (3.4 MB, 120 frames, 2 not encoded in time)"
    auto described = [](const record::RecordedFile& f) {
        std::string text = f.path + " (" + SizeText(f.stats.bytes) + ", " +
                           std::to_string(f.stats.framesEncoded) + " frames";
        if (f.stats.framesDropped > 0)
            text += ", " + std::to_string(f.stats.framesDropped) + " not encoded in time";
        return text + ")";
    };
    std::string text;
    if (files.empty()) {
        // The recorder kept no file: there is nothing to point at.
        text = "Recording stopped: " + (reason.empty() ? failure : reason) +
               (reason.empty() ? "" : "; no frame was recorded, so no file was kept");
    } else if (files.size() == 1) {
        const std::string& path = files[0].path;
        m_lastSaved = path;
        if (!failure.empty())
            text = "Recording stopped: " + failure + ". " + path +
                   " plays up to the last frame written";
        else if (!reason.empty())
            text = "Recording stopped: " + reason + ". " + path + " is complete up to then";
        else
            text = "Recording saved to " + path;
        // The path is already in the text and described() begins with it, so only the rest is
        // added: "a.mkv" gets " (3.4 MB, 120 frames)".
        text += described(files[0]).substr(path.size());
    } else {
        // Of several files the last one counts as the last saved.
        m_lastSaved = files.back().path;
        std::string list;
        for (const record::RecordedFile& f : files)
            list += (list.empty() ? "" : ", ") + described(f);
        const std::string count = std::to_string(files.size()) + " files";
        if (!failure.empty())
            text = "Recording stopped: " + failure +
                   ". The last file plays up to the last frame "
                   "written; " +
                   count + ": " + list;
        else if (!reason.empty())
            text = "Recording stopped: " + reason + ". " + count + ", complete up to then: " + list;
        else
            text = "Recording saved to " + count + ": " + list;
    }
    // Clears the recording's text and hands the current notice back unchanged.
    m_dlg->Overlays().SetOverlayTexts({}, m_dlg->Overlays().NoticeOverlay());
    // Not a new title: setting the same one again rebuilds the shown title, which loses its mark
    // once the recording is inactive.
    SetTitle(m_baseTitle);
    // A plain stop shows for 5 seconds; an ending the user did not ask for, or a failure, stays
    // for 15.
    if (m_dlg) ShowNotice(text, failure.empty() && reason.empty() ? 5000 : 15000);
}

// Runs on each timer tick and once when a recording starts: it asks the recorder for news, then
// refreshes the overlay and the title.
void ViewerMainWindow::UpdateRecordingState() {
    if (!m_recording->Active()) return;
    const record::RecordingUpdate update = m_recording->Update();
    // Each notice replaces the one before, so the last stays on screen while stderr gets them all.
    for (const std::string& notice : update.notices) ShowNotice(notice, 8000);
    // Must return here, or the lines below would put the recording's state back on screen after
    // the stop.
    if (!update.ended.empty()) return StopRecording(update.ended);
    // Said once the notice on screen (where the recording went on) has had its time.
    if (const std::string notice = m_recording->KeepUpNotice();
        !notice.empty() && notice != m_keepUpSaid && !m_noticeTimer->isActive()) {
        // Remembered, so that the same words are not shown again at each tick; a notice with other
        // words still is.
        m_keepUpSaid = notice;
        ShowNotice(notice, 15000);
    }
    m_dlg->Overlays().SetOverlayTexts(m_recording->StateText(), m_dlg->Overlays().NoticeOverlay());
    // The shown title contains the state text, so it is rebuilt at each tick too.
    SetTitle(m_baseTitle);
}

// Creates the controls and places them in dialog units. Service mode moves the bypass, Reset and
// Other Setting controls to a row of their own and shifts the video area down by it.
void ViewerMainWindow::BuildControls(bool serviceMode) {
    const DialogUnits du(font());
    // The service controls get a row of their own under the groups, at the
    // left where the narrowest window still shows them; the video starts below.
    const int serviceRow = serviceMode ? SERVICE_ROW_HEIGHT : 0;
    // 40 units high, or 59 with the service row.
    setFixedSize(du.X(469), du.Y(40 + serviceRow));

    for (const QRect& g :
         {du.Rect(7, 0, 185, 24), du.Rect(197, 0, 46, 24), du.Rect(329, 0, 97, 24)}) {
        auto* box = new QGroupBox(this);
        box->setGeometry(g);
        // The boxes are siblings of the controls, not their parents, so they go to the bottom of
        // the stack to stay behind them.
        box->lower();
    }
    // Files a widget under its id in m_controls, where Control() looks it up. A widget not added
    // here, such as the device label, cannot be reached by id.
    auto add = [this](int id, QWidget* w, const QRect& r) {
        w->setGeometry(r);
        w->setObjectName(QString::number(id));
        m_controls[id] = w;
        return w;
    };
    m_cbDevice = new QComboBox(this);
    // Three pixels taller than its 12 units: one above and two below.
    add(IDC_DEVICE_LIST, m_cbDevice, du.Rect(39, 7, 150, 12).adjusted(0, -1, 0, 2));
    // QComboBox::activated comes from the user's choice only, even of the item already selected.
    // ListSetSelection therefore does not call back into the controller.
    connect(m_cbDevice, &QComboBox::activated, this, [this](int) { m_dlg->OnSelChangeDevice(); });
    auto* deviceLabel = new QLabel(QStringLiteral("Device :"), this);
    deviceLabel->setGeometry(du.Rect(12, 7, 26, 12));
    deviceLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto button = [&](int id, const char* text, const QRect& r, std::function<void()> handler) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setAutoDefault(false);
        b->setStyleSheet(QStringLiteral("padding: 0px;"));
        add(id, b, r);
        connect(b, &QPushButton::clicked, this, [handler] { handler(); });
        return b;
    };
    button(IDC_RUN, "Run", du.Rect(200, 6, 20, 16), [this] { m_dlg->OnBnClickedRun(); });
    button(IDC_STOP, "Stop", du.Rect(220, 6, 20, 16), [this] { m_dlg->OnBnClickedStop(); });
    button(IDC_FULL_SCREEN, "Full screen", du.Rect(250, 6, 39, 16),
           [this] { m_dlg->FullScreen().OnBnClickedFullScreen(); });
    auto* fr = new QCheckBox(QStringLiteral("FR"), this);
    add(IDC_FR, fr, du.Rect(295, 9, 25, 10));
    // setChecked does not emit clicked, so OnBnClickedFr is not called for this initial state.
    fr->setChecked(true);
    connect(fr, &QCheckBox::clicked, this, [this] { m_dlg->OnBnClickedFr(); });
    auto* rate = new QLabel(QStringLiteral("NA"), this);
    add(IDC_FRAME_RATE, rate, du.Rect(317, 10, 12, 10));
    button(IDC_ZOOM_IN, "ZoomIn", du.Rect(333, 6, 33, 16),
           [this] { m_dlg->Placement().OnBnClickedZoomIn(); });
    button(IDC_ZOOM_OUT, "ZoomOut", du.Rect(368, 6, 33, 16),
           [this] { m_dlg->Placement().OnBnClickedZoomOut(); });
    add(IDC_ZOOM_LABEL, new QLabel(this), du.Rect(403, 9, 22, 8));

    auto* bypass = new QCheckBox(QStringLiteral("bypass"), this);
    add(IDC_BYPASS, bypass, serviceMode ? du.Rect(12, 30, 35, 10) : du.Rect(335, 23, 35, 10));
    connect(bypass, &QCheckBox::clicked, this, [this] { m_dlg->OnBnClickedBypass(); });
    auto* reset =
        button(IDC_RESET, "Reset", serviceMode ? du.Rect(50, 27, 23, 16) : du.Rect(366, 17, 23, 16),
               [this] { m_dlg->OnBnClickedReset(); });
    reset->setEnabled(false);
    button(IDC_OTHER_SETTING, "Other Setting",
           serviceMode ? du.Rect(76, 27, 54, 16) : du.Rect(401, 17, 54, 16),
           [this] { m_dlg->OnBnClickedOtherSetting(); });
    // Built in both modes, so that requests by id find them; outside service mode they are only
    // hidden.
    for (int id : {IDC_BYPASS, IDC_RESET, IDC_OTHER_SETTING})
        m_controls[id]->setVisible(serviceMode);

    // A hidden placeholder whose rectangle is what matters: the preview below starts with the same
    // geometry.
    auto* area = new QFrame(this);
    area->setFrameStyle(QFrame::Box | QFrame::Plain);
    add(IDC_VIDEO_AREA, area, du.Rect(7, 27 + serviceRow, 455, 6));
    area->hide();

    m_preview = new QZNCameraPreview(this);
    add(IDC_PREVIEW, m_preview, area->geometry());
    // Hidden until it is asked for by id.
    m_preview->hide();
}

// The second half of the setup, to be called once after construction: it lets the controller set
// up the dialog, then connects what needs a native window.
void ViewerMainWindow::Initialise() {
    m_dlg->OnInitDialog();
    // Makes the native window now; until then windowHandle() returns null and there is no QWindow
    // to report a change of screen.
    create();
    if (QWindow* w = windowHandle())
        // Queued: the change arrives in the middle of a move, whose geometry
        // would otherwise overwrite the new size.
        connect(
            w, &QWindow::screenChanged, this, [this] { m_dlg->Placement().OnScreenChanged(); },
            Qt::QueuedConnection);
    // Makes the service controls visible whatever OnInitDialog did with them.
    if (m_serviceMode)
        for (int id : {IDC_BYPASS, IDC_RESET, IDC_OTHER_SETTING}) m_controls[id]->show();
}

// Null for an unknown id; the callers test for it.
QWidget* ViewerMainWindow::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// Resolves window ids as well as control ids, so that one set of surface methods serves both. It
// is const and yet returns a widget that can be changed, because the getters and the setters share
// it.
QWidget* ViewerMainWindow::Window(int id) const {
    switch (id) {
        case IDD_MAIN:
            return const_cast<ViewerMainWindow*>(this);
        case IDD_FULL_SCREEN:
            return m_fullScreen.get();
        case IDD_RENDER:
            return m_render.get();
        default:
            return Control(id);
    }
}

// ---- DialogSurface ----

void ViewerMainWindow::EnableControl(int id, bool enable) {
    if (QWidget* w = Window(id)) w->setEnabled(enable);
}
// An unknown id counts as disabled.
bool ViewerMainWindow::IsControlEnabled(int id) const {
    QWidget* w = Window(id);
    return w && w->isEnabled();
}
void ViewerMainWindow::ShowControl(int id, bool show) {
    if (QWidget* w = Window(id)) w->setVisible(show);
}
bool ViewerMainWindow::IsControlVisible(int id) const {
    QWidget* w = Window(id);
    // isHidden rather than isVisible: a control counts as visible while its window is not shown
    // yet, unless it was hidden itself. IsWindowVisible asks the stricter question.
    return w && !w->isHidden();
}
// The text goes where the widget shows it: a button's caption, a label's text, else the window
// title.
void ViewerMainWindow::SetControlText(int id, const std::string& text) {
    const QString t = QString::fromStdString(text);
    QWidget* w = Window(id);
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(t);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(t);
    else if (w)
        w->setWindowTitle(t);
}
std::string ViewerMainWindow::GetControlText(int id) const {
    QWidget* w = Window(id);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    // Gives the selected entry's text; SetControlText has no matching branch for a combo box.
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
    return w ? w->windowTitle().toStdString() : std::string();
}
void ViewerMainWindow::ListReset(int id) {
    if (auto* c = qobject_cast<QComboBox*>(Window(id))) c->clear();
}
// Returns the new entry's index, or -1 when the id is not a combo box. The number travels with the
// entry as its item data.
int ViewerMainWindow::ListAdd(int id, const std::string& text, uint32_t itemData) {
    auto* c = qobject_cast<QComboBox*>(Window(id));
    if (!c) return -1;
    c->addItem(QString::fromStdString(text), QVariant::fromValue(itemData));
    return c->count() - 1;
}
// An index out of range clears the selection: with 3 entries, 3 becomes -1.
void ViewerMainWindow::ListSetSelection(int id, int index) {
    if (auto* c = qobject_cast<QComboBox*>(Window(id)))
        c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
}
// -1 stands both for no selection and for an id that is no combo box.
int ViewerMainWindow::ListGetSelection(int id) const {
    auto* c = qobject_cast<QComboBox*>(Window(id));
    return c ? c->currentIndex() : -1;
}
int ViewerMainWindow::ListCount(int id) const {
    auto* c = qobject_cast<QComboBox*>(Window(id));
    return c ? c->count() : 0;
}
std::string ViewerMainWindow::ListItemText(int id, int index) const {
    auto* c = qobject_cast<QComboBox*>(Window(id));
    return c ? c->itemText(index).toStdString() : std::string();
}
// Empty as soon as a device is open (its handle is 0 or more) or an entry of the device list is
// selected; otherwise it names the device being waited for.
std::string ViewerMainWindow::Notice() const {
    if (m_dlg->Session().Handle() >= 0 || ListGetSelection(IDC_DEVICE_LIST) >= 0) return {};
    return NoDeviceNotice(m_dlg->Devices().DeviceName());
}

void ViewerMainWindow::paintEvent(QPaintEvent* e) {
    QWidget::paintEvent(e);
    const std::string notice = Notice();
    if (notice.empty()) return;
    // Under the controls, where the video would be.
    QPainter painter(this);
    painter.drawText(rect().adjusted(13, 0, -8, -6), Qt::AlignLeft | Qt::AlignBottom,
                     QString::fromStdString(notice));
}

// ---- ViewerSurface ----

void ViewerMainWindow::SetTitle(const std::string& text) {
    // Kept apart from the shown title: GetTitle returns it without the mark, and setting it again
    // does not pile up marks.
    m_baseTitle = text;
    std::string shown = text;
    // m_recording is made after the controller, so a title set while the controller is being built
    // finds it null.
    if (m_recording && m_recording->Active())
        shown = "\u25CF " + m_recording->StateText() + " - " + text;
    setWindowTitle(QString::fromStdString(shown));
    // The other two windows carry the same title, the recording mark included.
    m_fullScreen->setWindowTitle(windowTitle());
    m_render->setWindowTitle(windowTitle());
}
std::string ViewerMainWindow::GetTitle() const {
    return m_baseTitle;
}
bool ViewerMainWindow::IsChecked(int id) const {
    auto* b = qobject_cast<QAbstractButton*>(Window(id));
    return b && b->isChecked();
}
void ViewerMainWindow::SetChecked(int id, bool checked) {
    if (auto* b = qobject_cast<QAbstractButton*>(Window(id))) b->setChecked(checked);
}

// Screen coordinates: a window with its frame, a control without. An unknown id gives a default
// Rect.
Rect ViewerMainWindow::GetWindowRect(int id) const {
    QWidget* w = Window(id);
    if (!w) return {};
    if (w->isWindow()) return ToRect(w->frameGeometry());
    return ToRect(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
}

int ViewerMainWindow::GetClientHeight(int id) const {
    QWidget* w = Window(id);
    // The client area, without the frame that GetWindowRect includes.
    return w ? w->height() : 0;
}

Rect ViewerMainWindow::ScreenToClient(int id, const Rect& s) const {
    QWidget* w = Window(id);
    if (!w) return s;
    // The client area's origin on the screen: with (100, 50), a left edge of 110 becomes 10 and a
    // top of 70 becomes 20.
    const QPoint o = w->mapToGlobal(QPoint(0, 0));
    return {s.left - o.x(), s.top - o.y(), s.right - o.x(), s.bottom - o.y()};
}

void ViewerMainWindow::ResizeWindow(int id, int width, int height) {
    QWidget* w = Window(id);
    if (!w) return;
    // Sizes are of the outer frame; Qt sizes the client area.
    const int dw = w->frameGeometry().width() - w->width();
    // With a frame adding 2 pixels across and 30 down, 800x600 outside leaves a client area of
    // 798x570.
    const int dh = w->frameGeometry().height() - w->height();
    // The main window's minimum and maximum sizes are equal, which would hold back a plain resize;
    // setFixedSize moves both limits. std::max keeps at least one pixel.
    if (w == this)
        setFixedSize(std::max(1, width - dw), std::max(1, height - dh));
    else
        w->resize(std::max(1, width - dw), std::max(1, height - dh));
}

void ViewerMainWindow::MoveWindowTo(int id, int left, int top) {
    // Top-level windows only, a control is left where it is. For a window, move() places the outer
    // frame's corner.
    if (QWidget* w = Window(id); w && w->isWindow()) w->move(left, top);
}

QScreen* ViewerMainWindow::CurrentScreen() const {
    // Where its top left corner is: the part a user places; a large window's
    // centre may lie on no screen at all.
    if (QScreen* s = QGuiApplication::screenAt(frameGeometry().topLeft())) return s;
    // Each step is a fallback for the one before. The result can still be null when there is no
    // screen, so callers test it.
    if (QScreen* s = QGuiApplication::screenAt(frameGeometry().center())) return s;
    if (QScreen* s = screen()) return s;
    return QGuiApplication::primaryScreen();
}

// The screen's area without panels and docks. The result is a default Rect for a control, an
// unknown id, or a window other than the main one whose centre is on no screen.
Rect ViewerMainWindow::GetAvailableArea(int id) const {
    QWidget* w = Window(id);
    if (!w || !w->isWindow()) return {};
    QScreen* s = w == this ? CurrentScreen() : QGuiApplication::screenAt(w->geometry().center());
    return s ? ToRect(s->availableGeometry()) : Rect{};
}

void ViewerMainWindow::MoveWindow(int id, const Rect& rect) {
    QWidget* w = Window(id);
    if (!w) return;
    // Coordinates are the parent's for a control and the screen's for a window, where they mean
    // the client area; ResizeWindow counts the frame in.
    w->setGeometry(ToQRect(rect));
    // Puts the preview above its siblings, so that controls it overlaps do not cover the picture.
    if (!w->isWindow() && id == IDC_PREVIEW) w->raise();
}

// Shows or hides by id. The full screen window is placed on the main window's screen at each
// showing, and so is the render window when maximised.
void ViewerMainWindow::ShowWindow(int id, ShowMode mode) {
    QWidget* w = Window(id);
    if (!w) return;
    if (mode == ShowMode::Hide) {
        w->hide();
        // X servers without backing store do not keep what a window covered;
        // the preview draws its last frame again.
        if (id == IDD_FULL_SCREEN || id == IDD_RENDER) m_preview->update();
        return;
    }
    if (id == IDD_FULL_SCREEN) {
        // On the screen the main window is on, titled as the program.
        m_fullScreen->setWindowTitle(windowTitle());
        QScreen* screen = CurrentScreen();
        // The fixed size serves only when no screen is known.
        m_fullScreen->ShowOnScreen(screen ? screen->geometry() : QRect(0, 0, 1024, 768));
    } else if (id == IDD_RENDER && mode == ShowMode::Maximized) {
        QScreen* screen = CurrentScreen();
        // Maximised here means the screen's whole geometry, panels included, not the window
        // manager's maximised state.
        if (screen) m_render->setGeometry(screen->geometry());
        m_render->show();
        m_render->raise();
    } else {
        w->show();
    }
}

bool ViewerMainWindow::IsWindowVisible(int id) const {
    QWidget* w = Window(id);
    // True only while really shown, its parents included.
    return w && w->isVisible();
}

void ViewerMainWindow::RaiseWindow(int id) {
    if (QWidget* w = Window(id)) {
        w->raise();
        // raise() changes the stacking only; the keyboard focus has to be asked for.
        if (w->isWindow()) w->activateWindow();
    }
}

void ViewerMainWindow::Invalidate(int id) {
    QWidget* w = Window(id);
    if (!w) return;
    if (id == IDC_FRAME_RATE) {
        // The colour request: blue text while the frame rate shows.
        QPalette p = w->palette();
        // No colour means the ordinary one: it is then taken from this window's palette, or the
        // label would keep the last colour set.
        const auto colour = m_dlg->Overlays().ControlTextColour(id);
        p.setColor(QPalette::WindowText,
                   colour ? QColor(QRgb(*colour)) : palette().color(QPalette::WindowText));
        w->setPalette(p);
    }
    w->update();
}

QZN_KVT_WindowHandle* ViewerMainWindow::RenderWindowHandle() {
    return m_render->Handle();
}

// Adds the about entry to the context menu and to F1; an empty text adds neither. Call it once:
// each call creates a shortcut, and Qt treats two for the same key as ambiguous.
void ViewerMainWindow::AddAboutCommand(const std::string& text, int command) {
    if (text.empty()) return;
    m_aboutText = QString::fromStdString(text);
    m_aboutCommand = command;
    // Linux has no system menu: the window's context menu and F1 carry it.
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(shortcut, &QShortcut::activated, this, [this] { m_dlg->OnSysCommand(m_aboutCommand); });
}

// Returns the new choice, or nothing when the page was cancelled and the current settings stay.
std::optional<SettingsChoice> ViewerMainWindow::RunSettingsPage(const SettingsChoice& current) {
    // A hook, when set, answers in place of the dialog, so nothing waits for a user.
    if (m_settingsHook) return m_settingsHook(current);
    CApplicationPropertyPage page(this, current);
    if (page.exec() != QDialog::Accepted) return std::nullopt;
    return page.Choice();
}

void ViewerMainWindow::RunAboutBox(const std::string& programVersion,
                                   const std::string& libraryVersion) {
    CAboutDlg about(this, windowIcon(), programVersion, libraryVersion);
    // Returns when the box is closed; exec runs its own event loop, so the recording timer goes on
    // meanwhile.
    about.exec();
}

// Hides the windows and ends the program. m_ended must be set here, as closeEvent lets the window
// close only then.
void ViewerMainWindow::EndDialog(int result) {
    m_ended = true;
    m_fullScreen->hide();
    m_render->hide();
    hide();
    // Queued, because exit() has no effect before the event loop runs; this way it is called from
    // inside the loop. Result 1 becomes exit code 0, other values pass unchanged.
    QMetaObject::invokeMethod(
        qApp, [result] { QCoreApplication::exit(result == 1 ? 0 : result); }, Qt::QueuedConnection);
}

// Nothing for a missing key, but an empty string for a key stored empty. The two differ: "One file
// (no split)" is stored as an empty text.
std::optional<std::string> ViewerMainWindow::LoadSetting(const std::string& key) const {
    // Without a file set, QSettings uses its default place for the application.
    const auto settings = m_settingsFile.isEmpty()
                              ? std::make_unique<QSettings>()
                              : std::make_unique<QSettings>(m_settingsFile, QSettings::IniFormat);
    const QString k = QString::fromStdString(key);
    if (!settings->contains(k)) return std::nullopt;
    return settings->value(k).toString().toStdString();
}

// Writes a value, or removes the key when there is none, so that the next LoadSetting finds
// nothing.
void ViewerMainWindow::SaveSetting(const std::string& key,
                                   const std::optional<std::string>& value) {
    const auto settings = m_settingsFile.isEmpty()
                              ? std::make_unique<QSettings>()
                              : std::make_unique<QSettings>(m_settingsFile, QSettings::IniFormat);
    const QString k = QString::fromStdString(key);
    if (value)
        settings->setValue(k, QString::fromStdString(*value));
    else
        settings->remove(k);
    // Writes now instead of later, so that status() below can tell whether it worked.
    settings->sync();
    if (settings->status() != QSettings::NoError)
        std::fprintf(stderr, "viewer: cannot write the settings file %s\n",
                     qPrintable(settings->fileName()));
}

void ViewerMainWindow::closeEvent(QCloseEvent* e) {
    // The file is ended before the device goes.
    StopRecording("the window was closed");
    // The controller decides: the window closes only if m_ended is set, by an earlier EndDialog or
    // by one during this call. Otherwise the event is ignored and the window stays.
    if (!m_ended) m_dlg->OnClose();
    if (m_ended)
        e->accept();
    else
        e->ignore();
}

void ViewerMainWindow::keyPressEvent(QKeyEvent* e) {
    // Enter does nothing and Esc only leaves full screen: the window closes
    // only through its close command.
    HandleViewerKey(*m_dlg, *e);
    // Accepted whether or not the key was one of the viewer's.
    e->accept();
}

void ViewerMainWindow::mouseDoubleClickEvent(QMouseEvent*) {
    m_dlg->FullScreen().OnBnClickedFullScreen();
}

void ViewerMainWindow::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    m_dlg->Placement().OnMove();
}

// Builds the menu anew at each opening, so that its marks and texts show the present state. The
// actions have no handlers: the one chosen is compared with those created here, so a new entry
// needs a branch at the end as well.
void ViewerMainWindow::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    // The shortcuts are shown here and handled by HandleViewerKey.
    QAction* fit = menu.addAction(QString::fromLatin1(FIT_TO_WINDOW_TEXT));
    QAction* actual = menu.addAction(QStringLiteral("Zoom 100%"));
    actual->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    QAction* full = menu.addAction(QStringLiteral("Full screen"));
    full->setShortcut(QKeySequence(Qt::Key_F11));
    // The open device's formats, sizes and frame rates; the choice is kept.
    QMenu* formats = menu.addMenu(QStringLiteral("Format"));
    formats->setObjectName(QStringLiteral("formats"));
    const std::vector<std::string> choices = m_dlg->Devices().FormatChoices();
    std::vector<QAction*> formatActions;
    QAction* own = formats->addAction(QStringLiteral("Device default"));
    own->setCheckable(true);
    // A choice below 0 means that none was made and the device's own format is used.
    own->setChecked(m_dlg->Devices().FormatChoice() < 0);
    // Goes in first, so choices[i] sits at formatActions[i + 1].
    formatActions.push_back(own);
    for (size_t i = 0; i < choices.size(); ++i) {
        QAction* a = formats->addAction(QString::fromStdString(choices[i]));
        a->setCheckable(true);
        a->setChecked(m_dlg->Devices().FormatChoice() == int(i));
        formatActions.push_back(a);
    }
    // Without choices the whole submenu is disabled, "Device default" included.
    formats->setEnabled(!choices.empty());
    menu.addSeparator();
    QAction* snapshot = menu.addAction(QStringLiteral("Save snapshot"));
    snapshot->setShortcut(QKeySequence(Qt::Key_F12));
    QAction* recording = menu.addAction(m_recording->Active() ? QStringLiteral("Stop recording")
                                                              : QStringLiteral("Start recording"));
    recording->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    // How recordings are made; kept in the settings file.
    QMenu* how = menu.addMenu(QStringLiteral("Recording format"));
    how->setObjectName(QStringLiteral("recording"));
    // These marks come from the stored settings, which the next recording will use.
    const RecordingChoice current = RecordingSettings();
    struct Kind {
        const char* text;
        record::VideoCodec codec;
        record::Container container;
    };
    static const Kind KINDS[] = {
        {"H.264, Matroska (.mkv)", record::VideoCodec::H264, record::Container::Matroska},
        {"H.264, MP4 (.mp4)", record::VideoCodec::H264, record::Container::Mp4},
        {"FFV1 lossless, Matroska (.mkv)", record::VideoCodec::FFV1, record::Container::Matroska},
    };
    std::vector<std::pair<QAction*, const Kind*>> kindActions;
    // By reference: kindActions keeps the address of each entry, and that of a loop copy would not
    // outlive its turn.
    for (const Kind& k : KINDS) {
        QAction* a = how->addAction(QString::fromLatin1(k.text));
        a->setCheckable(true);
        // Both must match, since H.264 has an entry for each container.
        a->setChecked(current.codec == k.codec && current.container == k.container);
        kindActions.emplace_back(a, &k);
    }
    how->addSeparator();
    std::vector<std::pair<QAction*, int>> qualityActions;
    for (const auto& [text, crf] : {std::pair{"H.264 quality: high (CRF 18)", 18},
                                    std::pair{"H.264 quality: normal (CRF 23)", 23},
                                    std::pair{"H.264 quality: small files (CRF 28)", 28}}) {
        QAction* a = how->addAction(QString::fromLatin1(text));
        a->setCheckable(true);
        // A stored value between the steps, such as 20, marks none of the three.
        a->setChecked(current.crf == crf);
        // CRF has no meaning for lossless FFV1, so the steps are disabled there.
        a->setEnabled(current.codec == record::VideoCodec::H264);
        qualityActions.emplace_back(a, crf);
    }
    how->addSeparator();
    // Where a long recording goes on in the next file.
    std::vector<std::pair<QAction*, std::string>> splitActions;
    for (const auto& [text, rule] :
         {std::pair{"One file (no split)", ""}, std::pair{"New file every 30 min", "30m"},
          std::pair{"New file every hour", "1h"}, std::pair{"New file at 2 GB", "2G"},
          std::pair{"New file at 4 GB", "4G"}}) {
        QAction* a = how->addAction(QString::fromLatin1(text));
        a->setCheckable(true);
        record::SplitRule r;
        std::string why;
        // The empty rule is not parsed and leaves r at its default, which stands for one file.
        if (*rule) record::ParseSplit(rule, r, why);
        // Compares the parsed limits, not the texts, so a stored rule spelt differently is marked
        // too.
        a->setChecked(current.split.bytes == r.bytes && current.split.seconds == r.seconds);
        splitActions.emplace_back(a, rule);
    }
    // Locked during a recording, which was started with the settings of that moment.
    how->setEnabled(!m_recording->Active());
    // Stays null when there is no about text.
    QAction* about = nullptr;
    if (!m_aboutText.isEmpty()) {
        menu.addSeparator();
        about = menu.addAction(m_aboutText);
        about->setShortcut(QKeySequence(Qt::Key_F1));
    }
    // A hook, when set, picks the action in place of the user; exec returns null when the menu is
    // dismissed.
    QAction* chosen = m_contextMenuHook ? m_contextMenuHook(menu) : menu.exec(e->globalPos());
    // Needed before the comparisons, as a null choice would equal a null about action.
    if (!chosen) return;
    // Undoes the shift by one: "Device default" at index 0 gives -1, the first real choice gives
    // 0.
    for (size_t i = 0; i < formatActions.size(); ++i)
        if (chosen == formatActions[i]) return m_dlg->OnChooseFormat(int(i) - 1);
    for (const auto& [a, k] : kindActions)
        if (chosen == a) {
            // Codec and container are saved as a pair, so no container is left over from the entry
            // chosen before. RecordingSettings reads these words back: "mp4" must stay exact, and
            // any other container means Matroska.
            SaveSetting("record/codec", k->codec == record::VideoCodec::FFV1 ? "ffv1" : "h264");
            SaveSetting("record/container", k->container == record::Container::Mp4 ? "mp4" : "mkv");
            return;
        }
    for (const auto& [a, crf] : qualityActions)
        if (chosen == a) return SaveSetting("record/crf", std::to_string(crf));
    // Stores the rule's text, from which RecordingSettings parses the limits again.
    for (const auto& [a, rule] : splitActions)
        if (chosen == a) return SaveSetting("record/split", rule);
    if (chosen == snapshot) return TakeSnapshot();
    if (chosen == recording) return ToggleRecording();
    if (chosen == fit)
        m_dlg->Placement().OnFitToWindow();
    else if (chosen == actual)
        m_dlg->Placement().OnZoomReset();
    else if (chosen == full)
        m_dlg->FullScreen().OnToggleFullScreenKey();
    else if (chosen == about)
        m_dlg->OnSysCommand(m_aboutCommand);
}

}  // namespace qzn::viewer
