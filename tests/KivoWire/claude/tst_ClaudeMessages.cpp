/*
 * Pins down the JSON form of the session messages and of the hook events, and what their decoders
 * accept. Messages are encoded into a frame, compared byte for byte and decoded back; hook events
 * are only decoded, from recorded lines and from small hand-made texts. JSONValue, which holds a
 * tool's free-form input, is tested by itself for its cases, its equality and its nesting. The
 * fixture tests pick lines by position, so the order of the recorded file matters to them.
 */
#include "KivoWire/claude/ClaudeHookEvent.h"
#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/coding/Message.h"
#include "support/Printing.h"

#include <QFile>
#include <QTest>

using namespace KivoWire;

// QFETCH and addColumn carry values through Qt's meta-type system, which has to know these types.
// The macro belongs at global scope, outside the namespaces.
Q_DECLARE_METATYPE(KivoWire::ClaudeMessage)
Q_DECLARE_METATYPE(KivoWire::JSONValue)

namespace {

// The values are repeated literally in the "two sessions" row of messageText_data, so both must
// change together.
ClaudeSession fullSession()
{
    ClaudeSession s;
    s.id = "6f1c2a9e";
    s.cwd = "/home/ada/src/orbit";
    s.title = "Fix the parser";
    s.state = ClaudeSession::State::needsPermission;
    s.detail = "Bash: npm test";
    s.lastMessage = "All tests pass";
    s.lastPrompt = "Run the tests";
    s.tmuxPane = "%3";
    s.tmuxSession = "work";
    // The half second is exact in binary, so the number prints without rounding digits and
    // compares equal after the round trip.
    s.updatedAt = Date{700000000.5};
    return s;
}

// The optional members stay unset, which shows that they are left out of the JSON and not written
// as null. The empty cwd is still written, and the negative date lies before the reference date.
ClaudeSession minimalSession()
{
    ClaudeSession s;
    s.id = "0b9d";
    s.cwd = "";
    s.state = ClaudeSession::State::ready;
    s.updatedAt = Date{-1.25};
    return s;
}

// Gives an empty list when the file cannot be opened, which then fails the line count in
// fixtureEventsDecode before a line is picked by index.
QList<QByteArray> fixtureLines()
{
    QFile file(QFINDTESTDATA("../fixtures/claude-hook-events.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    // Splitting leaves an empty piece after a final newline. It is no JSON text, and a blank line
    // further up would shift the positions the tests rely on.
    lines.removeAll(QByteArray());
    return lines;
}

JSONValue str(std::string s) { return JSONValue{JSONValue::string{std::move(s)}}; }
// JSONValue has a single number case holding a double, so integers in the text are expected
// through this helper too.
JSONValue num(double n) { return JSONValue{JSONValue::number{n}}; }

} // namespace

class tst_ClaudeMessages : public QObject {
    Q_OBJECT

private slots:
    void messageText_data()
    {
        QTest::addColumn<ClaudeMessage>("message");
        QTest::addColumn<QByteArray>("json");
        // A message is an object whose only key names the case. A case without a value has an
        // empty object, and one with a value puts it under "_0".
        QTest::newRow("subscribe") << ClaudeMessage{ClaudeMessage::subscribe{}} << QByteArray(R"({"subscribe":{}})");
        QTest::newRow("no sessions") << ClaudeMessage{ClaudeMessage::sessions{}} << QByteArray(R"({"sessions":{"_0":[]}})");
        QTest::newRow("two sessions")
            << ClaudeMessage{ClaudeMessage::sessions{{fullSession(), minimalSession()}}}
            << QByteArray(R"({"sessions":{"_0":[{"id":"6f1c2a9e","cwd":"/home/ada/src/orbit","title":"Fix the parser",)"
                          R"("state":"needsPermission","detail":"Bash: npm test","lastMessage":"All tests pass",)"
                          R"("lastPrompt":"Run the tests","tmuxPane":"%3","tmuxSession":"work","updatedAt":700000000.5},)"
                          R"({"id":"0b9d","cwd":"","state":"ready","updatedAt":-1.25}]}})");
    }
    // The exact payload is compared first, since encoding and decoding could share a mistake that
    // the round trip alone would not show.
    void messageText()
    {
        QFETCH(ClaudeMessage, message);
        QFETCH(QByteArray, json);
        const auto frame = makeFrame(Channel::claude, message);
        QVERIFY(frame.has_value());
        QCOMPARE(frame->payload, json);
        const auto back = decodeMessage<ClaudeMessage>(*frame);
        QVERIFY(back.has_value());
        QCOMPARE(*back, message);
    }

    void stateRawValues()
    {
        using S = ClaudeSession::State;
        // Deduction turns each string literal into a const char*, so the four tuples have one type
        // and can stand in one braced list.
        for (const auto& [state, raw, needs] : {std::tuple{S::ready, "ready", false}, std::tuple{S::working, "working", false},
                                                std::tuple{S::needsPermission, "needsPermission", true},
                                                std::tuple{S::waiting, "waiting", true}}) {
            QCOMPARE(Json::toJson(state)->dump(), std::string("\"") + raw + "\"");
            QCOMPARE(needsUser(state), needs);
        }
    }

    // "trace" sits beside the case key and is ignored, while a second known case, as in
    // rejectedMessages, is an error. Only known keys count.
    void nullOptionalsReadAbsentAndExtraMembersAreIgnored()
    {
        const auto result = decodeJSON<ClaudeMessage>(
            R"({"sessions":{"_0":[{"id":"a","cwd":"/x","title":null,"state":"working","detail":null,"tmuxPane":null,)"
            R"("updatedAt":5,"colour":"blue"}]},"trace":1})");
        // error() may be called only when there is no value, hence the condition.
        QVERIFY2(result.has_value(), result ? "" : result.error().description().c_str());
        const auto& list = std::get<ClaudeMessage::sessions>(result->value)._0;
        QCOMPARE(list.size(), 1u);
        QVERIFY(!list[0].title && !list[0].detail && !list[0].tmuxPane);
        QCOMPARE(list[0].state, ClaudeSession::State::working);
        QCOMPARE(list[0].updatedAt.secondsSinceReference, 5.0);
    }

    void rejectedMessages_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("error"); // empty: any error
        // One wording serves both directions: two known keys are too many, and a lone unknown key
        // counts as none.
        const QByteArray keys = "Invalid number of keys found, expected one.";
        QTest::newRow("two cases") << QByteArray(R"({"subscribe":{},"sessions":{"_0":[]}})") << keys;
        QTest::newRow("no case") << QByteArray(R"({"unsubscribe":{}})") << keys;
        QTest::newRow("case not an object") << QByteArray(R"({"subscribe":true})") << QByteArray();
        QTest::newRow("unknown state") << QByteArray(R"({"sessions":{"_0":[{"id":"a","cwd":"","state":"sleeping","updatedAt":1}]}})")
                                       << QByteArray();
        // cwd may be empty but not left out. The minimal session in messageText_data shows the
        // empty form being accepted.
        QTest::newRow("missing cwd") << QByteArray(R"({"sessions":{"_0":[{"id":"a","state":"ready","updatedAt":1}]}})")
                                     << QByteArray();
        QTest::newRow("date as text") << QByteArray(R"({"sessions":{"_0":[{"id":"a","cwd":"","state":"ready","updatedAt":"now"}]}})")
                                      << QByteArray();
    }
    void rejectedMessages()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, error);
        const auto result = decodeJSON<ClaudeMessage>(json);
        QVERIFY(!result.has_value());
        // Where no text is expected the row only demands a failure, which leaves the wording of
        // those errors free to change.
        if (!error.isEmpty())
            QCOMPARE(QByteArray::fromStdString(result.error().description()), error);
    }

    void projectName_data()
    {
        QTest::addColumn<QString>("cwd");
        QTest::addColumn<QString>("name");
        QTest::newRow("path") << "/home/ada/src/orbit" << "orbit";
        // A trailing slash must not give an empty name, and the root, which has no last component,
        // keeps its slash.
        QTest::newRow("trailing slash") << "/home/ada/src/orbit/" << "orbit";
        QTest::newRow("root") << "/" << "/";
        QTest::newRow("unknown") << "" << "";
        QTest::newRow("relative") << "orbit" << "orbit";
        QTest::newRow("non-ASCII") << "/home/ada/Projekte/Übung" << "Übung";
    }
    void projectName()
    {
        QFETCH(QString, cwd);
        QFETCH(QString, name);
        ClaudeSession session;
        // toStdString gives UTF-8, so the non-ASCII row checks that the name is cut out without
        // damaging multi-byte characters.
        session.cwd = cwd.toStdString();
        QCOMPARE(QString::fromStdString(session.projectName()), name);
    }

    // Every recorded hook line decodes; members the agent does not read are skipped.
    void fixtureEventsDecode()
    {
        const auto lines = fixtureLines();
        // The tracker's replay test expects the same eleven lines, so a line added to the fixture
        // has to be entered there as well.
        QCOMPARE(lines.size(), 11);
        for (const QByteArray& line : lines) {
            const auto event = decodeJSON<ClaudeHookEvent>(line);
            QVERIFY2(event.has_value(), line.constData());
            QVERIFY(!event->event.sessionID.empty());
        }
        // Index 3 is the fourth recorded line. The loop above has already shown that it decodes,
        // so the result is used without another check.
        const auto permission = decodeJSON<ClaudeHookEvent>(lines[3]);
        QCOMPARE(permission->tmuxPane, std::optional<std::string>("%3"));
        QCOMPARE(permission->event.hookEventName, std::string("PermissionRequest"));
        QCOMPARE(permission->event.toolName, std::optional<std::string>("Bash"));
        const std::map<std::string, JSONValue> input{{"command", str("rm -rf build && npm run build")},
                                                     {"description", str("Clean rebuild")}};
        // Comparing the whole map also catches an input member that is lost or added.
        QCOMPARE(permission->event.toolInput, input);
        QVERIFY(!permission->event.message && !permission->event.prompt);

        const auto stop = decodeJSON<ClaudeHookEvent>(lines[6]);
        // Decoding keeps the line breaks of the message. Joining and clipping happen later, when
        // the tracker stores it.
        QVERIFY(stop->event.lastAssistantMessage->starts_with("All 214 tests pass now.\n\n"));
        const auto outside = decodeJSON<ClaudeHookEvent>(lines[8]);
        // An empty pane stays an empty string here and is not read as absent. It is the tracker
        // that treats both alike.
        QCOMPARE(outside->tmuxPane, std::optional<std::string>(""));
        QCOMPARE(outside->event.cwd, std::optional<std::string>("/home/ada/notes"));
    }

    void hookEventDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // The extra members are pasted straight after the session id, so they must start with a
        // comma or be empty. The "%1" is plain data: the pieces are concatenated, and nothing
        // replaces it.
        const auto event = [](const char* members) {
            return QByteArray(R"({"tmux_pane":"%1","event":{"hook_event_name":"Stop","session_id":"s")") + members + "}}";
        };
        QTest::newRow("minimal") << event("") << true;
        QTest::newRow("nulls read absent") << event(R"(,"cwd":null,"tool_input":null,"prompt":null)") << true;
        QTest::newRow("no pane") << QByteArray(R"({"event":{"hook_event_name":"Stop","session_id":"s"}})") << true;
        QTest::newRow("missing session id") << QByteArray(R"({"event":{"hook_event_name":"Stop"}})") << false;
        QTest::newRow("missing event name") << QByteArray(R"({"event":{"session_id":"s"}})") << false;
        QTest::newRow("missing event") << QByteArray(R"({"tmux_pane":"%1"})") << false;
        // An optional member may be null or absent, but a value of the wrong type fails the whole
        // event.
        QTest::newRow("number for cwd") << event(R"(,"cwd":7)") << false;
        QTest::newRow("pane a number") << QByteArray(R"({"tmux_pane":3,"event":{"hook_event_name":"Stop","session_id":"s"}})") << false;
        QTest::newRow("tool input an array") << event(R"(,"tool_input":["ls"])") << false;
        QTest::newRow("tool input a string") << event(R"(,"tool_input":"ls")") << false;
        // These two members are not read, so their types do not matter. That keeps the decoder
        // working when hooks carry more than it knows.
        QTest::newRow("unread member of any type") << event(R"(,"permission_suggestions":[{"type":1}],"stop_hook_active":false)") << true;
        QTest::newRow("not JSON") << QByteArray("{\"event\":") << false;
        QTest::newRow("top level array") << QByteArray("[]") << false;
    }
    void hookEventDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        const auto result = decodeJSON<ClaudeHookEvent>(json);
        QCOMPARE(result.has_value(), decodes);
    }

    void jsonValueCases_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<JSONValue>("value");
        QTest::newRow("null") << QByteArray("null") << JSONValue{JSONValue::null{}};
        QTest::newRow("true") << QByteArray("true") << JSONValue{JSONValue::bool_{true}};
        QTest::newRow("integer is a number") << QByteArray("120000") << num(120000);
        // The exponent form is read as a plain number: -2.5 times 10 is -25, which a double holds
        // exactly.
        QTest::newRow("negative float") << QByteArray("-2.5e1") << num(-25);
        QTest::newRow("string") << QByteArray(R"("npm test")") << str("npm test");
        QTest::newRow("array") << QByteArray(R"([1,"a",null])")
                               << JSONValue{JSONValue::array{{num(1), str("a"), JSONValue{JSONValue::null{}}}}};
        // The text has "b" before "a" and the expected value the reverse, so the row also shows
        // that member order is not kept as a difference.
        QTest::newRow("object") << QByteArray(R"({"b":[],"a":{"x":false}})")
                                << JSONValue{JSONValue::object{{{"a", JSONValue{JSONValue::object{{{"x", JSONValue{JSONValue::bool_{false}}}}}}},
                                                                {"b", JSONValue{JSONValue::array{}}}}}};
    }
    void jsonValueCases()
    {
        QFETCH(QByteArray, json);
        QFETCH(JSONValue, value);
        const auto decoded = decodeJSON<JSONValue>(json);
        QVERIFY(decoded.has_value());
        QCOMPARE(*decoded, value);
    }

    void jsonValueEquality()
    {
        // Member order does not matter; numbers compare as floating point; cases must match.
        QVERIFY(*decodeJSON<JSONValue>(R"({"a":1,"b":[true]})") == *decodeJSON<JSONValue>(R"({"b":[true],"a":1.0})"));
        QVERIFY(!(*decodeJSON<JSONValue>(R"({"a":1})") == *decodeJSON<JSONValue>(R"({"a":"1"})")));
        // Arrays, unlike objects, are ordered, so the same elements swapped are a different value.
        QVERIFY(!(*decodeJSON<JSONValue>("[1,2]") == *decodeJSON<JSONValue>("[2,1]")));
        QVERIFY(!(*decodeJSON<JSONValue>("0") == *decodeJSON<JSONValue>("false")));
    }

    // A hook line is outside input: absurd nesting fails to decode instead of exhausting the stack.
    void deepNestingFails()
    {
        // The brackets are balanced and the three braces close tool_input, event and the outer
        // object. The text is thus valid JSON at any depth, and a failure can only come from the
        // nesting.
        const auto nested = [](int depth) {
            return QByteArray(R"({"event":{"hook_event_name":"PreToolUse","session_id":"s","tool_input":{"x":)")
                + QByteArray(depth, '[') + QByteArray(depth, ']') + "}}}";
        };
        // The limit has to lie above ordinary input: 500 nested arrays still decode, while 200,000
        // must come back as an error value and not as a crash.
        QVERIFY(decodeJSON<ClaudeHookEvent>(nested(500)).has_value());
        const auto deep = decodeJSON<ClaudeHookEvent>(nested(200000));
        QVERIFY(!deep.has_value());
        QCOMPARE(deep.error().kind, CodingError::Kind::dataCorrupted);
    }
};

QTEST_APPLESS_MAIN(tst_ClaudeMessages)
#include "tst_ClaudeMessages.moc"
