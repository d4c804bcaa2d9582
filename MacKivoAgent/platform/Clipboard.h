#pragma once
// The user's clipboard as plain text, with a counter of its changes. On Linux: the X11 CLIPBOARD
// selection through QClipboard, which needs a QGuiApplication.
//
// X11 keeps no copy of a selection: the program that set it answers for it. Text a phone sets is
// therefore owned by the agent and stays on the clipboard while the agent runs; when the agent
// ends, it goes (unless a clipboard manager took a copy).

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace MacKivo {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Raised on every change notice, whoever made the change.
    virtual std::uint64_t changeCount() const = 0;
    // The plain-text content; nothing when the clipboard holds no text (an image, files, nothing).
    virtual std::optional<QString> text() const = 0;
    // Replaces the content with the text; the counter is raised before this returns.
    virtual void setText(const QString& text) = 0;

    // The user's clipboard; nothing without a graphical session (no QGuiApplication). Main thread.
    static std::shared_ptr<Clipboard> system();
};

} // namespace MacKivo
