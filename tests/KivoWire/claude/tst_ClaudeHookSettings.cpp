/*
 * Checks on JSON values in memory how a hook command is added to a settings document, detected
 * there and taken out again. The tests chain static calls: the document from installing goes to
 * containsHooks, to a second installing and to removing, and the results are compared as dumped
 * text. Much of the input is foreign or malformed, because settings the agent did not write have
 * to survive the round trip. No state is shared between tests; each builds its own documents from
 * the small helpers.
 */
#include "KivoWire/claude/ClaudeHookSettings.h"

#include <QTest>

using namespace KivoWire;
using nlohmann::json;

namespace {

// The double quotes belong to the command itself, so they must still be there, escaped, in the
// dumped settings.
const std::string command = "\"/home/ada/.local/share/MacKivo/claude-hook\"";

// The path differs from the one in command on purpose: removing has to recognise the agent's hook
// without comparing it to the command being installed now.
json agentGroup() { return json::parse(R"({"hooks":[{"type":"command","command":"/d/MacKivo/claude-hook","timeout":5}]})"); }
json foreignGroup() { return json::parse(R"({"matcher":"Bash","hooks":[{"type":"command","command":"audit.sh"}]})"); }

// nlohmann::json keeps object members sorted by key, so equal documents dump to equal text
// whatever order they were built in. Text is also stricter than ==, which takes 5 and 5.0 for
// equal.
QByteArray text(const json& value) { return QByteArray::fromStdString(value.dump()); }

} // namespace

class tst_ClaudeHookSettings : public QObject {
    Q_OBJECT

private slots:
    void installIntoEmptySettings()
    {
        const json installed = ClaudeHookSettings::installing(command, json::object());
        json expected = json::object();
        // json::array is spelled out because a bare brace list of pairs that start with a string
        // would become an object instead of a list.
        for (const auto event : ClaudeHookSettings::events)
            expected["hooks"][std::string(event)] = json::array({{{"hooks", json::array({{{"type", "command"}, {"command", command}, {"timeout", 5}}})}}});
        QCOMPARE(text(installed), text(expected));
        QVERIFY(installed["hooks"]["Stop"][0]["hooks"][0]["timeout"].is_number_integer());
        // The expected document is built from the same events list, so it would follow if that
        // list lost an entry. The literal count does not.
        QCOMPARE(installed["hooks"].size(), 7u);
        QVERIFY(ClaudeHookSettings::containsHooks(installed));
        QVERIFY(!ClaudeHookSettings::containsHooks(json::object()));
    }

