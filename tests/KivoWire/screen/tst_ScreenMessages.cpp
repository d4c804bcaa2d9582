#include "KivoWire/screen/InputEvent.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/screen/ScreenMessage.h"
#include "KivoWire/screen/VideoPacket.h"
#include "support/Printing.h"

#include <QTest>

#include <unordered_set>

using namespace KivoWire;

Q_DECLARE_METATYPE(KivoWire::ScreenMessage)
Q_DECLARE_METATYPE(KivoWire::InputEvent)
Q_DECLARE_METATYPE(KivoWire::VideoPacket)
Q_DECLARE_METATYPE(KivoWire::Channel)

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

} // namespace

class tst_ScreenMessages : public QObject {
    Q_OBJECT

private slots:
    // ---- JSON ----------------------------------------------------------------------------------

    void screenExactText_data()
    {
        QTest::addColumn<ScreenMessage>("message");
        QTest::addColumn<QByteArray>("json");
        const ScreenSource display1{ScreenSource::display{1}};
        QTest::newRow("start") << ScreenMessage{ScreenMessage::start{display1, 1920, 1080, 30}}
                               << QByteArray(R"({"start":{"source":{"display":{"id":1}},"maxWidth":1920,"maxHeight":1080,"fps":30}})");
        QTest::newRow("listSources") << ScreenMessage{ScreenMessage::listSources{}} << QByteArray(R"({"listSources":{}})");
        QTest::newRow("stop") << ScreenMessage{ScreenMessage::stop{}} << QByteArray(R"({"stop":{}})");
        QTest::newRow("requestKeyframe") << ScreenMessage{ScreenMessage::requestKeyframe{}}
                                         << QByteArray(R"({"requestKeyframe":{}})");
        QTest::newRow("shareClipboard") << ScreenMessage{ScreenMessage::shareClipboard{true}}
                                        << QByteArray(R"({"shareClipboard":{"_0":true}})");
        QTest::newRow("setClipboard") << ScreenMessage{ScreenMessage::setClipboard{"a/b \"c\""}}
                                      << QByteArray("{\"setClipboard\":{\"text\":\"a/b \\\"c\\\"\"}}");
        QTest::newRow("sources")
            << ScreenMessage{ScreenMessage::sources{{DisplayInfo{69733382, "Main Display", 1512, 982, true}},
                                                    {WindowInfo{4711, "README.md", "Editor", "org.example.editor", 800.5, 600}}}}
            << QByteArray(R"({"sources":{"displays":[{"id":69733382,"name":"Main Display","width":1512.0,"height":982.0,"isMain":true}],)"
                          R"("windows":[{"id":4711,"title":"README.md","appName":"Editor","bundleID":"org.example.editor","width":800.5,"height":600.0}]}})");
        QTest::newRow("started window") << ScreenMessage{ScreenMessage::started{ScreenSource{ScreenSource::window{42}}, 1280, 720}}
                                        << QByteArray(R"({"started":{"source":{"window":{"id":42}},"width":1280,"height":720}})");
        QTest::newRow("started app") << ScreenMessage{ScreenMessage::started{ScreenSource{ScreenSource::app{"org.example.term"}}, 640, 480}}
                                     << QByteArray(R"({"started":{"source":{"app":{"bundleID":"org.example.term"}},"width":640,"height":480}})");
        QTest::newRow("stopped without reason") << ScreenMessage{ScreenMessage::stopped{}} << QByteArray(R"({"stopped":{}})");
        QTest::newRow("stopped with reason") << ScreenMessage{ScreenMessage::stopped{"Screen locked"}}
                                             << QByteArray(R"({"stopped":{"reason":"Screen locked"}})");
        QTest::newRow("needsPermission") << ScreenMessage{ScreenMessage::needsPermission{"Allow it"}}
                                         << QByteArray(R"({"needsPermission":{"message":"Allow it"}})");
        QTest::newRow("clipboard") << ScreenMessage{ScreenMessage::clipboard{"h\u00e9"}}
                                   << QByteArray("{\"clipboard\":{\"text\":\"h\xc3\xa9\"}}");
        QTest::newRow("textFocus") << ScreenMessage{ScreenMessage::textFocus{false}} << QByteArray(R"({"textFocus":{"_0":false}})");
    }
    void screenExactText()
    {
        QFETCH(ScreenMessage, message);
        QFETCH(QByteArray, json);
        const auto frame = makeFrame(Channel::screen, message);
        QVERIFY(frame.has_value());
        QCOMPARE(frame->payload, json);
        const auto back = decodeMessage<ScreenMessage>(*frame);
        QVERIFY2(back.has_value(), back ? "" : back.error().description().c_str());
        QCOMPARE(*back, message);
    }

