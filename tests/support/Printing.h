#pragma once
// How a failed comparison prints the wire library's values: a frame as its channel and payload, a
// message or record as its JSON text. Found by QTest through argument-dependent lookup, so
// QCOMPARE(a, b) on these types shows both sides.

#include "KivoWire/coding/Channel.h"
#include "KivoWire/coding/Frame.h"
#include "KivoWire/coding/JsonCoder.h"

#include <QTest>

namespace KivoWire {

inline char* toString(const Frame& frame)
{
    constexpr qsizetype shown = 300;
    const QByteArray payload = frame.payload.left(shown).toPercentEncoding(" !\"#$&'()*+,/:;<=>?@[]{}|~^`\\");
    return QTest::toString(QStringLiteral("Frame{%1, %2 bytes: %3%4}")
                               .arg(QString::fromLatin1(name(frame.channel)))
                               .arg(frame.payload.size())
                               .arg(QString::fromLatin1(payload), frame.payload.size() > shown ? QStringLiteral("…") : QString()));
}

template <class T>
    requires(Json::Record<T> || Json::Tagged<T>) && requires(const T& value, Json::Encoded& out) { Json::Coder<T>::encode(value, out); }
char* toString(const T& value)
{
    const auto text = encodeJSON(value);
    return qstrdup(text ? text->constData() : "(a value that cannot be written as JSON)");
}

} // namespace KivoWire