    // Whatever the settings hold, installing adds the hooks once, installing again changes nothing,
    // and removing afterwards leaves none. For well-formed hooks it is the same as removing from the
    // original; malformed event values were replaced by the installation.
    void installRemoveLaws_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("empty") << QByteArray("{}") << true;
        QTest::newRow("other settings") << QByteArray(R"({"model":"opus","permissions":{"allow":["Read"]}})") << true;
        QTest::newRow("foreign groups") << QByteArray(R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"audit.sh"}]}],)"
                                                      R"("PostToolUse":[{"hooks":[{"type":"command","command":"fmt.sh"}]}]}})") << true;
        // The old hook has another path. Installing must not leave it beside the new one, or the
        // marker search after removal would find it.
        QTest::newRow("already installed") << QByteArray(R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"/old/MacKivo/claude-hook","timeout":5}]}]}})") << true;
        QTest::newRow("hooks not an object") << QByteArray(R"({"hooks":[1,2]})") << false;
        QTest::newRow("event not a list") << QByteArray(R"({"hooks":{"Stop":"x","Notification":{}}})") << false;
        // This counts as well formed because every list entry is an object, even though some have
        // no usable hooks. The list is therefore kept on installation, not replaced.
        QTest::newRow("malformed groups") << QByteArray(R"({"hooks":{"Stop":[{"hooks":"x"},{"other":1},{"hooks":[]},{"hooks":[{"type":"command"}]}]}})") << true;
        // Only the middle hook is the agent's. The hook before it, and the one whose command is a
        // number, share its group and have to be handled separately from it.
        QTest::newRow("mixed group") << QByteArray(R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"command":"a.sh"},)"
                                                   R"({"command":"/x/MacKivo/claude-hook"},{"command":7}]}]}})") << true;
    }
    void installRemoveLaws()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, wellFormed);
        const json original = json::parse(settings.toStdString());
        const json once = ClaudeHookSettings::installing(command, original);
        QVERIFY(ClaudeHookSettings::containsHooks(once));
        // A second installation must give the same text, so repeating it neither piles up groups
        // nor reorders them.
        QCOMPARE(text(ClaudeHookSettings::installing(command, once)), text(once));
        const json removed = ClaudeHookSettings::removing(once);
        QVERIFY(!ClaudeHookSettings::containsHooks(removed));
        // containsHooks already turns false when a single event lacks the hook, so it cannot prove
        // that all are gone. Searching the whole dump for the marker does.
        QVERIFY(removed.dump().find(ClaudeHookSettings::marker) == std::string::npos);
        if (wellFormed)
            QCOMPARE(text(removed), text(ClaudeHookSettings::removing(original)));
        // Everything but "hooks" passes through untouched.
        json rest = original;
        // Erasing a key that is absent does nothing, so this also works for rows without "hooks".
        rest.erase("hooks");
        json onceRest = once;
        onceRest.erase("hooks");
        QCOMPARE(text(onceRest), text(rest));
    }

    // A user's group keeps its place and content, and the agent's group is appended after it.
    void installKeepsForeignGroupsFirst()
    {
        json settings = json::parse(R"({"hooks":{"PreToolUse":[]}})");
        settings["hooks"]["PreToolUse"].push_back(foreignGroup());
        const json installed = ClaudeHookSettings::installing(command, settings);
        const json& groups = installed["hooks"]["PreToolUse"];
        QCOMPARE(groups.size(), 2u);
        QCOMPARE(text(groups[0]), text(foreignGroup()));
        QCOMPARE(groups[1]["hooks"][0]["command"].get<std::string>(), command);
    }

    void installReplacesMalformedValues()
    {
        const json installed = ClaudeHookSettings::installing(command, json::parse(R"({"hooks":{"Stop":"x","PreToolUse":[{"hooks":[]},3]}})"));
        QCOMPARE(installed["hooks"]["Stop"].size(), 1u);
        QCOMPARE(installed["hooks"]["PreToolUse"].size(), 1u); // a list holding a non-object is not a list of groups
        // A "hooks" value of the wrong type, here a string, is replaced by an object, while its
        // sibling "a" stays.
        const json fromArray = ClaudeHookSettings::installing(command, json::parse(R"({"hooks":"none","a":1})"));
        QVERIFY(fromArray["hooks"].is_object());
        QVERIFY(fromArray["a"] == json(1));
    }

    void removing()
    {
        json settings = json::object();
        json mixed = foreignGroup();
        // This group now holds a foreign hook and the agent's. After removal it must equal
        // foreignGroup() again, matcher included.
        mixed["hooks"].push_back(agentGroup()["hooks"][0]);
        settings["hooks"]["PreToolUse"] = json::array({mixed, agentGroup()});
        // Nothing but the agent's group is listed here, so the expected result has no "Stop" key
        // at all, not an empty list.
        settings["hooks"]["Stop"] = json::array({agentGroup()});
        settings["hooks"]["CustomEvent"] = json::array({agentGroup(), foreignGroup()});
        // Neither group can be matched, one for want of a hook list and one because its command is
        // a number, so both stay as they are.
        settings["hooks"]["Odd"] = json::array({json::parse(R"({"hooks":"keep me"})"), json::parse(R"({"hooks":[{"command":1}]})")});
        settings["theme"] = "dark";

        const json removed = ClaudeHookSettings::removing(settings);
        json expected = json::object();
        expected["theme"] = "dark";
        expected["hooks"]["PreToolUse"] = json::array({foreignGroup()}); // group keeps its other members
        expected["hooks"]["CustomEvent"] = json::array({foreignGroup()});
        expected["hooks"]["Odd"] = settings["hooks"]["Odd"];
        QCOMPARE(text(removed), text(expected));

        // Only the agent's hooks: "hooks" goes away entirely; a "hooks" that is not an object stays.
        QCOMPARE(text(ClaudeHookSettings::removing(ClaudeHookSettings::installing(command, json::parse(R"({"x":1})")))),
                 QByteArray(R"({"x":1})"));
        QCOMPARE(text(ClaudeHookSettings::removing(json::parse(R"({"hooks":"off"})"))), QByteArray(R"({"hooks":"off"})"));
        QCOMPARE(text(ClaudeHookSettings::removing(json::parse(R"({"hooks":{"Stop":"x"}})"))), QByteArray(R"({"hooks":{"Stop":"x"}})"));
    }

    void containsNeedsEverySevenEvents()
    {
        json installed = ClaudeHookSettings::installing(command, json::object());
        QVERIFY(ClaudeHookSettings::containsHooks(installed));
        for (const auto event : ClaudeHookSettings::events) {
            json six = installed;
            six["hooks"].erase(std::string(event));
            QVERIFY2(!ClaudeHookSettings::containsHooks(six), std::string(event).c_str());
            // Here the event key exists and holds a valid group, but not the agent's, so the
            // presence of the key must not be enough.
            json foreignOnly = installed;
            foreignOnly["hooks"][std::string(event)] = json::array({foreignGroup()});
            QVERIFY(!ClaudeHookSettings::containsHooks(foreignOnly));
        }
        // A wrong-typed group beside the agent's does not hide it; a non-string command never counts.
        json withJunk = installed;
        // The junk goes in front so that the search meets it before the agent's group and has to
        // carry on past it.
        withJunk["hooks"]["Stop"].insert(withJunk["hooks"]["Stop"].begin(), json::parse(R"({"hooks":"x"})"));
        QVERIFY(ClaudeHookSettings::containsHooks(withJunk));
        json numeric = installed;
        // The other six events still have the agent's hook, so the numeric command alone decides
        // the result.
        numeric["hooks"]["Stop"] = json::parse(R"([{"hooks":[{"command":5}]}])");
        QVERIFY(!ClaudeHookSettings::containsHooks(numeric));
        QVERIFY(!ClaudeHookSettings::containsHooks(json::parse(R"({"hooks":[]})")));
    }
};

QTEST_APPLESS_MAIN(tst_ClaudeHookSettings)
#include "tst_ClaudeHookSettings.moc"
