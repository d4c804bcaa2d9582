/*
 * Pins the JSON form of the job messages and the small helpers on the build types. Each message is
 * encoded into a frame, compared byte for byte with the expected text, decoded again and compared
 * with the start value, so key order and spacing are part of the contract. Further tables hold
 * input that decoding must reject, and cover how a preset yields xcodebuild arguments, a working
 * directory and a simulator name. The presets come from one helper with a fixed id, so two built
 * with the same arguments are equal.
 */
#include "KivoWire/jobs/JobMessage.h"
#include "KivoWire/coding/Message.h"
#include "support/Printing.h"

#include <QTest>

#include <unordered_set>

using namespace KivoWire;

// Lets a JobMessage be stored in a test table column. The macro has to stand outside any
// namespace, hence the qualified name.
Q_DECLARE_METATYPE(KivoWire::JobMessage)

namespace {

// JSON text written with single quotes for readability.
QByteArray js(const char* text) { return QByteArray(text).replace('\'', '"'); }

// Written in lower case with braces here, while the JSON must carry the upper-case form without
// braces given below.
const QUuid presetID("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
const QByteArray presetIDText = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Only the path and destination vary between tests; the id, name and scheme stay fixed.
BuildPreset preset(std::string path = "/Users/ada/src/Orbit/Orbit.xcodeproj",
                   std::string destination = "platform=iOS Simulator,name=iPhone 18 Pro,OS=18.2")
{
    return BuildPreset{presetID, "Orbit", std::move(path), "Orbit", std::move(destination)};
}

// Keys must appear in this order. The string is built from presetIDText during static
// initialisation, so that constant has to be defined earlier in the file.
const QByteArray presetText = "{\"id\":\"" + presetIDText
    + js("','name':'Orbit','projectPath':'/Users/ada/src/Orbit/Orbit.xcodeproj','scheme':'Orbit',")
      + js("'destination':'platform=iOS Simulator,name=iPhone 18 Pro,OS=18.2'}");

} // namespace

class tst_JobMessages : public QObject {
    Q_OBJECT

private slots:
    void exactText_data()
    {
        QTest::addColumn<JobMessage>("message");
        QTest::addColumn<QByteArray>("json");
        using M = JobMessage;
        // The quotes in the message check that encoding escapes them.
        const BuildIssue withColumn{"/src/a.swift", 12, 5, BuildIssue::Severity::error, "expected \";\""};
        const BuildIssue noColumn{"/src/b.swift", 3, std::nullopt, BuildIssue::Severity::warning, "unused"};
        // A case without values is still written as an object, an empty one.
        QTest::newRow("listPresets") << M{M::listPresets{}} << QByteArray(js("{'listPresets':{}}"));
        // A value without a name of its own goes under the key "_0"; named values use their names.
        QTest::newRow("savePreset") << M{M::savePreset{preset()}} << js("{'savePreset':{'_0':") + presetText + "}}";
        QTest::newRow("deletePreset") << M{M::deletePreset{presetID}} << js("{'deletePreset':{'_0':'") + presetIDText + "\"}}";
        QTest::newRow("discoverProjects") << M{M::discoverProjects{}} << QByteArray(js("{'discoverProjects':{}}"));
        QTest::newRow("listSchemes") << M{M::listSchemes{"/p/A.xcworkspace"}} << QByteArray(js("{'listSchemes':{'projectPath':'/p/A.xcworkspace'}}"));
        QTest::newRow("run") << M{M::run{presetID, JobAction::test}} << js("{'run':{'presetID':'") + presetIDText + js("','action':'test'}}");
        QTest::newRow("cancel") << M{M::cancel{}} << QByteArray(js("{'cancel':{}}"));
        // The number is 2^53 + 1, which a double cannot hold: passing through one would give back
        // 9007199254740992. Line numbers must therefore stay integers in both directions.
        QTest::newRow("openInXcode") << M{M::openInXcode{"/src/a.swift", 9007199254740993}}
                                     << QByteArray(js("{'openInXcode':{'file':'/src/a.swift','line':9007199254740993}}"));
        QTest::newRow("presets") << M{M::presets{{preset(), preset()}}} << js("{'presets':{'_0':[") + presetText + "," + presetText + "]}}";
        // Named and unnamed values can share one case: the list sits under "_0" next to
        // "searching". Slashes are written unescaped.
        QTest::newRow("projects") << M{M::projects{{"/a/B.xcodeproj", "/a/pkg"}, true}}
                                  << QByteArray(js("{'projects':{'_0':['/a/B.xcodeproj','/a/pkg'],'searching':true}}"));
        // The C++ type is schemes_, but its key in the JSON is "schemes" without the underscore.
        QTest::newRow("schemes") << M{M::schemes_{"/p/A.xcodeproj", {"App", "AppTests"}}}
                                 << QByteArray(js("{'schemes':{'projectPath':'/p/A.xcodeproj','schemes':['App','AppTests']}}"));
        QTest::newRow("destinations") << M{M::destinations{{"platform=macOS"}}} << QByteArray(js("{'destinations':{'_0':['platform=macOS']}}"));
        QTest::newRow("started") << M{M::started{presetID, JobAction::clean}} << js("{'started':{'presetID':'") + presetIDText + js("','action':'clean'}}");
        QTest::newRow("output") << M{M::output{{"line 1", ""}}} << QByteArray(js("{'output':{'_0':['line 1','']}}"));
        QTest::newRow("issue with column") << M{M::issue{withColumn}}
                                           << QByteArray("{\"issue\":{\"_0\":{\"file\":\"/src/a.swift\",\"line\":12,\"column\":5,"
                                                         "\"severity\":\"error\",\"message\":\"expected \\\";\\\"\"}}}");
        // An absent column is left out of the object and not written as null.
        QTest::newRow("issue without column") << M{M::issue{noColumn}}
                                              << QByteArray(js("{'issue':{'_0':{'file':'/src/b.swift','line':3,'severity':'warning','message':'unused'}}}"));
        QTest::newRow("finished") << M{M::finished{false, "Build failed"}} << QByteArray(js("{'finished':{'success':false,'summary':'Build failed'}}"));
        QTest::newRow("failed") << M{M::failed{"No such preset"}} << QByteArray(js("{'failed':{'_0':'No such preset'}}"));
    }
    void exactText()
    {
        QFETCH(JobMessage, message);
        QFETCH(QByteArray, json);
        const auto frame = makeFrame(Channel::jobs, message);
        QVERIFY(frame.has_value());
        // Compares raw bytes, so a reordered key or an added space fails even though the JSON
        // would mean the same.
        QCOMPARE(frame->payload, json);
        const auto back = decodeMessage<JobMessage>(*frame);
        // error() may be called only when there is no value, hence the condition.
        QVERIFY2(back.has_value(), back ? "" : back.error().description().c_str());
        QCOMPARE(*back, message);
    }

