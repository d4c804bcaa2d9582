// nimbrel-phone's screen commands: the displays and windows to share, a stream recorded into a file,
// the pointer and keyboard, and the clipboard.
#include "PhoneCommand.h"
#include "Printable.h"
#include "VideoFileWriter.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/screen/MacKeyCode.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <expected>
#include <map>

#include <unistd.h>

namespace KivoPhone {

using KivoWire::Channel;
using KivoWire::InputEvent;
using KivoWire::KeyModifiers;
using KivoWire::ScreenMessage;
using KivoWire::ScreenSource;
using KivoWire::VideoPacket;
using State = KivoWire::PhoneClient::State;

namespace {

using Printable::visible;

// The stream an input command runs while it sends its events: the pointer goes by the display's own
// coordinates, whatever the picture, so the smallest picture and rate do.
constexpr std::int64_t inputStreamWidth = 640;
constexpr std::int64_t inputStreamHeight = 360;
constexpr std::int64_t inputStreamFps = 1;
// Key codes are seven bits: the agent knows none above this one.
constexpr uint highestKeyCode = 127;
// How often a recording's progress line is redrawn on a terminal.
constexpr std::chrono::milliseconds progressInterval{250};

QString sourceText(const ScreenSource& source)
{
    return std::visit(KivoWire::overloaded{
        [](const ScreenSource::display& d) { return QStringLiteral("display:%1").arg(d.id); },
        [](const ScreenSource::window& w) { return QStringLiteral("window:%1").arg(w.id); },
        [](const ScreenSource::app& a) { return "app:" + visible(a.bundleID); },
    }, source.value);
}

// "display:ID" and "window:ID" (decimal, or hexadecimal after 0x), "app:APPID" (the bundle id the
// agent lists for a window: on X11 the first name in its WM_CLASS).
std::optional<ScreenSource> parseSource(const QString& text)
{
    const qsizetype colon = text.indexOf(':');
    const QString kind = text.left(colon);
    const QString rest = text.mid(colon + 1);
    if (colon < 0 || rest.isEmpty())
        return std::nullopt;
    if (kind == QLatin1String("app"))
        return ScreenSource{ScreenSource::app{rest.toStdString()}};
    bool ok = false;
    const bool hex = rest.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const std::uint32_t id = hex ? rest.mid(2).toUInt(&ok, 16) : rest.toUInt(&ok, 10);
    if (!ok || (hex && rest.size() == 2))
        return std::nullopt;
    if (kind == QLatin1String("display"))
        return ScreenSource{ScreenSource::display{id}};
    if (kind == QLatin1String("window"))
        return ScreenSource{ScreenSource::window{id}};
    return std::nullopt;
}

// A fraction of the display, 0 to 1.
std::optional<double> fraction(const QString& text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0 || value > 1)
        return std::nullopt;
    return value;
}

std::optional<KeyModifiers> modifier(const QString& name)
{
    static const std::map<QString, KeyModifiers> names = {
        {"command", KeyModifiers::command}, {"cmd", KeyModifiers::command},
        {"option", KeyModifiers::option},   {"alt", KeyModifiers::option},
        {"control", KeyModifiers::control}, {"ctrl", KeyModifiers::control},
        {"shift", KeyModifiers::shift},
    };
    const auto found = names.find(name.trimmed().toLower());
    return found == names.end() ? std::nullopt : std::optional(found->second);
}

struct Key {
    std::uint16_t code = 0;
    KeyModifiers modifiers;
};

// A key code (a number), a key's name, or the key that types one character (with Shift if it needs
// it); why not, for anything else.
std::expected<Key, QString> parseKey(const QString& text)
{
    namespace Code = KivoWire::MacKeyCode;
    if (!text.isEmpty() && std::ranges::all_of(text, [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        bool ok = false;
        const uint number = text.toUInt(&ok);
        if (!ok || number > highestKeyCode)
            return std::unexpected(QStringLiteral("Not a key code: %1 (key codes go from 0 to %2)").arg(text).arg(highestKeyCode));
        return Key{std::uint16_t(number), {}};
    }
    static const std::map<QString, std::uint16_t> names = {
        {"return", Code::returnKey}, {"enter", Code::returnKey}, {"tab", Code::tab}, {"space", Code::space},
        {"delete", Code::deleteKey}, {"backspace", Code::deleteKey}, {"forwarddelete", Code::forwardDelete},
        {"escape", Code::escape}, {"esc", Code::escape}, {"home", Code::home}, {"end", Code::end},
        {"pageup", Code::pageUp}, {"pagedown", Code::pageDown}, {"left", Code::leftArrow},
        {"right", Code::rightArrow}, {"up", Code::upArrow}, {"down", Code::downArrow},
    };
    const QString name = text.toLower();
    if (const auto found = names.find(name); found != names.end())
        return Key{found->second, {}};
    static const QRegularExpression functionKey(QStringLiteral("^f([1-9]|1[0-2])$"));
    if (const auto match = functionKey.match(name); match.hasMatch())
        return Key{Code::functionKeys[std::size_t(match.captured(1).toInt() - 1)], {}};
    if (const auto stroke = Code::forCharacter(text))
        return Key{stroke->code, stroke->shift ? KeyModifiers::shift : KeyModifiers{}};
    return std::unexpected(QStringLiteral("Not a key: %1 (a key code, a key's name such as return or f5, or one character)")
                               .arg(visible(text.toStdString())));
}

// The agent's answers that end a screen request: `stopped` and `needsPermission`, with their text.
std::optional<QString> refusal(const ScreenMessage& message)
{
    if (const auto* stopped = std::get_if<ScreenMessage::stopped>(&message.value))
        return stopped->reason ? visible(*stopped->reason) : QStringLiteral("The agent stopped sharing the screen.");
    if (const auto* permission = std::get_if<ScreenMessage::needsPermission>(&message.value))
        return visible(permission->message);
    return std::nullopt;
}

// The display shared unless told otherwise: the main one, else the first; nothing without displays.
std::optional<std::uint32_t> mainDisplay(const ScreenMessage::sources& sources)
{
    const auto& displays = sources.displays;
    if (displays.empty())
        return std::nullopt;
    const auto main = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.isMain; });
    return (main != displays.end() ? *main : displays.front()).id;
}

// The answer that follows a listing request: the agent has handled everything sent before it.
bool answersListing(const ScreenMessage& message)
{
    return std::holds_alternative<ScreenMessage::sources>(message.value)
        || std::holds_alternative<ScreenMessage::needsPermission>(message.value);
}

QString noDisplayText() { return QStringLiteral("The agent has no display to share."); }

QString cell(const std::string& text) { return text.empty() ? QStringLiteral("-") : visible(text); }

QString sizeText(double width, double height) { return QString::number(width) + 'x' + QString::number(height); }

// Rows in columns as wide as their widest cell, two spaces apart.
QStringList table(const std::vector<QStringList>& rows)
{
    std::vector<qsizetype> widths;
    for (const QStringList& row : rows) {
        widths.resize(std::max(widths.size(), std::size_t(row.size())));
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[std::size_t(i)] = std::max(widths[std::size_t(i)], row[i].size());
    }
    QStringList lines;
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[std::size_t(i)] + 2) : row[i];
        lines << line;
    }
    return lines;
}

