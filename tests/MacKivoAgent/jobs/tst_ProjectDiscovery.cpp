// Project discovery over a generated home folder: every rule that decides what is searched and what
// is reported, and the three answers of a whole discovery.
#include "MacKivoAgent/jobs/ProjectDiscovery.h"

#include "support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include <atomic>
#include <thread>

#include <sys/stat.h>

using namespace MacKivo;
using namespace MacKivo::ProjectDiscovery;
using KivoWire::JobMessage;

namespace {

void makeFolder(const QString& home, const QString& path) { QVERIFY(QDir().mkpath(home + "/" + path)); }
void makeFile(const QString& home, const QString& path)
{
    makeFolder(home, QFileInfo(path).path());
    QFile file(home + "/" + path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// Paths relative to the home folder.
QStringList relative(const std::set<std::string>& paths, const QString& home)
{
    QStringList list;
    for (const std::string& path : paths)
        list << QString::fromStdString(path).mid(home.size() + 1);
    return list;
}

} // namespace

class tst_ProjectDiscovery : public QObject {
    Q_OBJECT

    TestHome m_home;
    QString home() const { return m_home.path(); }

private slots:
    void initTestCase()
    {
        const QString h = home();
        for (const char* bundle : {"Top.xcodeproj", "Both/A.xcworkspace", "Both/A.xcodeproj", "a/b/c/Deep.xcodeproj",
                                   "a/b/c/d/TooDeep.xcodeproj", "Library/Lib.xcodeproj", "Desktop/Desk.xcodeproj",
                                   "src/build/B.xcodeproj", "src/Build/Upper.xcodeproj", "src/node_modules/N.xcodeproj",
                                   "src/Pods/P.xcodeproj", "src/DerivedData/D.xcodeproj", "src/Carthage/C.xcodeproj",
                                   "src/SourcePackages/S.xcodeproj", "Thing.app/Inside.xcodeproj", ".hidden/H.xcodeproj",
                                   "Documents/Direct.xcodeproj", "Documents/one/One.xcodeproj", "Documents/one/two/Two.xcodeproj"})
            makeFolder(h, bundle);
        // Nothing inside a bundle is ever reported, not even another bundle or a manifest.
        makeFolder(h, "Top.xcodeproj/project.xcworkspace");
        makeFile(h, "Both/A.xcworkspace/inner/Package.swift");
        // Package folders: the walk goes on inside them; the root itself never is one.
        for (const char* manifest : {"Package.swift", "pkg/Package.swift", "pkg/Sub/Package.swift", "Documents/dev/Package.swift",
                                     "Documents/dev/x/Pk2/Package.swift", "Documents/dev/x/y/Pkg/Package.swift"})
            makeFile(h, manifest);
        // A file that looks like a project counts; a link to a folder is never followed.
        makeFile(h, "files/Loose.xcodeproj");
        QVERIFY(QFile::link(h + "/a/b/c/d", h + "/link"));
    }

    void searchRootApplyEveryRule()
    {
        const std::string h = QFile::encodeName(home()).toStdString();
        QCOMPARE(relative(searchRoot(h, "", 3), home()),
                 (QStringList{"Both/A.xcodeproj", "Both/A.xcworkspace", "Top.xcodeproj", "a/b/c/Deep.xcodeproj",
                              "files/Loose.xcodeproj", "pkg", "pkg/Sub", "src/Build/Upper.xcodeproj"}));
        QCOMPARE(relative(searchRoot(h, "Documents/dev", 3), home()),
                 (QStringList{"Documents/dev/x/Pk2", "Documents/dev/x/y/Pkg"}));
        QCOMPARE(relative(searchRoot(h, "Documents", 1), home()),
                 (QStringList{"Documents/Direct.xcodeproj", "Documents/dev", "Documents/one/One.xcodeproj"}));
        QVERIFY(searchRoot(h, "Missing", 3).empty());
    }

    void searchRootKeepsItsLimits()
    {
        const std::string h = QFile::encodeName(home()).toStdString();
        // One folder listed: the root's own entries only.
        QCOMPARE(relative(searchRoot(h, "", 3, Limits{.folders = 1}), home()), QStringList{"Top.xcodeproj"});
        QVERIFY(searchRoot(h, "", 3, Limits{.walk = std::chrono::milliseconds(0)}).empty());
    }

    // The top folder of each Linux project, once; build and dependency folders never entered.
    void linuxProjectsAreFoundOnce()
    {
        const QTemporaryDir elsewhere; // not in the home the other tests search
        const QString h = elsewhere.path();
        for (const char* file : {"cm/CMakeLists.txt", "cm/sub/CMakeLists.txt", "cm/sub/Makefile", "cm/rust/Cargo.toml",
                                 "ws/Cargo.toml", "ws/crates/a/Cargo.toml", "ws/target/debug/build/Cargo.toml",
                                 "gomod/go.mod", "gomod/vendor/x/go.mod", "web/package.json", "lib/package.json",
                                 "mk/Makefile", "mk/sub/makefile", "both/Makefile", "both/meson.build", "ms/builddir/x/meson.build",
                                 "plain/cmake-build-debug/CMakeLists.txt", "plain/.hidden/go.mod"})
            makeFile(h, file);
        QFile web(h + "/web/package.json"), lib(h + "/lib/package.json");
        QVERIFY(web.open(QIODevice::WriteOnly) && lib.open(QIODevice::WriteOnly));
        web.write("{\"scripts\": {\"build\": \"tsc\"}}");
        lib.write("{\"name\": \"lib\"}");
        web.close();
        lib.close();
        QCOMPARE(relative(searchRoot(QFile::encodeName(h).toStdString(), "", 3), h),
                 (QStringList{"both", "cm", "cm/rust", "gomod", "mk", "web", "ws"}));
    }

    // Three answers, each sorted by plain character order and holding the one before.
    void discoveryAnswersAfterEachRoot()
    {
        std::vector<JobMessage::projects> answers;
        QCoro::waitFor(discoverProjects(QFile::encodeName(home()).toStdString(), {}, [&](JobMessage message) {
            answers.push_back(std::get<JobMessage::projects>(message.value));
        }));
        QCOMPARE(answers.size(), 3u);
        QCOMPARE(answers[0]._0.size(), 8u);
        QCOMPARE(answers[1]._0.size(), 10u);
        QCOMPARE(answers[2]._0.size(), 13u);
        QCOMPARE((std::vector<bool>{answers[0].searching, answers[1].searching, answers[2].searching}), (std::vector<bool>{true, true, false}));
        for (std::size_t i = 0; i < answers.size(); ++i) {
            QVERIFY(std::is_sorted(answers[i]._0.begin(), answers[i]._0.end()));
            if (i > 0)
                QVERIFY(std::includes(answers[i]._0.begin(), answers[i]._0.end(), answers[i - 1]._0.begin(), answers[i - 1]._0.end()));
        }
        // Upper case before lower case.
        QVERIFY(answers[0]._0[0].ends_with("/Both/A.xcodeproj"));
    }

    // A manifest that is a FIFO or a device never holds the walk up (it would wait in open() or read
    // forever); the folder still counts by its other files.
    void specialFilesNeverHoldTheWalkUp()
    {
        const QTemporaryDir elsewhere;
        const QString h = elsewhere.path();
        for (const char* file : {"fifo/Makefile", "zero/Makefile"})
            makeFile(h, file);
        makeFile(h, "web/package.json");
        QFile web(h + "/web/package.json");
        QVERIFY(web.open(QIODevice::WriteOnly));
        web.write("{\"scripts\": {\"build\": \"tsc\"}}");
        web.close();
        QCOMPARE(::mkfifo(QFile::encodeName(h + "/fifo/package.json").constData(), 0600), 0);
        QVERIFY(QFile::link("/dev/zero", h + "/zero/package.json"));
        const std::string root = QFile::encodeName(h).toStdString();
        const auto walk = [root](const StopFlag& stop) { return searchRoot(root, "", 3, {}, stop); };
        const auto found = QCoro::waitFor(withTimeout(std::chrono::seconds(20), walk, std::make_shared<WalkPool>()));
        QVERIFY(found.has_value());
        QCOMPARE(relative(*found, h), (QStringList{"fifo", "web", "zero"}));
    }

    // The first of the work and the timer wins; work that overruns is told to stop and is not
    // waited for; stopping the pool waits for every walk, which stops at once.
    void withTimeoutGivesUpWaiting()
    {
        auto pool = std::make_shared<WalkPool>();
        const auto quick = [](const StopFlag&) { return 7; };
        QCOMPARE(QCoro::waitFor(withTimeout(std::chrono::seconds(5), quick, pool)), std::optional(7));
        // Work that only stops when told.
        auto finished = std::make_shared<std::atomic<int>>(0);
        const auto endless = [finished](const StopFlag& stop) {
            while (!stop())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return ++*finished;
        };
        QCOMPARE(QCoro::waitFor(withTimeout(std::chrono::milliseconds(50), endless, pool)), std::nullopt);
        QTRY_COMPARE(finished->load(), 1); // its time was up: it stopped

        auto waiting = withTimeout(std::chrono::seconds(60), endless, pool);
        pool->stop();
        QCOMPARE(finished->load(), 2); // stop() returned only once the walk had ended
        QCOMPARE(QCoro::waitFor(std::move(waiting)), std::optional(2));
        // A walk after the stop ends before its first folder.
        QVERIFY(QCoro::waitFor(withTimeout(std::chrono::seconds(60), [](const StopFlag& stop) { return stop(); }, pool)).value());
    }
};

QTEST_GUILESS_MAIN(tst_ProjectDiscovery)
#include "tst_ProjectDiscovery.moc"