    void inputExactText_data()
    {
        QTest::addColumn<InputEvent>("event");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("shift-tab") << InputEvent{InputEvent::key{48, true, KeyModifiers::shift}}
                                   << QByteArray(R"({"key":{"code":48,"down":true,"modifiers":8}})");
        QTest::newRow("all modifiers and spare bits") << InputEvent{InputEvent::key{0, false, KeyModifiers{255}}}
                                                      << QByteArray(R"({"key":{"code":0,"down":false,"modifiers":255}})");
        QTest::newRow("left press") << InputEvent{InputEvent::button{InputEvent::MouseButton::left, true, 0.25, 0.5, 1}}
                                    << QByteArray(R"({"button":{"_0":"left","down":true,"x":0.25,"y":0.5,"clickCount":1}})");
        QTest::newRow("right release") << InputEvent{InputEvent::button{InputEvent::MouseButton::right, false, 1, 0, 2}}
                                       << QByteArray(R"({"button":{"_0":"right","down":false,"x":1.0,"y":0.0,"clickCount":2}})");
        QTest::newRow("move") << InputEvent{InputEvent::move{0.125, 0.75}} << QByteArray(R"({"move":{"x":0.125,"y":0.75}})");
        QTest::newRow("scroll") << InputEvent{InputEvent::scroll{-2.5, 10, 0.5, 0.5}}
                                << QByteArray(R"({"scroll":{"dx":-2.5,"dy":10.0,"x":0.5,"y":0.5}})");
        QTest::newRow("text") << InputEvent{InputEvent::text{"hi\n"}} << QByteArray(R"({"text":{"_0":"hi\n"}})");
    }
    void inputExactText()
    {
        QFETCH(InputEvent, event);
        QFETCH(QByteArray, json);
        const auto frame = makeFrame(Channel::input, event);
        QVERIFY(frame.has_value());
        QCOMPARE(frame->payload, json);
        const auto back = decodeMessage<InputEvent>(*frame);
        QVERIFY2(back.has_value(), back ? "" : back.error().description().c_str());
        QCOMPARE(*back, event);
    }