QStringList sourcesTable(const ScreenMessage::sources& sources)
{
    QStringList lines;
    if (sources.displays.empty()) {
        lines << QStringLiteral("No displays.");
    } else {
        std::vector<QStringList> rows{{"DISPLAY", "SIZE", "MAIN", "NAME"}};
        for (const KivoWire::DisplayInfo& display : sources.displays)
            rows.push_back({QString::number(display.id), sizeText(display.width, display.height),
                            display.isMain ? "yes" : "no", cell(display.name)});
        lines << table(rows);
    }
    lines << QString();
    if (sources.windows.empty()) {
        lines << QStringLiteral("No windows.");
    } else {
        std::vector<QStringList> rows{{"WINDOW", "SIZE", "APP", "APP ID", "TITLE"}};
        for (const KivoWire::WindowInfo& window : sources.windows)
            rows.push_back({QString::number(window.id), sizeText(window.width, window.height), cell(window.appName),
                            cell(window.bundleID), cell(window.title)});
        lines << table(rows);
    }
    return lines;
}

// Everything on a file descriptor, to its end.
std::expected<QByteArray, QString> readAll(int fd)
{
    QByteArray bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            return bytes;
        bytes.append(buffer, qsizetype(n));
    }
}

} // namespace

void PhoneCommand::screen(const CommandLine::Parsed& parsed, std::chrono::milliseconds timeout)
{
    const QString& command = parsed.command;
    const QStringList& arguments = parsed.arguments;
    if (command == QLatin1String("screen sources"))
        return screenSources(timeout);

    if (command == QLatin1String("screen record")) {
        const auto duration = parsed.value("--seconds");
        const auto path = parsed.value("--out");
        if (!duration || !path)
            return fail(usage, QStringLiteral("screen record needs --seconds and --out"));
        ScreenMessage::start request{ScreenSource{}, defaultRecordWidth, defaultRecordHeight, defaultRecordFps};
        std::optional<ScreenSource> source;
        if (const auto text = parsed.value("--source"); text && !(source = parseSource(*text)))
            return fail(usage, QStringLiteral("Not a source: %1 (display:ID, window:ID or app:APPID)").arg(visible(text->toStdString())));
        if (const auto size = parsed.value("--size")) {
            static const QRegularExpression pattern(QStringLiteral("^([1-9][0-9]{0,4})[xX]([1-9][0-9]{0,4})$"));
            const auto match = pattern.match(*size);
            if (!match.hasMatch())
                return fail(usage, QStringLiteral("Not a size: %1 (WIDTHxHEIGHT, such as 1280x720)").arg(*size));
            request.maxWidth = match.captured(1).toInt();
            request.maxHeight = match.captured(2).toInt();
        }
        if (const auto fps = parsed.value("--fps")) {
            bool ok = false;
            request.fps = fps->toInt(&ok);
            if (!ok || request.fps < 1 || request.fps > 1000)
                return fail(usage, QStringLiteral("Not a frame rate: %1 (pictures a second, such as 30)").arg(*fps));
        }
        const auto limit = parseSeconds(*duration);
        if (!limit)
            return fail(usage, QStringLiteral("Not a number of seconds: %1").arg(*duration));
        if (path->isEmpty())
            return fail(usage, QStringLiteral("--out needs a file name"));
        if (!VideoFileWriter::containerFor(*path))
            return fail(usage, QStringLiteral("Not a recording file: %1 (FILE.mp4, FILE.mkv or FILE.h264)").arg(*path));
        return screenRecord(source, std::move(request), *limit, *path, timeout);
    }

    if (command == QLatin1String("input move") || command == QLatin1String("input click")) {
        std::optional<PointerPosition> at;
        if (arguments.size() == 1)
            return fail(usage, QStringLiteral("input click takes both X and Y, or neither"));
        if (arguments.size() == 2) {
            const auto x = fraction(arguments[0]);
            const auto y = fraction(arguments[1]);
            if (!x || !y)
                return fail(usage, QStringLiteral("Not a position: %1 %2 (fractions of the display from 0 to 1, such as 0.5 0.5)")
                                       .arg(arguments[0], arguments[1]));
            at = PointerPosition{*x, *y};
        }
        if (command == QLatin1String("input move"))
            return input({InputEvent{InputEvent::move{at->x, at->y}}}, at, timeout);
        if (!at) {
            // Where this phone last put the pointer; the middle when it never did or cannot tell.
            const auto stored = m_config.pointer();
            at = stored && *stored ? **stored : PointerPosition{};
        }
        const auto button = parsed.isSet("--right") ? InputEvent::MouseButton::right : InputEvent::MouseButton::left;
        return input({InputEvent{InputEvent::button{button, true, at->x, at->y, 1}},
                      InputEvent{InputEvent::button{button, false, at->x, at->y, 1}}},
                     at, timeout);
    }

    if (command == QLatin1String("input type"))
        return input({InputEvent{InputEvent::text{arguments[0].toStdString()}}}, std::nullopt, timeout);

    if (command == QLatin1String("input key")) {
        auto key = parseKey(arguments[0]);
        if (!key)
            return fail(usage, key.error());
        for (const QString& value : parsed.values("--mod")) {
            for (const QString& name : value.split(',')) {
                const auto member = modifier(name);
                if (!member)
                    return fail(usage, QStringLiteral("Not a modifier: %1 (command, option, control or shift)").arg(name));
                key->modifiers.insert(*member);
            }
        }
        return input({InputEvent{InputEvent::key{key->code, true, key->modifiers}},
                      InputEvent{InputEvent::key{key->code, false, key->modifiers}}},
                     std::nullopt, timeout);
    }

    if (command == QLatin1String("clipboard get"))
        return clipboardGet(timeout);
    if (command == QLatin1String("clipboard follow"))
        return clipboardFollow(timeout);
    // clipboard set
    QString text = arguments[0];
    if (text == QLatin1String("-")) {
        const auto read = readAll(inputFd);
        if (!read)
            return fail(failure, QStringLiteral("Couldn't read the text: %1").arg(read.error()));
        text = QString::fromUtf8(*read);
    }
    clipboardSet(text, timeout);
}

