#pragma once
// Runs the command-line phone, in this process or as its own program, in a temporary home.

#include "PhoneCommand.h"
#include "PhoneConfig.h"
#include "support/ScriptedAgent.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace PhoneTest {

// One in-process run of a command, with its output and exit code.
struct CommandRun {
    QStringList out, err;
    int code = -1;
    QString input;

    CommandRun(const QString& folder, const QStringList& arguments, QString stdinText = {})
        : input(std::move(stdinText))
    {
        KivoPhone::PhoneCommand command{KivoPhone::PhoneConfig(folder)};
        command.out = [this](const QString& line) { out << line; };
        command.err = [this](const QString& line) { err << line; };
        command.readInput = [this] { return input; };
        QSignalSpy finished(&command, &KivoPhone::PhoneCommand::finished);
        command.run(arguments);
        QCOMPARE(finished.size(), 0); // always reported after run returns
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        code = finished[0][0].toInt();
    }
    QString all() const { return (out + err).join('\n'); }
};

// The nimbrel-phone program run with HOME set to `home` and no XDG_CONFIG_HOME.
struct ProgramRun {
    QByteArray out, err;
    int code = -1;

    ProgramRun(const QString& home, const QStringList& arguments, const QByteArray& input = {})
    {
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.remove("XDG_CONFIG_HOME");
        process.setProcessEnvironment(env);
        QSignalSpy finished(&process, &QProcess::finished);
        process.start(QStringLiteral(NIMBREL_PHONE_BINARY), arguments);
        if (!input.isNull()) {
            process.write(input);
            process.closeWriteChannel();
        }
        // The agent answering it lives in this process: wait without blocking the event loop.
        QVERIFY(finished.wait(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        code = process.exitCode();
        out = process.readAllStandardOutput();
        err = process.readAllStandardError();
    }
};

// A folder holding an identity and a pairing with `agent`, which accepts the device.
struct Paired {
    QTemporaryDir home;
    QString folder = home.path() + "/nimbrel-phone";
    Device device;

    explicit Paired(ScriptedAgent& agent)
    {
        KivoPhone::PhoneConfig config(folder);
        const auto identity = config.ensureIdentity(std::string("Pocket"));
        QVERIFY(identity);
        device.id = identity->deviceID;
        agent.setKeys({device.preSharedKey()});
        QVERIFY(config.saveAgent(device.agentAt(agent)));
    }
};

} // namespace PhoneTest
