// Runs inside tests/with-dbus.sh: a private session bus with an unlocked GNOME Keyring and a
// temporary home. The same cases run against the Secret Service and against the file store.
#include "KivoWire/pairing/KeychainStore.h"
#include "KivoWire/pairing/PairedDevice.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/SecretStore.h"
#include "MacKivoAgent/platform/linux/FileSecretBackend.h"
#include "MacKivoAgent/platform/linux/SecretServiceBackend.h"
#include "support/Printing.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <libsecret/secret.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>

using namespace KivoWire;
using namespace MacKivo;
using Devices = std::vector<PairedDevice>;

namespace {

// The attributes the store's items carry; a search by them finds items whatever their schema.
int keyringItems(const std::string& service, const std::string& account)
{
    // The table has no destroy functions, so it only borrows the literals and the c_str()
    // pointers. That holds because both strings belong to the caller and outlive the blocking
    // search below.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, gpointer("service"), gpointer(service.c_str()));
    g_hash_table_insert(attributes, gpointer("account"), gpointer(account.c_str()));
    GError* error = nullptr;
    // SECRET_SEARCH_ALL matters for the count: without it the search stops at one match, and a
    // second item with the same attributes would go unnoticed. No unlock flag is passed, so the
    // search does not ask for a locked keyring to be opened.
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes,
                                              SecretSearchFlags(SECRET_SEARCH_ALL), nullptr, &error);
    g_hash_table_unref(attributes);
    // A failed search returns -1, which no case expects, so it cannot pass for "no items" where 0
    // is the right answer.
    if (error) {
        qWarning() << error->message;
        g_error_free(error);
        return -1;
    }
    const int count = int(g_list_length(items));
    // The caller owns both the list and a reference to each item, so both are released here, after
    // the count is taken. No match is a null list, which counts as 0 and is fine to free.
    g_list_free_full(items, g_object_unref);
    return count;
}

int fileItems(const QString& folder)
{
    // Hidden files are included so that a temporary file left beside an item is counted too. A
    // folder that does not exist gives an empty list, hence 0; subfolders are not counted.
    return int(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size());
}

PairedDevice device(const char* name, double pairedAt)
{
    // The bytes start uninitialised and are all overwritten: 8 values of 4 bytes make exactly 32.
    // Change the size and the count together, or the key keeps undefined bytes or the fill runs
    // past its end.
    QByteArray key(32, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
    return PairedDevice{QUuid::createUuid(), name, key, Date{pairedAt}};
}

int mode(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
    // bits: a regular file's 0100600 becomes 0600. A failed stat gives -1 above, which equals no
    // mode.
    return int(info.st_mode & 07777);
}

// A connector for a start at which the keyring is locked.
SecretStore::SecretServiceConnector locked()
{
    // Fails without contacting any service, with the same code and text that
    // lockedKeyringIsNotUsed expects from a real locked keyring. This lets the cases about
    // choosing a store run while the real keyring stays open.
    return [] { return std::unexpected(KeychainError{SECRET_ERROR_IS_LOCKED, "The default keyring is locked"}); };
}

} // namespace

// Each test function runs once per row of the global table, so the same body checks both stores.
// One object serves the whole run: the files folder, the Secret Service connection and the serial
// are shared, and what keeps cases apart is the service name. The order of the functions counts at
// the end, where the last one locks the keyring.
class tst_KeychainStore : public QObject {
    Q_OBJECT

    QTemporaryDir filesRoot;
    // Connected once in initTestCase and then shared by all cases of the Secret Service row.
    std::shared_ptr<SecretBackend> secretService;
    int serial = 0;

    // Only the path: the folder is not created here. Every file backend made by backend() works in
    // it, so two of them with the same service name see the same items.
    QString filesFolder() const { return filesRoot.filePath("secrets"); }

    // A fresh service name per test, so no test sees another's items.
    std::string freshService() { return "nimbrel-test-" + std::to_string(++serial); }

    std::shared_ptr<SecretBackend> backend()
    {
        // The row decides the store. For files a new object is made on each call, so whatever a
        // second call finds must have come from disk; for the Secret Service the one shared
        // connection is returned. The macro declares a local named backend that hides this method,
        // which is why cases that fetch the row themselves do not call backend().
        QFETCH_GLOBAL(QString, backend);
        if (backend == "files")
            return std::make_shared<FileSecretBackend>(filesFolder().toStdString());
        return secretService;
    }