void PhoneCommand::askScreen(std::vector<ScreenMessage> requests, std::chrono::milliseconds timeout,
                             std::function<void(const ScreenMessage&)> answered, std::function<void(const VideoPacket&)> video)
{
    if (!loadPairing())
        return;
    startClient(timeout);
    m_client->onFrame = [answered, video](const KivoWire::Frame& frame) {
        if (frame.channel == Channel::video) {
            if (video)
                if (const auto packet = VideoPacket::fromFrame(frame))
                    video(*packet);
            return;
        }
        if (frame.channel != Channel::screen)
            return;
        if (const auto message = KivoWire::decodeMessage<ScreenMessage>(frame))
            answered(*message);
    };
    failWhenLost();
    whenConnected([this, requests] {
        for (const ScreenMessage& request : requests)
            if (m_client)
                m_client->send(request, Channel::screen);
    });
    m_deadline.start(timeout);
    m_client->connect(*m_agent);
}

void PhoneCommand::afterAgentRead(std::function<void()> then)
{
    const auto id = m_client ? m_client->ping() : std::nullopt;
    // Not connected: nothing more reaches the agent, and a lost connection has ended the command.
    if (!id)
        return then();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(m_client.data(), &SharedConnection::pongReceived, this, [id, then, connection](quint64 answered) {
        if (answered != *id)
            return;
        const auto run = then;
        QObject::disconnect(*connection);
        run();
    });
}

