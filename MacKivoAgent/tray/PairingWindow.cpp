/*
 * Takes one pairing invitation from opening to withdrawal and shows its progress on three stacked
 * pages, one visible at a time. The first show event notes the device count and asks the model for
 * an invitation. The arrival of the link and the server's two signals lead to refresh, which works
 * out the state afresh from the server's current pairing and device list. Display, copying and
 * withdrawal go through invitation(), so they act only on a pairing this window opened. The close
 * event and the destructor both withdraw it.
 */
#include "PairingWindow.h"

#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/PairingTexts.h"
#include "MacKivoAgent/tray/QRImage.h"
#include "MacKivoAgent/tray/ScreenFit.h"
#include "MacKivoAgent/tray/TrayIcons.h"

#include "KivoWire/coding/Text.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace MacKivo {

using namespace KivoWire;

namespace {

// Logical pixels. The window's 340 less 24 of padding on either side leaves 292 for the pages.
constexpr int windowWidth = 340;
constexpr int padding = 24;
constexpr int spacing = 16;
constexpr int codePadding = 8;
constexpr int codeCornerRadius = 8;

QFont headlineFont(const QWidget* widget)
{
    QFont font = widget->font();
    font.setBold(true);
    return font;
}

QFont captionFont(const QWidget* widget)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

QLabel* wrappedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // A label guesses the format by default; as plain text, markup in a device's name appears as
    // the characters it is made of.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// The code at `side` logical pixels on a white rounded square, drawn for the screen's pixel ratio
// without smoothing: each module stays a sharp square.
QPixmap codePicture(const QString& text, int side, qreal ratio)
{
    // With a side of 240 and a ratio of 1.5 the code is made 360 pixels wide and the padded
    // picture 384, so the code's pixels map one to one onto the screen's.
    const int devicePixels = int(side * ratio);
    const auto image = makeQRImage(text, devicePixels);
    // No code could be made: the null pixmap tells showInvitation to hide the label.
    if (!image)
        return {};
    const int padded = side + 2 * codePadding;
    QPixmap picture(int(padded * ratio), int(padded * ratio));
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(0, 0, padded, padded), codeCornerRadius, codeCornerRadius);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    QImage scaled = *image;
    // Given the picture's own ratio, the 360-pixel image covers 240 logical pixels again. Without
    // it, it would be drawn 360 wide and run over the edge.
    scaled.setDevicePixelRatio(ratio);
    painter.drawImage(QPointF(codePadding, codePadding), scaled);
    return picture;
}

} // namespace

PairingWindow::PairingWindow(AgentModel& model, QWidget* parent) : PairingWindow(model, Options{}, parent) {}

