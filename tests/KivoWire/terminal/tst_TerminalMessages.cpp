/*
 * Pins down the data formats of the terminal feature: the JSON form of TerminalMessage, the binary
 * layout of PtyFrame, the tmux session listing and the cleaning of session names. Messages are
 * checked in both directions, by encoding to exact bytes and decoding back, and separate tables
 * cover input that must be tolerated or refused. Most tests are tables, with a _data() slot
 * supplying rows to the slot of the same name. One test starts a real tmux server, to check that
 * the list format and the parser fit together, and is skipped where tmux isn't installed.
 */
#include "KivoWire/coding/Message.h"
#include "KivoWire/terminal/PtyFrame.h"
#include "KivoWire/terminal/TerminalMessage.h"
#include "support/Printing.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unordered_set>

using namespace KivoWire;

// Needed for the columns of these types below; QFETCH can't hand back a type that isn't known as a
// meta type.
Q_DECLARE_METATYPE(KivoWire::TerminalMessage)
Q_DECLARE_METATYPE(KivoWire::Channel)

class tst_TerminalMessages : public QObject {
    Q_OBJECT

private slots:
    // ---- JSON ----------------------------------------------------------------------------------

    void exactText_data()
    {
        // The JSON column is compared byte for byte, so the order of keys and the lack of spaces
        // are part of what is fixed. A row's text changes only if the wire format is meant to
        // change, since a peer reads the same form.
        QTest::addColumn<TerminalMessage>("message");
        QTest::addColumn<QByteArray>("json");
        using M = TerminalMessage;
        QTest::newRow("listSessions") << M{M::listSessions{}} << QByteArray(R"({"listSessions":{}})");
        QTest::newRow("open tmux") << M{M::open{7, TerminalTarget{TerminalTarget::tmux{"main"}}, 80, 24}}
                                   << QByteArray(R"({"open":{"id":7,"target":{"tmux":{"session":"main"}},"cols":80,"rows":24}})");
        // 65535 is the largest terminal id, as ids are 16 bits wide. The table of rejected input
        // has 65536 as its counterpart.
        QTest::newRow("open shell") << M{M::open{65535, TerminalTarget{TerminalTarget::shell{}}, 120, 40}}
                                    << QByteArray(R"({"open":{"id":65535,"target":{"shell":{}},"cols":120,"rows":40}})");
        // An unset optional leaves its key out; it is not written as null. Null is accepted when
        // reading, though, as nullReadsAsAbsent() checks.
        QTest::newRow("open ssh without tmux") << M{M::open{1, TerminalTarget{TerminalTarget::ssh{"web", std::nullopt}}, 80, 24}}
                                               << QByteArray(R"({"open":{"id":1,"target":{"ssh":{"host":"web"}},"cols":80,"rows":24}})");
        QTest::newRow("open ssh into tmux") << M{M::open{2, TerminalTarget{TerminalTarget::ssh{"web", "work"}}, 80, 24}}
                                            << QByteArray(R"({"open":{"id":2,"target":{"ssh":{"host":"web","tmuxSession":"work"}},"cols":80,"rows":24}})");
        QTest::newRow("resize") << M{M::resize{3, 100, 30}} << QByteArray(R"({"resize":{"id":3,"cols":100,"rows":30}})");
        QTest::newRow("close") << M{M::close{3}} << QByteArray(R"({"close":{"id":3}})");
        QTest::newRow("sendKeys") << M{M::sendKeys{"%12", "yes\t", true}}
                                  << QByteArray(R"({"sendKeys":{"pane":"%12","text":"yes\t","pressEnter":true}})");
        QTest::newRow("focusPane") << M{M::focusPane{"%3"}} << QByteArray(R"({"focusPane":{"pane":"%3"}})");
        QTest::newRow("listHosts") << M{M::listHosts{}} << QByteArray(R"({"listHosts":{}})");
        // A payload without a field name goes under the key "_0", and lastActivity is written as a
        // bare number that keeps its fraction.
        QTest::newRow("sessions") << M{M::sessions{{TmuxSession{"main", 3, 1, Date{60.5}}}}}
                                  << QByteArray(R"({"sessions":{"_0":[{"name":"main","windows":3,"attachedClients":1,"lastActivity":60.5}]}})");
        QTest::newRow("no sessions") << M{M::sessions{}} << QByteArray(R"({"sessions":{"_0":[]}})");
        QTest::newRow("hosts") << M{M::hosts{{RemoteHost{"web", "web.example.com", RemoteHost::Source::sshConfig, true},
                                              RemoteHost{"mini", std::nullopt, RemoteHost::Source::tailscale, std::nullopt}}}}
                               << QByteArray(R"({"hosts":{"_0":[{"name":"web","detail":"web.example.com","source":"sshConfig","online":true},)"
                                             R"({"name":"mini","source":"tailscale"}]}})");
        QTest::newRow("opened") << M{M::opened{3}} << QByteArray(R"({"opened":{"id":3}})");
        QTest::newRow("exited without code") << M{M::exited{3, std::nullopt}} << QByteArray(R"({"exited":{"id":3}})");
        // This is the smallest 32-bit exit code. It is spelled as a subtraction because the
        // literal 2147483648 doesn't fit in a 32-bit int, and the minus sign would only be applied
        // to it afterwards.
        QTest::newRow("exited with code") << M{M::exited{3, -2147483647 - 1}} << QByteArray(R"({"exited":{"id":3,"code":-2147483648}})");
        QTest::newRow("failed without terminal") << M{M::failed{std::nullopt, "tmux isn't installed."}}
                                                 << QByteArray("{\"failed\":{\"message\":\"tmux isn\'t installed.\"}}");
        QTest::newRow("failed open") << M{M::failed{9, "No such session"}} << QByteArray(R"({"failed":{"id":9,"message":"No such session"}})");
    }
    // Encodes first and compares the payload, then decodes that same frame. The round trip alone
    // would miss a change made to encoder and decoder alike; the fixed text catches it.
    void exactText()
    {
        QFETCH(TerminalMessage, message);
        QFETCH(QByteArray, json);
        const auto frame = makeFrame(Channel::terminal, message);
        QVERIFY(frame.has_value());
        QCOMPARE(frame->payload, json);
        const auto back = decodeMessage<TerminalMessage>(*frame);
        // The condition keeps error() from being called on a result that holds a message.
        QVERIFY2(back.has_value(), back ? "" : back.error().description().c_str());
        QCOMPARE(*back, message);
    }

