#pragma once
// On a Wayland desktop only the compositor can show the screen to another program or move its
// pointer. It does both through a remote-desktop session: GNOME through Mutter's own D-Bus
// services (no dialog), other desktops through the desktop portal (the user consents once, then a
// restore token kept in the agent's settings lets later sessions start without asking). A session
// shares one source as a PipeWire stream and takes pointer and keyboard input for it.
//
// Main thread: sessions are opened, used and closed there.

#include "MacKivoAgent/platform/ScreenCapture.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

namespace MacKivo::Wayland {

// Why a session could not be opened. `needsPermission`: the desktop's consent is pending or was
// refused; the text says what the user can do.
struct SessionError {
    QString text;
    bool needsPermission = false;
};

// How a session's stream shows the pointer: drawn into its pictures by the compositor, or sent
// beside them (PipeWire's cursor metadata: position, hot spot and, when it changed, the image) for
// the capture to draw. With metadata a compositor that shows its pointer on a plane of its own sends
// a pointer moving over a still screen without a new picture (one that draws the pointer itself, a
// headless Mutter among them, still sends whole pictures, only without the pointer).
enum class CursorMode { embedded, metadata };

class RemoteDesktopSession : public QObject {
    Q_OBJECT
public:
    enum class Axis { vertical = 0, horizontal = 1 };

    // The PipeWire remote the stream is on: a new descriptor the caller owns, or -1 for the user's
    // own PipeWire daemon.
    virtual int openPipeWireRemote() = 0;
    // The stream's PipeWire node.
    virtual std::uint32_t node() const = 0;
    // Where the shared source lies in the global display space (logical pixels).
    virtual ScreenRect frame() const = 0;

    // Input for the shared source. Motion is absolute, in pixels relative to the source's top-left
    // corner. Buttons are evdev codes (BTN_LEFT 0x110, BTN_RIGHT 0x111, BTN_MIDDLE 0x112); a
    // discrete axis step is one wheel click (positive: down or right); keys are keysyms, which the
    // compositor turns into key codes of the desktop's current keymap.
    virtual void pointerMotion(double x, double y) = 0;
    virtual void pointerButton(int evdevCode, bool down) = 0;
    virtual void pointerAxisDiscrete(Axis axis, int steps) = 0;
    virtual void keyboardKeysym(std::uint32_t keysym, bool down) = 0;
    // Whether every character's keysym can be typed, also those the desktop's keymap lacks (the
    // session's keyboard brings its own keymap).
    virtual bool typesAnyCharacter() const { return false; }
    // How the stream shows the pointer. Fixed when the session starts: callable from any thread.
    virtual CursorMode cursorMode() const { return CursorMode::embedded; }

signals:
    // The compositor ended the session (or its service went away). Emitted once.
    void closed();
};

// Sessions are shared by the capture stream (on the capture thread) and remote input: the last
// holder may be on any thread, so the session is deleted on its own thread. Its destructor closes
// the compositor's session.
template <class Session, class... Args>
std::shared_ptr<Session> makeSession(Args&&... args)
{
    return std::shared_ptr<Session>(new Session(std::forward<Args>(args)...),
                                    [](Session* session) { session->deleteLater(); });
}

// A session just opened. (In a struct: an awaited std::expected holding a shared_ptr itself does not
// compile with GCC 12.)
struct OpenedSession {
    std::shared_ptr<RemoteDesktopSession> session;
};

// Opens sessions of one kind (Mutter's services, or the portal).
class RemoteDesktop {
public:
    virtual ~RemoteDesktop() = default;
    // What can be shared: the displays (and windows, where the backend can list them). Blocks for a
    // few round trips; callable from any thread.
    virtual std::expected<ShareableContent, ScreenPlatformError> shareableContent() = 0;
    // A started session sharing `target` (found in shareableContent()). Never blocks the main
    // thread, also while the desktop asks the user.
    virtual QCoro::Task<std::expected<OpenedSession, SessionError>> open(CaptureStream::Target target) = 0;
    // The name `status` and the log give the backend.
    virtual QString name() const = 0;
};

} // namespace MacKivo::Wayland
