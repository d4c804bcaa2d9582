#include "MacKivoAgent/screen/ScreenService.h"

#include "MacKivoAgent/screen/Logging.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/screen/VideoPacket.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTimer>

#include <algorithm>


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

// Why an agent without a display does not share the screen.
QString withoutDisplayText(const ScreenService::Options& options)
{
    return QString::fromLatin1(options.turnedOff ? ScreenService::headlessText : ScreenService::noGraphicalSessionText);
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
    connect(&m_clipboardTimer, &QTimer::timeout, this, [this] { pollClipboard(); });
}

ScreenService::~ScreenService() = default;

std::vector<Channel> ScreenService::channels() const { return {Channel::screen, Channel::input}; }

std::size_t ScreenService::sessionCount() const
{
    return std::size_t(std::ranges::count_if(m_phones, [](const auto& entry) { return entry.second->session.has_value(); }));
}

ScreenService::Phone& ScreenService::phone(const std::shared_ptr<PeerLink>& link)
{
    auto& phone = m_phones[link];
    if (!phone)
        phone = std::make_unique<Phone>(link);
    return *phone;
}

ScreenService::Phone* ScreenService::find(const Key& key)
{
    const auto found = m_phones.find(key);
    return found == m_phones.end() ? nullptr : found->second.get();
}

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
                return sendStopped(*link, withoutDisplayText(m_options));
            listSources(link);
        },
        [&](const ScreenMessage::start& start) {
            if (!m_options.hasDisplay)
                return sendStopped(*link, withoutDisplayText(m_options));
            Request request{start.source, start.maxWidth, start.maxHeight, start.fps};
            enqueue(phone(link), [this, key, request] { return startSession(key, request); });
        },
        [&](const ScreenMessage::stop&) {
            Phone& phone = this->phone(link);
            phone.paused.reset();
            enqueue(phone, [this, key] { return stopSession(key); });
        },
        [&](const ScreenMessage::requestKeyframe&) {
            if (const Phone* phone = find(key); phone && phone->session)
                phone->session->capturer->requestKeyframe();
        },
        [&](const ScreenMessage::shareClipboard& share) {
            // While nobody followed, changes were not counted: the text sent now is the latest one,
            // and is no change for the poll to send again.
            if (share._0 && m_options.clipboard && !m_clipboardTimer.isActive())
                m_lastChangeCount = m_options.clipboard->changeCount();
            phone(link).followsClipboard = share._0;
            updateClipboardTimer();
            if (share._0 && m_options.clipboard)
                shareClipboard(key);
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
    Phone* phone = find(link);
    if (!phone || !phone->session)
        return;
    Session& session = *phone->session;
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
    // What the phone still had waiting is moot, and its stream ends as its state goes; a start
    // setting up now finds the phone gone and ends what it made.
    m_phones.erase(link);
    updateClipboardTimer();
}

void ScreenService::stop()
{
    m_stopped = true;
    // Each capturer ends its stream on the capture thread as it goes.
    m_phones.clear();
    updateClipboardTimer();
}

void ScreenService::setLocked(bool locked)
{
    if (locked == m_locked)
        return;
    m_locked = locked;
    if (m_stopped)
        return;
    if (locked) {
        if (sessionCount() > 0)
            log("Screen locked: pausing screen sharing");
        std::vector<std::shared_ptr<ScreenCapturer>> capturers;
        for (auto& [key, phone] : m_phones) {
            if (!phone->session)
                continue;
            phone->paused = phone->session->request;
            sendStopped(*phone->link, QString::fromLatin1(pausedText));
            capturers.push_back(std::move(phone->session->capturer));
            phone->session.reset();
        }
        [](std::vector<std::shared_ptr<ScreenCapturer>> capturers) -> QCoro::Task<> {
            for (const auto& capturer : capturers)
                co_await capturer->stop();
        }(std::move(capturers));
        return;
    }
    bool resuming = false;
    for (auto& [key, phone] : m_phones) {
        if (!phone->paused)
            continue;
        if (!resuming)
            log("Screen unlocked: resuming screen sharing");
        resuming = true;
        // Each restart takes its place among its phone's own starts and stops, as if the phone had
        // sent start again.
        enqueue(*phone, [this, key, request = *std::exchange(phone->paused, std::nullopt)] { return startSession(key, request); });
    }
}

void ScreenService::enqueue(Phone& phone, std::function<QCoro::Task<>()> work)
{
    phone.work.push_back(std::move(work));
    if (!phone.working) {
        phone.working = true;
        runWork(phone.link);
    }
}

