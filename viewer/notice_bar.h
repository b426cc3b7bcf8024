// The thin bars beneath the image: the notice bar (a non-fatal message the
// person can select and dismiss) and the export progress bar.
// Thread-safety: widgets: main thread only.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace sorvel::viewer {

class NoticeBar : public QWidget {
    Q_OBJECT
public:
    explicit NoticeBar(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    QToolButton* dismissButton() const { return m_dismiss; }

signals:
    void dismissed();

private:
    QLabel* m_text;
    QToolButton* m_dismiss;
};

// The progress of a running export: "Preparing export…" below 0.85, then
// "Writing export…", and a Cancel button.
class ExportBar : public QWidget {
    Q_OBJECT
public:
    explicit ExportBar(QWidget* parent = nullptr);
    void setProgress(double progress);  // 0 to 1
    QString text() const;
    static QString textFor(double progress);

signals:
    void cancelRequested();

private:
    QProgressBar* m_progress;
    QLabel* m_text;
    QPushButton* m_cancel;
};

}  // namespace sorvel::viewer