void PhoneCommand::failWhenLost()
{
    connect(m_client.data(), &SharedConnection::stateChanged, this, [this] {
        if (m_client && m_connectedOnce && !m_client->state().is<State::connected>())
            fail(noAnswer, QStringLiteral("Connection to %1 lost").arg(visible(m_agent->name)));
    });
}

void PhoneCommand::screenSources(std::chrono::milliseconds timeout)
{
    askScreen({ScreenMessage{ScreenMessage::listSources{}}}, timeout, [this](const ScreenMessage& message) {
        if (const auto* sources = std::get_if<ScreenMessage::sources>(&message.value)) {
            for (const QString& line : sourcesTable(*sources))
                if (out)
                    out(line);
            return finish(success);
        }
        if (const auto reason = refusal(message))
            fail(failure, *reason);
    });
}

void PhoneCommand::screenRecord(std::optional<ScreenSource> source, ScreenMessage::start request,
                                std::chrono::milliseconds duration, const QString& path, std::chrono::milliseconds timeout)
{
    // The recording lasts `duration` from the capture of its first picture (until one comes, from
    // the stream's start), and the file lasts as long. On a terminal a line shows how far it has
    // got, redrawn in place.
    struct Recording {
        std::unique_ptr<VideoFileWriter> file;
        QElapsedTimer clock; // the recorder's clock, the file's times are matched with
        bool started = false;
        bool ended = false;
        int progressFd = -1; // the terminal the progress line goes to, when there is one
        bool progressShown = false;

        std::chrono::microseconds now() const { return std::chrono::microseconds(clock.nsecsElapsed() / 1000); }
        // Keeps what was written; leaves no file (and an earlier one as it was) when nothing was.
        std::expected<void, QString> close()
        {
            ended = true;
            clearProgress();
            return file->close(now());
        }
        void showProgress()
        {
            const auto first = file->firstCaptured();
            if (progressFd < 0 || ended || !first)
                return;
            const QString line = QStringLiteral("%1 s, %2 pictures, %3")
                                     .arg(std::chrono::duration<double>(now() - *first).count(), 0, 'f', 1)
                                     .arg(file->pictures())
                                     .arg(QLocale::c().formattedDataSize(file->size(), 1));
            draw("\r" + line.toUtf8() + "\x1b[K");
            progressShown = true;
        }
        void clearProgress()
        {
            if (std::exchange(progressShown, false))
                draw("\r\x1b[K");
        }
        void draw(const QByteArray& bytes) const
        {
            // Only a picture of the progress: a short write is redrawn the next time.
            [[maybe_unused]] const ssize_t written = ::write(progressFd, bytes.constData(), std::size_t(bytes.size()));
        }
    };
    auto opened = VideoFileWriter::open(path, *VideoFileWriter::containerFor(path)); // checked with the arguments
    if (!opened)
        return fail(failure, QStringLiteral("Couldn't write %1: %2").arg(path, opened.error()));
    auto recording = std::make_shared<Recording>();
    recording->file = std::move(*opened);
    recording->clock.start();
    if (::isatty(outputFd))
        recording->progressFd = outputFd;
    // However the command ends (the agent stops the stream, the connection drops, a signal), what was
    // recorded is kept.
    m_atFinish = [recording] {
        if (!recording->ended)
            (void)recording->close();
    };
    // Both timers go with the command; the recording does not hold them.
    auto* limit = new QTimer(this);
    limit->setSingleShot(true);
    limit->setTimerType(Qt::PreciseTimer); // a coarse timer may end a recording up to 5 % early
    auto* progress = new QTimer(this);
    progress->setInterval(progressInterval);
    connect(progress, &QTimer::timeout, this, [recording] { recording->showProgress(); });

    const auto stop = [this, recording, path, progress = QPointer(progress)] {
        if (recording->ended)
            return;
        if (progress)
            progress->stop();
        const bool recorded = recording->file->hasStarted();
        if (const auto closed = recording->close(); !closed)
            return fail(failure, QStringLiteral("Couldn't write %1: %2").arg(path, closed.error()));
        if (!recorded)
            return fail(failure, QStringLiteral("Stopped before anything was recorded."));
        if (out)
            out(QStringLiteral("Recorded %1 pictures into %2").arg(recording->file->pictures()).arg(path));
        if (!m_client)
            return finish(success);
        m_client->send(ScreenMessage{ScreenMessage::stop{}}, Channel::screen);
        afterAgentRead([this] { finish(success); });
    };
    connect(limit, &QTimer::timeout, this, stop);

    // Without a source, the agent lists its displays first and the main one is recorded.
    if (source)
        request.source = *source;
    const ScreenMessage first = source ? ScreenMessage{request} : ScreenMessage{ScreenMessage::listSources{}};
    askScreen({first}, timeout,
              [this, recording, request, path, duration, limit, listed = false](const ScreenMessage& message) mutable {
                  if (recording->ended || !m_client)
                      return;
                  if (const auto* sources = std::get_if<ScreenMessage::sources>(&message.value)) {
                      if (std::exchange(listed, true))
                          return;
                      if (const auto chosen = startOnMainDisplay(*sources, request))
                          request.source = *chosen; // (named when the recording starts)
                      return;
                  }
                  if (const auto* started = std::get_if<ScreenMessage::started>(&message.value)) {
                      if (std::exchange(recording->started, true))
                          return;
                      m_deadline.stop();
                      if (out)
                          out(QStringLiteral("Recording %1 at %2x%3 into %4")
                                  .arg(sourceText(request.source)).arg(started->width).arg(started->height).arg(path));
                      limit->start(duration);
                      return;
                  }
                  if (const auto reason = refusal(message))
                      fail(failure, *reason);
              },
              [this, recording, path, duration, limit, progress](const VideoPacket& packet) {
                  if (recording->ended)
                      return;
                  const std::int64_t before = recording->file->pictures();
                  if (const auto written = recording->file->write(packet, recording->now()); !written) {
                      recording->ended = true;
                      recording->clearProgress();
                      return fail(failure, QStringLiteral("Couldn't write %1: %2").arg(path, written.error()));
                  }
                  const auto first = recording->file->firstCaptured();
                  if (recording->file->pictures() == before || !first)
                      return;
                  // Each picture may tell a little better when the first one was captured.
                  const auto left = *first + duration - recording->now();
                  limit->start(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(0)));
                  if (before == 0) {
                      recording->showProgress();
                      progress->start();
                  }
              });
    // Ctrl-C ends the recording early, as its time would.
    m_interrupt = stop;
    watchSignals();
}

