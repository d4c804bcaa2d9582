#pragma once
// input_probe (tests/MacKivoAgent/screen/input_probe.cpp) started on a desktop, and what it reports,
// line by line: where its parts are, and the pointer, keys and text it sees. click() and type() are
// a phone's steps on a 1920 x 1080 screen, their events handed to `input`, and what the probe then
// saw.

#include "KivoWire/screen/InputEvent.h"

#include <QProcess>
#include <QRect>
#include <QStringList>
#include <QTest>

#include <functional>
#include <optional>

class InputProbe {
public:
    InputProbe(const QProcessEnvironment& environment, const QStringList& arguments = {"--fullscreen"})
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                lines << QString::fromUtf8(m_process.readLine()).trimmed();
        });
        m_process.start(QStringLiteral(INPUT_PROBE_PATH), arguments);
    }
    ~InputProbe()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
    }
    InputProbe(const InputProbe&) = delete;
    InputProbe& operator=(const InputProbe&) = delete;

    bool waitFor(const QString& line, int timeout = 10000)
    {
        return QTest::qWaitFor([&] { return lines.contains(line); }, timeout);
    }
    std::optional<QString> lineStarting(const QString& prefix) const
    {
        for (const QString& line : lines)
            if (line.startsWith(prefix))
                return line;
        return std::nullopt;
    }
    void tell(const QByteArray& command) { m_process.write(command + '\n'); }
    // A part's rectangle from its geometry line.
    QRect geometry(const QString& part) const
    {
        const QStringList fields = lineStarting("geometry " + part + ' ').value_or(QString()).split(' ');
        if (fields.size() != 6)
            return {};
        return {fields[2].toInt(), fields[3].toInt(), fields[4].toInt(), fields[5].toInt()};
    }
    // A point of a part: `within` as fractions of its size, from its top-left corner.
    QPoint pointIn(const QString& part, QPointF within) const
    {
        const QRect rectangle = geometry(part);
        return rectangle.topLeft() + QPoint(int(rectangle.width() * within.x()), int(rectangle.height() * within.y()));
    }
    // The line the field reports for this text.
    static QString textLine(const QString& text) { return QStringLiteral("text ") + QString::fromLatin1(text.toUtf8().toHex()); }
    // The line of a button's press or release at a point (`qtButton`: Qt's number for the button).
    static QString buttonLine(const char* what, int qtButton, QPoint at)
    {
        return QStringLiteral("%1 %2 %3 %4").arg(QLatin1String(what)).arg(qtButton).arg(at.x()).arg(at.y());
    }

    // The field empty and focused, once the probe has done so: it reads commands in order, and says
    // when the focus moves.
    bool focusEmptyField()
    {
        lines.clear();
        tell("clear");
        tell("focus button");
        if (!waitFor("focus button"))
            return false;
        lines.clear();
        tell("focus field");
        return waitFor("focus field");
    }

    // A click as a phone sends it at a pixel: the pointer to it, the button down, the button up.
    void sendClick(QPoint at, KivoWire::InputEvent::MouseButton button)
    {
        using KivoWire::InputEvent;
        const double x = (at.x() + 0.25) / 1920, y = (at.y() + 0.25) / 1080;
        input(InputEvent{InputEvent::move{x, y}});
        input(InputEvent{InputEvent::button{button, true, x, y, 1}});
        input(InputEvent{InputEvent::button{button, false, x, y, 1}});
    }
    // That click, and whether the probe saw the button pressed and released there (within 5 s each).
    bool click(QPoint at, KivoWire::InputEvent::MouseButton button, int qtButton)
    {
        sendClick(at, button);
        return waitFor(buttonLine("press", qtButton, at), 5000) && waitFor(buttonLine("release", qtButton, at), 5000);
    }
    // The cases of a test of click(): the button, Qt's number for it, and where in the pad (as
    // fractions of its size): its centre and near two opposite corners.
    static void clickCases()
    {
        using Button = KivoWire::InputEvent::MouseButton;
        QTest::addColumn<Button>("button");
        QTest::addColumn<int>("qtButton");
        QTest::addColumn<QPointF>("within");
        QTest::newRow("left at the pad's centre") << Button::left << 1 << QPointF(0.5, 0.5);
        QTest::newRow("right near the pad's top-left corner") << Button::right << 2 << QPointF(0.03, 0.04);
        QTest::newRow("left near the pad's bottom-right corner") << Button::left << 1 << QPointF(0.97, 0.96);
    }
    // Text as a phone sends it, and whether the field then showed `shown` (within 5 s).
    bool type(const QString& text, const QString& shown)
    {
        input(KivoWire::InputEvent{KivoWire::InputEvent::text{text.toStdString()}});
        return waitFor(textLine(shown), 5000);
    }

    QStringList lines;
    // Where click() and type() hand their events: to a phone's connection, or to an input device.
    std::function<void(const KivoWire::InputEvent&)> input;

private:
    QProcess m_process;
};