    void readsWhatPeersMayWrite()
    {
        // Members in another order, escaped slashes, whole numbers with a fraction, null reasons.
        const auto start = decodeJSON<ScreenMessage>(R"({"start":{"fps":30.0,"maxHeight":1080,"source":{"display":{"id":1}},"maxWidth":1920}})");
        QVERIFY(start.has_value());
        QCOMPARE(*start, (ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::display{1}}, 1920, 1080, 30}}));
        const auto stopped = decodeJSON<ScreenMessage>(R"({"stopped":{"reason":null}})");
        QVERIFY(stopped.has_value());
        QCOMPARE(*stopped, ScreenMessage{ScreenMessage::stopped{}});
        const auto clip = decodeJSON<ScreenMessage>(R"({"setClipboard":{"text":"a\/b"}})");
        QVERIFY(clip.has_value());
        QCOMPARE(std::get<ScreenMessage::setClipboard>(clip->value).text, std::string("a/b"));
    }

    void rejected_data()
    {
        QTest::addColumn<bool>("input"); // which vocabulary: input (true) or screen (false)
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("error"); // empty: any error
        const QByteArray keys = "Invalid number of keys found, expected one.";
        QTest::newRow("modifiers 256") << true << QByteArray(R"({"key":{"code":48,"down":true,"modifiers":256}})")
                                       << QByteArray("Parsed JSON number <256> does not fit in UInt8.");
        QTest::newRow("modifiers negative") << true << QByteArray(R"({"key":{"code":48,"down":true,"modifiers":-1}})") << QByteArray();
        QTest::newRow("modifiers as object") << true << QByteArray(R"({"key":{"code":48,"down":true,"modifiers":{"rawValue":8}}})")
                                             << QByteArray();
        QTest::newRow("code 65536") << true << QByteArray(R"({"key":{"code":65536,"down":true,"modifiers":0}})") << QByteArray();
        QTest::newRow("middle button") << true << QByteArray(R"({"button":{"_0":"middle","down":true,"x":0,"y":0,"clickCount":1}})")
                                       << QByteArray("Cannot initialize enumeration from invalid raw value \"middle\".");
        QTest::newRow("button in capitals") << true << QByteArray(R"({"button":{"_0":"Left","down":true,"x":0,"y":0,"clickCount":1}})")
                                            << QByteArray();
        QTest::newRow("move and scroll") << true << QByteArray(R"({"move":{"x":0,"y":0},"scroll":{"dx":0,"dy":0,"x":0,"y":0}})") << keys;
        QTest::newRow("move without y") << true << QByteArray(R"({"move":{"x":0}})") << QByteArray("No value associated with key \"y\".");
        QTest::newRow("start and stop") << false << QByteArray(R"({"start":{"source":{"display":{"id":1}},"maxWidth":1,"maxHeight":1,"fps":1},"stop":{}})")
                                        << keys;
        QTest::newRow("empty object") << false << QByteArray("{}") << keys;
        QTest::newRow("case without object") << false << QByteArray(R"({"stop":null})") << QByteArray();
        QTest::newRow("two sources") << false << QByteArray(R"({"started":{"source":{"display":{"id":1},"window":{"id":2}},"width":1,"height":1}})")
                                     << keys;
        QTest::newRow("display id above 32 bits") << false << QByteArray(R"({"started":{"source":{"display":{"id":4294967296}},"width":1,"height":1}})")
                                                  << QByteArray();
        QTest::newRow("unknown case") << false << QByteArray(R"({"pause":{}})") << keys;
    }
    void rejected()
    {
        QFETCH(bool, input);
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, error);
        std::optional<CodingError> failure;
        if (input) {
            if (const auto event = decodeJSON<InputEvent>(json); !event)
                failure = event.error();
        } else {
            if (const auto message = decodeJSON<ScreenMessage>(json); !message)
                failure = message.error();
        }
        QVERIFY(failure.has_value());
        if (!error.isEmpty())
            QCOMPARE(QByteArray::fromStdString(failure->description()), error);
    }

    void nonFiniteInputCannotBeSent()
    {
        const auto result = encodeJSON(InputEvent{InputEvent::move{std::numeric_limits<double>::quiet_NaN(), 0}});
        QVERIFY(!result.has_value());
        QCOMPARE(result.error().kind, CodingError::Kind::invalidValue);
    }

    // ---- KeyModifiers and ScreenSource -----------------------------------------------------

    void keyModifierSets()
    {
        const KeyModifiers all{15};
        for (const KeyModifiers member : {KeyModifiers::command, KeyModifiers::option, KeyModifiers::control, KeyModifiers::shift})
            QVERIFY(all.contains(member));
        QCOMPARE(KeyModifiers::command | KeyModifiers::option | KeyModifiers::control | KeyModifiers::shift, all);
        QCOMPARE(all & (KeyModifiers::shift | KeyModifiers{16}), KeyModifiers::shift);
        QCOMPARE((KeyModifiers::shift | KeyModifiers::option) ^ KeyModifiers::shift, KeyModifiers::option);
        QCOMPARE(all.subtracting(KeyModifiers::control), KeyModifiers{11});

        KeyModifiers set;
        QVERIFY(set.isEmpty());
        QVERIFY(set.insert(KeyModifiers::shift));
        QVERIFY(!set.insert(KeyModifiers::shift));
        QCOMPARE(set.rawValue, std::uint8_t(8));
        QVERIFY(!set.remove(KeyModifiers::command));
        QVERIFY(set.remove(KeyModifiers::shift));
        QVERIFY(set.isEmpty());

        // Spare bits are part of the raw value: a set holding only them is not empty.
        QVERIFY(!KeyModifiers{16}.isEmpty());
        QVERIFY(!KeyModifiers{16}.contains(KeyModifiers::command));

        QVERIFY(KeyModifiers::shift.isSubset(all));
        QVERIFY(KeyModifiers::shift.isStrictSubset(all));
        QVERIFY(!all.isStrictSubset(all));
        QVERIFY(all.isSuperset(all) && !all.isStrictSuperset(all));
        QVERIFY(!all.isSubset(KeyModifiers::shift));
        QVERIFY(KeyModifiers::shift.isDisjoint(KeyModifiers::command));
        QVERIFY(!all.isDisjoint(KeyModifiers::command));
        QVERIFY(KeyModifiers{}.isSubset(KeyModifiers{}));
    }

    void screenSourceHashing()
    {
        // Equal sources hash equally; the case takes part, so display 7 and window 7 differ.
        const ScreenSource display7{ScreenSource::display{7}};
        const ScreenSource window7{ScreenSource::window{7}};
        QCOMPARE(qHash(display7), qHash(ScreenSource{ScreenSource::display{7}}));
        QVERIFY(qHash(display7) != qHash(window7));
        std::unordered_set<ScreenSource> set{display7, window7, ScreenSource{ScreenSource::app{"x"}}, ScreenSource{ScreenSource::display{7}}};
        QCOMPARE(set.size(), std::size_t(3));
        QVERIFY(set.contains(ScreenSource{ScreenSource::app{"x"}}));
    }

    // ---- Video packets -------------------------------------------------------------------------

    void videoLayout_data()
    {
        QTest::addColumn<VideoPacket>("packet");
        QTest::addColumn<QByteArray>("payload");
        const QByteArray sps(20, '\x67');
        const QByteArray pps = hex("68ee3c80");
        QTest::newRow("1280x720 format, 38 bytes")
            << VideoPacket{VideoPacket::format{1280, 720, {sps, pps}}}
            << hex("00" "00000500" "000002d0" "02" "0014") + sps + hex("0004") + pps;
        QTest::newRow("format without parameter sets") << VideoPacket{VideoPacket::format{0, 0, {}}} << hex("00" "00000000" "00000000" "00");
        QTest::newRow("largest format") << VideoPacket{VideoPacket::format{4294967295, 4294967295, {QByteArray()}}}
                                        << hex("00" "ffffffff" "ffffffff" "01" "0000");
        QTest::newRow("keyframe") << VideoPacket{VideoPacket::picture{true, 0x0102030405060708, hex("0000000565")}}
                                  << hex("01" "01" "0102030405060708" "0000000565");
        QTest::newRow("empty picture, 10 bytes") << VideoPacket{VideoPacket::picture{false, 18446744073709551615ull, {}}}
                                                 << hex("01" "00" "ffffffffffffffff");
    }
    void videoLayout()
    {
        QFETCH(VideoPacket, packet);
        QFETCH(QByteArray, payload);
        const auto frame = packet.toFrame();
        QVERIFY(frame.has_value());
        QCOMPARE(frame->channel, Channel::video);
        QCOMPARE(frame->payload.toHex(), payload.toHex());
        const auto back = VideoPacket::fromFrame(*frame);
        QVERIFY(back.has_value());
        QCOMPARE(*back, packet);
    }

    void videoFormatExampleIs38Bytes()
    {
        const auto frame = VideoPacket{VideoPacket::format{1280, 720, {QByteArray(20, 'S'), QByteArray(4, 'P')}}}.toFrame();
        QVERIFY(frame.has_value());
        QCOMPARE(frame->payload.size(), qsizetype(38));
    }

    void videoDecoding_data()
    {
        QTest::addColumn<Channel>("channel");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<VideoPacket>("expected");
        const VideoPacket none{VideoPacket::picture{false, 0, {}}};
        QTest::newRow("empty payload") << Channel::video << QByteArray() << false << none;
        QTest::newRow("unknown tag 02") << Channel::video << hex("02" "00" "0000000000000000") << false << none;
        QTest::newRow("valid picture on the screen channel") << Channel::screen << hex("01" "01" "0000000000000001") << false << none;
        QTest::newRow("keyframe byte 02 reads false") << Channel::video << hex("01" "02" "0000000000000009" "aa")
                                                      << true << VideoPacket{VideoPacket::picture{false, 9, hex("aa")}};
        QTest::newRow("picture cut in its timestamp") << Channel::video << hex("01" "01" "00000000000000") << false << none;
        QTest::newRow("picture tag alone") << Channel::video << hex("01") << false << none;
        QTest::newRow("format announcing two sets, holding one") << Channel::video << hex("00" "00000010" "00000010" "02" "0002" "6742")
                                                                 << false << none;
        QTest::newRow("format set shorter than its length") << Channel::video << hex("00" "00000010" "00000010" "01" "0003" "6742")
                                                            << false << none;
        QTest::newRow("format cut in a length") << Channel::video << hex("00" "00000010" "00000010" "01" "00") << false << none;
        QTest::newRow("format cut in its header") << Channel::video << hex("00" "00000010" "000000") << false << none;
        QTest::newRow("format with trailing bytes") << Channel::video << hex("00" "00000010" "00000020" "01" "0002" "6742" "deadbeef")
                                                    << true << VideoPacket{VideoPacket::format{16, 32, {hex("6742")}}};
    }
    void videoDecoding()
    {
        QFETCH(Channel, channel);
        QFETCH(QByteArray, payload);
        QFETCH(bool, decodes);
        QFETCH(VideoPacket, expected);
        const auto packet = VideoPacket::fromFrame(Frame{channel, payload});
        QCOMPARE(packet.has_value(), decodes);
        if (decodes)
            QCOMPARE(*packet, expected);
    }

    void videoRefusesWhatTheLayoutCannotHold_data()
    {
        QTest::addColumn<VideoPacket>("packet");
        QTest::newRow("width above 32 bits") << VideoPacket{VideoPacket::format{4294967296, 1, {}}};
        QTest::newRow("negative height") << VideoPacket{VideoPacket::format{1, -1, {}}};
        QTest::newRow("256 parameter sets") << VideoPacket{VideoPacket::format{1, 1, std::vector<QByteArray>(256, QByteArray("x"))}};
        QTest::newRow("parameter set of 65536 bytes") << VideoPacket{VideoPacket::format{1, 1, {QByteArray(65536, 'x')}}};
    }
    void videoRefusesWhatTheLayoutCannotHold()
    {
        QFETCH(VideoPacket, packet);
        QVERIFY(!packet.toFrame().has_value());
    }

    void videoLimitsThemselvesAreWritten()
    {
        const VideoPacket packet{VideoPacket::format{1, 1, std::vector<QByteArray>(255, QByteArray(65535, 'x'))}};
        const auto frame = packet.toFrame();
        QVERIFY(frame.has_value());
        QCOMPARE(frame->payload.size(), qsizetype(10 + 255 * (2 + 65535)));
        const auto back = VideoPacket::fromFrame(*frame);
        QVERIFY(back.has_value() && *back == packet);
    }
};

QTEST_APPLESS_MAIN(tst_ScreenMessages)
#include "tst_ScreenMessages.moc"
