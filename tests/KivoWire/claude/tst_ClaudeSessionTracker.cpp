/*
 * Drives the session tracker with hook events and checks the sessions it keeps, what apply
 * returns, and the texts it derives from the events. Each event goes in with an explicit time, so
 * no test depends on the clock, and the results are read from the tracker's sessions map or from
 * orderedSessions. Some tests write sessions straight into that map to start from a chosen state.
 * The free functions permissionSummary and clip are tested directly, the former through the
 * tracker too. Each test, or data row, has its own tracker.
 */
#include "KivoWire/claude/ClaudeSessionTracker.h"
#include "KivoWire/coding/Text.h"
#include "support/Printing.h"

#include <QFile>
#include <QTest>

using namespace KivoWire;
using State = ClaudeSession::State;

// The state is a column type in transitions_data, so Qt's meta-type system must know it. The macro
// has to stay at global scope.
Q_DECLARE_METATYPE(KivoWire::ClaudeSession::State)

namespace {

// A hook event built from the members that matter to a case.
ClaudeHookEvent hook(std::string name, std::string session = "s1")
{
    ClaudeHookEvent event;
    // The pane is present but empty, as in a recorded event from outside tmux. The tracker must
    // store no pane for it.
    event.tmuxPane = "";
    event.event.hookEventName = std::move(name);
    event.event.sessionID = std::move(session);
    return event;
}

// The type is optional because a notification without one is a case of its own in transitions().
ClaudeHookEvent notification(std::optional<std::string> type, std::optional<std::string> message = std::nullopt)
{
    auto event = hook("Notification");
    event.event.notificationType = std::move(type);
    event.event.message = std::move(message);
    return event;
}

// Only "command" is filled in, which is enough for a detail such as "Bash: ls".
ClaudeHookEvent permissionRequest(std::string tool, std::string command)
{
    auto event = hook("PermissionRequest");
    event.event.toolName = std::move(tool);
    event.event.toolInput = std::map<std::string, JSONValue>{{"command", JSONValue{JSONValue::string{std::move(command)}}}};
    return event;
}

// Reduces what apply returned to its state, so a whole replay can be written as a list. An empty
// result means that apply had nothing to report.
std::optional<State> stateOf(const std::optional<ClaudeSession>& returned)
{
    return returned ? std::optional(returned->state) : std::nullopt;
}

QString repeated(const QString& unit, int count) { return unit.repeated(count); }

} // namespace

