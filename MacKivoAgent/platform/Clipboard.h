#pragma once
// The user's clipboard as plain text, with a counter of its changes. On Linux: the CLIPBOARD
// selection through QClipboard, which needs a QGuiApplication; on X11 (Xwayland included) its text
// is read over a connection of its own, off the main thread.
//
// X11 keeps no copy of a selection: the program that set it answers for it. Text a phone sets is
// therefore owned by the agent and stays on the clipboard while the agent runs; when the agent
// ends, it goes (unless a clipboard manager took a copy). A program that holds the clipboard may
// also never answer: a read gives up after its deadline.

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace MacKivo {

class Clipboard {
public:
    // How long the program holding the clipboard may take to hand over its text.
    static constexpr std::chrono::milliseconds defaultReadDeadline{1000};
    // The longest text a phone is sent, in UTF-8 bytes: a read may give up on a longer one.
    static constexpr qsizetype textLimit = 1000000;

    virtual ~Clipboard() = default;
    // Raised on every change notice, whoever made the change.
    virtual std::uint64_t changeCount() const = 0;
    // The plain-text content; nothing when the clipboard holds no text (an image, files, nothing),
    // or when its holder did not hand it over within the deadline. Never blocks the caller.
    virtual QCoro::Task<std::optional<QString>> text() = 0;
    // Replaces the content with the text; the counter is raised before this returns.
    virtual void setText(const QString& text) = 0;

    // The user's clipboard; nothing without a graphical session (no QGuiApplication). Main thread.
    static std::shared_ptr<Clipboard> system(std::chrono::milliseconds readDeadline = defaultReadDeadline);
};

} // namespace MacKivo