    // An explicit null must decode to the same message as a missing key. These can't be rows of
    // exactText(), because encoding the message again would drop the key and give different text.
    void nullReadsAsAbsent_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<TerminalMessage>("expected");
        using M = TerminalMessage;
        QTest::newRow("exit code") << QByteArray(R"({"exited":{"id":3,"code":null}})") << M{M::exited{3, std::nullopt}};
        QTest::newRow("failure id") << QByteArray(R"({"failed":{"id":null,"message":"x"}})") << M{M::failed{std::nullopt, "x"}};
        QTest::newRow("tmux session") << QByteArray(R"({"open":{"id":1,"target":{"ssh":{"host":"h","tmuxSession":null}},"cols":1,"rows":1}})")
                                      << M{M::open{1, TerminalTarget{TerminalTarget::ssh{"h", std::nullopt}}, 1, 1}};
        // The key "extra" is unknown to RemoteHost and must be ignored. That differs from the name
        // of a message case, where an unknown key is an error.
        QTest::newRow("host detail and state")
            << QByteArray(R"({"hosts":{"_0":[{"name":"a","detail":null,"source":"tailscale","online":null,"extra":1}]}})")
            << M{M::hosts{{RemoteHost{"a", std::nullopt, RemoteHost::Source::tailscale, std::nullopt}}}};
    }
    void nullReadsAsAbsent()
    {
        QFETCH(QByteArray, json);
        QFETCH(TerminalMessage, expected);
        // Decodes the JSON directly, without a frame and its channel around it.
        const auto message = decodeJSON<TerminalMessage>(json);
        QVERIFY2(message.has_value(), message ? "" : message.error().description().c_str());
        QCOMPARE(*message, expected);
    }

    // Input that must fail to decode. The exact error text is demanded only in rows that give one;
    // the others just have to fail.
    void rejected_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("error"); // empty: any error
        // Shared by objects with two cases, with none and with an unknown one. "kill" isn't
        // recognized as a key at all, so it counts as no key found and gives the same error as
        // "{}".
        const QByteArray keys = "Invalid number of keys found, expected one.";
        QTest::newRow("open and close") << QByteArray(R"({"open":{"id":1,"target":{"shell":{}},"cols":1,"rows":1},"close":{"id":1}})") << keys;
        QTest::newRow("empty object") << QByteArray("{}") << keys;
        QTest::newRow("unknown case") << QByteArray(R"({"kill":{"id":1}})") << keys;
        // The rule of exactly one case also holds for the nested target, not only for the outer
        // message.
        QTest::newRow("target with two cases") << QByteArray(R"({"open":{"id":1,"target":{"shell":{},"tmux":{"session":"x"}},"cols":1,"rows":1}})")
                                               << keys;
        QTest::newRow("id 65536") << QByteArray(R"({"close":{"id":65536}})") << QByteArray("Parsed JSON number <65536> does not fit in UInt16.");
        QTest::newRow("negative id") << QByteArray(R"({"close":{"id":-1}})") << QByteArray();
        // One more than 2147483647, the largest 32-bit value, so it must be refused and not wrap
        // round to a negative code.
        QTest::newRow("exit code above 32 bits") << QByteArray(R"({"exited":{"id":1,"code":2147483648}})") << QByteArray();
        QTest::newRow("fractional cols") << QByteArray(R"({"resize":{"id":1,"cols":80.5,"rows":24}})") << QByteArray();
        QTest::newRow("missing message") << QByteArray(R"({"failed":{"id":1}})") << QByteArray("No value associated with key \"message\".");
        QTest::newRow("missing pressEnter") << QByteArray(R"({"sendKeys":{"pane":"%1","text":"x"}})") << QByteArray();
        QTest::newRow("unknown host source") << QByteArray(R"({"hosts":{"_0":[{"name":"a","source":"mdns"}]}})") << QByteArray();
        QTest::newRow("sessions not a list") << QByteArray(R"({"sessions":{"_0":{}}})") << QByteArray();
        // The outer closing brace is missing, so this fails in the JSON parser before any message
        // case is looked at.
        QTest::newRow("not JSON") << QByteArray(R"({"close":{"id":1})") << QByteArray("The given data was not valid JSON.");
    }
    void rejected()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, error);
        const auto result = decodeMessage<TerminalMessage>(Frame{Channel::terminal, json});
        QVERIFY(!result.has_value());
        if (!error.isEmpty())
            QCOMPARE(QByteArray::fromStdString(result.error().description()), error);
    }

    // Equal targets must hash alike, and these particular unequal ones must hash apart. The case
    // takes part in the hash as well as the string, as ssh "web" and tmux "web" show, and so does
    // whether a tmux session is set.
    void targetHashing()
    {
        const TerminalTarget sshBare{TerminalTarget::ssh{"web", std::nullopt}};
        const TerminalTarget sshEmptySession{TerminalTarget::ssh{"web", ""}};
        const TerminalTarget tmuxWeb{TerminalTarget::tmux{"web"}};
        QCOMPARE(qHash(sshBare), qHash(TerminalTarget{TerminalTarget::ssh{"web", std::nullopt}}));
        QVERIFY(qHash(sshBare) != qHash(sshEmptySession));
        QVERIFY(qHash(sshBare) != qHash(tmuxWeb));
        // Five targets go in, and tmuxWeb is there twice, so four remain. This exercises std::hash
        // and equality together.
        const std::unordered_set<TerminalTarget> set{sshBare, sshEmptySession, tmuxWeb, TerminalTarget{TerminalTarget::shell{}}, tmuxWeb};
        QCOMPARE(set.size(), std::size_t(4));
        QCOMPARE(std::hash<RemoteHost::Source>{}(RemoteHost::Source::tailscale), std::hash<RemoteHost::Source>{}(RemoteHost::Source::tailscale));
    }

    // ---- pty payloads --------------------------------------------------------------------------

    void ptyEncode()
    {
        // The id goes out as two bytes, high byte first: 0x0102 becomes 01 02, followed by the
        // data unchanged. With no data the payload is just those two bytes.
        const Frame frame = PtyFrame::encode(0x0102, "ls\r");
        QCOMPARE(frame.channel, Channel::pty);
        QCOMPARE(frame.payload, QByteArray("\x01\x02" "ls\r"));
        QCOMPARE(PtyFrame::encode(0xFFFF, {}).payload, QByteArray("\xFF\xFF"));
    }

    // Lengths are passed to QByteArray explicitly because several payloads contain zero bytes,
    // where a plain C string would end early.
    void ptyDecode_data()
    {
        QTest::addColumn<Channel>("channel");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("id"); // -1: nothing
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << Channel::pty << QByteArray() << -1 << QByteArray();
        QTest::newRow("one byte") << Channel::pty << QByteArray("\x01", 1) << -1 << QByteArray();
        QTest::newRow("id only") << Channel::pty << QByteArray("\x01\x02", 2) << 0x0102 << QByteArray();
        // 0x8000 has the top bit set and must come out as 32768, not as a negative number. Of the
        // 8 payload bytes, 2 are the id and the other 6, zero byte included, are the data.
        QTest::newRow("id and bytes") << Channel::pty << QByteArray("\x80\x00\x1b[0m\x00\xff", 8) << 0x8000 << QByteArray("\x1b[0m\x00\xff", 6);
        // Long enough to hold an id, but on another channel, so decode() must give nothing.
        QTest::newRow("terminal channel") << Channel::terminal << QByteArray("\x00\x01x", 3) << -1 << QByteArray();
    }
    void ptyDecode()
    {
        QFETCH(Channel, channel);
        QFETCH(QByteArray, payload);
        QFETCH(int, id);
        QFETCH(QByteArray, data);
        const auto decoded = PtyFrame::decode(Frame{channel, payload});
        // An id of -1 in the row means that no result is expected. Real ids are never negative, so
        // the sign alone tells the two apart.
        QCOMPARE(decoded.has_value(), id >= 0);
        if (decoded) {
            QCOMPARE(int(decoded->id), id);
            QCOMPARE(decoded->data, data);
        }
    }

    void ptyDataIsACopy()
    {
        // The literal is split because a hex escape takes in as many hex digits as follow, and
        // "abc" would be read as part of \x05. The five bytes are the id 5 and the data "abc".
        QByteArray payload("\x00\x05" "abc", 5);
        const Frame frame{Channel::pty, payload};
        auto decoded = PtyFrame::decode(frame);
        QVERIFY(decoded.has_value());
        decoded->data[0] = 'X';
        QCOMPARE(frame.payload, payload);
    }

    // ---- tmux session list ---------------------------------------------------------------------

    void parseList_data()
    {
        // A line holds four fields separated by tabs: name, window count, attached clients and
        // time of last activity in Unix seconds. A line that doesn't fit is dropped alone, and the
        // good lines around it are kept.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::vector<TmuxSession>>("expected");
        const auto at = [](double unix) { return Date::fromUnixSeconds(unix); };
        // The second line has no tabs and the third has an empty window count, so only "main" is
        // left.
        QTest::newRow("one good line among bad ones") << QByteArray("main\t3\t1\t60\nno tabs here\nx\t\t0\t1\n")
                                                      << std::vector{TmuxSession{"main", 3, 1, at(60)}};
        QTest::newRow("real listing") << QByteArray("api\t2\t0\t1718000000\nmy project\t1\t2\t1718000123\n")
                                      << std::vector{TmuxSession{"api", 2, 0, at(1718000000)}, TmuxSession{"my project", 1, 2, at(1718000123)}};
        QTest::newRow("empty lines and no final line feed") << QByteArray("\n\na\t1\t0\t5\n\n\nb\t1\t0\t6")
                                                            << std::vector{TmuxSession{"a", 1, 0, at(5)}, TmuxSession{"b", 1, 0, at(6)}};
        QTest::newRow("name kept untrimmed, fraction kept") << QByteArray(" spaced \t1\t0\t1.25\n")
                                                            << std::vector{TmuxSession{" spaced ", 1, 0, at(1.25)}};
        // An empty name is accepted, unlike an empty number field, because the name isn't checked.
        QTest::newRow("empty name") << QByteArray("\t1\t0\t1\n") << std::vector{TmuxSession{"", 1, 0, at(1)}};
        QTest::newRow("duplicates stay, order kept") << QByteArray("b\t1\t0\t2\na\t1\t0\t1\nb\t1\t0\t2\n")
                                                     << std::vector{TmuxSession{"b", 1, 0, at(2)}, TmuxSession{"a", 1, 0, at(1)},
                                                                    TmuxSession{"b", 1, 0, at(2)}};
        // The line is split at each tab, so a tab in the name shifts the fields and makes five.
        // The line is then dropped, since it no longer has exactly four.
        QTest::newRow("tab in the name gives five fields") << QByteArray("a\tb\t1\t0\t1\n") << std::vector<TmuxSession>{};
        QTest::newRow("three fields") << QByteArray("a\t1\t0\n") << std::vector<TmuxSession>{};
        QTest::newRow("trailing empty fifth field") << QByteArray("a\t1\t0\t1\t\n") << std::vector<TmuxSession>{};
        QTest::newRow("words for numbers") << QByteArray("a\tthree\t0\t1\na\t1\t0\tnow\n") << std::vector<TmuxSession>{};
        // The whole field must be a number. "1x" fails, and so does "0 " with its trailing blank.
        QTest::newRow("trailing garbage in a number") << QByteArray("a\t1x\t0\t1\na\t1\t0 \t1\n") << std::vector<TmuxSession>{};
        // The number is 2 to the power of 63, one more than a signed 64-bit integer can hold.
        QTest::newRow("window count beyond 64 bits") << QByteArray("a\t9223372036854775808\t0\t1\n") << std::vector<TmuxSession>{};
        // All three texts have to be refused: "nan" and "inf" aren't finite, and 1e400 is beyond
        // the range of a double.
        QTest::newRow("time that is not finite") << QByteArray("a\t1\t0\tnan\nb\t1\t0\tinf\nc\t1\t0\t1e400\n") << std::vector<TmuxSession>{};
        // Signs are accepted, and negative values pass without a range check: "+1" reads as 1 and
        // "-1" clients stay -1.
        QTest::newRow("signs") << QByteArray("a\t+1\t-1\t-5\n") << std::vector{TmuxSession{"a", 1, -1, at(-5)}};
        QTest::newRow("nothing") << QByteArray() << std::vector<TmuxSession>{};
    }
    void parseList()
    {
        QFETCH(QByteArray, text);
        QFETCH(std::vector<TmuxSession>, expected);
        const auto sessions = TmuxSession::parseList(text.toStdString());
        // Compared before the loop because a failed QCOMPARE leaves the function. The loop can
        // then use the same index for both vectors without running past the end.
        QCOMPARE(sessions.size(), expected.size());
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            QCOMPARE(sessions[i].name, expected[i].name);
            QCOMPARE(sessions[i].windows, expected[i].windows);
            QCOMPARE(sessions[i].attachedClients, expected[i].attachedClients);
            QCOMPARE(sessions[i].lastActivity.unixSeconds(), expected[i].lastActivity.unixSeconds());
        }
    }

    void parseListOfRealTmux()
    {
        // The listing of a real tmux server, read back through the parser.
        const QString tmux = QStandardPaths::findExecutable("tmux");
        if (tmux.isEmpty())
            QSKIP("tmux is not installed");
        // A socket of its own and an empty configuration keep this test away from a tmux server
        // and settings the user may already have.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString socket = dir.filePath("tmux.sock");
        // Runs one tmux command to its end and gives its output, or nothing if it failed to start,
        // took over ten seconds, crashed or returned a nonzero code. Commands that print nothing
        // still give a value, so the result can go straight into QVERIFY.
        const auto runTmux = [&](const QStringList& arguments) {
            QProcess process;
            // -u: UTF-8 output whatever the locale (in a C locale tmux writes tabs as "_").
            process.start(tmux, QStringList{"-u", "-S", socket, "-f", "/dev/null"} + arguments);
            if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
                return std::optional<QByteArray>();
            return std::optional(process.readAllStandardOutput());
        };
        // Stops the server also when a QVERIFY below returns early. It is declared after dir,
        // socket and runTmux, so it runs before they are destroyed, while the socket file is still
        // there.
        const auto stopServer = qScopeGuard([&] { runTmux({"kill-server"}); });
        QVERIFY(runTmux({"new-session", "-d", "-s", "my project", "-x", "80", "-y", "24"}));
        // The session starts with one window and this adds a second, which is the count of 2
        // checked below. Both sessions are created with -d, so no client is attached.
        QVERIFY(runTmux({"new-window", "-t", "my project"}));
        QVERIFY(runTmux({"new-session", "-d", "-s", "caf\u00e9"}));
        // Uses the same format string that parseList() is written for; if the two drift apart,
        // lines are dropped and the count of sessions below is wrong.
        const auto listing = runTmux({"list-sessions", "-F", TmuxSession::listFormat});
        QVERIFY(listing.has_value());
        const auto sessions = TmuxSession::parseList(listing->toStdString());
        QCOMPARE(sessions.size(), std::size_t(2));
        // Looks the session up by name, so the test doesn't depend on the order in which tmux
        // lists them.
        const auto mine = std::find_if(sessions.begin(), sessions.end(), [](const TmuxSession& s) { return s.name == "my project"; });
        QVERIFY(mine != sessions.end());
        QCOMPARE(mine->windows, std::int64_t(2));
        QCOMPARE(mine->attachedClients, std::int64_t(0));
        // An hour of leeway in either direction is enough to show that the time was read on the
        // right scale and from the right epoch, without depending on how fast the test runs.
        QVERIFY(std::abs(mine->lastActivity.secondsSince(Date::now())) < 3600);
    }

    // ---- session names -------------------------------------------------------------------------

    void safeSessionName_data()
    {
        // ASCII letters, digits, "-" and "_" stay, and any other character becomes one dash. A
        // character here is what a reader sees as one, not a byte or a code point.
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("safe");
        QTest::newRow("space") << QByteArray("my project") << QByteArray("my-project");
        QTest::newRow("accented letter") << QByteArray("caf\xc3\xa9") << QByteArray("caf-");
        // The plain "e" and the combining accent after it form one character, so the "e" is
        // replaced too. The result is the same as for the single-code-point form in the row above.
        QTest::newRow("letter and combining accent is one character") << QByteArray("cafe\xcc\x81") << QByteArray("caf-");
        // Three emoji held together by zero-width joiners (e2 80 8d) are one character and give
        // one dash between "a" and "z".
        QTest::newRow("emoji family is one character") << QByteArray("a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7z")
                                                       << QByteArray("a-z");
        // A name can't be left empty, so "main" takes its place.
        QTest::newRow("empty") << QByteArray() << QByteArray("main");
        QTest::newRow("allowed punctuation") << QByteArray("A-b_9") << QByteArray("A-b_9");
        // Neighbouring dashes aren't merged. After "rf" come a blank, "~", "/", "$" and "(", which
        // give five dashes, and the ")", "." and ":" after "x" give three.
        QTest::newRow("shell and tmux specials") << QByteArray("a;rm -rf ~/$(x).:1") << QByteArray("a-rm--rf-----x---1");
        // CR LF counts as one character and gives one dash, just as the lone line feed does.
        QTest::newRow("line breaks") << QByteArray("a\r\nb\nc") << QByteArray("a-b-c");
        // A byte that isn't valid UTF-8 is replaced like any other character. The literal is split
        // so that "b" isn't read as part of the hex escape.
        QTest::newRow("invalid UTF-8") << QByteArray("a\xff" "b") << QByteArray("a-b");
        // An emoji, then two flags: three characters (Qt 6.4 alone splits the flags wrongly after the emoji).
        QTest::newRow("flags after an emoji") << QByteArray("\xf0\x9f\x98\x80\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa")
                                              << QByteArray("---");
    }
    void safeSessionName()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, safe);
        // The namespace is spelled out because this slot has the same name and would hide the
        // function.
        QCOMPARE(QByteArray::fromStdString(KivoWire::safeSessionName(name.toStdString())), safe);
    }
};

// No application object is needed even for the tmux test, because it waits for its processes with
// the blocking waitForFinished().
QTEST_APPLESS_MAIN(tst_TerminalMessages)
#include "tst_TerminalMessages.moc"