    int items(const std::string& service, const std::string& account)
    {
        // The two counts differ in scope: for files it is everything in the service's folder,
        // whatever the account, for the keyring only items with both attributes. The path uses the
        // service name unchanged, which suits the plain names from freshService().
        QFETCH_GLOBAL(QString, backend);
        if (backend == "files")
            return fileItems(filesFolder() + "/" + QString::fromStdString(service));
        return keyringItems(service, account);
    }

    std::shared_ptr<SecretBackend> connectOrFail()
    {
        // Without a connection the whole run is aborted by qFatal rather than one case failed.
        // QVERIFY would not compile here, because it leaves the function with a return that
        // carries no value.
        auto connected = SecretServiceBackend::connect(std::chrono::seconds(10));
        if (!connected)
            qFatal("no Secret Service (run through tests/with-dbus.sh): %s", connected.error().description().c_str());
        return *connected;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once, before the first case. An invalid temporary folder would make each file case
        // fail for a reason that has nothing to do with the store.
        QVERIFY(filesRoot.isValid());
        secretService = connectOrFail();
        QVERIFY(QString::fromStdString(secretService->description()).startsWith("Secret Service"));
    }

    void initTestCase_data()
    {
        // The column name is what QFETCH_GLOBAL looks up, and the values are compared as strings
        // in the cases. A function with its own data runs for every combination: three rows of
        // undecodable data times two stores make six runs.
        QTest::addColumn<QString>("backend");
        QTest::newRow("Secret Service") << "secret-service";
        QTest::newRow("files") << "files";
    }

    void neverSavedLoadsNothing()
    {
        const KeychainStore store(freshService(), backend());
        const auto loaded = store.load<Devices>("devices");
        // Nothing saved is a success holding an empty optional, not an error. The message repeats
        // the condition because error() may be asked only of a failure, and the macro may evaluate
        // its message even when the check passes.
        QVERIFY2(loaded, loaded ? "" : loaded.error().description().c_str());
        QVERIFY(!loaded->has_value());
    }

    void saveTwiceKeepsOneItemWithTheSecondValue()
    {
        const KeychainStore store(freshService(), backend());
        const Devices first{device("one", 1)};
        const Devices second{device("two", 2), device("three", 3)};
        QVERIFY(store.save(first, "devices"));
        QVERIFY(store.save(second, "devices"));
        // Loading alone could not tell a replaced item from a second one beside it, so the items
        // themselves are counted.
        QCOMPARE(items(store.service(), "devices"), 1);
        const auto loaded = store.load<Devices>("devices");
        QVERIFY(loaded && loaded->has_value());
        QCOMPARE(**loaded, second);
    }

    void emptyListIsStoredAsAnEmptyArray()
    {
        const auto secrets = backend();
        const KeychainStore store(freshService(), secrets);
        QVERIFY(store.save(Devices{}, "devices"));
        // Read past the store, straight from the backend, to pin the stored bytes. With "[]" an
        // emptied list loads as a list of no devices, distinct from the empty optional of an
        // account that was never saved.
        QCOMPARE(secrets->read(store.service(), "devices").value(), std::optional(QByteArray("[]")));
        const auto loaded = store.load<Devices>("devices");
        QVERIFY(loaded && loaded->has_value());
        QVERIFY((*loaded)->empty());
    }