class tst_ClaudeSessionTracker : public QObject {
    Q_OBJECT

private slots:
    // The recorded hook lines of two sessions, replayed in order.
    void replaysRecordedSessions()
    {
        QFile file(QFINDTESTDATA("../fixtures/claude-hook-events.jsonl"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const std::vector<std::optional<State>> expectedReturns = {
            std::nullopt,           // SessionStart: created ready
            State::working,         // UserPromptSubmit
            std::nullopt,           // PreToolUse while working
            State::needsPermission, // PermissionRequest
            std::nullopt,           // permission_prompt keeps the request's detail
            State::working,         // PreToolUse
            State::waiting,         // Stop
            std::nullopt,           // idle_prompt while waiting
            State::working,         // second session starts with a prompt
            std::nullopt,           // auth_success is not acted on
            std::nullopt,           // SessionEnd
        };
        ClaudeSessionTracker tracker;
        // Counts events, not lines of the file: blank lines are skipped before it is raised, so it
        // stays in step with expectedReturns.
        std::size_t index = 0;
        const std::string first = "6f1c2a9e-5b7d-4c1e-9a3f-2d8e4b6c7a10";
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            const auto event = decodeJSON<ClaudeHookEvent>(line);
            QVERIFY(event.has_value());
            // Each event is one second later than the one before, so updatedAt tells which event
            // last touched a session: index 7 gives 1007.
            const auto returned = tracker.apply(*event, Date{1000.0 + double(index)});
            // Stops the test before the lookup below could read past the end if the file has more
            // events than expected. The comparison after the loop catches too few.
            QVERIFY(index < expectedReturns.size());
            QVERIFY2(stateOf(returned) == expectedReturns[index], qPrintable(QString("line %1").arg(index + 1)));
            // What apply returns must match the stored session. The condition also protects at(),
            // which throws for an id that SessionEnd has just removed.
            if (returned)
                QCOMPARE(*returned, tracker.sessions.at(event->event.sessionID));

            // Looked up afresh after each event, because the last one removes the session and a
            // kept pointer would dangle. The cases below use it only at positions where the
            // session still exists.
            const ClaudeSession* session = tracker.sessions.contains(first) ? &tracker.sessions.at(first) : nullptr;
            switch (index) {
            case 1:
                QCOMPARE(session->lastPrompt, std::optional<std::string>("Run the tests and fix whatever fails. Start with the parser."));
                QCOMPARE(session->tmuxPane, std::optional<std::string>("%3"));
                break;
            // apply returned nothing for this event, yet the detail has changed: an unreported
            // event still updates the session.
            case 2: QCOMPARE(session->detail, std::optional<std::string>("Using Bash")); break;
            case 4: QCOMPARE(session->detail, std::optional<std::string>("Bash: rm -rf build && npm run build")); break;
            case 6:
                QVERIFY(!session->detail);
                // The recorded message has an empty line after "now."; that run of line breaks has
                // become one space.
                QCOMPARE(session->lastMessage, std::optional<std::string>("All 214 tests pass now. The parser dropped trailing commas; "
                                                                          "I fixed it in src/parser.ts and added a case."));
                break;
            // The session was waiting already, so nothing is reported, but the text of the
            // notification fills the detail that Stop had cleared.
            case 7: QCOMPARE(session->detail, std::optional<std::string>("Claude is waiting for your input")); break;
            // Events 8 and 9 belong to the second session, so the first still has the time of
            // event 7.
            case 9: QCOMPARE(session->updatedAt, Date{1007.0}); break;
            }
            ++index;
        }
        QCOMPARE(index, expectedReturns.size());
        QCOMPARE(tracker.sessions.size(), 1u);
        const auto ordered = tracker.orderedSessions();
        QCOMPARE(ordered.size(), 1u);
        QCOMPARE(ordered[0].cwd, std::string("/home/ada/notes"));
        QCOMPARE(ordered[0].state, State::working);
        QVERIFY(!ordered[0].tmuxPane); // "" never sets a pane
        // The time is that of event 9, the auth_success notification. An event that is not acted
        // on still counts as a sign of life.
        QCOMPARE(ordered[0].updatedAt, Date{1009.0});
    }

    // One event on a session in a given state: the state after it, the detail, and whether apply reports it.
    void transitions_data()
    {
        QTest::addColumn<State>("before");
        QTest::addColumn<QString>("beforeDetail"); // null: absent
        // This is a position in the events vector of transitions(), so an event inserted there
        // shifts the meaning of every later row.
        QTest::addColumn<int>("eventIndex");
        QTest::addColumn<State>("after");
        QTest::addColumn<QString>("detail");
        // In these rows it is true exactly where "before" and "after" differ. A change of the
        // detail alone is not reported.
        QTest::addColumn<bool>("reported");

        // Events by index (see transitions()).
        const QString none;
        QTest::newRow("start resets a waiting session") << State::waiting << "x" << 0 << State::ready << none << true;
        QTest::newRow("prompt") << State::ready << "x" << 1 << State::working << none << true;
        QTest::newRow("tool use") << State::ready << none << 2 << State::working << "Using Read" << true;
        QTest::newRow("tool use without name clears detail") << State::working << "x" << 3 << State::working << none << false;
        QTest::newRow("permission request while waiting") << State::waiting << none << 4 << State::needsPermission << "Bash: ls" << true;
        // The prompt follows the request it belongs to, and its general message must not overwrite
        // the more telling "Bash: ls".
        QTest::newRow("permission prompt keeps request detail") << State::needsPermission << "Bash: ls" << 5 << State::needsPermission
                                                                << "Bash: ls" << false;
        // With no detail to protect, the message is taken.
        QTest::newRow("permission prompt without detail before") << State::needsPermission << none << 5 << State::needsPermission
                                                                  << "Claude needs your permission" << false;
        // "Using Bash" tells of running work, not of a request. Coming from another state, the
        // prompt therefore replaces the detail.
        QTest::newRow("permission prompt on working") << State::working << "Using Bash" << 5 << State::needsPermission
                                                      << "Claude needs your permission" << true;
        // No message means no detail. Keeping "Using Bash" would describe the wrong thing.
        QTest::newRow("permission prompt without message") << State::working << "Using Bash" << 6 << State::needsPermission << none << true;
        QTest::newRow("idle prompt") << State::working << "x" << 7 << State::waiting << "Waiting" << true;
        QTest::newRow("agent needs input") << State::needsPermission << "x" << 8 << State::waiting << "Waiting" << true;
        QTest::newRow("elicitation dialog") << State::ready << none << 9 << State::waiting << "Waiting" << true;
        QTest::newRow("unlisted notification type") << State::working << "Using Bash" << 10 << State::working << "Using Bash" << false;
        QTest::newRow("notification without type") << State::waiting << "y" << 11 << State::waiting << "y" << false;
        QTest::newRow("stop") << State::working << "Using Bash" << 12 << State::waiting << none << true;
        QTest::newRow("unknown event") << State::needsPermission << "z" << 13 << State::needsPermission << "z" << false;
        // "stop" in lower case is event 14 and is treated like an unknown name, while "Stop" would
        // have moved the session to waiting.
        QTest::newRow("names are case-sensitive") << State::working << "z" << 14 << State::working << "z" << false;
    }
    void transitions()
    {
        QFETCH(State, before);
        QFETCH(QString, beforeDetail);
        QFETCH(int, eventIndex);
        QFETCH(State, after);
        QFETCH(QString, detail);
        QFETCH(bool, reported);

        // The event with a tool name is index 2, and the plain PreToolUse after it is index 3,
        // which has no name to show and so clears the detail.
        auto toolUse = hook("PreToolUse");
        toolUse.event.toolName = "Read";
        const std::vector<ClaudeHookEvent> events = {
            hook("SessionStart"),
            hook("UserPromptSubmit"),
            toolUse,
            hook("PreToolUse"),
            permissionRequest("Bash", "ls"),
            notification("permission_prompt", "Claude needs your permission"),
            notification("permission_prompt"),
            notification("idle_prompt", "Waiting"),
            notification("agent_needs_input", "Waiting"),
            notification("elicitation_dialog", "Waiting"),
            notification("auth_success", "Signed in"),
            notification(std::nullopt, "No type"),
            hook("Stop"),
            hook("SubagentStop"),
            hook("stop"),
        };

        ClaudeSessionTracker tracker;
        // Written straight into the map, so that each row can begin in any state and with any
        // detail without replaying events that lead there.
        ClaudeSession stored;
        stored.id = "s1";
        stored.cwd = "/w";
        stored.state = before;
        // A null QString stands for an absent detail, which an empty string would not.
        stored.detail = beforeDetail.isNull() ? std::nullopt : std::optional(beforeDetail.toStdString());
        stored.updatedAt = Date{10};
        tracker.sessions["s1"] = stored;

        const auto returned = tracker.apply(events[std::size_t(eventIndex)], Date{20});
        const ClaudeSession& session = tracker.sessions.at("s1");
        QCOMPARE(session.state, after);
        QCOMPARE(session.detail, detail.isNull() ? std::nullopt : std::optional(detail.toStdString()));
        // Holds for the rows with unknown events and unlisted notifications too: the time moves
        // from 10 to 20 whatever the event does.
        QCOMPARE(session.updatedAt, Date{20});
        // The event has no cwd, so the stored one must stay.
        QCOMPARE(session.cwd, std::string("/w"));
        QCOMPARE(returned.has_value(), reported);
        if (returned)
            QCOMPARE(*returned, session);
    }

    void newSessions()
    {
        ClaudeSessionTracker tracker;
        // Created ready: a SessionStart reports nothing, a prompt reports the working session.
        QVERIFY(!tracker.apply(hook("SessionStart", "a"), Date{1}));
        const auto b = tracker.apply(hook("UserPromptSubmit", "b"), Date{2});
        // The new session takes its id from the event. This prompt event carries neither folder
        // nor prompt text, so cwd is empty and lastPrompt absent.
        QVERIFY(b && b->state == State::working && b->id == "b" && b->cwd.empty() && !b->lastPrompt);
        QCOMPARE(tracker.sessions.at("a").state, State::ready);
        QCOMPARE(tracker.sessions.at("a").updatedAt, Date{1});

        // An unknown event name still creates the session; SessionEnd for an unknown id does nothing.
        QVERIFY(!tracker.apply(hook("Whatever", "c"), Date{3}));
        QCOMPARE(tracker.sessions.at("c").state, State::ready);
        // A copy of the whole tracker, since the next call must leave no trace at all, not even a
        // new session like the one an unknown event name creates.
        const auto before = tracker;
        QVERIFY(!tracker.apply(hook("SessionEnd", "nobody"), Date{4}));
        QCOMPARE(tracker, before);
        // The removal is not reported by apply, so a caller has to look at the sessions themselves
        // to notice it.
        QVERIFY(!tracker.apply(hook("SessionEnd", "b"), Date{5}));
        QVERIFY(!tracker.sessions.contains("b"));
        QCOMPARE(tracker.orderedSessions().size(), 2u);
    }

    // cwd, title and pane are only ever replaced by non-empty values.
    void keptFields()
    {
        ClaudeSessionTracker tracker;
        auto first = hook("SessionStart");
        first.event.cwd = "/home/ada/src";
        first.event.sessionTitle = "Refactor";
        first.tmuxPane = "%7";
        tracker.apply(first, Date{1});

        // Two ways of saying nothing are tried: empty strings here, and absent values in the next
        // event. Neither may wipe what the first event stored.
        auto blank = hook("UserPromptSubmit");
        blank.event.cwd = "";
        blank.event.sessionTitle = "";
        blank.tmuxPane = "";
        tracker.apply(blank, Date{2});
        auto missing = hook("PreToolUse");
        missing.tmuxPane = std::nullopt;
        tracker.apply(missing, Date{3});
        // The reference is kept across the next apply, and the later checks read the new values
        // through it. That works because an existing session is changed in place.
        const ClaudeSession& s = tracker.sessions.at("s1");
        QCOMPARE(s.cwd, std::string("/home/ada/src"));
        QCOMPARE(s.title, std::optional<std::string>("Refactor"));
        QCOMPARE(s.tmuxPane, std::optional<std::string>("%7"));

        auto moved = hook("PreToolUse");
        moved.event.cwd = "/home/ada/other";
        moved.event.sessionTitle = "Renamed";
        moved.tmuxPane = "%9";
        tracker.apply(moved, Date{4});
        QCOMPARE(s.cwd, std::string("/home/ada/other"));
        QCOMPARE(s.title, std::optional<std::string>("Renamed"));
        QCOMPARE(s.tmuxPane, std::optional<std::string>("%9"));
    }

    void promptsAndMessagesAreClippedOrCleared()
    {
        ClaudeSessionTracker tracker;
        auto prompt = hook("UserPromptSubmit");
        // The limit for a prompt is 200 characters with the ellipsis included: of 250, 199 stay
        // and "…" is the last one.
        prompt.event.prompt = std::string(250, 'p');
        tracker.apply(prompt, Date{1});
        QCOMPARE(tracker.sessions.at("s1").lastPrompt, std::optional(std::string(199, 'p') + "…"));
        // Unlike cwd, title and pane, the last prompt is not kept: a prompt event without text
        // clears it.
        tracker.apply(hook("UserPromptSubmit"), Date{2});
        QVERIFY(!tracker.sessions.at("s1").lastPrompt);

        auto stop = hook("Stop");
        // Messages get 600 characters by the same rule, so 599 of the 700 remain before the
        // ellipsis.
        stop.event.lastAssistantMessage = std::string(700, 'm');
        tracker.apply(stop, Date{3});
        QCOMPARE(tracker.sessions.at("s1").lastMessage, std::optional(std::string(599, 'm') + "…"));
        tracker.apply(hook("Stop"), Date{4});
        QVERIFY(!tracker.sessions.at("s1").lastMessage);
    }

    // A hook event may carry megabytes in any text: every field of a session keeps at most 4,096
    // bytes, cut between characters, so that the list of sessions always fits a message.
    void hugeFieldsAreCut()
    {
        ClaudeSessionTracker tracker;
        // é takes two bytes in UTF-8, here the 4,096th and the 4,097th. Cutting at 4,096 would
        // split it, so only the 4,095 bytes before it can stay.
        const std::string huge = std::string(4095, 'a') + "é" + std::string(2'500'000, 'b'); // é straddles the limit
        const std::string kept = std::string(4095, 'a');
        // The id is oversized as well. It must be cut the same way before each lookup, or the
        // events below would not find the session made here.
        auto start = hook("SessionStart", huge);
        start.event.cwd = huge;
        start.event.sessionTitle = huge;
        start.tmuxPane = huge;
        tracker.apply(start, Date{1});
        auto asking = notification("idle_prompt", huge);
        // notification() builds its event for "s1", so the id has to be replaced to reach the same
        // session.
        asking.event.sessionID = huge;
        tracker.apply(asking, Date{2});
        auto tool = hook("PreToolUse", huge);
        tool.event.toolName = huge;
        tracker.apply(tool, Date{3});
        // The pane is given in its cut form because that is what the session stores, while the
        // tmux session's name is passed in full and has to be cut by the call.
        tracker.assignTmuxSession(huge, kept);

        // One session proves that all three events arrived under the same shortened id.
        QCOMPARE(tracker.sessions.size(), 1u);
        // The reference stays good until SessionEnd erases the entry at the end of the test, and
        // it is not used after that.
        const ClaudeSession& s = tracker.sessions.begin()->second;
        QCOMPARE(s.id, kept);
        QCOMPARE(s.cwd, kept);
        QCOMPARE(s.title, std::optional(kept));
        QCOMPARE(s.tmuxPane, std::optional(kept));
        QCOMPARE(s.tmuxSession, std::optional(kept));
        // Here the full limit is reached: "Using " takes 6 bytes and 4,090 letters follow, so no
        // multi-byte character lies at the cut.
        QCOMPARE(s.detail->size(), 4096u);
        QVERIFY(s.detail->starts_with("Using aaa"));

        // Sent again because the tool event has overwritten the detail of the first notification.
        // The message is cut before é, like the other fields.
        auto waiting = notification("idle_prompt", huge);
        waiting.event.sessionID = huge;
        tracker.apply(waiting, Date{4});
        QCOMPARE(s.detail, std::optional(kept));
        // "aé" is three bytes long. A limit of 2 falls inside é and leaves "a", while a limit of 3
        // keeps both characters.
        QCOMPARE(Text::prefixOfAtMost("aé", 2), "a");
        QCOMPARE(Text::prefixOfAtMost("aé", 3), "aé");

        // Ending the session with the full id must work too, or shortened sessions would stay
        // behind.
        tracker.apply(hook("SessionEnd", huge), Date{5});
        QVERIFY(tracker.sessions.empty());
    }

    void permissionSummaries_data()
    {
        QTest::addColumn<QString>("tool"); // null: absent
        QTest::addColumn<QByteArray>("input"); // null: absent
        QTest::addColumn<QString>("summary");
        QTest::newRow("file path") << "Edit" << QByteArray(R"({"file_path":"/x/notes.txt","old_string":"a"})") << "Edit: /x/notes.txt";
        // A value of the wrong type does not end the search; the next usable key is taken.
        QTest::newRow("non-string command skipped") << "Edit" << QByteArray(R"({"command":5,"pattern":"main"})") << "Edit: main";
        QTest::newRow("null url skipped") << "WebFetch" << QByteArray(R"({"url":null,"pattern":"p"})") << "WebFetch: p";
        QTest::newRow("command before url") << "Bash" << QByteArray("{\"url\":\"https://x\",\"command\":\"make\"}") << "Bash: make";
        // old_string is not among the keys that make a summary, so the text falls back to the
        // tool's name alone.
        QTest::newRow("no usable key") << "Edit" << QByteArray(R"({"old_string":"a"})") << "Wants to use Edit";
        QTest::newRow("empty input") << "Bash" << QByteArray("{}") << "Wants to use Bash";
        // A null QByteArray means that the event has no tool input at all, as opposed to the empty
        // object in the row above. Both give the same summary.
        QTest::newRow("no input") << "Bash" << QByteArray() << "Wants to use Bash";
        // Without a tool name even a usable command is not shown.
        QTest::newRow("no tool") << QString() << QByteArray(R"({"command":"ls"})") << "Wants permission";
        // The line break becomes a space, so "set -e " is 7 characters; 152 x and the ellipsis
        // bring the command to 160. The "Bash: " in front is not counted, so the clipping applies
        // to the command and not to the finished summary.
        QTest::newRow("long command clipped to one line")
            << "Bash" << ("{\"command\":\"set -e\\n" + QByteArray(200, 'x') + "\"}")
            << "Bash: set -e " + QString(159 - 7, 'x') + QChar(0x2026);
    }
    void permissionSummaries()
    {
        QFETCH(QString, tool);
        QFETCH(QByteArray, input);
        QFETCH(QString, summary);
        std::optional<std::map<std::string, JSONValue>> toolInput;
        if (!input.isNull()) {
            auto decoded = decodeJSON<std::map<std::string, JSONValue>>(input);
            QVERIFY(decoded.has_value());
            toolInput = std::move(*decoded);
        }
        const auto toolName = tool.isNull() ? std::nullopt : std::optional(tool.toStdString());
        QCOMPARE(QString::fromStdString(permissionSummary(toolName, toolInput)), summary);

        // The same through the tracker.
        ClaudeSessionTracker tracker;
        // The same input goes through apply, whose detail must be the identical text: nothing may
        // be cut or added on the way.
        auto event = hook("PermissionRequest");
        event.event.toolName = toolName;
        event.event.toolInput = toolInput;
        const auto returned = tracker.apply(event, Date{1});
        QVERIFY(returned && returned->state == State::needsPermission);
        // The fallback "-" matches no expected summary, so an absent detail shows up as an
        // ordinary mismatch.
        QCOMPARE(QString::fromStdString(returned->detail.value_or("-")), summary);
    }

    void clipping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("clipped");
        const QChar ellipsis(0x2026);
        QTest::newRow("at the limit") << QString(200, 'a') << 200 << QString(200, 'a');
        // The ellipsis counts towards the limit: 199 letters and the sign make 200.
        QTest::newRow("one over") << QString(201, 'a') << 200 << QString(199, 'a') + ellipsis;
        // A run of breaks becomes one space, but spaces already in the text are kept. The first
        // break run and the two spaces before b therefore give three.
        QTest::newRow("lines joined, inner spaces kept") << "a\n\n  b\r\nc" << 200 << "a   b c";
        QTest::newRow("every line break") << QString("1\v2\f3\r4") + QChar(0x85) + "5" + QChar(0x2028) + "6" + QChar(0x2029) + "7\r\n\r\n8"
                                          << 200 << "1 2 3 4 5 6 7 8";
        // Trimming affects only the ends, so the space between x and y stays.
        QTest::newRow("trims tabs and Unicode spaces") << QString("\t ") + QChar(0x3000) + "x y" + QChar(0xA0) + "\n \t" << 200 << "x y";
        // The run of breaks first becomes one space, which is then trimmed away.
        QTest::newRow("only breaks") << "\n\r\n\n" << 10 << "";
        QTest::newRow("empty") << "" << 10 << "";
        // Joined, the text is "abc def" with 7 characters, and 4 of them fit beside the ellipsis.
        // The fourth is the space, which stays: the text is not trimmed again after the cut.
        QTest::newRow("joined text is cut after joining") << "abc\ndef" << 5 << QString("abc ") + ellipsis;
        // The ellipsis uses up the whole limit, so no letter is left.
        QTest::newRow("limit 1") << "ab" << 1 << QString(ellipsis);
        // User-perceived characters, not code units: an e with a combining accent is one.
        const QString accented = QString("e") + QChar(0x0301);
        // Each accented letter is two code points but one character, so these 400 code points are
        // exactly at the limit of 200.
        QTest::newRow("combining marks at the limit") << repeated(accented, 200) << 200 << repeated(accented, 200);
        QTest::newRow("combining marks over") << repeated(accented, 201) << 200 << repeated(accented, 199) + ellipsis;
        const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
        const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
        // Each sequence counts as one character however many code points it has, so three of them
        // just fit.
        QTest::newRow("emoji sequences") << family + flag + family << 3 << family + flag + family;
        QTest::newRow("emoji sequences cut") << family + flag + family + "x" << 3 << family + flag + ellipsis;
        // The flags touch each other, so they have to be told apart in pairs counted from the end
        // of the emoji. That makes four characters, of which two stay.
        QTest::newRow("flags after an emoji") << family + flag + flag + flag << 3 << family + flag + ellipsis;
        const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
        const QString france = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
        QTest::newRow("emoji then two flags") << smile + france + flag << 3 << smile + france + flag;
        // first(2) takes two UTF-16 units, which is one regional indicator, half a flag. The five
        // indicators in a row pair up as 2, 2 and 1, so they count as three characters and nothing
        // is cut.
        QTest::newRow("odd regional indicator") << flag + flag.first(2) + flag << 3 << flag + flag.first(2) + flag;
        // Joining comes before counting: the break is one space, and "ab cd" has exactly 5
        // characters.
        QTest::newRow("crlf counts once, already joined") << QString("ab\r\ncd") << 5 << "ab cd";
    }
    void clipping()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, clipped);
        QCOMPARE(QString::fromStdString(clip(text.toStdString(), std::size_t(limit))), clipped);
    }

    void ordering()
    {
        ClaudeSessionTracker tracker;
        // Sessions go directly into the map, with only the members that ordering looks at in this
        // test: the state and the time.
        const auto add = [&](std::string id, State state, double at) {
            ClaudeSession s;
            s.id = id;
            s.state = state;
            s.updatedAt = Date{at};
            tracker.sessions[id] = s;
        };
        // This has the latest time of all and still comes last in the expected list, since the
        // state weighs more than the time.
        add("ready-new", State::ready, 50);
        add("working-old", State::working, 1);
        add("waiting-t1", State::waiting, 10);
        add("permission", State::needsPermission, 2);
        add("waiting-t2", State::waiting, 20);
        add("working-new", State::working, 30);
        std::vector<std::string> ids;
        for (const auto& s : tracker.orderedSessions())
            ids.push_back(s.id);
        // The states rank needsPermission, waiting, working, ready. Within one state the newest
        // comes first, so the waiting session of time 20 stands before that of time 10.
        const std::vector<std::string> expected = {"permission", "waiting-t2", "waiting-t1", "working-new", "working-old", "ready-new"};
        QCOMPARE(ids, expected);
        QVERIFY(ClaudeSessionTracker{}.orderedSessions().empty());
    }

    void pruning()
    {
        ClaudeSessionTracker tracker;
        for (const auto& [id, at] : {std::pair{"exactly six hours", 0.0}, std::pair{"one second younger", 1.0},
                                     std::pair{"in the future", 30000.0}}) {
            ClaudeSession s;
            s.id = id;
            s.updatedAt = Date{at};
            tracker.sessions[id] = s;
        }
        // At 21,600 the ages are 21,600, 21,599 and -8,400 seconds. An age equal to the limit is
        // already too old, so the first session goes.
        tracker.prune(Date{21600}, 21600);
        QCOMPARE(tracker.sessions.size(), 2u);
        QVERIFY(!tracker.sessions.contains("exactly six hours"));
        // One second later the second session reaches the limit too. The one with a future time
        // has a negative age and stays, which also covers a clock that was set back.
        tracker.prune(Date{21601}, 21600);
        QCOMPARE(tracker.sessions.size(), 1u);
        QVERIFY(tracker.sessions.contains("in the future"));
    }

    void tmuxSessions()
    {
        ClaudeSessionTracker tracker;
        // "%10" begins with "%1", so session c shows that panes are compared whole. Session d has
        // an empty pane, which is stored as none.
        for (const auto& [id, pane] : {std::pair{"a", "%1"}, std::pair{"b", "%1"}, std::pair{"c", "%10"}, std::pair{"d", ""}}) {
            auto event = hook("SessionStart", id);
            event.tmuxPane = pane;
            tracker.apply(event, Date{1});
        }
        // Two sessions may share a pane, and both get the name.
        tracker.assignTmuxSession("work", "%1");
        QCOMPARE(tracker.sessions.at("a").tmuxSession, std::optional<std::string>("work"));
        QCOMPARE(tracker.sessions.at("b").tmuxSession, std::optional<std::string>("work"));
        QVERIFY(!tracker.sessions.at("c").tmuxSession);
        QVERIFY(!tracker.sessions.at("d").tmuxSession);
        // An empty pane must not be taken as a match for sessions that have none.
        tracker.assignTmuxSession("other", "");
        QVERIFY(!tracker.sessions.at("d").tmuxSession); // sessions without a pane are never touched
        // Passing no name clears the one stored earlier, so a pane that no longer belongs to a
        // tmux session does not keep an old name.
        tracker.assignTmuxSession(std::nullopt, "%1");
        QVERIFY(!tracker.sessions.at("a").tmuxSession);
    }
};

QTEST_APPLESS_MAIN(tst_ClaudeSessionTracker)
#include "tst_ClaudeSessionTracker.moc"
