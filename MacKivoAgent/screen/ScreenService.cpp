#include "MacKivoAgent/screen/ScreenService.h"

#include "MacKivoAgent/screen/Logging.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/screen/VideoPacket.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTimer>


namespace MacKivo {

using KivoWire::Channel;
using KivoWire::InputEvent;
using KivoWire::PeerLink;
using KivoWire::ScreenMessage;
using KivoWire::VideoPacket;

namespace {

void send(const PeerLink& link, ScreenMessage message) { link.send(message, Channel::screen); }

void sendStopped(const PeerLink& link, const QString& reason)
{
    send(link, ScreenMessage{ScreenMessage::stopped{reason.toStdString()}});
}

} // namespace

ScreenService::ScreenService() : ScreenService(Options{}) {}

ScreenService::ScreenService(Options options) : m_options(std::move(options))
{
    if (m_options.hasDisplay) {
        if (!m_options.lockMonitor)
            m_options.lockMonitor = ScreenLockMonitor::system();
        if (!m_options.clipboard)
            m_options.clipboard = Clipboard::system();
    }
    if (m_options.lockMonitor)
        connect(m_options.lockMonitor.get(), &ScreenLockMonitor::lockedChanged, this, &ScreenService::setLocked);
    if (m_options.clipboard)
        m_lastChangeCount = m_options.clipboard->changeCount();
    m_clipboardTimer.setInterval(m_options.clipboardPoll);
    connect(&m_clipboardTimer, &QTimer::timeout, this, &ScreenService::pollClipboard);
}

ScreenService::~ScreenService() = default;

std::vector<Channel> ScreenService::channels() const { return {Channel::screen, Channel::input}; }

void ScreenService::receive(const std::shared_ptr<PeerLink>& link, const KivoWire::Frame& frame)
{
    if (m_stopped)
        return;
    // A frame that does not decode is dropped without an answer.
    if (frame.channel == Channel::input) {
        if (auto event = KivoWire::decodeMessage<InputEvent>(frame))
            handleInput(*event, link);
    } else if (auto message = KivoWire::decodeMessage<ScreenMessage>(frame)) {
        handle(*message, link);
    }
}

void ScreenService::handle(const ScreenMessage& message, const std::shared_ptr<PeerLink>& link)
{
    const Key key = link;
    std::visit(KivoWire::overloaded{
        [&](const ScreenMessage::listSources&) {
            if (!m_options.hasDisplay)
                return sendStopped(*link, QString::fromLatin1(noGraphicalSessionText));
            listSources(link);
        },
        [&](const ScreenMessage::start& start) {
            if (!m_options.hasDisplay)
                return sendStopped(*link, QString::fromLatin1(noGraphicalSessionText));
            Request request{start.source, start.maxWidth, start.maxHeight, start.fps, link};
            enqueue(link, [this, request] { return startSession(request); });
        },
        [&](const ScreenMessage::stop&) {
            m_paused.erase(key);
            enqueue(link, [this, key] { return stopSession(key); });
        },
        [&](const ScreenMessage::requestKeyframe&) {
            if (const auto session = m_sessions.find(key); session != m_sessions.end())
                session->second.capturer->requestKeyframe();
        },
        [&](const ScreenMessage::shareClipboard& share) {
            if (!share._0) {
                m_clipboardLinks.erase(key);
                return updateClipboardTimer();
            }
            m_clipboardLinks[key] = link;
            updateClipboardTimer();
            if (m_options.clipboard)
                sendClipboard(*link, m_options.clipboard->text());
        },
        [&](const ScreenMessage::setClipboard& set) {
            if (!m_options.clipboard)
                return;
            m_options.clipboard->setText(QString::fromStdString(set.text));
            // The phone's own text is not sent back to anyone.
            m_lastChangeCount = m_options.clipboard->changeCount();
        },
        [](const ScreenMessage::sources&) {},
        [](const ScreenMessage::started&) {},
        [](const ScreenMessage::stopped&) {},
        [](const ScreenMessage::needsPermission&) {},
        [](const ScreenMessage::clipboard&) {},
        [](const ScreenMessage::textFocus&) {},
    }, message.value);
}

void ScreenService::handleInput(const InputEvent& event, const std::shared_ptr<PeerLink>& link)
{
    const auto found = m_sessions.find(link);
    if (found == m_sessions.end())
        return;
    Session& session = found->second;
    // A shared window is followed as it moves, at most a few times a second and only while input comes.
    const auto now = std::chrono::steady_clock::now();
    if (session.windowID && now - session.lastFrameRefresh > m_options.windowRefresh) {
        if (const auto frame = windowFrame(*session.windowID))
            session.injector->setFrame(*frame);
        session.lastFrameRefresh = now;
    }
    session.injector->post(event);

    // A click or a Tab may have moved the keyboard focus: tell the phone whether it is on text now.
    const bool leftRelease = std::visit(KivoWire::overloaded{
        [](const InputEvent::button& b) { return b._0 == InputEvent::MouseButton::left && !b.down; },
        [](const InputEvent::key& k) { return k.code == 48 && !k.down; },
        [](const auto&) { return false; },
    }, event.value);
    if (leftRelease) {
        InputInjector::enableManualAccessibility();
        probeTextFocus(link);
    }
}

void ScreenService::peerGone(const std::shared_ptr<PeerLink>& link)
{
    const Key key = link;
    m_clipboardLinks.erase(key);
    m_paused.erase(key);
    updateClipboardTimer();
    // What the phone still had waiting is moot; its stream ends after whatever is setting up now.
    if (const auto work = m_work.find(key); work != m_work.end())
        work->second.pending.clear();
    enqueue(link, [this, key] { return stopSession(key); });
}

void ScreenService::stop()
{
    m_stopped = true;
    m_clipboardLinks.clear();
    updateClipboardTimer();
    m_paused.clear();
    for (auto& [key, work] : m_work)
        work.pending.clear();
    // Each capturer ends its stream on the capture thread as it goes.
    m_sessions.clear();
}

void ScreenService::setLocked(bool locked)
{
    if (locked == m_locked)
        return;
    m_locked = locked;
    if (m_stopped)
        return;
    if (locked) {
        if (!m_sessions.empty())
            log(QStringLiteral("Mac locked: pausing screen sharing"));
        std::vector<std::shared_ptr<ScreenCapturer>> capturers;
        for (auto& [key, session] : m_sessions) {
            m_paused[key] = session.request;
            sendStopped(*session.request.link, QString::fromLatin1(pausedText));
            capturers.push_back(session.capturer);
        }
        m_sessions.clear();
        [](std::vector<std::shared_ptr<ScreenCapturer>> capturers) -> QCoro::Task<> {
            for (const auto& capturer : capturers)
                co_await capturer->stop();
        }(std::move(capturers));
        return;
    }
    std::map<Key, Request> paused;
    paused.swap(m_paused);
    if (paused.empty())
        return;
    log(QStringLiteral("Mac unlocked: resuming screen sharing"));
    // Each restart takes its place among its phone's own starts and stops, as if the phone had
    // sent start again.
    for (auto& [key, request] : paused)
        enqueue(request.link, [this, request] { return startSession(request); });
}

void ScreenService::enqueue(const std::shared_ptr<PeerLink>& link, std::function<QCoro::Task<>()> work)
{
    Work& queue = m_work[link];
    queue.pending.push_back(std::move(work));
    if (!queue.running) {
        queue.running = true;
        runWork(link);
    }
}

QCoro::Task<> ScreenService::runWork(Key key)
{
    QPointer self(this);
    while (true) {
        const auto found = m_work.find(key);
        if (found == m_work.end())
            co_return;
        if (found->second.pending.empty()) {
            m_work.erase(found);
            co_return;
        }
        auto work = std::move(found->second.pending.front());
        found->second.pending.pop_front();
        co_await work();
        if (!self)
            co_return;
    }
}

QCoro::Task<> ScreenService::listSources(std::shared_ptr<PeerLink> link)
{
    QPointer self(this);
    const auto sources = co_await ScreenCapturer::sources(m_options.capturer);
    if (!self || m_stopped)
        co_return;
    if (!sources)
        co_return sendStopped(*link, sources.error().description());
    send(*link, ScreenMessage{ScreenMessage::sources{sources->displays, sources->windows}});
}

QCoro::Task<> ScreenService::startSession(Request request)
{
    QPointer self(this);
    const Key key = request.link;
    const auto& link = request.link;
    if (m_stopped)
        co_return;
    if (m_locked) {
        m_paused[key] = request;
        co_return sendStopped(*link, QString::fromLatin1(pausedText));
    }
    co_await stopSession(key);
    if (!self || m_stopped)
        co_return;

    auto capturer = std::make_shared<ScreenCapturer>(m_options.capturer);
    // The video sender, on the capture thread: while the connection holds more than the high-water
    // mark every packet is dropped; the first one after asks for a keyframe and goes only if it can
    // be decoded without what was dropped.
    auto dropping = std::make_shared<std::atomic<bool>>(false);
    capturer->output = [link, dropping, dropped = m_dropped, requestKeyframe = capturer->keyframeRequester()](VideoPacket packet) {
        if (link->queuedBytes() > highWaterMark) {
            dropping->store(true);
            ++*dropped;
            return;
        }
        if (dropping->exchange(false)) {
            requestKeyframe();
            if (const auto* picture = std::get_if<VideoPacket::picture>(&packet.value); picture && !picture->isKeyframe) {
                ++*dropped;
                return;
            }
        }
        if (auto frame = packet.toFrame())
            link->send(std::move(*frame));
    };
    capturer->stopped = [link](QString reason) { sendStopped(*link, reason); };

    const auto result = co_await capturer->start(request.source, request.maxWidth, request.maxHeight, request.fps);
    if (!self || m_stopped)
        co_return;
    if (!result) {
        if (std::holds_alternative<ScreenCapturer::Failure::permission>(result.error().value))
            co_return send(*link, ScreenMessage{ScreenMessage::needsPermission{result.error().description().toStdString()}});
        co_return sendStopped(*link, result.error().description());
    }
    if (m_locked) {
        co_await capturer->stop();
        if (!self || m_stopped)
            co_return;
        m_paused[key] = request;
        co_return sendStopped(*link, QString::fromLatin1(pausedText));
    }

    auto injector = std::make_unique<InputInjector>(result->frame);
    injector->onUntypableText([this] { log(QString::fromLatin1(untypableText)); });
    m_sessions.insert_or_assign(key, Session{capturer, std::move(injector), request, result->windowID, {}});
    send(*link, ScreenMessage{ScreenMessage::started{request.source, result->width, result->height}});
    log(QString::fromStdString(link->deviceName) + QStringLiteral(" is viewing the screen (%1×%2)").arg(result->width).arg(result->height));
}

QCoro::Task<> ScreenService::stopSession(Key key)
{
    // A stop also ends a restart that a lock had put aside.
    m_paused.erase(key);
    const auto found = m_sessions.find(key);
    if (found == m_sessions.end())
        co_return;
    const std::shared_ptr<ScreenCapturer> capturer = found->second.capturer;
    m_sessions.erase(found);
    co_await capturer->stop();
}

QCoro::Task<> ScreenService::probeTextFocus(std::shared_ptr<PeerLink> link)
{
    QPointer self(this);
    co_await QCoro::sleepFor(m_options.focusProbeDelay);
    if (!self || m_stopped)
        co_return;
    const bool focused = co_await QtConcurrent::run(&InputInjector::isTextFocused);
    if (!self || m_stopped || !m_sessions.contains(link))
        co_return;
    send(*link, ScreenMessage{ScreenMessage::textFocus{focused}});
}

void ScreenService::updateClipboardTimer()
{
    if (m_clipboardLinks.empty() || !m_options.clipboard)
        m_clipboardTimer.stop();
    else if (!m_clipboardTimer.isActive())
        m_clipboardTimer.start();
}

void ScreenService::pollClipboard()
{
    const std::uint64_t count = m_options.clipboard->changeCount();
    if (count == m_lastChangeCount)
        return;
    m_lastChangeCount = count;
    // Read once for all the phones: only what changed is read at all.
    const std::optional<QString> text = m_options.clipboard->text();
    for (const auto& [key, link] : m_clipboardLinks)
        sendClipboard(*link, text);
}

void ScreenService::sendClipboard(const PeerLink& link, const std::optional<QString>& text) const
{
    if (!text || text->isEmpty())
        return;
    QByteArray utf8 = text->toUtf8();
    if (utf8.size() > clipboardLimit)
        return;
    send(link, ScreenMessage{ScreenMessage::clipboard{utf8.toStdString()}});
}

} // namespace MacKivo
