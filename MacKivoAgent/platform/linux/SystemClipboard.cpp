#include "MacKivoAgent/platform/Clipboard.h"

#include "MacKivoAgent/platform/linux/X11Connection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

namespace MacKivo {

namespace {

class QtClipboard final : public Clipboard {
public:
    QtClipboard(QClipboard* clipboard, std::chrono::milliseconds readDeadline)
        : m_clipboard(clipboard)
        , m_readDeadline(readDeadline)
        // Qt's own X11 clipboard waits for the owner on the main thread; a connection of our own
        // reads it off the main thread instead.
        , m_readsX11(QGuiApplication::platformName() == QLatin1String("xcb") && !qEnvironmentVariableIsEmpty("DISPLAY"))
    {
        m_connection = QObject::connect(clipboard, &QClipboard::changed, clipboard, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard)
                ++m_changes;
        });
    }
    ~QtClipboard() override { QObject::disconnect(m_connection); }

    std::uint64_t changeCount() const override { return m_changes; }

    QCoro::Task<std::optional<QString>> text() override
    {
        if (m_readsX11)
            co_return co_await QtConcurrent::run(&X11::clipboardText, m_readDeadline);
        // Elsewhere (a Wayland desktop without Xwayland) Qt reads the offer with its own time-out.
        const QMimeData* data = m_clipboard->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText())
            co_return std::nullopt;
        co_return data->text();
    }

    void setText(const QString& text) override
    {
        const std::uint64_t before = m_changes;
        m_clipboard->setText(text, QClipboard::Clipboard);
        // Taking the selection is announced at once by Qt; count it here if it was not.
        if (m_changes == before)
            ++m_changes;
    }

private:
    QClipboard* m_clipboard;
    std::chrono::milliseconds m_readDeadline;
    bool m_readsX11;
    QMetaObject::Connection m_connection;
    std::uint64_t m_changes = 0;
};

} // namespace

std::shared_ptr<Clipboard> Clipboard::system(std::chrono::milliseconds readDeadline)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return nullptr;
    return std::make_shared<QtClipboard>(QGuiApplication::clipboard(), readDeadline);
}

} // namespace MacKivo