std::optional<ScreenSource> PhoneCommand::startOnMainDisplay(const ScreenMessage::sources& sources, ScreenMessage::start start)
{
    const auto id = mainDisplay(sources);
    if (!id) {
        fail(failure, noDisplayText());
        return std::nullopt;
    }
    start.source = ScreenSource{ScreenSource::display{*id}};
    m_client->send(ScreenMessage{start}, Channel::screen);
    return start.source;
}

void PhoneCommand::input(std::vector<InputEvent> events, std::optional<PointerPosition> pointer, std::chrono::milliseconds timeout)
{
    // The agent takes input only from a phone that views the screen: the main display is shared
    // while the events go, and the stream ends once the agent has read them.
    askScreen({ScreenMessage{ScreenMessage::listSources{}}}, timeout,
              [this, events, pointer, listed = false, sent = false](const ScreenMessage& message) mutable {
                  if (!m_client)
                      return;
                  if (const auto* sources = std::get_if<ScreenMessage::sources>(&message.value)) {
                      if (std::exchange(listed, true))
                          return;
                      startOnMainDisplay(*sources, ScreenMessage::start{{}, inputStreamWidth, inputStreamHeight, inputStreamFps});
                      return;
                  }
                  if (std::holds_alternative<ScreenMessage::started>(message.value)) {
                      if (std::exchange(sent, true))
                          return;
                      for (const InputEvent& event : events)
                          m_client->send(event, Channel::input);
                      afterAgentRead([this, pointer] {
                          if (!m_client)
                              return;
                          if (pointer)
                              if (const auto saved = m_config.savePointer(*pointer); !saved && err)
                                  err(QStringLiteral("Couldn't keep the pointer's position: %1")
                                          .arg(QString::fromStdString(saved.error().description())));
                          m_client->send(ScreenMessage{ScreenMessage::stop{}}, Channel::screen);
                          afterAgentRead([this] { finish(success); });
                      });
                      return;
                  }
                  if (const auto reason = refusal(message))
                      fail(failure, *reason);
              });
}

