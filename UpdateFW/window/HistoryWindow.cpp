/*
 * Reads the stored write records into a table model and shows them through a proxy that sorts and
 * filters, with a CSV export of what is left on screen. There are two stages of narrowing: the
 * serial and since fields go to the store when the history is read, while the filter text works
 * only on rows already loaded. After either stage the status line and the export button are worked
 * out again from the row counts. Row numbers in the view belong to the proxy and must be mapped
 * back before a record is fetched.
 */
#include "HistoryWindow.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "HistoryExport.h"
#include "HistoryStore.h"
#include "files/FileBytes.h"

namespace qzn {

namespace {

using history::HistoryRecord;

constexpr const char* WINDOW_NAME = "qznHistoryWindow";

// Text from outside, as it may be shown (no control characters).
QString Shown(const std::string& text) {
    return QString::fromStdString(PrintableText(text, true));
}

QString DurationText(int64_t ms) {
    // One decimal, so 12340 ms reads "12.3 s"; sorting uses the raw milliseconds and is not
    // affected by the rounding.
    return QString::number(double(ms) / 1000.0, 'f', 1) + " s";
}

}  // namespace

HistoryTableModel::HistoryTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void HistoryTableModel::SetRecords(std::vector<HistoryRecord> records) {
    // The swap must stay between the begin and end calls: they make the proxy and the view drop
    // indexes and row mappings that belong to the old records.
    beginResetModel();
    m_records = std::move(records);
    endResetModel();
}

int HistoryTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(m_records.size());
}

int HistoryTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant HistoryTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const HistoryRecord& r = m_records[size_t(index.row())];
    // Sizes and durations go out as numbers, since as text "1000" would sort before "999". The
    // other columns fall back to their display text, so the hash column sorts by its 12 shown
    // digits.
    if (role == SortRole) {
        switch (index.column()) {
            case Started:
                return QString::fromStdString(r.startedUtc);
            case Size:
                return qulonglong(r.fileSize);
            case Duration:
                return qlonglong(r.durationMs);
            default:
                return data(index, Qt::DisplayRole);
        }
    }
    if (role == Qt::ToolTipRole) {
        if (index.column() == Sha256) return QString::fromStdString(r.fileSha256);
        if (index.column() == Result && !r.advice.empty()) return Shown(r.advice);
        if (index.column() == Serial) return Shown(r.devicePath);
        return {};
    }
    // An empty variant leaves the alignment of the other columns to the view.
    if (role == Qt::TextAlignmentRole) {
        return index.column() == Size || index.column() == Duration
                   ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                   : QVariant();
    }
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case Started:
            return QString::fromStdString(history::TimeForPeople(r.startedUtc));
        case Station:
            return Shown(r.stationName);
        case Serial:
            return Shown(r.deviceSerial);
        case Operation:
            return history::OperationName(r.operation);
        case Road:
            return history::RoadName(r.road);
        case File:
            return QString::fromStdString(PrintablePath(r.fileName));
        case Size:
            return QString::number(qulonglong(r.fileSize));
        case Sha256:
            // The first 12 digits tell files apart at a glance; the tip holds all 64.
            return QString::fromStdString(r.fileSha256.substr(0, 12));
        case VersionBefore:
            return Shown(r.versionBefore);
        case VersionAfter:
            return Shown(r.versionAfter);
        case Verify:
            return history::VerifyName(r.verify);
        case Result:
            return Shown(history::ResultForPeople(r));
        case Duration:
            return DurationText(r.durationMs);
        default:
            return {};
    }
}

QVariant HistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Indexed by the Column value, so the order must follow that enum: Started is 0 and Duration
    // is 12. A column added there needs its heading at the same position here.
    static const char* const names[ColumnCount] = {
        "Started (UTC)", "Station", "Serial", "Operation", "Road",   "File",    "Size",
        "SHA-256",       "Before",  "After",  "Verify",    "Result", "Duration"};
    return section >= 0 && section < ColumnCount ? QString(names[section]) : QString();
}

HistoryFilterModel::HistoryFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {
    // Without this the proxy would compare display text, and sizes would no longer sort as
    // numbers.
    setSortRole(HistoryTableModel::SortRole);
}

void HistoryFilterModel::SetText(const QString& text) {
    // Trimmed here, so a filter of spaces only counts as empty and lets every row through.
    m_text = text.trimmed();
    invalidateFilter();
}

bool HistoryFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    if (m_text.isEmpty()) return true;
    // Compares with the display text, so advice that appears only in the tooltip does not match.
    // The whole filter text must occur within one of these columns; it is not split into words.
    for (int column : {HistoryTableModel::Serial, HistoryTableModel::File,
                       HistoryTableModel::Station, HistoryTableModel::Result}) {
        const QString text =
            sourceModel()->index(sourceRow, column, sourceParent).data().toString();
        if (text.contains(m_text, Qt::CaseInsensitive)) return true;
    }
    return false;
}

