#include "ClaudeHooksWindow.h"

#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/tray/ScreenFit.h"
#include "MacKivoAgent/tray/TrayIcons.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace MacKivo {

namespace {

constexpr int contentWidth = 620;
constexpr int padding = 20;
constexpr int spacing = 14;

QLabel* wrappedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setFixedWidth(contentWidth);
    return label;
}

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

QFont scaled(QFont font, qreal factor, QFont::Weight weight = QFont::Normal)
{
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

} // namespace

ClaudeHooksWindow::ClaudeHooksWindow(ClaudeService& service, QWidget* parent)
    : QDialog(parent)
    , m_service(&service)
{
    setWindowTitle(QStringLiteral("Claude Code"));
    setObjectName(QStringLiteral("claude"));
    const bool dark = TrayIcons::paletteIsDark();
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const QFont callout = scaled(font(), 0.95);

    // (Scrolled on a screen too small for all of it.)
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto* title = new QLabel(QStringLiteral("Claude Code Hooks"), this);
    title->setFont(scaled(font(), 1.6, QFont::Bold));
    layout->addWidget(title);
    auto* about = wrappedLabel(QStringLiteral(
        "Nimbrel learns which Claude Code sessions are working or waiting on you through hooks in ~/.claude/settings.json. "
        "The hook only forwards events to this app; it never changes what Claude does. Run Claude inside tmux so you can "
        "reply from the phone."), this);
    setTextColor(about, secondary);
    layout->addWidget(about);

    // The Install/Remove picker: two buttons side by side, one of them down.
    auto* picker = new QWidget(this);
    picker->setFixedWidth(220);
    auto* pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    m_picker = new QButtonGroup(this);
    for (const auto& [text, id] : {std::pair{"Install", 1}, std::pair{"Remove", 0}}) {
        auto* choice = new QPushButton(QString::fromLatin1(text), picker);
        choice->setObjectName(id ? QStringLiteral("pickInstall") : QStringLiteral("pickRemove"));
        choice->setCheckable(true);
        choice->setAutoDefault(false);
        choice->setChecked(id == 1);
        m_picker->addButton(choice, id);
        pickerLayout->addWidget(choice);
    }
    connect(m_picker, &QButtonGroup::idClicked, this, [this](int id) {
        if (m_installing == (id == 1))
            return;
        m_installing = id == 1;
        showState();
        refresh();
    });
    layout->addWidget(picker);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setFont(scaled(font(), 0.95, QFont::Medium));
    layout->addWidget(m_status);
    m_changeNote = wrappedLabel(
        QStringLiteral("This change will be made to ~/.claude/settings.json (a backup is kept as settings.json.mackivo-backup):"), this);
    m_changeNote->setFont(callout);
    layout->addWidget(m_changeNote);
    m_diff = new QPlainTextEdit(this);
    m_diff->setObjectName(QStringLiteral("diff"));
    m_diff->setReadOnly(true);
    m_diff->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_diff->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(mono.pointSizeF() * 0.85);
    m_diff->setFont(mono);
    m_diff->setFixedWidth(contentWidth);
    m_diff->setMinimumHeight(220);
    m_diff->setFrameShape(QFrame::NoFrame);
    m_diff->document()->setDocumentMargin(8);
    m_diff->setStyleSheet(QStringLiteral("QPlainTextEdit#diff { background: palette(base); border-radius: 6px; }"));
    layout->addWidget(m_diff);

    m_errorLabel = wrappedLabel(QString(), this);
    m_errorLabel->setObjectName(QStringLiteral("error"));
    setTextColor(m_errorLabel, dark ? QColor(0xff, 0x6b, 0x6b) : QColor(0xc6, 0x28, 0x28));
    layout->addWidget(m_errorLabel);
    m_doneLabel = wrappedLabel(QString(), this);
    m_doneLabel->setObjectName(QStringLiteral("done"));
    setTextColor(m_doneLabel, dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x1e, 0x8e, 0x3e));
    layout->addWidget(m_doneLabel);

    auto* applyRow = new QHBoxLayout;
    applyRow->addStretch();
    m_apply = new QPushButton(this);
    m_apply->setObjectName(QStringLiteral("apply"));
    m_apply->setDefault(true);
    connect(m_apply, &QPushButton::clicked, this, [this] { apply(); });
    applyRow->addWidget(m_apply);
    layout->addLayout(applyRow);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto* notifications = new QLabel(QStringLiteral("Notifications (ntfy)"), this);
    notifications->setFont(scaled(font(), 1.1, QFont::Bold));
    layout->addWidget(notifications);
    auto* ntfyAbout = wrappedLabel(QStringLiteral("When a session needs you, Nimbrel can post to an ntfy topic, e.g. on your NAS. "
                                                  "The ntfy iPhone app shows it; tapping opens Nimbrel."), this);
    ntfyAbout->setFont(callout);
    setTextColor(ntfyAbout, secondary);
    layout->addWidget(ntfyAbout);
    m_ntfyURL = new QLineEdit(service.ntfyURL(), this);
    m_ntfyURL->setObjectName(QStringLiteral("ntfyURL"));
    m_ntfyURL->setPlaceholderText(QStringLiteral("https://ntfy.example.com/claude-sessions"));
    m_ntfyURL->setFixedWidth(contentWidth);
    m_ntfyURL->setClearButtonEnabled(true);
    // Return in the address field ends the typing; it must not install or remove the hooks.
    m_ntfyURL->installEventFilter(this);
    layout->addWidget(m_ntfyURL);
    m_onlyWhenAway = new QCheckBox(QStringLiteral("Only when no phone is connected"), this);
    m_onlyWhenAway->setObjectName(QStringLiteral("onlyWhenAway"));
    m_onlyWhenAway->setChecked(service.ntfyOnlyWhenAway());
    layout->addWidget(m_onlyWhenAway);
    auto* testRow = new QHBoxLayout;
    m_test = new QPushButton(QStringLiteral("Send Test Notification"), this);
    m_test->setObjectName(QStringLiteral("test"));
    m_test->setAutoDefault(false);
    testRow->addWidget(m_test);
    testRow->addStretch();
    layout->addLayout(testRow);
    setScrollingContent(*this, content);

    connect(m_ntfyURL, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_service && m_service->ntfyURL() != text)
            m_service->setNtfyURL(text);
        m_test->setEnabled(!text.isEmpty());
    });
    connect(m_onlyWhenAway, &QCheckBox::toggled, this, [this](bool on) {
        if (m_service && m_service->ntfyOnlyWhenAway() != on)
            m_service->setNtfyOnlyWhenAway(on);
    });
    connect(m_test, &QPushButton::clicked, this, [this] {
        if (m_service)
            m_service->sendTestNotification();
    });
    // The same settings changed elsewhere (the command line) show here too.
    connect(&service, &ClaudeService::ntfyChanged, this, [this] {
        if (!m_service)
            return;
        if (m_ntfyURL->text() != m_service->ntfyURL())
            m_ntfyURL->setText(m_service->ntfyURL());
        m_onlyWhenAway->setChecked(m_service->ntfyOnlyWhenAway());
    });
    m_test->setEnabled(!service.ntfyURL().isEmpty());
    showState();
}

void ClaudeHooksWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!std::exchange(m_started, true))
        refresh();
}

bool ClaudeHooksWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_ntfyURL && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

QCoro::Task<> ClaudeHooksWindow::refresh()
{
    QPointer self(this);
    QPointer service = m_service;
    if (!service)
        co_return;
    const int number = ++m_lastRefresh;
    const bool installing = m_installing;
    auto change = co_await service->previewChange(installing);
    if (!self || number != m_lastRefresh)
        co_return;
    if (change) {
        m_change = std::move(*change);
        m_error.reset();
    } else {
        m_error = change.error();
    }
    showState();
    emit updated();
}

QCoro::Task<> ClaudeHooksWindow::apply()
{
    QPointer self(this);
    QPointer service = m_service;
    if (!service)
        co_return;
    const bool installing = m_installing;
    m_apply->setEnabled(false);
    auto applied = co_await service->applyChange(installing);
    if (!self)
        co_return;
    if (applied) {
        m_done = installing ? QStringLiteral("Installed. New Claude Code sessions will report in.") : QStringLiteral("Removed.");
        m_error.reset();
        showState();
        co_await refresh();
        co_return;
    }
    m_error = applied.error();
    showState();
    emit updated();
}

void ClaudeHooksWindow::showState()
{
    m_status->setVisible(m_change.has_value());
    m_changeNote->setVisible(m_change.has_value());
    m_diff->setVisible(m_change.has_value());
    if (m_change) {
        m_status->setText(m_change->isInstalled ? QStringLiteral("Hooks are installed.") : QStringLiteral("Hooks aren't installed."));
        if (m_diff->toPlainText() != m_change->diff)
            m_diff->setPlainText(m_change->diff);
    }
    m_errorLabel->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
    m_doneLabel->setVisible(m_done.has_value());
    m_doneLabel->setText(m_done.value_or(QString()));
    m_apply->setText(m_installing ? QStringLiteral("Install Hooks") : QStringLiteral("Remove Hooks"));
    m_apply->setEnabled(!(m_change && m_change->diff == QLatin1String("No changes.")));
}

} // namespace MacKivo
