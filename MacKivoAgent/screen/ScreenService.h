#pragma once

#include "MacKivoAgent/Service.h"
#include "MacKivoAgent/platform/Clipboard.h"
#include "MacKivoAgent/platform/ScreenLock.h"
#include "MacKivoAgent/screen/InputInjector.h"
#include "MacKivoAgent/screen/ScreenCapturer.h"
#include "MacKivoAgent/screen/ScreenlessService.h"

#include "KivoWire/screen/InputEvent.h"
#include "KivoWire/screen/ScreenMessage.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace MacKivo {

// Screen sharing and remote input (the screen and input channels): each phone runs at most one
// stream of a display or window, drives the pointer and keyboard within it, learns when a text
// field has focus, and may follow the clipboard. Video is dropped rather than queued while the
// phone's connection is backed up, and recovers through a keyframe; every stream pauses while the
// session is locked and starts again on unlock.
//
// Main thread; the video sender runs on the capture thread.
class ScreenService : public QObject, public Service {
    Q_OBJECT

public:
    // Sent in stopped while the session is locked; the phone shows it as it stands.
    static constexpr const char* pausedText = "Paused while the Mac is locked.";
    // Logged once per stream when typed text held characters the desktop's keyboard layout lacks.
    static constexpr const char* untypableText =
        "Some characters can't be typed on this desktop: its keyboard layout has no keys for them.";
    // Sent in stopped to screen requests of an agent that runs without a graphical session, and of
    // one started with --headless on a computer that has a display.
    static constexpr const char* noGraphicalSessionText = ScreenlessService::noGraphicalSessionText;
    static constexpr const char* headlessText = ScreenlessService::headlessText;
    // Video waits while more than this many bytes are queued on the phone's connection.
    static constexpr qint64 highWaterMark = 1500000;
    // The largest clipboard text sent to a phone, in UTF-8 bytes.
    static constexpr qsizetype clipboardLimit = Clipboard::textLimit;

    struct Options {
        // False: the agent runs without a graphical session; screen requests are answered with
        // noGraphicalSessionText, input is ignored and nothing follows the clipboard.
        bool hasDisplay = true;
        // With hasDisplay false: there is a display, the agent was told not to use it (--headless);
        // screen requests are answered with headlessText instead.
        bool turnedOff = false;
        // Nothing: the session's (the lock notices of the buses, QClipboard).
        std::shared_ptr<ScreenLockMonitor> lockMonitor{};
        std::shared_ptr<Clipboard> clipboard{};
        ScreenCapturer::Options capturer{};
        std::chrono::milliseconds clipboardPoll{500};
        std::chrono::milliseconds focusProbeDelay{150};
        std::chrono::milliseconds windowRefresh{250};
    };

    ScreenService();
    explicit ScreenService(Options options);
    ~ScreenService() override;

    std::vector<KivoWire::Channel> channels() const override;
    void receive(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame) override;
    void peerGone(const std::shared_ptr<KivoWire::PeerLink>& link) override;
    // Ends every stream and clipboard following; nothing more is sent.
    void stop() override;

    void handle(const KivoWire::ScreenMessage& message, const std::shared_ptr<KivoWire::PeerLink>& link);
    void handleInput(const KivoWire::InputEvent& event, const std::shared_ptr<KivoWire::PeerLink>& link);
    // A lock notice; a repeated one does nothing.
    void setLocked(bool locked);

    bool isLocked() const { return m_locked; }
    std::size_t sessionCount() const;
    bool isFollowingClipboard() const { return m_clipboardTimer.isActive(); }
    // Whether the clipboard's text is being read (its holder has not handed it over yet).
    bool isReadingClipboard() const { return m_readingClipboard; }
    // Video packets dropped for backed-up connections so far, every stream counted. Any thread.
    std::uint64_t droppedPackets() const { return m_dropped->load(); }

private:
    struct Request {
        KivoWire::ScreenSource source;
        std::int64_t maxWidth = 0;
        std::int64_t maxHeight = 0;
        std::int64_t fps = 0;
    };
    struct Session {
        std::shared_ptr<ScreenCapturer> capturer;
        std::unique_ptr<InputInjector> injector;
        Request request;
        std::optional<std::uint32_t> windowID;
        std::chrono::steady_clock::time_point lastFrameRefresh; // the distant past at first
    };
    // What the service holds for one phone: made when the phone's link first reaches the service,
    // dropped in peerGone (or at stop). Going, it ends the phone's stream (the capturer ends it on
    // the capture thread) and lets go of the keys and buttons its input holds; work of the phone's
    // still running finds it gone and stops.
    struct Phone {
        explicit Phone(std::shared_ptr<KivoWire::PeerLink> link) : link(std::move(link)) {}
        std::shared_ptr<KivoWire::PeerLink> link;
        std::optional<Session> session;
        std::optional<Request> paused; // a stream put aside while the session is locked
        bool followsClipboard = false;
        // Starts and stops, run one after the other in arrival order.
        std::deque<std::function<QCoro::Task<>()>> work;
        bool working = false;
    };
    // Keyed by the link itself, held until peerGone: a link made later never finds an older one's
    // state, even at the same address.
    using Key = std::shared_ptr<KivoWire::PeerLink>;

    Phone& phone(const std::shared_ptr<KivoWire::PeerLink>& link);
    Phone* find(const Key& key);
    void enqueue(Phone& phone, std::function<QCoro::Task<>()> work);
    QCoro::Task<> runWork(Key key);
    QCoro::Task<> listSources(std::shared_ptr<KivoWire::PeerLink> link);
    QCoro::Task<> startSession(Key key, Request request);
    QCoro::Task<> stopSession(Key key);
    QCoro::Task<> endStoppedSession(Key key, std::weak_ptr<ScreenCapturer> capturer);
    QCoro::Task<> probeTextFocus(Key key);
    QCoro::Task<> shareClipboard(Key key);
    void updateClipboardTimer();
    QCoro::Task<> pollClipboard();
    void sendClipboard(const KivoWire::PeerLink& link, const std::optional<QString>& text) const;

    Options m_options;
    std::map<Key, std::unique_ptr<Phone>> m_phones;
    bool m_locked = false;
    std::uint64_t m_lastChangeCount = 0;
    QTimer m_clipboardTimer;
    bool m_readingClipboard = false;
    bool m_stopped = false;
    std::shared_ptr<std::atomic<std::uint64_t>> m_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace MacKivo