HistoryWindow::HistoryWindow(QWidget* parent, std::string databasePath)
    : QWidget(parent, Qt::Window),
      m_databasePath(std::move(databasePath)),
      m_model(new HistoryTableModel(this)),
      m_filter(new HistoryFilterModel(this)),
      m_table(new QTableView(this)),
      m_filterField(new QLineEdit(this)),
      m_serialField(new QLineEdit(this)),
      m_sinceField(new QLineEdit(this)),
      m_refresh(new QPushButton("Refresh", this)),
      m_export(new QPushButton("Export CSV...", this)),
      m_status(new QLabel(this)) {
    setWindowTitle("History");
    // ShowHistoryWindow finds an open window by this name.
    setObjectName(WINDOW_NAME);
    m_filter->setSourceModel(m_model);
    m_table->setModel(m_filter);
    m_table->setSortingEnabled(true);
    // The proxy keeps the chosen sort column and order when later reads replace the records.
    m_table->sortByColumn(HistoryTableModel::Started, Qt::DescendingOrder);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setAlternatingRowColors(true);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    // One line per write: a long result or file name is cut, its column can be widened.
    m_table->setWordWrap(false);

    m_filterField->setPlaceholderText("Filter: serial, file, station or result");
    m_filterField->setClearButtonEnabled(true);
    m_serialField->setPlaceholderText("Serial");
    m_sinceField->setPlaceholderText("Since 2026-12-17");
    auto* top = new QHBoxLayout;
    top->addWidget(m_filterField, 3);
    top->addWidget(m_serialField, 1);
    top->addWidget(m_sinceField, 1);
    top->addWidget(m_refresh);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_status, 1);
    bottom->addWidget(m_export);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_table, 1);
    layout->addLayout(bottom);
    // Room for every column on a 1366-pixel screen.
    resize(1340, 600);
    m_filterField->setFocus();

    // Runs on each keystroke without reading the store again. The count comes second because it
    // asks the proxy how many rows passed.
    connect(m_filterField, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_filter->SetText(text);
        ShowCount();
    });
    // Serial and since take effect on Return or the Refresh button, not while typing, because each
    // change means a new read of the history.
    connect(m_serialField, &QLineEdit::returnPressed, this, [this] { Refresh(); });
    connect(m_sinceField, &QLineEdit::returnPressed, this, [this] { Refresh(); });
    connect(m_refresh, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(m_export, &QPushButton::clicked, this, [this] { ChooseExport(); });
    Refresh();
}

void HistoryWindow::Refresh() {
    // The store refuses a since that is not a date, with the words qznctl shows too.
    history::HistoryAnswer answer =
        history::ReadHistory(m_databasePath, {m_serialField->text().trimmed().toStdString(),
                                              m_sinceField->text().trimmed().toStdString()});
    // Kept in a member so that the warning survives later filter changes; the next read replaces
    // it, or clears it when there is none.
    m_warning = QString::fromStdString(answer.warning);
    m_model->SetRecords(std::move(answer.records));
    // Column widths set by hand last only until the next read.
    m_table->resizeColumnsToContents();
    ShowCount();
}

void HistoryWindow::ShowCount() {
    QString text;
    // A warning takes the place of the count even if records were loaded. Otherwise, with 40
    // loaded and 3 passing the filter the text is "3 of 40 writes", and with all passing "40
    // writes".
    if (!m_warning.isEmpty()) {
        text = m_warning;
    } else if (m_model->rowCount() == 0) {
        text = m_serialField->text().trimmed().isEmpty() && m_sinceField->text().trimmed().isEmpty()
                   ? "No writes recorded yet."
                   : "No recorded writes match.";
    } else if (m_filter->rowCount() == m_model->rowCount()) {
        text = QString("%1 writes").arg(m_model->rowCount());
    } else {
        text = QString("%1 of %2 writes").arg(m_filter->rowCount()).arg(m_model->rowCount());
    }
    m_status->setText(text);
    // Follows the rows shown, not those loaded: a filter that hides everything leaves nothing to
    // export.
    m_export->setEnabled(m_filter->rowCount() > 0);
}

std::vector<HistoryRecord> HistoryWindow::ShownRecords() const {
    std::vector<HistoryRecord> records;
    for (int row = 0; row < m_filter->rowCount(); ++row) {
        // Proxy row 0 may be, say, source row 7, and Record takes a source row without checking
        // it. Skipping the mapping would export the wrong records as soon as the table is sorted
        // or filtered.
        records.push_back(m_model->Record(m_filter->mapToSource(m_filter->index(row, 0)).row()));
    }
    return records;
}

QString HistoryWindow::ExportTo(const QString& path) {
    const std::string csv = history::HistoryCsv(ShownRecords());
    // Written as cp writes a file: nothing half-written under the name.
    ReadBackFile file(path.toStdString());
    // The chain stops at the first failure, so Commit is reached only after the whole text was
    // written.
    if (!file.IsOpen() || !file.Write(reinterpret_cast<const uint8_t*>(csv.data()), csv.size()) ||
        !file.Commit()) {
        const QString why = QString::fromStdString("The history could not be saved to " +
                                                   PrintablePath(path.toStdString()) + ": " +
                                                   WriteErrorText(file.Error()));
        m_status->setText(why);
        return why;
    }
    // This message stays until ShowCount next runs, on a refresh or a change of the filter text.
    m_status->setText("Saved " + QString::fromStdString(PrintablePath(path.toStdString())));
    return {};
}

void HistoryWindow::ChooseExport() {
    const QString path = QFileDialog::getSaveFileName(this, "Export CSV", "history.csv",
                                                      "CSV files (*.csv);;All files (*)");
    // An empty path means the dialog was cancelled. The returned text can be dropped because
    // ExportTo has already put it in the status line.
    if (!path.isEmpty()) ExportTo(path);
}

HistoryWindow* ShowHistoryWindow(QWidget* parent, const std::string& databasePath) {
    // By name: without moc, findChild cannot tell this class from any widget.
    HistoryWindow* window =
        parent ? dynamic_cast<HistoryWindow*>(parent->findChild<QWidget*>(WINDOW_NAME)) : nullptr;
    if (window) {
        // An open window keeps the database path it was built with and reads it again; a new one
        // does its first read in the constructor.
        window->Refresh();
    } else {
        window = new HistoryWindow(parent, databasePath);
        // Closing deletes the window, so the returned pointer must not be used after that, and the
        // next call builds a new one.
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    // Showing a window that is already visible does not bring it forward, hence the raise and the
    // activation.
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace qzn