QCoro::Task<> ScreenService::runWork(Key key)
{
    QPointer self(this);
    while (true) {
        Phone* phone = find(key);
        if (!phone)
            co_return;
        if (phone->work.empty()) {
            phone->working = false;
            co_return;
        }
        auto work = std::move(phone->work.front());
        phone->work.pop_front();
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

QCoro::Task<> ScreenService::startSession(Key key, Request request)
{
    QPointer self(this);
    const std::shared_ptr<PeerLink> link = key;
    if (m_stopped || !find(key))
        co_return;
    if (m_locked) {
        find(key)->paused = request;
        co_return sendStopped(*link, QString::fromLatin1(pausedText));
    }
    auto capturer = std::make_shared<ScreenCapturer>(m_options.capturer);
    // The phone's running stream goes on until the new one can start: a desktop that asks the user
    // first leaves it running while it waits, and when the user has not allowed it.
    capturer->beforeStreaming = [self, key] {
        // (A coroutine without captures: its arguments live in its frame.)
        const auto makeWay = [](QPointer<ScreenService> service, Key phone) -> QCoro::Task<> {
            if (service)
                co_await service->stopSession(phone);
        };
        return makeWay(self, key);
    };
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
    // On the capture thread: the phone hears at once; the session ends on the main thread, so that
    // input no longer reaches what is gone.
    capturer->stopped = [self, link, ended = std::weak_ptr<ScreenCapturer>(capturer)](QString reason) {
        sendStopped(*link, reason);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, link, ended] {
            if (!self || self->m_stopped)
                return;
            if (Phone* phone = self->find(link))
                self->enqueue(*phone, [service = self.data(), link, ended] { return service->endStoppedSession(link, ended); });
        }, Qt::QueuedConnection);
    };

    const auto result = co_await capturer->start(request.source, request.maxWidth, request.maxHeight, request.fps);
    if (!self || m_stopped)
        co_return;
    if (!find(key)) {
        // The phone went meanwhile.
        co_await capturer->stop();
        co_return;
    }
    if (!result) {
        if (std::holds_alternative<ScreenCapturer::Failure::permission>(result.error().value))
            co_return send(*link, ScreenMessage{ScreenMessage::needsPermission{result.error().description().toStdString()}});
        // Any other failure ends what the phone had running, as the phone is told.
        co_await stopSession(key);
        if (!self || m_stopped)
            co_return;
        co_return sendStopped(*link, result.error().description());
    }
    if (m_locked) {
        co_await capturer->stop();
        if (!self || m_stopped)
            co_return;
        if (Phone* phone = find(key))
            phone->paused = request;
        co_return sendStopped(*link, QString::fromLatin1(pausedText));
    }

    auto injector = std::make_unique<InputInjector>(result->frame);
    injector->onUntypableText([this] { log(untypableText); });
    find(key)->session = Session{capturer, std::move(injector), request, result->windowID, {}};
    send(*link, ScreenMessage{ScreenMessage::started{request.source, result->width, result->height}});
    log("%1 is viewing the screen (%2×%3)", link->deviceName, result->width, result->height);
}

QCoro::Task<> ScreenService::stopSession(Key key)
{
    Phone* phone = find(key);
    if (!phone)
        co_return;
    // A stop also ends a restart that a lock had put aside.
    phone->paused.reset();
    if (!phone->session)
        co_return;
    const std::shared_ptr<ScreenCapturer> capturer = phone->session->capturer;
    phone->session.reset();
    co_await capturer->stop();
}

QCoro::Task<> ScreenService::endStoppedSession(Key key, std::weak_ptr<ScreenCapturer> ended)
{
    // Only the stream that stopped: the phone may have started another since.
    const Phone* phone = find(key);
    const std::shared_ptr<ScreenCapturer> capturer = ended.lock();
    if (phone && phone->session && capturer && phone->session->capturer == capturer)
        co_await stopSession(key);
}

QCoro::Task<> ScreenService::probeTextFocus(Key key)
{
    QPointer self(this);
    co_await QCoro::sleepFor(m_options.focusProbeDelay);
    if (!self || m_stopped)
        co_return;
    const bool focused = co_await QtConcurrent::run(&InputInjector::isTextFocused);
    if (!self || m_stopped)
        co_return;
    if (const Phone* phone = find(key); phone && phone->session)
        send(*phone->link, ScreenMessage{ScreenMessage::textFocus{focused}});
}

QCoro::Task<> ScreenService::shareClipboard(Key key)
{
    QPointer self(this);
    const std::shared_ptr<Clipboard> clipboard = m_options.clipboard;
    const std::optional<QString> text = co_await clipboard->text();
    if (!self || m_stopped)
        co_return;
    if (const Phone* phone = find(key); phone && phone->followsClipboard)
        sendClipboard(*phone->link, text);
}

void ScreenService::updateClipboardTimer()
{
    const bool following = std::ranges::any_of(m_phones, [](const auto& entry) { return entry.second->followsClipboard; });
    if (!following || !m_options.clipboard)
        m_clipboardTimer.stop();
    else if (!m_clipboardTimer.isActive())
        m_clipboardTimer.start();
}

QCoro::Task<> ScreenService::pollClipboard()
{
    // One read at a time: a holder that is slow to answer is not asked again meanwhile.
    if (m_readingClipboard)
        co_return;
    const std::uint64_t count = m_options.clipboard->changeCount();
    if (count == m_lastChangeCount)
        co_return;
    m_lastChangeCount = count;
    QPointer self(this);
    const std::shared_ptr<Clipboard> clipboard = m_options.clipboard;
    m_readingClipboard = true;
    // Read once for all the phones: only what changed is read at all.
    const std::optional<QString> text = co_await clipboard->text();
    if (!self)
        co_return;
    m_readingClipboard = false;
    if (m_stopped)
        co_return;
    for (const auto& [key, phone] : m_phones)
        if (phone->followsClipboard)
            sendClipboard(*phone->link, text);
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