void PhoneCommand::clipboardGet(std::chrono::milliseconds timeout)
{
    // Asked to share its clipboard, the agent sends the text at once, before it answers the listing
    // asked for next: that answer without a text before it means the clipboard holds none. The
    // listing's stopped tells why there is no clipboard to read (an agent without a desktop).
    askScreen({ScreenMessage{ScreenMessage::shareClipboard{true}}, ScreenMessage{ScreenMessage::listSources{}}}, timeout,
              [this, answered = false](const ScreenMessage& message) mutable {
                  if (answered || !m_client)
                      return;
                  const auto release = [this](int code) {
                      m_client->send(ScreenMessage{ScreenMessage::shareClipboard{false}}, Channel::screen);
                      afterAgentRead([this, code] { finish(code); });
                  };
                  if (const auto* clipboard = std::get_if<ScreenMessage::clipboard>(&message.value)) {
                      answered = true;
                      QString text = Printable::lines(clipboard->text);
                      if (text.endsWith('\n'))
                          text.chop(1);
                      if (out)
                          out(text);
                      return release(success);
                  }
                  if (answersListing(message)) {
                      answered = true;
                      if (err)
                          err(QStringLiteral("The clipboard holds no text."));
                      return release(failure);
                  }
                  if (const auto reason = refusal(message))
                      fail(failure, *reason);
              });
}

void PhoneCommand::clipboardSet(const QString& text, std::chrono::milliseconds timeout)
{
    const ScreenMessage request{ScreenMessage::setClipboard{text.toStdString()}};
    if (!KivoWire::makeFrame(Channel::screen, request))
        return fail(failure, QStringLiteral("The text is too long to send."));
    // The agent answers nothing to the text; the listing after it tells that it has been read, or why
    // the agent has no clipboard.
    askScreen({request, ScreenMessage{ScreenMessage::listSources{}}}, timeout, [this](const ScreenMessage& message) {
        if (answersListing(message))
            return finish(success);
        if (const auto reason = refusal(message))
            fail(failure, *reason);
    });
}

void PhoneCommand::clipboardFollow(std::chrono::milliseconds timeout)
{
    // One line for each text, its line breaks shown as \n, so that every line is one copy.
    askScreen({ScreenMessage{ScreenMessage::shareClipboard{true}}, ScreenMessage{ScreenMessage::listSources{}}}, timeout,
              [this](const ScreenMessage& message) {
                  if (const auto* clipboard = std::get_if<ScreenMessage::clipboard>(&message.value)) {
                      if (out)
                          out(visible(clipboard->text));
                      return;
                  }
                  if (answersListing(message))
                      return m_deadline.stop();
                  if (const auto reason = refusal(message))
                      fail(failure, *reason);
              });
    // Ctrl-C is the way out, and a success.
    m_interrupt = [this] {
        if (!m_client)
            return finish(success);
        m_client->send(ScreenMessage{ScreenMessage::shareClipboard{false}}, Channel::screen);
        afterAgentRead([this] { finish(success); });
    };
    watchSignals();
}

} // namespace KivoPhone
