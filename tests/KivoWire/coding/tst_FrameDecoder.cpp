/*
 * Checks the framing of the byte stream: one channel byte, a four-byte big-endian length, then the
 * payload. Frames are encoded, cut at awkward places and fed to a FrameDecoder, which must return
 * the same frames however the reads fall. Further tests cover bad headers, after which a decoder
 * keeps returning its first error, and the memory and size limits. A decoder carries state between
 * feeds, so each scenario starts with a new one.
 */
#include "KivoWire/coding/FrameDecoder.h"
#include "support/Printing.h"

#include <QTest>

using namespace KivoWire;

namespace {

// Writes a header by hand instead of through Frame, so that a test can declare an unknown channel
// or a huge length without supplying the payload.
QByteArray header(std::uint8_t channel, std::uint32_t length)
{
    QByteArray bytes(5, Qt::Uninitialized);
    bytes[0] = char(channel);
    // Each cast keeps the low eight bits, so the bytes run from high to low: a length of 65537
    // becomes 00 01 00 01. The array starts uninitialized, so all five bytes have to be set.
    bytes[1] = char(length >> 24);
    bytes[2] = char(length >> 16);
    bytes[3] = char(length >> 8);
    bytes[4] = char(length);
    return bytes;
}

// Relies on the real encoder, whose output encodedBytes checks against fixed hex.
QByteArray frameBytes(Channel channel, const QByteArray& payload) { return Frame{channel, payload}.encoded(); }

} // namespace

