#pragma once

#include <QPointer>
#include <QWidget>

class QPlainTextEdit;

namespace MacKivo {

class AgentModel;

// "Nimbrel Log": the model's recent log, one entry a line, monospaced and selectable, with each new
// entry added as it is logged. The view follows new lines while it shows the end of the log, and
// stays where it is while the user reads further up.
class LogWindow : public QWidget {
    Q_OBJECT

public:
    explicit LogWindow(AgentModel& model, QWidget* parent = nullptr);

    QPlainTextEdit* text() const { return m_text; }

private:
    void append(const QString& entry);

    QPointer<AgentModel> m_model;
    QPlainTextEdit* m_text;
};

} // namespace MacKivo