PairingWindow::PairingWindow(AgentModel& model, Options options, QWidget* parent)
    : QDialog(parent)
    , m_model(&model)
    , m_options(std::move(options))
{
    setWindowTitle(QStringLiteral("Pair a Device"));
    setObjectName(QStringLiteral("pairing"));
    const bool dark = TrayIcons::paletteIsDark();
    const QColor secondary = palette().color(QPalette::PlaceholderText);

    // (Scrolled on a screen too small for all of it.)
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    // Keeps the content at its layout's size hint. Switching pages or wrapping a text thus resizes
    // it, and setScrollingContent makes the window follow.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    const int contentWidth = windowWidth - 2 * padding;

    // 1. The invitation.
    m_openPage = new QWidget(this);
    auto* open = new QVBoxLayout(m_openPage);
    open->setContentsMargins(0, 0, 0, 0);
    open->setSpacing(spacing);
    auto* headline = wrappedLabel(QStringLiteral("Scan with Nimbrel on your iPhone or iPad"), m_openPage);
    headline->setFont(headlineFont(this));
    headline->setAlignment(Qt::AlignCenter);
    open->addWidget(headline);
    m_code = new QLabel(m_openPage);
    m_code->setObjectName(QStringLiteral("code"));
    m_code->setAlignment(Qt::AlignCenter);
    open->addWidget(m_code, 0, Qt::AlignHCenter);
    m_hintRow = new QWidget(m_openPage);
    auto* hintLayout = new QHBoxLayout(m_hintRow);
    hintLayout->setContentsMargins(0, 0, 0, 0);
    m_hintIcon = new QLabel(m_hintRow);
    hintLayout->addWidget(m_hintIcon, 0, Qt::AlignTop);
    m_hint = wrappedLabel(QString(), m_hintRow);
    m_hint->setObjectName(QStringLiteral("hint"));
    // 292 less 28 for the icon and the gap beside it: the hint wraps within 264 pixels.
    m_hint->setFixedWidth(contentWidth - 28);
    hintLayout->addWidget(m_hint, 1);
    open->addWidget(m_hintRow);
    auto* lifetime = wrappedLabel(QString::fromUtf8(PairingTexts::lifetimeNote), m_openPage);
    lifetime->setFont(captionFont(this));
    lifetime->setAlignment(Qt::AlignCenter);
    setTextColor(lifetime, secondary);
    open->addWidget(lifetime);
    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton(QStringLiteral("Copy Link"), m_openPage);
    copy->setObjectName(QStringLiteral("copyLink"));
    // Push buttons in a dialog are auto-default unless told otherwise, and Return could then press
    // this one.
    copy->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, this, &PairingWindow::copyLink);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), m_openPage);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    // Escape is the dialog's own cancel key: it closes the window like this button.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addStretch();
    buttons->addWidget(copy);
    buttons->addWidget(cancel);
    buttons->addStretch();
    open->addLayout(buttons);
    layout->addWidget(m_openPage);

    // 2. Paired.
    m_pairedPage = new QWidget(this);
    auto* paired = new QVBoxLayout(m_pairedPage);
    paired->setContentsMargins(0, 0, 0, 0);
    paired->setSpacing(spacing);
    auto* pairedRow = new QHBoxLayout;
    auto* check = new QLabel(m_pairedPage);
    // A theme without the symbolic icon gets the style's standard one.
    check->setPixmap(QIcon::fromTheme(QStringLiteral("emblem-ok-symbolic"), style()->standardIcon(QStyle::SP_DialogApplyButton))
                         .pixmap(20, 20));
    m_pairedText = wrappedLabel(QString(), m_pairedPage);
    m_pairedText->setObjectName(QStringLiteral("pairedText"));
    m_pairedText->setFont(headlineFont(this));
    setTextColor(m_pairedText, dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x1e, 0x8e, 0x3e));
    pairedRow->addStretch();
    pairedRow->addWidget(check);
    pairedRow->addWidget(m_pairedText);
    pairedRow->addStretch();
    paired->addLayout(pairedRow);
    m_done = new QPushButton(QStringLiteral("Done"), m_pairedPage);
    m_done->setObjectName(QStringLiteral("done"));
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    paired->addWidget(m_done, 0, Qt::AlignHCenter);
    layout->addWidget(m_pairedPage);

    // 3. Opening.
    m_openingPage = new QWidget(this);
    auto* opening = new QVBoxLayout(m_openingPage);
    opening->setContentsMargins(0, 0, 0, 0);
    opening->setSpacing(spacing);
    auto* spinner = new QProgressBar(m_openingPage);
    // An empty range makes the bar a busy indicator, as there is no progress to measure.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(contentWidth / 2);
    opening->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* openingText = new QLabel(QStringLiteral("Opening\u2026"), m_openingPage);
    openingText->setAlignment(Qt::AlignCenter);
    opening->addWidget(openingText);
    auto* close = new QPushButton(QStringLiteral("Close"), m_openingPage);
    close->setObjectName(QStringLiteral("close"));
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    opening->addWidget(close, 0, Qt::AlignHCenter);
    layout->addWidget(m_openingPage);

    // With one width for the three pages, a change of state alters the content's height but not
    // its width.
    for (QWidget* page : {m_openPage, m_pairedPage, m_openingPage})
        page->setFixedWidth(contentWidth);
    setScrollingContent(*this, content);

    // The order of the two signals does not matter for the final state: refresh reads both the
    // pairing and the devices from the server each time.
    connect(&model.server(), &AgentServer::pairingChanged, this, &PairingWindow::refresh);
    connect(&model.server(), &AgentServer::devicesChanged, this, &PairingWindow::refresh);
    // Nothing is open or started yet, so this picks the opening page and hides the other two
    // before the window is first shown.
    refresh();
}

// Covers a window destroyed without a close event. After an earlier withdrawal there is no stored
// invitation left, and this does nothing.
PairingWindow::~PairingWindow() { withdraw(); }

std::optional<PairingLink> PairingWindow::invitation() const
{
    // The stored link alone is not enough: once the server's pairing has ended or been replaced,
    // the two differ and the window's invitation counts as gone.
    if (m_model && m_invitation && m_model->server().pairing() == *m_invitation)
        return m_invitation;
    return std::nullopt;
}

void PairingWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A window can be shown more than once; the exchange lets only the first time through, so
    // reopening the same window asks for no second invitation.
    if (std::exchange(m_started, true) || !m_model)
        return;
    // A device count above this one means a phone has paired since the window opened.
    m_pairedCount = m_model->server().devices().size();
    // Comes after the count, which must be in place before a device can use the invitation. The
    // returned task is dropped: a QCoro task starts at once and runs on without its Task object.
    openInvitation();
}

