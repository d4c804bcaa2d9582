#pragma once
// Text from the agent as it may go to a terminal: shown, never obeyed.

#include "KivoWire/coding/Text.h"

#include <QString>
#include <QStringList>

#include <string>

namespace KivoPhone::Printable {

// A single piece of text (a name, a reason): every control character written as an escape.
inline QString visible(const std::string& text) { return KivoWire::Text::visibleText(text); }

// One line: tabs as they are, every other control character written as an escape ("\x1B").
inline QString line(const std::string& text)
{
    QStringList pieces;
    for (const QString& piece : QString::fromStdString(text).split('\t'))
        pieces << KivoWire::Text::visibleText(piece.toStdString());
    return pieces.join('\t');
}

// Lines: line feeds and tabs as they are, every other control character written as an escape.
inline QString lines(const std::string& text)
{
    QStringList printed;
    for (const QString& piece : QString::fromStdString(text).split('\n'))
        printed << line(piece.toStdString());
    return printed.join('\n');
}

} // namespace KivoPhone::Printable
