/*
 * Shows the model's recent log as plain text and keeps it current. The constructor fills the view
 * with the entries so far and scrolls to the end; from then on the model's logged signal runs
 * append, which adds one block at the end of the document.
 */
#include "LogWindow.h"

#include "MacKivoAgent/AgentModel.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

namespace MacKivo {

LogWindow::LogWindow(AgentModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(&model)
    , m_text(new QPlainTextEdit(this))
{
    setWindowTitle(QStringLiteral("Nimbrel Log"));
    setObjectName(QStringLiteral("log"));
    m_text->setObjectName(QStringLiteral("logText"));
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(font.pointSizeF() * 0.9);
    m_text->setFont(font);
    // As many lines as the model keeps: the oldest goes when the model drops it.
    m_text->setMaximumBlockCount(AgentModel::recentLogLimit);
    m_text->setMinimumSize(480, 240);
    m_text->setPlainText(model.recentLog().join(QLatin1Char('\n')));
    m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    resize(640, 360);

    connect(&model, &AgentModel::logged, this, &LogWindow::append);
}

void LogWindow::append(const QString& entry)
{
    QScrollBar* bar = m_text->verticalScrollBar();
    // Read before the insert, which raises the maximum: a reader at 50 of 50 is at the end, but
    // would seem to be one line short of it at 50 of 51.
    const bool atEnd = bar->value() >= bar->maximum();
    const int kept = bar->value();
    // appendPlainText would move the view to the new line whether or not the reader is there.
    QTextCursor cursor(m_text->document());
    cursor.movePosition(QTextCursor::End);
    // An empty document already has one empty block, which takes the first entry; a new block
    // would leave a blank line on top.
    if (!m_text->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(entry);
    bar->setValue(atEnd ? bar->maximum() : kept);
}

} // namespace MacKivo
