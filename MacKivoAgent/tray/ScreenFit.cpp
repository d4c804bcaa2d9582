#include "MacKivoAgent/tray/ScreenFit.h"

#include <QDialog>
#include <QEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <QVBoxLayout>

namespace MacKivo {

namespace {

// Room left around a window for the title bar and frame the window manager adds.
constexpr int decorationRoom = 48;

QRect freeArea(const QWidget& window)
{
    const QScreen* screen = window.screen();
    return screen ? screen->availableGeometry() : QRect();
}

// Sizes the window to its content whenever the content's size changes.
class ContentFollower : public QObject {
public:
    ContentFollower(QDialog& window, QScrollArea& scroll, QWidget& content)
        : QObject(&window), m_window(window), m_scroll(scroll), m_content(content)
    {
        content.installEventFilter(this);
        fit();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &m_content && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
            fit();
        return false;
    }

private:
    void fit()
    {
        const QSize wanted = m_content.sizeHint().expandedTo(m_content.size());
        const QRect area = freeArea(m_window);
        QSize size = wanted;
        if (area.isValid()) {
            const QSize room = area.size() - QSize(decorationRoom / 2, decorationRoom);
            if (size.height() > room.height())
                size.rwidth() += m_scroll.verticalScrollBar()->sizeHint().width(); // the bar takes no content width
            size = size.boundedTo(room);
        }
        m_window.setFixedSize(size);
        keepOnScreen(m_window);
    }

    QDialog& m_window;
    QScrollArea& m_scroll;
    QWidget& m_content;
};

} // namespace

void setScrollingContent(QDialog& window, QWidget* content)
{
    auto* scroll = new QScrollArea(&window);
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(false);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    new ContentFollower(window, *scroll, *content);
}

void keepOnScreen(QWidget& window)
{
    const QRect area = freeArea(window);
    if (!area.isValid())
        return;
    // (Before the window is first shown its frame is not known yet: its own geometry stands in.)
    const QRect frame = window.frameGeometry().isValid() ? window.frameGeometry() : window.geometry();
    QPoint at = frame.topLeft();
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
    if (at != frame.topLeft())
        window.move(at);
}

} // namespace MacKivo
