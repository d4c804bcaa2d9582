/*
 * Runs one phone command inside a Qt event loop: its output, errors and input go through the
 * standard streams, it starts with the arguments after the program name, and the process ends with
 * the command's code once the shared connection is released.
 */
#include "PhoneCommand.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nimbrel-phone"));

    KivoPhone::PhoneCommand command;
    QTextStream out(stdout), err(stderr);
    command.out = [&](const QString& line) { out << line << Qt::endl; };
    command.err = [&](const QString& line) { err << line << Qt::endl; };
    command.readInput = [] {
        QTextStream in(stdin);
        return in.readLine();
    };
    // The connection this process may hold for the phone's other commands goes with the last of them.
    QObject::connect(&command, &KivoPhone::PhoneCommand::finished, &app, [&](int code) {
        if (KivoPhone::SharedConnection::servingOthers())
            err << "Keeping this phone's connection open for the other nimbrel-phone commands using it" << Qt::endl;
        // The code is captured by value, so it stays valid if the release comes after this slot
        // has returned.
        KivoPhone::SharedConnection::whenReleased([&app, code] { app.exit(code); });
    });
    command.run(app.arguments().mid(1));
    return app.exec();
}