    void undecodableDataFailsWithTheDecodingError_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("error");
        // The rows fail at successive stages: the first does not parse, the second parses to the
        // wrong top-level type, and the third is a list whose object has id, name and key but
        // lacks pairedAt.
        QTest::newRow("not JSON") << QByteArray("\x01garbage") << "The given data was not valid JSON.";
        QTest::newRow("object, not list") << QByteArray("{}") << "Expected to decode Array but found a dictionary instead.";
        QTest::newRow("member missing") << QByteArray(R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"x","key":""}])")
                                        << "No value associated with key \"pairedAt\".";
    }
    void undecodableDataFailsWithTheDecodingError()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, error);
        const auto secrets = backend();
        const KeychainStore store(freshService(), secrets);
        // Written through the backend, since the store would encode the value and so could not
        // produce such data.
        QVERIFY(secrets->write(store.service(), "devices", stored));
        const auto loaded = store.load<Devices>("devices");
        QVERIFY(!loaded);
        // The reason is a variant: bad content must arrive as a CodingError, so that it can be
        // told from a KeychainError of the store underneath.
        QVERIFY(std::holds_alternative<CodingError>(loaded.error().reason));
        QCOMPARE(QString::fromStdString(loaded.error().description()), error);
    }

    void removeForgetsOnlyThatAccount()
    {
        const KeychainStore store(freshService(), backend());
        // Removing what is not there succeeds, both for an account never saved and for the second
        // removal of "devices" below.
        QVERIFY(store.remove("never-saved"));
        QVERIFY(store.save(Devices{device("a", 1)}, "devices"));
        QVERIFY(store.save(std::string("kept"), "other"));
        QVERIFY(store.remove("devices"));
        QVERIFY(store.remove("devices"));
        QCOMPARE(store.load<Devices>("devices").value(), std::optional<Devices>());
        QCOMPARE(store.load<std::string>("other").value(), std::optional<std::string>("kept"));
    }

    void devicesSurviveExactly()
    {
        const std::string service = freshService();
        // The values are chosen to show loss on the way: a name outside ASCII, one with an
        // ampersand, and times whose fractions must come back as the same double.
        const Devices devices{device("Anna’s iPhone", Date::now().secondsSinceReference),
                              device("iPad & co", 123456789.123456789)};
        QVERIFY(KeychainStore(service, backend()).save(devices, "devices"));
        // Another store over the same service, as at the next start.
        const auto loaded = KeychainStore(service, backend()).load<Devices>("devices");
        QVERIFY(loaded && loaded->has_value());
        QCOMPARE((*loaded)->size(), devices.size());
        // Compared field by field first, so a failure names the field that changed; the comparison
        // of the whole lists afterwards covers the rest.
        for (std::size_t i = 0; i < devices.size(); ++i) {
            QCOMPARE((**loaded)[i].key, devices[i].key);
            QCOMPARE((**loaded)[i].key.size(), 32);
            QCOMPARE((**loaded)[i].pairedAt.secondsSinceReference, devices[i].pairedAt.secondsSinceReference);
        }
        QCOMPARE(**loaded, devices);
        // Services are separate.
        QCOMPARE(KeychainStore(freshService(), backend()).load<Devices>("devices").value(), std::optional<Devices>());
    }

    // The agent calls its store from a thread of its own after start-up: calls from other threads
    // than the one that connected, several at once, each get their own answer.
    void callsFromOtherThreadsTakeTurns()
    {
        const KeychainStore store(freshService(), backend());
        // The threads only count failures, because a QVERIFY inside the lambda would leave just
        // the lambda and not the test. The count is atomic as all three may raise it at once.
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&store, &failures, t] {
                const std::string account = "devices-" + std::to_string(t);
                for (int round = 0; round < 5; ++round) {
                    // The time identifies thread and round: t * 10 + round gives 0 to 4, 10 to 14
                    // and 20 to 24, with no value twice. An answer delivered to the wrong thread
                    // would therefore not compare equal.
                    const Devices devices{device("phone", t * 10 + round)};
                    const bool saved = bool(store.save(devices, account));
                    const auto loaded = store.load<Devices>(account);
                    if (!saved || !loaded || *loaded != std::optional(devices))
                        ++failures;
                }
            });
        }
        // Joined before the count is read and before the store and the counter, which the threads
        // hold by reference, go out of scope.
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        // The last round of thread 2 wrote 2 * 10 + 4 = 24.
        QCOMPARE(store.load<Devices>("devices-2").value().value().front().pairedAt.secondsSinceReference, 24.0);
        QVERIFY(store.save(Devices{}, "devices-0")); // and the first thread still can
    }

    // ---- the file store ----

    void fileStoreIsOwnerOnly()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "files")
            QSKIP("file store only");
        const QTemporaryDir root;
        const QString folder = root.filePath("share/MacKivo/secrets");
        FileSecretBackend files(folder.toStdString());
        // With the umask at 0 nothing is masked away, so the modes checked below come from the
        // backend alone. The umask belongs to the whole process, so the result is kept in a bool
        // and the old mask restored before the first check that could leave the function.
        const mode_t previous = ::umask(0);
        const bool saved = bool(files.write("svc", "devices", "secret"));
        ::umask(previous);
        QVERIFY(saved);
        QCOMPARE(mode(folder), 0700);
        QCOMPARE(mode(folder + "/svc"), 0700);
        QCOMPARE(mode(folder + "/svc/devices"), 0600);

        // Loosened by hand: the next save tightens folder and file again.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        // The folder was opened to 0755 and the file to 0644; a save over an existing item must
        // bring them back to 0700 and 0600, not only set modes on creation.
        QVERIFY(::chmod(QFile::encodeName(folder + "/svc/devices").constData(), 0644) == 0);
        QVERIFY(files.write("svc", "devices", "again"));
        QCOMPARE(mode(folder), 0700);
        QCOMPARE(mode(folder + "/svc/devices"), 0600);
        // Written atomically: nothing but the item is left behind.
        QCOMPARE(QDir(folder + "/svc").entryList(QDir::Files | QDir::Hidden), QStringList{"devices"});
    }

    void fileNamesCannotLeaveTheFolder()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "files")
            QSKIP("file store only");
        const QTemporaryDir root;
        const QString folder = root.filePath("secrets");
        FileSecretBackend files(folder.toStdString());
        // Names that a path would treat specially: climbing out, a separator, empty, the two dot
        // entries, a leading dot, a percent sign and a space.
        const std::vector<std::string> names{"../../escaped", "a/b", "", ".", "..", ".kept-in-secret-service", "%", "x y"};
        for (const auto& name : names)
            QVERIFY(files.write("../svc", name, QByteArray::fromStdString("value of " + name)));
        // Read back only after all have been written: if two names shared a file, the earlier one
        // would now return the later one's value.
        for (const auto& name : names)
            QCOMPARE(files.read("../svc", name).value(), std::optional(QByteArray::fromStdString("value of " + name)));
        QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"secrets"});
        const QStringList services = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QCOMPARE(services.size(), 1);
        // Eight names must give eight files directly in the one service folder, so "a/b" made no
        // subfolder and the empty name has a file too.
        QCOMPARE(fileItems(folder + "/" + services[0]), int(names.size()));
        // An item named ".kept-in-secret-service" was saved above; it must count as an item and
        // not be taken for the note that the keyring is in use.
        QVERIFY(!files.hasSecretServiceNote("../svc"));
        QVERIFY(files.holdsItems("../svc"));
    }

    void fileErrorsCarryTheSystemStatus()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "files")
            QSKIP("file store only");
        const QTemporaryDir root;
        // A plain file stands where the secrets folder should be, so nothing can be created
        // beneath it and the system answers ENOTDIR, which is 20 on Linux.
        QFile blocker(root.filePath("secrets"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const KeychainStore store("svc", std::make_shared<FileSecretBackend>(blocker.fileName().toStdString()));
        const auto saved = store.save(Devices{device("a", 1)}, "devices");
        QVERIFY(!saved);
        QCOMPARE(std::get<KeychainError>(saved.error().reason), (KeychainError{ENOTDIR, "Not a directory"}));
        QCOMPARE(QString::fromStdString(saved.error().description()), "Secret store error 20: Not a directory");
        // An error without a text still gets a description, with "unknown" in its place.
        QCOMPARE(KeychainError({-5, {}}).description(), "Secret store error -5: unknown");
    }

    // ---- which store, across starts ----

    void keyringInUseIsNeverForkedIntoFiles()
    {
        // This case sets up both stores itself, so one row is enough. Each "start" is a fresh call
        // of selectBackend with the same service and folder; only what earlier starts left behind
        // connects them.
        QFETCH_GLOBAL(QString, backend);
        if (backend != "secret-service")
            QSKIP("once");
        const std::string service = freshService();
        const std::string folder = filesFolder().toStdString();
        // Hands out the connection that already exists, so an open keyring is simulated without
        // connecting again.
        const auto open = [this] { return std::expected<std::shared_ptr<SecretBackend>, KeychainError>(secretService); };
        const Devices first{device("A", 1)};

        // Start 1: keyring open.
        const KeychainStore start1(service, SecretStore::selectBackend(service, folder, open));
        QVERIFY(start1.backendDescription().starts_with("Secret Service"));
        QVERIFY(start1.save(first, "devices"));

        // Start 2: keyring locked. Nothing is read from or written to files instead.
        const KeychainStore start2(service, SecretStore::selectBackend(service, folder, locked()));
        QVERIFY2(start2.backendDescription().find("unavailable") != std::string::npos, start2.backendDescription().c_str());
        const auto loaded2 = start2.load<Devices>("devices");
        QVERIFY(!loaded2);
        QCOMPARE(QString::fromStdString(loaded2.error().description()), "Secret store error 2: The default keyring is locked");
        // Save and remove must fail as well as load. If they went to files, the devices would be
        // split between two stores once the keyring opens again.
        QVERIFY(!start2.save(Devices{device("B", 2)}, "devices"));
        QVERIFY(!start2.remove("devices"));
        // Checks the folder directly: the refused save left no item there. A note that the keyring
        // is in use does not count as an item.
        QVERIFY(!FileSecretBackend(folder).holdsItems(service));

        // Start 3: open again, with the devices of start 1.
        const KeychainStore start3(service, SecretStore::selectBackend(service, folder, open));
        QVERIFY(start3.backendDescription().starts_with("Secret Service"));
        QCOMPARE(start3.load<Devices>("devices").value(), std::optional(first));
    }

    void filesInUseStayInUse()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "secret-service")
            QSKIP("once");
        const std::string service = freshService();
        const std::string folder = filesFolder().toStdString();
        const auto open = [this] { return std::expected<std::shared_ptr<SecretBackend>, KeychainError>(secretService); };
        const Devices devices{device("B", 2)};

        // Start 1: keyring locked and never used: files.
        const KeychainStore start1(service, SecretStore::selectBackend(service, folder, locked()));
        QVERIFY2(start1.backendDescription().find("owner-only files") != std::string::npos, start1.backendDescription().c_str());
        // The description also carries the reason for falling back, here the text of the
        // connector's error.
        QVERIFY2(start1.backendDescription().find("locked") != std::string::npos, start1.backendDescription().c_str());
        QVERIFY(start1.save(devices, "devices"));

        // Start 2: keyring open, but the devices are in files: they stay there.
        bool asked = false;
        // Wraps the connector to record whether it is called. Items already in files settle the
        // choice, so the keyring must not even be asked, open though it is.
        const KeychainStore start2(service, SecretStore::selectBackend(service, folder, [&] {
                                       asked = true;
                                       return open();
                                   }));
        QVERIFY(!asked);
        QVERIFY2(start2.backendDescription().find("stay there") != std::string::npos, start2.backendDescription().c_str());
        QCOMPARE(start2.load<Devices>("devices").value(), std::optional(devices));
        // The devices were not copied into the keyring either; the files hold the only set.
        QCOMPARE(keyringItems(service, "devices"), 0);
    }

    void defaultStoreUsesTheReachableKeyring()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "secret-service")
            QSKIP("once");
        // The default files folder follows XDG_DATA_HOME, here the wrapper's temporary home.
        const QString folder = Paths::secretsFolder();
        QVERIFY(folder.startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
        QVERIFY(folder.endsWith("/MacKivo/secrets"));

        // Goes through open(), which finds folder and keyring by itself, instead of selectBackend
        // with both given.
        const KeychainStore store("nimbrel-agent", SecretStore::open("nimbrel-agent"));
        QVERIFY2(store.backendDescription().starts_with("Secret Service"), store.backendDescription().c_str());
        QVERIFY(store.save(Devices{device("A", 1)}, "devices"));
        QCOMPARE(keyringItems("nimbrel-agent", "devices"), 1);
        FileSecretBackend files(folder.toStdString());
        QVERIFY(!files.holdsItems("nimbrel-agent"));
        // The note marks the keyring as the place of this service's secrets. It stays on disk, and
        // lockedKeyringIsNotUsed depends on it: that case opens the same service name in the same
        // default folder.
        QVERIFY(files.hasSecretServiceNote("nimbrel-agent"));
    }

    // Last: a locked keyring cannot be unlocked again here without a prompt.
    void lockedKeyringIsNotUsed()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != "secret-service")
            QSKIP("once");
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
        QVERIFY(service);
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        QVERIFY(collection);
        // The list only borrows the collection, so g_list_free releases the list alone and the
        // collection is released separately. All of it is freed before the skip below, which
        // leaves the function.
        GList* objects = g_list_append(nullptr, collection);
        // Returns how many collections were locked; one was given, so anything but 1 means the
        // keyring refused. The lock holds for every client on this bus, the shared connection
        // included, so no Secret Service case can follow.
        const int lockedCount = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
        g_list_free(objects);
        g_object_unref(collection);
        g_object_unref(service);
        if (lockedCount != 1)
            QSKIP("this keyring does not lock on request");

        // A new connection, since the test is about what a start finds when the keyring is already
        // locked.
        const auto connected = SecretServiceBackend::connect(std::chrono::seconds(10));
        QVERIFY(!connected);
        QCOMPARE(connected.error(), (KeychainError{SECRET_ERROR_IS_LOCKED, "The default keyring is locked"}));
        // Secrets of this service were kept there: the store reports it unavailable.
        const KeychainStore store("nimbrel-agent", SecretStore::open("nimbrel-agent"));
        QVERIFY2(store.backendDescription().find("unavailable") != std::string::npos, store.backendDescription().c_str());
        // Loading fails rather than returning an empty optional, which would look like a device
        // list that was never saved.
        QVERIFY(!store.load<Devices>("devices"));
    }
};

// No application object is created, so these cases also show both stores working without a Qt
// event loop.
QTEST_APPLESS_MAIN(tst_KeychainStore)
#include "tst_KeychainStore.moc"