void PairingWindow::closeEvent(QCloseEvent* event)
{
    withdraw();
    QDialog::closeEvent(event);
}

QCoro::Task<> PairingWindow::openInvitation()
{
    // Copies that live in the coroutine: the window and the model may both be destroyed during the
    // co_await, so members are not touched afterwards until self has been checked.
    QPointer self(this);
    QPointer model = m_model;
    const auto link = co_await model->openPairing();
    if (!link)
        co_return; // logged by the model; the window stays at "Opening…"
    if (!self || !self->isVisible()) {
        // The window went while the invitation was being opened: it must not stay open.
        if (model && model->server().pairing() == *link)
            model->closePairing();
        co_return;
    }
    m_invitation = *link;
    // A pairingChanged that came before the link was stored could not be matched to this window,
    // so the code is shown from here.
    refresh();
}

void PairingWindow::withdraw()
{
    // Closes the pairing only while it is this window's own; one opened elsewhere in the meantime
    // stays open.
    if (const auto own = invitation())
        m_model->closePairing();
    m_invitation.reset();
}

void PairingWindow::copyLink()
{
    if (const auto own = invitation()) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(own->urlText());
    }
}

void PairingWindow::refresh()
{
    if (!m_model)
        return;
    const auto& devices = m_model->server().devices();
    // Checked first: while its own invitation is open the window keeps showing the code, even if
    // the device count has risen.
    if (const auto own = invitation()) {
        m_state = State::open;
        showInvitation(*own);
    } else if (m_started && devices.size() > m_pairedCount) {
        m_state = State::paired;
        // The count exceeds an earlier one, say 3 against 2, so the list is not empty and back()
        // is valid. The last entry is taken as the new device.
        const QString text = "Paired with " + Text::visibleText(devices.back().name);
        // The room for one line is 340 - 48 - 32 = 260 pixels, where the 32 covers the 20-pixel
        // check mark and the gap.
        m_pairedText->setText(text);
        // One line when it fits beside the check mark, wrapped when it does not.
        m_pairedText->setWordWrap(QFontMetrics(m_pairedText->font()).horizontalAdvance(text) > windowWidth - 2 * padding - 32);
    } else {
        m_state = State::opening;
    }
    m_openPage->setVisible(m_state == State::open);
    m_pairedPage->setVisible(m_state == State::paired);
    m_openingPage->setVisible(m_state == State::opening);
    // Return means "Done" only once there is something to be done with.
    m_done->setDefault(m_state == State::paired);
    if (m_state == State::paired)
        m_done->setFocus();
}

void PairingWindow::showInvitation(const PairingLink& link)
{
    // refresh comes here on each signal while the invitation is open, so the code is encoded and
    // drawn only for a link not yet shown. The hint below is worked out anew each time, as the
    // computer's addresses can change meanwhile.
    if (m_shown != link) {
        m_shown = link;
        // Every invitation has its own secret, and so its own code.
        const QPixmap picture = codePicture(link.urlText(), qrSide, devicePixelRatioF());
        m_code->setPixmap(picture);
        // If the code could not be drawn, the label gives up its space and "Copy Link" remains as
        // the way to pass the link on.
        m_code->setVisible(!picture.isNull());
    }
    const auto tailscale = tailscaleAddress(m_options.interfaces);
    const auto lan = lanAddress(m_options.interfaces);
    const char* hint = PairingTexts::reachabilityHint(tailscale, lan);
    m_hintRow->setVisible(hint != nullptr);
    if (!hint)
        return;
    m_hint->setText(QString::fromUtf8(hint));
    const bool dark = TrayIcons::paletteIsDark();
    QFont callout = font();
    callout.setPointSizeF(font().pointSizeF() * 0.95);
    m_hint->setFont(callout);
    // Without a LAN address the hint is a warning, in orange that is darker on a light palette to
    // stay readable. Both branches set icon and colour, because the same labels are reused when
    // the addresses change.
    if (!lan) {
        m_hintIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
        setTextColor(m_hint, dark ? QColor(0xff, 0x9f, 0x0a) : QColor(0xc2, 0x5e, 0x00));
    } else {
        m_hintIcon->setPixmap(QIcon::fromTheme(QStringLiteral("network-wireless-symbolic"),
                                               QIcon::fromTheme(QStringLiteral("network-wireless")))
                                  .pixmap(16, 16));
        setTextColor(m_hint, palette().color(QPalette::PlaceholderText));
    }
}

} // namespace MacKivo