class tst_FrameDecoder : public QObject {
    Q_OBJECT

private slots:
    void encodedBytes_data()
    {
        // Channels are plain numbers here so that the rows fix the values on the wire; renumbering
        // the enum would break them.
        QTest::addColumn<int>("channel");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("screen {}") << 8 << QByteArray("{}") << QByteArray::fromHex("08000000027B7D");
        QTest::newRow("empty control") << 0 << QByteArray() << QByteArray::fromHex("0000000000");
        // 256 is 00 00 01 00, which would expose a swapped byte order or a length cut to one byte.
        QTest::newRow("256-byte pty") << 4 << QByteArray(256, 'x')
                                      << QByteArray::fromHex("0400000100") + QByteArray(256, 'x');
    }
    void encodedBytes()
    {
        QFETCH(int, channel);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, expected);
        QCOMPARE(Frame(Channel(channel), payload).encoded(), expected);
    }

    // The stream is cut into reads at different points; the frames that come out must not depend on it.
    void splitReads_data()
    {
        QTest::addColumn<int>("readSize");
        // The header is 5 bytes, so the small sizes end a read inside it, exactly after it and
        // just into the payload. 100000 exceeds the whole 3039-byte stream and delivers everything
        // at once.
        for (int size : {1, 2, 4, 5, 6, 7, 64, 100000})
            QTest::newRow(qPrintable(QString("reads of %1").arg(size))) << size;
    }
    void splitReads()
    {
        QFETCH(int, readSize);
        // The empty video frame matters: it is complete as soon as its header is, with no payload
        // byte to trigger it.
        const std::vector<Frame> sent = {
            {Channel::control, "{\"ping\":{\"id\":7}}"},
            {Channel::video, QByteArray()},
            {Channel::pty, QByteArray(3000, '\x01')},
            {Channel::screen, "{}"},
        };
        QByteArray stream;
        for (const auto& frame : sent)
            stream += frame.encoded();

        FrameDecoder decoder;
        std::vector<Frame> received;
        for (qsizetype at = 0; at < stream.size(); at += readSize) {
            // The last slice is clamped to what remains, because sliced must not reach past the
            // end of the stream.
            auto frames = decoder.feed(QByteArrayView(stream).sliced(at, std::min<qsizetype>(readSize, stream.size() - at)));
            QVERIFY(frames.has_value());
            received.insert(received.end(), frames->begin(), frames->end());
        }
        QCOMPARE(received, sent);
        QCOMPARE(decoder.bufferedBytes(), 0);
    }

    void oneByteAtATimeCompletesOnLastByte()
    {
        const QByteArray bytes = frameBytes(Channel::jobs, "abc");
        FrameDecoder decoder;
        // Stops one byte short of the end: the frame has 8 bytes, so seven feeds must yield
        // nothing and the eighth completes it.
        for (qsizetype i = 0; i + 1 < bytes.size(); ++i)
            QVERIFY(decoder.feed(bytes.mid(i, 1))->empty());
        const auto last = decoder.feed(bytes.right(1));
        QCOMPARE(last->size(), 1u);
        QCOMPARE(last->front(), Frame(Channel::jobs, "abc"));
    }

    void twoAndAHalfFrames()
    {
        const QByteArray third = frameBytes(Channel::terminal, "third");
        // The seven bytes of the third frame are its header and "th". The count of buffered bytes
        // checked below therefore includes the header.
        const QByteArray stream = frameBytes(Channel::claude, "one") + frameBytes(Channel::input, "") + third.left(7);
        FrameDecoder decoder;
        QVERIFY(decoder.feed(QByteArray())->empty());
        const auto first = decoder.feed(stream);
        QCOMPARE(first->size(), 2u);
        QCOMPARE((*first)[0], Frame(Channel::claude, "one"));
        QCOMPARE((*first)[1], Frame(Channel::input, QByteArray()));
        QCOMPARE(decoder.bufferedBytes(), 7);
        const auto rest = decoder.feed(third.mid(7));
        QCOMPARE(rest->size(), 1u);
        QCOMPARE((*rest)[0], Frame(Channel::terminal, "third"));
    }

    // Each row is a stream fed in one call (or two, split at `split`), and the error it must end with.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("firstFails");
        QTest::addColumn<bool>("unknownChannel");
        // The offending channel number or declared length, or -1 for a legal header whose payload
        // is still awaited.
        QTest::addColumn<qint64>("value");

        // The channel is already wrong in the first byte, but the error is reported when the
        // header is complete.
        QTest::newRow("channel 200 needs the fifth byte") << QByteArray::fromHex("C8000000") << QByteArray::fromHex("00")
                                                          << false << true << qint64(200);
        QTest::newRow("largest payload waits") << header(1, Frame::maxPayload) << QByteArray("more") << false << false
                                               << qint64(-1);
        // No payload follows: the declared length alone is enough to refuse the frame.
        QTest::newRow("one past the largest") << header(1, Frame::maxPayload + 1) << QByteArray() << true << false
                                              << qint64(Frame::maxPayload + 1);
        // The length is over the limit too, so this row fixes which of the two checks comes first.
        QTest::newRow("bad channel is reported before size") << header(9, 0x7FFFFFFF) << QByteArray() << true << true
                                                             << qint64(9);
        QTest::newRow("largest length, bad channel") << header(255, 0xFFFFFFFF) << QByteArray() << true << true
                                                     << qint64(255);
        // As a signed 32-bit number this length would be -1 and slip under the limit. The error
        // must carry 4294967295.
        QTest::newRow("largest length") << header(2, 0xFFFFFFFF) << QByteArray() << true << false
                                        << qint64(0xFFFFFFFF);
        // The first frame is complete, yet the call returns the error in place of a list, so that
        // frame is not delivered.
        QTest::newRow("valid frame then bad header in one read")
            << frameBytes(Channel::control, "{}") + header(9, 1) << QByteArray() << true << true << qint64(9);
    }
    void failures()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, firstFails);
        QFETCH(bool, unknownChannel);
        QFETCH(qint64, value);

        FrameDecoder decoder;
        auto result = decoder.feed(first);
        QCOMPARE(!result.has_value(), firstFails);
        if (!firstFails) {
            QVERIFY(result->empty());
            result = decoder.feed(second);
            if (value < 0) { // a legal header: still waiting
                QVERIFY(result.has_value() && result->empty());
                return;
            }
        }
        QVERIFY(!result.has_value());
        const FramingError expected = unknownChannel ? FramingError{FramingError::unknownChannel{std::uint8_t(value)}}
                                                     : FramingError{FramingError::tooLarge{value}};
        QCOMPARE(result.error(), expected);

        // Sticky: a valid frame afterwards changes nothing.
        const auto again = decoder.feed(frameBytes(Channel::control, "{}"));
        QVERIFY(!again.has_value());
        QCOMPARE(again.error(), expected);
    }

    // A header declares 16 MiB; memory follows the bytes that arrive, not the declaration.
    void bufferGrowsWithTheBytesThatArrive()
    {
        FrameDecoder decoder;
        const QByteArray payload(3 * 1024 * 1024 + 7, 'p');
        const QByteArray bytes = frameBytes(Channel::pty, payload);
        // With a header and no payload, nothing may be reserved yet, even though the largest
        // length is declared.
        QVERIFY(decoder.feed(header(4, Frame::maxPayload)).has_value());
        QCOMPARE(decoder.reservedBytes(), 0);

        FrameDecoder partial;
        QVERIFY(partial.feed(bytes.left(5 + 1000)).has_value());
        // The bound leaves room for a buffer that doubles as it grows: 1000 payload bytes may
        // reserve up to 2064, far below the 3 MiB declared.
        QVERIFY2(partial.reservedBytes() <= 2 * 1000 + 64, QByteArray::number(partial.reservedBytes()));
        std::vector<Frame> frames;
        for (qsizetype at = 5 + 1000; at < bytes.size(); at += 100000) {
            auto more = partial.feed(bytes.mid(at, 100000));
            QVERIFY(more.has_value());
            frames.insert(frames.end(), more->begin(), more->end());
            // Checked only until the frame comes out, since the bound describes a payload still
            // being collected. The 5 removes the header from the buffered count.
            if (frames.empty())
                QVERIFY(partial.reservedBytes() <= 2 * (partial.bufferedBytes() - 5) + 64);
        }
        QCOMPARE(frames.size(), 1u);
        QCOMPARE(frames[0].payload, payload);
    }

    // A decoder limited to control-sized frames refuses a larger one as soon as its header is in.
    void lowerLimit()
    {
        FrameDecoder decoder(64 * 1024);
        QVERIFY(decoder.feed(frameBytes(Channel::control, QByteArray(64 * 1024, ' '))).has_value());
        // The same decoder has just accepted a frame of exactly 65536 bytes, so the limit is
        // inclusive and 65537 is the first length refused.
        const auto refused = decoder.feed(header(0, 64 * 1024 + 1));
        QVERIFY(!refused.has_value());
        QCOMPARE(refused.error(), FramingError{FramingError::tooLarge{64 * 1024 + 1}});

        // Lifted, the next header may be larger.
        FrameDecoder lifted(16);
        // Raised before any bytes arrive. With the limit of 16 still in place, the 1000-byte
        // payload below would be refused.
        lifted.setMaxPayload(Frame::maxPayload);
        const auto frames = lifted.feed(frameBytes(Channel::jobs, QByteArray(1000, 'j')));
        QVERIFY(frames.has_value());
        QCOMPARE(frames->size(), 1u);
    }
};

QTEST_APPLESS_MAIN(tst_FrameDecoder)
#include "tst_FrameDecoder.moc"
