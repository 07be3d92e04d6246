// The client's list of known servers: what it adds reads back, a server is its name and its
// port, the user's own lines survive every addition, and two clients adding at once lose nothing.
#include "chat/known_servers.h"

#include "net/key_code.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Outcome = KnownServers::Remembered::Outcome;

// Gives a 32-byte value, the only length Remember takes, and a different one for each seed, so a
// test can tell from the hash which addition it reads back.
QByteArray hashOf(const QByteArray& seed)
{
    return QCryptographicHash::hash(seed, QCryptographicHash::Sha256);
}

// A file that cannot be opened reads as empty, so this cannot tell a missing file from an empty
// one; tests that care ask QFile::exists.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held, and is true only if all bytes were taken. It makes no folders, so a
// caller has to see to the path first.
bool writeAll(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

} // namespace

// All tests share one temporary home. QtTest runs init and cleanup around each test function and
// each of its data rows, so no row sees the list another one wrote, though the folder around it
// stays.
class TestKnownServers : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Where a KnownServers made without a path is expected to keep its list; set anew in init.
    QString m_path;

private slots:
    void init()
    {
        QVERIFY(m_home.isValid());
        // Has to be set before a KnownServers is made: the default path follows this variable, and
        // without it the tests would read and change the list of the user running them.
        qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());
        m_path = m_home.filePath(QStringLiteral("quillmoor/known_servers"));
    }

    // The result is not checked, because some tests rightly leave no file behind.
    void cleanup() { QFile::remove(m_path); }

    void theFileIsInTheUsersDataFolder()
    {
        QCOMPARE(KnownServers::DefaultPath(), m_path);
        QCOMPARE(KnownServers().Path(), m_path);
    }

    // Follows one server from unknown to added to read back, through the objects and through the
    // raw file. init makes no folder for the list, so the first Remember has to make it as well as
    // the file.
    void aRememberedServerReadsBack()
    {
        const QByteArray hash = hashOf("alpha");
        QCOMPARE(KnownServers().Lookup(QStringLiteral("chat.lan"), 1212), std::nullopt);
        QCOMPARE(KnownServers().Remember(QStringLiteral("chat.lan"), 1212, hash).outcome,
                 Outcome::Added);

        const KnownServers later; // another run of the client reads the same file
        QCOMPARE(later.Lookup(QStringLiteral("chat.lan"), 1212), std::optional(hash));
        const std::optional<KnownServers::Line> line =
            later.LineFor(QStringLiteral("chat.lan"), 1212);
        QVERIFY(line);
        const QString expected = QStringLiteral("chat.lan 1212 ") + PinText(hash);
        QCOMPARE(line->text, expected);
        const QList<QByteArray> lines = readAll(m_path).split('\n');
        // Line numbers count from 1 as an editor shows them, while the split list counts from 0.
        QCOMPARE(lines.value(line->number - 1), expected.toUtf8());
        // Where the user reads it, the file says what its lines are.
        QVERIFY(lines.first().startsWith('#'));
        // The closing line end lets the next addition start on a line of its own.
        QVERIFY(readAll(m_path).endsWith('\n'));
    }

    void rememberNeverReplaces_data()
    {
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<int>("outcome");
        // The table says only how the second attempt is reported; in both rows the first key stays
        // and the file is not touched.
        QTest::newRow("the same key") << hashOf("alpha") << int(Outcome::AlreadyKnown);
        QTest::newRow("another key") << hashOf("beta") << int(Outcome::KnownWithAnotherKey);
    }

    void rememberNeverReplaces()
    {
        QFETCH(QByteArray, second);
        QFETCH(int, outcome);
        KnownServers known;
        QCOMPARE(known.Remember(QStringLiteral("chat.lan"), 1212, hashOf("alpha")).outcome,
                 Outcome::Added);
        const QByteArray before = readAll(m_path);
        // The name is spelt in other capitals the second time, so the match has to go by the
        // normalised name, not by the text in the file.
        const KnownServers::Remembered result =
            known.Remember(QStringLiteral("CHAT.lan"), 1212, second);
        QCOMPARE(int(result.outcome), outcome);
        // Meeting another key is an outcome of its own, not a failure, so there is no error text
        // with it.
        QVERIFY(result.error.isEmpty());
        // Compared byte for byte: the list is not even rewritten with the same entries in another
        // form.
        QCOMPARE(readAll(m_path), before);
        QCOMPARE(known.Lookup(QStringLiteral("chat.lan"), 1212), std::optional(hashOf("alpha")));
    }

    void aServerIsItsNameAndItsPort()
    {
        KnownServers known;
        QCOMPARE(known.Remember(QStringLiteral("chat.lan"), 1212, hashOf("first")).outcome,
                 Outcome::Added);
        QCOMPARE(known.Remember(QStringLiteral("chat.lan"), 1214, hashOf("second")).outcome,
                 Outcome::Added);
        QCOMPARE(known.Remember(QStringLiteral("other.lan"), 1212, hashOf("third")).outcome,
                 Outcome::Added);
        QCOMPARE(known.Lookup(QStringLiteral("chat.lan"), 1212), std::optional(hashOf("first")));
        QCOMPARE(known.Lookup(QStringLiteral("chat.lan"), 1214), std::optional(hashOf("second")));
        QCOMPARE(known.Lookup(QStringLiteral("other.lan"), 1212), std::optional(hashOf("third")));
        // Port 1213 lies between the two that were added and is still unknown: a known name does
        // not vouch for its other ports here, unlike in LineForName.
        QCOMPARE(known.Lookup(QStringLiteral("chat.lan"), 1213), std::nullopt);
        QCOMPARE(known.LineFor(QStringLiteral("chat.lan"), 1214)->text,
                 QStringLiteral("chat.lan 1214 ") + PinText(hashOf("second")));
    }

    // A name is known on any of its ports, by its first line, in whichever spelling; a
    // missing file knows none and can be read.
    void aNameIsKnownOnAnyPort_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("line"); // 0: none
        QTest::newRow("as kept") << "chat.lan" << 3;
        QTest::newRow("another spelling") << " Chat.LAN" << 3;
        QTest::newRow("another name") << "chat.lan2" << 0;
        // Names are compared whole: neither a longer name nor the beginning of one matches.
        QTest::newRow("only a part of one") << "chat" << 0;
    }

    void aNameIsKnownOnAnyPort()
    {
        QFETCH(QString, name);
        QFETCH(int, line);
        KnownServers known;
        QVERIFY(!known.Unreadable());
        QCOMPARE(known.LineForName(name), std::nullopt);
        QCOMPARE(known.Remember(QStringLiteral("chat.lan"), 1214, hashOf("first")).outcome,
                 Outcome::Added);
        QCOMPARE(known.Remember(QStringLiteral("chat.lan"), 1212, hashOf("second")).outcome,
                 Outcome::Added);
        const std::optional<KnownServers::Line> found = known.LineForName(name);
        QCOMPARE(found ? found->number : 0, line);
        // The text shows which of the two entries was found: port 1214 with the first key, in the
        // spelling it was added with.
        if (found)
            QCOMPARE(found->text, QStringLiteral("chat.lan 1214 ") + PinText(hashOf("first")));
        QVERIFY(!known.Unreadable());
    }

    // NameKey brings a name to the one form that is compared and written. Case and outer blanks
    // go, and an IPv6 address gets its shortest spelling in brackets. A name that cannot stand in
    // the file gives an empty key.
    void nameKey_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("as typed") << QStringLiteral("chat.lan") << QStringLiteral("chat.lan");
        QTest::newRow("capitals") << QStringLiteral("Chat.LAN") << QStringLiteral("chat.lan");
        QTest::newRow("spaces around")
            << QStringLiteral(" chat.lan\t") << QStringLiteral("chat.lan");
        QTest::newRow("IPv4") << QStringLiteral("192.168.1.5") << QStringLiteral("192.168.1.5");
        QTest::newRow("IPv6") << QStringLiteral("::1") << QStringLiteral("[::1]");
        QTest::newRow("IPv6 in brackets") << QStringLiteral("[::1]") << QStringLiteral("[::1]");
        QTest::newRow("IPv6 spelt long")
            << QStringLiteral("0:0:0:0:0:0:0:1") << QStringLiteral("[::1]");
        // Address and zone are both put in small letters, and 0001 is shortened to 1, while the
        // zone stays inside the brackets.
        QTest::newRow("IPv6 in capitals with a zone")
            << QStringLiteral("FE80::0001%ETH0") << QStringLiteral("[fe80::1%eth0]");
        QTest::newRow("blank") << QStringLiteral("  ") << QString();
        // Blanks separate the fields of a line, so a name with one inside could not be read back.
        QTest::newRow("a space inside") << QStringLiteral("chat lan") << QString();
        QTest::newRow("a control character") << QStringLiteral("chat\x01lan") << QString();
        // A line that starts with # is a comment, so an entry for this name would be lost among
        // them.
        QTest::newRow("a comment") << QStringLiteral("#chat") << QString();
    }

    void nameKey()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(KnownServers::NameKey(name), key);
    }

    // A line is found however the name was spelt, when it was added or in the file by hand.
    void spellingsOfOneNameFindOneLine_data()
    {
        QTest::addColumn<QString>("added");
        QTest::addColumn<QString>("lookedUp");
        QTest::newRow("capitals") << QStringLiteral("Chat.Lan") << QStringLiteral("CHAT.LAN");
        // Both spellings come down to [fe80::1%eth0]: the zeros are shortened, the capitals
        // lowered, and the brackets may be there or not.
        QTest::newRow("IPv6 spellings")
            << QStringLiteral("fe80:0:0::1%eth0") << QStringLiteral("[FE80::1%eth0]");
    }

    void spellingsOfOneNameFindOneLine()
    {
        QFETCH(QString, added);
        QFETCH(QString, lookedUp);
        KnownServers known;
        QCOMPARE(known.Remember(added, 1212, hashOf("one")).outcome, Outcome::Added);
        QCOMPARE(known.Lookup(lookedUp, 1212), std::optional(hashOf("one")));
        // Remember has to find the line under the other spelling too; otherwise the same server
        // would get a second line with a second key.
        QCOMPARE(known.Remember(lookedUp, 1212, hashOf("two")).outcome,
                 Outcome::KnownWithAnotherKey);
    }

    // None of these contents holds a valid entry for chat.lan on 1212, so the server counts as
    // unknown and is added below whatever is there.
    void theUsersLinesAreKept_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("comments and blank lines") << QByteArray("# my servers\n\n   \n# the end\n");
        QTest::newRow("a garbled line for the same server")
            << QByteArray("chat.lan 1212 sha256:nothex\n");
        // The first three fields would make a valid entry; it is the fourth that spoils the line,
        // so extra text is not simply ignored.
        QTest::newRow("a line with too many fields")
            << QByteArray("chat.lan 1212 " + PinText(hashOf("old")).toUtf8() + " extra\n");
        // The highest port is 65535, so the line is no entry although its name and pin are well
        // formed.
        QTest::newRow("a port out of range")
            << QByteArray("chat.lan 70000 " + PinText(hashOf("old")).toUtf8() + "\n");
        QTest::newRow("no line end at the end") << QByteArray("# last words");
        QTest::newRow("Windows line ends") << QByteArray("# written elsewhere\r\n\r\n");
        // The length is given because the text has a NUL in the middle. Nine bytes take in the
        // literal's own closing NUL too, so these contents do not end with a line end, and one is
        // expected before the new entry.
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\x00junk\n", 9);
    }

    void theUsersLinesAreKept()
    {
        QFETCH(QByteArray, contents);
        // writeAll makes no folders, and when this test runs alone nothing else has made this one.
        QVERIFY(QDir().mkpath(QFileInfo(m_path).path()));
        QVERIFY(writeAll(m_path, contents));
        KnownServers known;
        QCOMPARE(known.Lookup(QStringLiteral("chat.lan"), 1212), std::nullopt);
        QCOMPARE(known.Remember(QStringLiteral("chat.lan"), 1212, hashOf("new")).outcome,
                 Outcome::Added);

        const QByteArray after = readAll(m_path);
        // The old bytes must come back unchanged at the front, including Windows line ends and
        // bytes that are not UTF-8, so the file may not be decoded and written out again.
        QVERIFY(after.startsWith(contents));
        const QByteArray line = "chat.lan 1212 " + PinText(hashOf("new")).toUtf8() + "\n";
        // Nothing but the entry is added, and no heading either, since the file was already there.
        // After "# last words" a line end comes first, or the entry would become part of that
        // comment.
        QCOMPARE(after.mid(contents.size()),
                 (contents.endsWith('\n') ? QByteArray() : QByteArray("\n")) + line);
        QCOMPARE(known.Lookup(QStringLiteral("chat.lan"), 1212), std::optional(hashOf("new")));
    }

    void aLineWrittenByHandCounts()
    {
        QVERIFY(QDir().mkpath(QFileInfo(m_path).path()));
        // Bends all that a person may write differently: outer blanks, a tab and several blanks
        // between fields, a longer IPv6 spelling, and capitals in the prefix and the digits.
        const QString hand = QStringLiteral("  [::0:1]\t1212   SHA256:") +
                             QString::fromLatin1(hashOf("hand").toHex().toUpper()) +
                             QStringLiteral("  ");
        QVERIFY(writeAll(m_path, "# mine\n" + hand.toUtf8() + "\r\n"));
        const KnownServers known;
        QCOMPARE(known.Lookup(QStringLiteral("::1"), 1212), std::optional(hashOf("hand")));
        const std::optional<KnownServers::Line> line = known.LineFor(QStringLiteral("::1"), 1212);
        QVERIFY(line);
        // The comment above the entry counts as a line, so the number is the one an editor would
        // show.
        QCOMPARE(line->number, 2);
        // The text comes back as written, outer blanks included, and not in the normalised form;
        // only the Windows line end is taken off.
        QCOMPARE(line->text, hand);
    }

    // Looking up must leave no trace: only Remember makes the file.
    void aMissingFileKnowsNoServerAndIsNotMade()
    {
        const KnownServers known;
        QCOMPARE(known.Lookup(QStringLiteral("chat.lan"), 1212), std::nullopt);
        QCOMPARE(known.LineFor(QStringLiteral("chat.lan"), 1212), std::nullopt);
        QVERIFY(!QFile::exists(m_path));
    }

    void aFolderThatCannotBeWrittenIsAnError_data()
    {
        QTest::addColumn<QString>("blocker"); // made as a file, where a folder should be
        QTest::addColumn<QString>("path");
        // A plain file named data stands where the first folder of the path should be, so the
        // folder for the list cannot be made.
        QTest::newRow("the data folder is a file")
            << QStringLiteral("data") << QStringLiteral("data/quillmoor/known_servers");
        // Here the path of the list itself is a folder, so its parent is fine but the list cannot
        // be opened as a file. The empty blocker tells the test to make that folder.
        QTest::newRow("the list is a folder") << QString() << QStringLiteral("list/known_servers");
    }

    void aFolderThatCannotBeWrittenIsAnError()
    {
        QFETCH(QString, blocker);
        QFETCH(QString, path);
        if (blocker.isEmpty())
            QVERIFY(QDir().mkpath(m_home.filePath(path)));
        else
            QVERIFY(writeAll(m_home.filePath(blocker), "x"));
        // The path is given outright, so these rows leave the default list alone.
        KnownServers known(m_home.filePath(path));
        const KnownServers::Remembered result =
            known.Remember(QStringLiteral("chat.lan"), 1212, hashOf("one"));
        // The failure has to reach the caller with a text to show, and the server must not count
        // as known afterwards, since nothing was kept.
        QCOMPARE(result.outcome, Outcome::Failed);
        QVERIFY2(!result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(known.Lookup(QStringLiteral("chat.lan"), 1212), std::nullopt);
        QVERIFY(QDir(m_home.filePath(path.section(QLatin1Char('/'), 0, 0))).removeRecursively() ||
                QFile::remove(m_home.filePath(blocker)));
    }

    void whatCannotBeKeptIsRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("hash");
        // One row for each part of an entry: a name without a key form, a port that cannot be
        // dialled, and a hash of one byte instead of 32.
        QTest::newRow("a name with a space") << QStringLiteral("chat lan") << 1212 << hashOf("x");
        QTest::newRow("port 0") << QStringLiteral("chat.lan") << 0 << hashOf("x");
        QTest::newRow("not a SHA-256") << QStringLiteral("chat.lan") << 1212 << QByteArray("x");
    }

    void whatCannotBeKeptIsRefused()
    {
        QFETCH(QString, name);
        QFETCH(int, port);
        QFETCH(QByteArray, hash);
        const KnownServers::Remembered result = KnownServers().Remember(name, quint16(port), hash);
        QCOMPARE(result.outcome, Outcome::Failed);
        QVERIFY(!result.error.isEmpty());
        // The arguments are checked before the file is touched, so a refusal does not leave a new
        // list with nothing but its heading.
        QVERIFY(!QFile::exists(m_path));
    }

    // Each client holds its own list object, as two client processes would; every one adds its
    // servers at once with the others, and every line is there once at the end.
    void clientsAddingAtOnceKeepEveryLine()
    {
        constexpr int Clients = 8;
        constexpr int ServersEach = 40;
        // Holds the threads back until all have made their list object, so that the additions
        // really overlap instead of running one client after another.
        std::atomic<int> ready = 0;
        std::atomic<int> failures = 0;
        std::vector<std::thread> clients;
        for (int client = 0; client < Clients; ++client) {
            // The client number is captured by value because the loop goes on changing it. The
            // rest is captured by reference, which holds because the threads are joined before
            // those variables go.
            clients.emplace_back([&, client] {
                KnownServers known(m_path);
                ++ready;
                while (ready < Clients)
                    std::this_thread::yield();
                for (int server = 0; server < ServersEach; ++server) {
                    const QString name = QStringLiteral("c%1-s%2.lan").arg(client).arg(server);
                    // Failures are counted and checked after the join: a failed QCOMPARE in here
                    // would only return from the lambda, not from the test.
                    if (known.Remember(name, 1212, hashOf(name.toUtf8())).outcome != Outcome::Added)
                        ++failures;
                }
            });
        }
        // The file is read only once all writers are done. The join is also a must for the threads
        // themselves, as destroying one that is still joinable ends the program.
        for (std::thread& client : clients)
            client.join();
        QCOMPARE(failures.load(), 0);

        const QList<QByteArray> lines = readAll(m_path).split('\n');
        // Splitting after the last line end gives one empty piece. A second one would mean a blank
        // line, left by two additions that got in each other's way.
        QCOMPARE(lines.count(QByteArray()), 1); // only after the last line end
        int entries = 0;
        // The heading has no such text, so only entries are counted: 8 clients with 40 servers
        // make 320.
        for (const QByteArray& line : lines)
            entries += line.contains(".lan 1212 sha256:") ? 1 : 0;
        QCOMPARE(entries, Clients * ServersEach);
        // A whole line count does not show that the keys are right, so a fresh list looks up all
        // the names and compares their hashes.
        const KnownServers known;
        for (int client = 0; client < Clients; ++client) {
            for (int server = 0; server < ServersEach; ++server) {
                const QString name = QStringLiteral("c%1-s%2.lan").arg(client).arg(server);
                QCOMPARE(known.Lookup(name, 1212), std::optional(hashOf(name.toUtf8())));
            }
        }
    }

    // Many clients meet one server at once, each shown a different key: one line is added, and
    // every other client is told the server is known with another key.
    void clientsMeetingOneServerAtOnceAddOneLine()
    {
        constexpr int Clients = 8;
        std::atomic<int> ready = 0;
        // Starts out as Failed, so a thread that reported nothing would not pass for a success.
        // Each thread writes only its own element, which needs no lock.
        std::vector<Outcome> outcomes(Clients, Outcome::Failed);
        std::vector<std::thread> clients;
        for (int client = 0; client < Clients; ++client) {
            clients.emplace_back([&, client] {
                KnownServers known(m_path);
                ++ready;
                while (ready < Clients)
                    std::this_thread::yield();
                // The key is made from the client's number, so the key left in the file tells
                // which client won.
                outcomes[client] = known
                                       .Remember(QStringLiteral("chat.lan"), 1212,
                                                 hashOf(QByteArray::number(client)))
                                       .outcome;
            });
        }
        for (std::thread& client : clients)
            client.join();
        QCOMPARE(std::count(outcomes.begin(), outcomes.end(), Outcome::Added), 1);
        // The other seven must see the winner's line, so looking for the name and adding it have
        // to be one step between clients. If two could look before either wrote, both would report
        // Added.
        QCOMPARE(std::count(outcomes.begin(), outcomes.end(), Outcome::KnownWithAnotherKey),
                 Clients - 1);
        // The position of the one Added is the client's number; the count above has made sure that
        // there is one to find.
        const int winner =
            int(std::find(outcomes.begin(), outcomes.end(), Outcome::Added) - outcomes.begin());
        QCOMPARE(KnownServers().Lookup(QStringLiteral("chat.lan"), 1212),
                 std::optional(hashOf(QByteArray::number(winner))));
        // Counted over the whole file, so a second line for the name would show even if Lookup
        // passed over it.
        QCOMPARE(readAll(m_path).count("chat.lan"), 1);
    }
};

QTEST_GUILESS_MAIN(TestKnownServers)
#include "tst_known_servers.moc"
