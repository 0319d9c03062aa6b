// The configurator's History window: the writes kept on this machine in a
// table that sorts by any column and filters as one types, with an export
// of the rows shown to CSV.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QWidget>
#include <string>
#include <vector>

#include "HistoryRecord.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace qzn {

class HistoryTableModel : public QAbstractTableModel {
  public:
    enum Column {
        Started,
        Station,
        Serial,
        Operation,
        Road,
        File,
        Size,
        Sha256,
        VersionBefore,
        VersionAfter,
        Verify,
        Result,
        Duration,
        ColumnCount
    };
    // What the proxy sorts by: numbers as numbers, times as their UTC text.
    static constexpr int SortRole = Qt::UserRole;

    explicit HistoryTableModel(QObject* parent = nullptr);
    void SetRecords(std::vector<history::HistoryRecord> records);
    const history::HistoryRecord& Record(int row) const { return m_records[size_t(row)]; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    std::vector<history::HistoryRecord> m_records;
};

// Keeps the rows whose serial, file, station or result holds the filter text
// (any case).
class HistoryFilterModel : public QSortFilterProxyModel {
  public:
    explicit HistoryFilterModel(QObject* parent = nullptr);
    void SetText(const QString& text);

  protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

  private:
    QString m_text;
};

class HistoryWindow : public QWidget {
  public:
    HistoryWindow(QWidget* parent, std::string databasePath);

    // Reads the history again, with the serial and since fields applied.
    void Refresh();
    // Writes the rows shown, in their order, as CSV to path; empty when
    // written, else why not (also shown in the window).
    QString ExportTo(const QString& path);
    // The records of the rows shown, in their order.
    std::vector<history::HistoryRecord> ShownRecords() const;

    QTableView* Table() const { return m_table; }
    HistoryFilterModel* Filter() const { return m_filter; }
    QLineEdit* FilterField() const { return m_filterField; }
    QLineEdit* SerialField() const { return m_serialField; }
    QLineEdit* SinceField() const { return m_sinceField; }
    QLabel* Status() const { return m_status; }

  private:
    void ChooseExport();
    void ShowCount();

    std::string m_databasePath;
    HistoryTableModel* m_model;
    HistoryFilterModel* m_filter;
    QTableView* m_table;
    QLineEdit* m_filterField;
    QLineEdit* m_serialField;
    QLineEdit* m_sinceField;
    QPushButton* m_refresh;
    QPushButton* m_export;
    QLabel* m_status;
    QString m_warning;
};

// Shows the History window of the history at databasePath over parent (the
// one already open is raised); it deletes itself when closed.
HistoryWindow* ShowHistoryWindow(QWidget* parent, const std::string& databasePath);

}  // namespace qzn
