#pragma once

#include "MacKivoAgent/claude/HookInstaller.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace MacKivo {

class ClaudeService;

// "Claude Code": previews and then installs or removes the agent's hooks in Claude Code's settings,
// and sets up the ntfy notifications of the Claude service, with a test message.
//
// Opening the window and every switch of the Install/Remove picker refresh the preview; the button
// applies it and refreshes again. A failure shows in red until the next success.
class ClaudeHooksWindow : public QDialog {
    Q_OBJECT

public:
    explicit ClaudeHooksWindow(ClaudeService& service, QWidget* parent = nullptr);

signals:
    // A refresh or an apply has finished and the window shows its outcome.
    void updated();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<> refresh();
    QCoro::Task<> apply();
    void showState();

    QPointer<ClaudeService> m_service;
    std::optional<HookInstaller::SettingsChange> m_change;
    bool m_installing = true;
    std::optional<QString> m_error;
    std::optional<QString> m_done;
    bool m_started = false;
    // Only the newest preview is shown: an older one that finishes later is dropped.
    int m_lastRefresh = 0;

    QButtonGroup* m_picker;
    QLabel* m_status;
    QLabel* m_changeNote;
    QPlainTextEdit* m_diff;
    QLabel* m_errorLabel;
    QLabel* m_doneLabel;
    QPushButton* m_apply;
    QLineEdit* m_ntfyURL;
    QCheckBox* m_onlyWhenAway;
    QPushButton* m_test;
};

} // namespace MacKivo
