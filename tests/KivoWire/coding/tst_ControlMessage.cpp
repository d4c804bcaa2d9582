/*
 * Holds the JSON form of ControlMessage to exact bytes in both directions. A table pairs messages
 * with their text; each one is framed on the control channel, compared byte for byte and decoded
 * back. Other tests feed hand-written JSON to the decoder to fix what it refuses, what it
 * tolerates and how long a payload may be on a given channel. The tests share no decoder or
 * message, so their order does not matter.
 */
#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/coding/Message.h"
#include "support/Printing.h"

#include <QTest>

using namespace KivoWire;

// Lets a test table column hold a ControlMessage. The macro has to stand at global scope, which is
// why the type is fully qualified.
Q_DECLARE_METATYPE(KivoWire::ControlMessage)

class tst_ControlMessage : public QObject {
    Q_OBJECT

private slots:
    void exactText_data()
    {
        QTest::addColumn<ControlMessage>("message");
        QTest::addColumn<QByteArray>("json");
        const QUuid id("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
        QTest::newRow("ping 7") << ControlMessage{ControlMessage::ping{7}} << QByteArray(R"({"ping":{"id":7}})");
        QTest::newRow("pong 7") << ControlMessage{ControlMessage::pong{7}} << QByteArray(R"({"pong":{"id":7}})");
        // This is 2^64 - 1. A number that passed through a double would be rounded, so the row
        // proves that ids stay integers in both directions.
        QTest::newRow("largest id") << ControlMessage{ControlMessage::ping{18446744073709551615ull}}
                                    << QByteArray(R"({"ping":{"id":18446744073709551615}})");
        // An unlabelled value is stored under "_0". The UUID is given in lower case and must be
        // written in upper case.
        QTest::newRow("hello") << ControlMessage{ControlMessage::hello{Hello{2, id, "Anna’s iPhone", Hello::Role::phone}}}
                               << QByteArray(R"({"hello":{"_0":{"protocolVersion":2,)"
                                             R"("deviceID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",)"
                                             R"("deviceName":"Anna’s iPhone","role":"phone"}}})");
        QTest::newRow("pairRequest") << ControlMessage{ControlMessage::pairRequest{PairRequest{id, "iPad"}}}
                                     << QByteArray(R"({"pairRequest":{"_0":{"deviceID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","deviceName":"iPad"}}})");
        // The key travels as padded base64: 32 bytes become 44 characters, the last of them "=".
        QTest::newRow("paired") << ControlMessage{ControlMessage::paired{PairGrant{id, "Mac", 47811, QByteArray(32, '\xAB')}}}
                                << QByteArray(R"({"paired":{"_0":{"agentID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",)"
                                              R"("agentName":"Mac","port":47811,"key":")"
                                              + QByteArray(32, '\xAB').toBase64() + R"("}}})");
        // The reason goes out as this whole sentence, so rewording it changes the wire format.
        QTest::newRow("goodbye") << ControlMessage{ControlMessage::goodbye{Goodbye::removed}}
                                 << QByteArray(R"({"goodbye":{"reason":"This device was removed on the Mac"}})");
    }
    void exactText()
    {
        QFETCH(ControlMessage, message);
        QFETCH(QByteArray, json);
        const auto frame = makeFrame(Channel::control, message);
        QVERIFY(frame.has_value());
        QCOMPARE(frame->channel, Channel::control);
        // Bytes are compared, not parsed values, so member order, spacing and letter case are part
        // of what is fixed here.
        QCOMPARE(frame->payload, json);
        const auto back = decodeMessage<ControlMessage>(*frame);
        QVERIFY(back.has_value());
        QCOMPARE(*back, message);
    }

    void rejected_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("error"); // empty: any error
        const QByteArray keys = "Invalid number of keys found, expected one.";
        // Both names are known cases, so the message is ambiguous. An object without a case gives
        // the same error.
        QTest::newRow("ping and pong") << QByteArray(R"({"ping":{"id":1},"pong":{"id":1}})") << keys;
        QTest::newRow("empty object") << QByteArray("{}") << keys;
        QTest::newRow("unknown role") << QByteArray(R"({"hello":{"_0":{"protocolVersion":2,"deviceID":)"
                                                    R"("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","deviceName":"x","role":"tablet"}}})")
                                      << QByteArray();
        // One more than 16 bits hold. It has to fail rather than wrap round to version 0.
        QTest::newRow("version 65536") << QByteArray(R"({"hello":{"_0":{"protocolVersion":65536,"deviceID":)"
                                                     R"("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","deviceName":"x","role":"phone"}}})")
                                       << QByteArray();
        // This is 2^64, one past the largest id that exactText accepts.
        QTest::newRow("id above 64 bits") << QByteArray(R"({"ping":{"id":18446744073709551616}})") << QByteArray();
        QTest::newRow("negative id") << QByteArray(R"({"ping":{"id":-1}})") << QByteArray();
        QTest::newRow("port 65536") << QByteArray(R"({"paired":{"_0":{"agentID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",)"
                                                  R"("agentName":"Mac","port":65536,"key":""}}})")
                                    << QByteArray();
    }
    void rejected()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, error);
        const auto result = decodeMessage<ControlMessage>(Frame{Channel::control, json});
        QVERIFY(!result.has_value());
        if (!error.isEmpty())
            QCOMPARE(QByteArray::fromStdString(result.error().description()), error);
    }

    void extraMemberBesideCaseIsIgnored()
    {
        // "trace" names no case, so it does not count towards the one expected key. Compare "ping
        // and pong" in rejected_data, where both members count.
        const auto result = decodeMessage<ControlMessage>(Frame{Channel::control, R"({"ping":{"id":3},"trace":{"id":4}})"});
        QVERIFY(result.has_value());
        QCOMPARE(*result, ControlMessage{ControlMessage::ping{3}});
    }

    void versionAbove2StillDecodes()
    {
        // The agent refuses other versions; decoding must still succeed so it can say why.
        const auto result = decodeJSON<ControlMessage>(R"({"hello":{"_0":{"protocolVersion":1,"deviceID":)"
                                                       R"("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","deviceName":"x","role":"agent"}}})");
        QVERIFY(result.has_value());
        const auto& hello = std::get<ControlMessage::hello>(result->value)._0;
        QCOMPARE(hello.protocolVersion, std::uint16_t(1));
        QCOMPARE(hello.role, Hello::Role::agent);
        // The input UUID is in lower case: reading accepts either case, although writing produces
        // upper case.
        QCOMPARE(hello.deviceID, QUuid("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));
    }

    // Each JSON channel's payload has a ceiling far above its largest message; past it nothing is parsed.
    void payloadCeilingByChannel()
    {
        // Builds a ping of exactly `size` bytes by padding an unknown member with spaces. The 2
        // leaves room for the closing quote and brace: for 65536 bytes, 24 of prefix, 65510 spaces
        // and 2 at the end. A size below 26 would make the space count negative.
        const auto ping = [](qsizetype size) {
            QByteArray text = "{\"ping\":{\"id\":3},\"pad\":\"";
            text += QByteArray(size - text.size() - 2, ' ');
            return text + "\"}";
        };
        // Checks the helper first, because the next two assertions differ by a single byte.
        QCOMPARE(ping(64 * 1024).size(), 64 * 1024);
        QVERIFY(decodeMessage<ControlMessage>(Frame{Channel::control, ping(64 * 1024)}).has_value());
        const auto refused = decodeMessage<ControlMessage>(Frame{Channel::control, ping(64 * 1024 + 1)});
        QVERIFY(!refused.has_value());
        QCOMPARE(refused.error().description(), std::string("The message is larger than its channel allows (65537 bytes)."));
        // The same text on a channel with a higher ceiling is read (as whatever type the caller asks for).
        QVERIFY(decodeMessage<ControlMessage>(Frame{Channel::jobs, ping(64 * 1024 + 1)}).has_value());

        QCOMPARE(maxJsonPayload(Channel::control), std::optional<std::uint32_t>(64 * 1024));
        // These channels report no JSON ceiling at all, which is different from a ceiling of 0.
        for (const Channel binary : {Channel::video, Channel::pty, Channel::clipboard})
            QVERIFY(!maxJsonPayload(binary));
        // A ceiling above the frame limit could not take effect, since such a frame is refused by
        // its header. Channels without a ceiling count as 0 here and pass.
        for (const Channel channel : allChannels)
            QVERIFY(maxJsonPayload(channel).value_or(0) <= Frame::maxPayload);
    }
};

// Runs without an application object, so nothing in these tests may depend on an event loop. The
// .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(tst_ControlMessage)
#include "tst_ControlMessage.moc"
