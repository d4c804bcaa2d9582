#pragma once
// input_probe (tests/MacKivoAgent/screen/input_probe.cpp) started on a desktop, and what it reports,
// line by line: where its parts are, and the pointer, keys and text it sees.

#include <QProcess>
#include <QRect>
#include <QStringList>
#include <QTest>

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
    // The line the field reports for this text.
    static QString textLine(const QString& text) { return QStringLiteral("text ") + QString::fromLatin1(text.toUtf8().toHex()); }

    QStringList lines;

private:
    QProcess m_process;
};
