#include "MacKivoAgent/platform/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>

namespace MacKivo {

namespace {

class QtClipboard final : public Clipboard {
public:
    explicit QtClipboard(QClipboard* clipboard) : m_clipboard(clipboard)
    {
        m_connection = QObject::connect(clipboard, &QClipboard::changed, clipboard, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard)
                ++m_changes;
        });
    }
    ~QtClipboard() override { QObject::disconnect(m_connection); }

    std::uint64_t changeCount() const override { return m_changes; }

    std::optional<QString> text() const override
    {
        const QMimeData* data = m_clipboard->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText())
            return std::nullopt;
        return data->text();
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
    QMetaObject::Connection m_connection;
    std::uint64_t m_changes = 0;
};

} // namespace

std::shared_ptr<Clipboard> Clipboard::system()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return nullptr;
    return std::make_shared<QtClipboard>(QGuiApplication::clipboard());
}

} // namespace MacKivo