    // Fixes both the order of allJobActions and the raw string each action is encoded as.
    void actionsInOrder()
    {
        QStringList raw;
        for (const JobAction action : allJobActions)
            raw << QString::fromStdString(Json::toJson(action)->get<std::string>());
        QCOMPARE(raw, QStringList({"build", "test", "run", "clean"}));
    }

    // Reading is more lenient than writing: a null column is accepted as absent, and encoding the
    // result again drops the key.
    void columnNullReadsAbsent()
    {
        const auto issue = decodeJSON<BuildIssue>(js("{'file':'/a','line':1,'column':null,'severity':'error','message':'m'}"));
        QVERIFY(issue.has_value());
        QVERIFY(!issue->column);
        QCOMPARE(encodeJSON(*issue).value(), QByteArray(js("{'file':'/a','line':1,'severity':'error','message':'m'}")));
    }

    void rejected_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("error"); // empty: any error
        // The same text is expected whether there are two known cases or none, since an unknown
        // key is not counted as a case.
        const QByteArray keys = "Invalid number of keys found, expected one.";
        QTest::newRow("two cases") << QByteArray(js("{'cancel':{},'listPresets':{}}")) << keys;
        QTest::newRow("no case") << QByteArray(js("{'pause':{}}")) << keys;
        // The C++ spelling with the underscore must not be accepted as a key.
        QTest::newRow("member name of the schemes case is no key") << QByteArray(js("{'schemes_':{'projectPath':'/p','schemes':[]}}")) << keys;
        QTest::newRow("unknown action") << QByteArray(js("{'run':{'presetID':'") + presetIDText + js("','action':'archive'}}"))
                                        << QByteArray("Cannot initialize enumeration from invalid raw value \"archive\".");
        QTest::newRow("unknown severity") << QByteArray(js("{'issue':{'_0':{'file':'/a','line':1,'severity':'note','message':'m'}}}"))
                                          << QByteArray();
        QTest::newRow("malformed UUID") << QByteArray(js("{'deletePreset':{'_0':'0F1E2D3C'}}")) << QByteArray();
        // A missing flag is an error; it does not default to false.
        QTest::newRow("missing searching") << QByteArray(js("{'projects':{'_0':[]}}")) << QByteArray();
        // 1.5 must be refused and not cut down to 1.
        QTest::newRow("line not whole") << QByteArray(js("{'openInXcode':{'file':'/a','line':1.5}}")) << QByteArray();
        // Even a case without values needs its object: null fails where {} is accepted.
        QTest::newRow("case without object") << QByteArray(js("{'cancel':null}")) << QByteArray();
    }
    void rejected()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, error);
        const auto result = decodeJSON<JobMessage>(json);
        QVERIFY(!result.has_value());
        // Rows with an empty error ask only that decoding fails, leaving the wording open.
        if (!error.isEmpty())
            QCOMPARE(QByteArray::fromStdString(result.error().description()), error);
    }

    void projectSelection_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("directory");
        // The ending of the path picks the flag, and the folder that holds the bundle becomes the
        // working directory.
        QTest::newRow("workspace") << "/Users/ada/Orbit/Orbit.xcworkspace" << QStringList{"-workspace", "/Users/ada/Orbit/Orbit.xcworkspace"}
                                   << "/Users/ada/Orbit";
        QTest::newRow("project") << "/Users/ada/Orbit/Orbit.xcodeproj" << QStringList{"-project", "/Users/ada/Orbit/Orbit.xcodeproj"}
                                 << "/Users/ada/Orbit";
        // The ending of the whole path decides. Finding ".xcworkspace" somewhere in the middle
        // must not select -workspace.
        QTest::newRow("project in a workspace-named folder")
            << "/a/B.xcworkspace/C.xcodeproj" << QStringList{"-project", "/a/B.xcworkspace/C.xcodeproj"} << "/a/B.xcworkspace";
        // A plain folder gives no arguments and is itself the working directory, not its parent.
        QTest::newRow("package folder") << "/Users/ada/Kit" << QStringList{} << "/Users/ada/Kit";
        // The parent of a bundle at the root is "/", not an empty string.
        QTest::newRow("bundle at the root") << "/App.xcodeproj" << QStringList{"-project", "/App.xcodeproj"} << "/";
    }
    void projectSelection()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, arguments);
        QFETCH(QString, directory);
        const BuildPreset p = preset(path.toStdString());
        QStringList got;
        for (const auto& argument : p.projectArguments())
            got << QString::fromStdString(argument);
        QCOMPARE(got, arguments);
        QCOMPARE(QString::fromStdString(p.workingDirectory()), directory);
    }

    void simulatorNames_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("name"); // null: absent
        QTest::newRow("built destination") << "platform=iOS Simulator,name=iPhone 18 Pro,OS=18.2" << "iPhone 18 Pro";
        QTest::newRow("macOS") << "platform=macOS" << QString();
        QTest::newRow("simulator by id") << "platform=iOS Simulator,id=1234-ABCD" << QString();
        // White space around both key and value is trimmed, while spaces and brackets inside the
        // name stay.
        QTest::newRow("spaces around") << "platform=iOS Simulator, name = iPad Pro 13-inch (M5) ,OS=18" << "iPad Pro 13-inch (M5)";
        // The empty piece between the two commas is skipped without ending the search.
        QTest::newRow("first name wins") << "platform=iOS Simulator,,name=A,name=B" << "A";
        // An empty name does not count as the first one, so the search goes on and finds C.
        QTest::newRow("empty value skipped") << "platform=iOS Simulator,name=,name=C" << "C";
        // A piece is split at its first equals sign only, leaving "a=b" as the value.
        QTest::newRow("equals in value") << "platform=iOS Simulator,name=a=b" << "a=b";
        QTest::newRow("case-sensitive key") << "platform=iOS Simulator,Name=X" << QString();
        // A name alone is not enough: without "Simulator" in the destination there is no simulator
        // name.
        QTest::newRow("no Simulator word") << "platform=iOS,name=Phone" << QString();
    }
    void simulatorNames()
    {
        QFETCH(QString, destination);
        QFETCH(QString, name);
        const auto got = preset("/a", destination.toStdString()).simulatorName();
        QCOMPARE(got.has_value(), !name.isNull());
        if (got)
            QCOMPARE(QString::fromStdString(*got), name);
    }

    // The checks rely on position: macOS comes last and the iPad is at index 2, so reordering the
    // suggestions breaks them.
    void suggestedDestinationsParse()
    {
        QCOMPARE(BuildPreset::suggestedDestinations.size(), 4u);
        QCOMPARE(BuildPreset::suggestedDestinations.back(), std::string_view("platform=macOS"));
        QCOMPARE(preset("/a", std::string(BuildPreset::suggestedDestinations[2])).simulatorName(),
                 std::optional<std::string>("iPad Pro 13-inch (M5)"));
    }

    void hashing()
    {
        // Two equal presets collapse into one entry and the different path adds a second.
        std::unordered_set<BuildPreset> presets{preset(), preset(), preset("/other")};
        QCOMPARE(presets.size(), 2u);
        // The first two issues are equal. The third differs only in having column 0 instead of
        // none, and those must count as different.
        std::unordered_set<BuildIssue> issues{{"/a", 1, std::nullopt, BuildIssue::Severity::error, "m"},
                                              {"/a", 1, std::nullopt, BuildIssue::Severity::error, "m"},
                                              {"/a", 1, 0, BuildIssue::Severity::error, "m"}};
        QCOMPARE(issues.size(), 2u);
    }
};

QTEST_APPLESS_MAIN(tst_JobMessages)
#include "tst_JobMessages.moc"
