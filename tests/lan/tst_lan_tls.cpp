// Encryption on a virtual LAN: the program an operator runs serves TLS and plain clients in one
// room, and a window client pins the key it meets first and refuses another one, whether the
// server's key was replaced or a host in between shows its own. Each case runs through
// lan_net.sh, which builds the namespaces and runs this program inside the first client's.
#include "chat/chat_client.h"
#include "chat/known_servers.h"
#include "chat/protocol_texts.h"
#include "client/frm_client.h"
#include "lan_setup.h"
#include "net/key_code.h"
#include "net/socket_control.h"
#include "net/tls_socket_control.h"
#include "support/wait_until.h"
#include "ui/newest_first_box.h"

#include <QAccessible>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

namespace {

// The namespace is the case's own, so the ports a user would type are free: TLS on the next.
constexpr int ChatPort = 1212;
constexpr int TlsPort = ChatPort + 1;
const QString TlsListening = QStringLiteral("Server is Listening for TLS on port ");
const QString Welcome = QString(Protocol::WelcomeText);

// A client window as a user has it, encrypting where it can and keeping the keys it met in
// known (this user's list unless another is given).
class SecureWindow {
public:
    explicit SecureWindow(const QString& host, KnownServers known = KnownServers())
        : m_window(host, quint16(ChatPort), &SocketControl::Make,
                   frmClient::Encryption{TlsSocketControl::Maker(), 0, std::move(known)})
    {
    }

    QString output() const
    {
        return m_window.findChild<NewestFirstBox*>(QStringLiteral("txtOutput"))->toPlainText();
    }
    bool shows(const QString& text) const { return output().contains(text); }
    QLineEdit* input() const { return m_window.findChild<QLineEdit*>(QStringLiteral("txtInput")); }
    void say(const QString& line)
    {
        input()->setText(line);
        QTest::keyClick(input(), Qt::Key_Return);
    }
    void connectAgain() { m_window.findChild<QPushButton*>(QStringLiteral("cmdConnect"))->click(); }
    QString label() const { return m_window.findChild<QLabel*>(QStringLiteral("Label2"))->text(); }
    // What a screen reader hears of the connection.
    QString description()
    {
        return QAccessible::queryAccessibleInterface(&m_window)->text(QAccessible::Description);
    }

private:
    frmClient m_window;
};

QString encryptedTo(const char* address, const QString& code)
{
    return QStringLiteral("Connected to %1:%2, encrypted, key code %3")
        .arg(QLatin1String(address))
        .arg(TlsPort)
        .arg(code);
}

QString knownServersText()
{
    QFile file(KnownServers::DefaultPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The list's one line that pins a server, its number and its text, ignoring the comments and
// blank lines around it; nothing unless there is exactly one.
std::optional<KnownServers::Line> onlyPin()
{
    std::optional<KnownServers::Line> pin;
    const QStringList lines = knownServersText().split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].isEmpty() || lines[i].startsWith(QLatin1Char('#')))
            continue;
        if (pin)
            return std::nullopt;
        pin = KnownServers::Line{int(i) + 1, lines[i]};
    }
    return pin;
}

// The code of the key the list pins for the name on the chat port, or empty when the list
// does not have exactly that one line.
QString pinnedCode(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^(\\S+) (\\d+) sha256:([0-9a-f]{64})$"));
    const std::optional<KnownServers::Line> pin = onlyPin();
    const QRegularExpressionMatch line = form.match(pin ? pin->text : QString());
    if (!line.hasMatch() || line.captured(1) != name || line.captured(2).toInt() != ChatPort)
        return {};
    return KeyCode(QByteArray::fromHex(line.captured(3).toLatin1()));
}

// The pinning line as the client quotes it for the user to find.
QString quotedPin()
{
    const std::optional<KnownServers::Line> pin = onlyPin();
    return pin ? QStringLiteral("line %1 of %2 (\"%3\")")
                     .arg(pin->number)
                     .arg(KnownServers::DefaultPath(), pin->text)
               : QString();
}

// Runs a command here, in the test's namespace; its output when it worked, nothing otherwise.
std::optional<QByteArray> runHere(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// A key and a self-signed certificate for it, written to the paths given and made as anyone
// would make them, not by the program; and the key's code, empty if openssl failed.
QString makeForeignKey(const QString& keyPath, const QString& certificatePath)
{
    if (!runHere(QStringLiteral("openssl"),
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-subj", "/CN=qmserver", "-days", "1", "-keyout", keyPath, "-out",
                  certificatePath}))
        return {};
    const std::optional<QByteArray> spki =
        runHere(QStringLiteral("openssl"), {"pkey", "-in", keyPath, "-pubout", "-outform", "DER"});
    return spki ? KeyCode(PublicKeyHash(*spki)) : QString();
}

QString refusalCause(int port)
{
    Lan::Peer peer(Lan::ns("c2"), Lan::ServerV4, port);
    return peer.isOpen() ? QStringLiteral("connected") : peer.connectError();
}

bool listensOn(const char* host, int port)
{
    return Lan::run(Lan::ns(host),
                    {"sh", "-c", QStringLiteral("ss -Htln 'sport = :%1' | grep -q .").arg(port)});
}

// Every participant sees every other's line, and each its own shown back.
QStringList missingLines(const QList<QPair<QString, QString>>& seen, const QStringList& handles)
{
    QStringList missing;
    for (const auto& [who, text] : seen)
        for (const QString& handle : handles)
            if (!text.contains(handle + Protocol::ChatSeparator + QStringLiteral("hello from ") +
                               handle))
                missing << QStringLiteral("%1 lacks %2's line").arg(who, handle);
    return missing;
}

} // namespace

class TestLanTls : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (Lan::prefix().isEmpty())
            QSKIP("runs inside the namespaces that tests/lan/lan_net.sh makes");
        QVERIFY(m_home.isValid());
        // This user's list of known servers, where a user has it, in the case's own folder.
        qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
        QCOMPARE(KnownServers::DefaultPath(), m_home.filePath("quillmoor/known_servers"));
        for (const char* tool : {"openssl", "ncat", "nc", "socat", "ss"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing (tools/install-deps.sh installs it)")
                                    .arg(QLatin1String(tool))));
    }

    void cleanup() { QFile::remove(KnownServers::DefaultPath()); }

    // openssl s_client and ncat --ssl from other hosts are the encrypted nc: with a plain nc and
    // a window client they chat in one room, and each sees the others' lines.
    void toolsChatOverTls()
    {
        Lan::HeadlessProgram server({"--port", QString::number(ChatPort)});
        QCOMPARE(server.port(), ChatPort);
        QVERIFY(server.logs(TlsListening, 10000));
        QCOMPARE(server.tlsPort(), TlsPort);
        const QString tlsAddress = QStringLiteral("%1:%2").arg(Lan::ServerV4).arg(TlsPort);
        Lan::LineTool openssl(Lan::ns("c2"),
                              {"openssl", "s_client", "-tls1_3", "-quiet", "-connect", tlsAddress});
        Lan::LineTool ncat(Lan::ns("c3"),
                           {"ncat", "--ssl", Lan::ServerV4, QString::number(TlsPort)});
        Lan::LineTool nc(Lan::ns("c3"), {"nc", Lan::ServerV4, QString::number(ChatPort)});
        SecureWindow window(QString::fromLatin1(Lan::ServerV4));
        QTRY_VERIFY_WITH_TIMEOUT(openssl.received().contains(Welcome.toUtf8()), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(ncat.received().contains(Welcome.toUtf8()), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(nc.received().contains(Welcome.toUtf8()), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(window.shows(Welcome), 10000);
        QCOMPARE(window.description(), encryptedTo(Lan::ServerV4, server.keyCode()));

        const QStringList handles{"olga", "nina", "paul", "wendy"};
        QVERIFY(openssl.say("olga"));
        QVERIFY(ncat.say("nina"));
        QVERIFY(nc.say("paul"));
        window.say(QStringLiteral("wendy"));
        QTRY_VERIFY_WITH_TIMEOUT(server.log().count(QStringLiteral(" registered the handle ")) == 4,
                                 10000);
        QVERIFY(openssl.say("hello from olga"));
        QVERIFY(ncat.say("hello from nina"));
        QVERIFY(nc.say("hello from paul"));
        window.say(QStringLiteral("hello from wendy"));
        const auto seen = [&] {
            return QList<QPair<QString, QString>>{
                {"openssl", QString::fromUtf8(openssl.received())},
                {"ncat", QString::fromUtf8(ncat.received())},
                {"nc", QString::fromUtf8(nc.received())},
                {"window", window.output()}};
        };
        Kit::waitUntil([&] { return missingLines(seen(), handles).isEmpty(); }, 15000, 100);
        QCOMPARE(missingLines(seen(), handles), QStringList());
        // Three came over TLS, the plain nc did not.
        QCOMPARE(server.log().count(QStringLiteral(" over TLS\n")), 3);
        QCOMPARE(server.log().count(QRegularExpression(QStringLiteral("Connection from [^\n]* on "
                                                                      "slot \\d+\n"))),
                 1);
    }

    // First contact pins the key under the name as typed; a key replaced on the server is then
    // refused with both codes and the line to remove, nothing typed goes out, and once the line
    // is removed the new key is pinned.
    void replacedKeyRefused()
    {
        QTemporaryDir keys;
        QVERIFY(keys.isValid());
        const QStringList arguments{"--port", QString::number(ChatPort)};
        auto server = std::make_unique<Lan::HeadlessProgram>(arguments, keys.path());
        QVERIFY(server->logs(TlsListening, 10000));
        const QString oldCode = server->keyCode();
        const QString name = QString::fromLatin1(Lan::ServerName);
        SecureWindow window(name);
        QTRY_VERIFY_WITH_TIMEOUT(window.shows(Welcome), 10000);
        QVERIFY2(window.description().endsWith(QStringLiteral(", encrypted, key code ") + oldCode),
                 qPrintable(window.description()));
        QCOMPARE(pinnedCode(name), oldCode);
        const QString pin = quotedPin();

        server->stop();
        QVERIFY(QDir(keys.path()).mkdir(QStringLiteral("old")));
        for (const char* file : {"key.pem", "certificate.pem"})
            QVERIFY(QFile::rename(QDir(keys.path()).filePath(QLatin1String(file)),
                                  QDir(keys.path()).filePath(QStringLiteral("old/") + file)));
        server = std::make_unique<Lan::HeadlessProgram>(arguments, keys.path());
        QVERIFY(server->logs(TlsListening, 10000));
        QVERIFY(server->log().contains(QStringLiteral("Made a new server key in ") + keys.path()));
        const QString newCode = server->keyCode();
        QVERIFY(newCode != oldCode);

        window.connectAgain();
        window.say(QStringLiteral("alice"));
        const QString refused =
            QStringLiteral("Error: The server at %1, port %2 shows another key than the one known "
                           "for it: key code %3, where %4 was known.")
                .arg(name)
                .arg(ChatPort)
                .arg(newCode, oldCode);
        QTRY_VERIFY2_WITH_TIMEOUT(window.shows(refused), qPrintable(window.output()), 10000);
        QVERIFY2(window.shows(QStringLiteral("remove ") + pin), qPrintable(window.output()));
        QCOMPARE(window.input()->text(), QStringLiteral("alice"));
        QCOMPARE(window.description(), QStringLiteral("Not connected"));
        QCOMPARE(pinnedCode(name), oldCode);

        QVERIFY(QFile::remove(KnownServers::DefaultPath()));
        window.connectAgain();
        QTRY_VERIFY_WITH_TIMEOUT(
            window.description().endsWith(QStringLiteral(", encrypted, key code ") + newCode),
            10000);
        QCOMPARE(pinnedCode(name), newCode);
        QTest::keyClick(window.input(), Qt::Key_Return);
        QVERIFY(server->logs(QStringLiteral("registered the handle \"alice\""), 10000));
    }

    void manInTheMiddle_data()
    {
        QTest::addColumn<bool>("relays"); // to the real server, or serves a room of its own
        QTest::newRow("relaying proxy") << true;
        QTest::newRow("impostor server") << false;
    }

    // A host takes over the server's address and shows a key of its own on the TLS port: a
    // client that never met the server takes it, as it cannot tell, but the one that pinned the
    // real key refuses it, sends nothing and keeps its line.
    void manInTheMiddle()
    {
        QFETCH(bool, relays);
        Lan::HeadlessProgram server({"--port", QString::number(ChatPort)});
        QVERIFY(server.logs(TlsListening, 10000));
        const QString genuineCode = server.keyCode();
        {
            SecureWindow first(QString::fromLatin1(Lan::ServerV4));
            QTRY_COMPARE_WITH_TIMEOUT(first.description(), encryptedTo(Lan::ServerV4, genuineCode),
                                      10000);
        }
        QCOMPARE(pinnedCode(QString::fromLatin1(Lan::ServerV4)), genuineCode);

        // The real server moves aside to another address; c2 answers on its old one.
        QVERIFY(Lan::run(Lan::ns("srv"), {"ip", "addr", "del", "10.77.0.1/24", "dev", "eth0"}));
        QVERIFY(Lan::run(Lan::ns("srv"), {"ip", "addr", "add", "10.77.0.2/24", "dev", "eth0"}));
        QVERIFY(Lan::run(Lan::ns("c2"), {"ip", "addr", "add", "10.77.0.1/24", "dev", "eth0"}));
        QVERIFY(Lan::run(Lan::ns("c1"), {"ip", "neigh", "flush", "dev", "eth0"}));

        QTemporaryDir attacker;
        QVERIFY(attacker.isValid());
        std::unique_ptr<Lan::LineTool> proxy;
        std::unique_ptr<Lan::HeadlessProgram> impostor;
        QString attackerCode;
        if (relays) {
            const QString key = attacker.filePath("key.pem");
            const QString certificate = attacker.filePath("certificate.pem");
            attackerCode = makeForeignKey(key, certificate);
            QVERIFY(!attackerCode.isEmpty());
            proxy = std::make_unique<Lan::LineTool>(
                Lan::ns("c2"),
                QStringList{"socat",
                            QStringLiteral("openssl-listen:%1,reuseaddr,fork,cert=%2,key=%3,"
                                           "verify=0")
                                .arg(TlsPort)
                                .arg(certificate, key),
                            QStringLiteral("openssl:10.77.0.2:%1,verify=0").arg(TlsPort)});
            QVERIFY(Kit::waitUntil([] { return listensOn("c2", TlsPort); }, 10000, 100));
        } else {
            impostor = std::make_unique<Lan::HeadlessProgram>(
                QStringList{"--port", QString::number(ChatPort)}, attacker.path(), "c2");
            QVERIFY(impostor->logs(TlsListening, 10000));
            attackerCode = impostor->keyCode();
        }
        QVERIFY(attackerCode != genuineCode);

        {
            QTemporaryDir elsewhere;
            SecureWindow newcomer(QString::fromLatin1(Lan::ServerV4),
                                  KnownServers(elsewhere.filePath("known_servers")));
            QTRY_VERIFY2_WITH_TIMEOUT(newcomer.shows(Welcome), qPrintable(newcomer.output()),
                                      10000);
            QCOMPARE(newcomer.description(), encryptedTo(Lan::ServerV4, attackerCode));
        }
        if (relays)
            QVERIFY2(server.log().contains(QStringLiteral("Connection from 10.77.0.12:")),
                     qPrintable(server.log()));

        SecureWindow known(QString::fromLatin1(Lan::ServerV4));
        known.say(QStringLiteral("alice"));
        QTRY_VERIFY2_WITH_TIMEOUT(known.shows(QStringLiteral("shows another key than the one "
                                                             "known for it: key code %1, where "
                                                             "%2 was known.")
                                                  .arg(attackerCode, genuineCode)),
                                  qPrintable(known.output()), 10000);
        QVERIFY(!known.shows(Welcome));
        QCOMPARE(known.input()->text(), QStringLiteral("alice"));
        QCOMPARE(known.description(), QStringLiteral("Not connected"));
        QCOMPARE(pinnedCode(QString::fromLatin1(Lan::ServerV4)), genuineCode);
        QTest::qWait(1000);
        QVERIFY(!server.log().contains(QStringLiteral("registered the handle \"alice\"")));
        if (impostor)
            QVERIFY(!impostor->log().contains(QStringLiteral("registered the handle \"alice\"")));
    }

    void knownServerTlsPortBlocked_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("error");
        const QString knownToEncrypt =
            QStringLiteral("Error: %1 is known to use encryption, by <pin>, but nothing answers "
                           "on its TLS port %2, so nothing is sent to it in plain text.")
                .arg(QLatin1String(Lan::ServerV4))
                .arg(TlsPort);
        QTest::newRow("dropped") << QStringLiteral("tcp dport %1 drop").arg(TlsPort)
                                 << knownToEncrypt;
        QTest::newRow("refused")
            << QStringLiteral("tcp dport %1 reject with tcp reset").arg(TlsPort) << knownToEncrypt;
    }

    // A server the client met over TLS whose TLS port a firewall then drops or refuses: the
    // client says so and never turns to the plain port, which still answers.
    void knownServerTlsPortBlocked()
    {
        QFETCH(QString, rule);
        QFETCH(QString, error);
        Lan::HeadlessProgram server({"--port", QString::number(ChatPort)});
        QVERIFY(server.logs(TlsListening, 10000));
        SecureWindow window(QString::fromLatin1(Lan::ServerV4));
        QTRY_COMPARE_WITH_TIMEOUT(window.description(),
                                  encryptedTo(Lan::ServerV4, server.keyCode()), 10000);

        error.replace(QStringLiteral("<pin>"), quotedPin());
        QVERIFY(Lan::filter(Lan::ns("srv"), "inet", "input", {rule}));
        window.connectAgain();
        window.say(QStringLiteral("alice"));
        QVERIFY2(Kit::waitUntil([&] { return window.shows(error); },
                                ChatClient::ConnectTimeoutMs * 2, 100),
                 qPrintable(window.output()));
        QCOMPARE(window.input()->text(), QStringLiteral("alice"));
        QCOMPARE(window.description(), QStringLiteral("Not connected"));
        QTest::qWait(1000);
        QCOMPARE(server.log().count(QStringLiteral("Connection from 10.77.0.11:")), 1);
        QVERIFY(server.log().contains(QStringLiteral(" over TLS\n")));
        // The plain port still serves: the client chose not to use it.
        QCOMPARE(refusalCause(ChatPort), QStringLiteral("connected"));
    }

    void portsOffered_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<bool>("tls");
        QTest::newRow("both") << QStringList() << true << true;
        QTest::newRow("--no-tls") << QStringList{"--no-tls"} << true << false;
        QTest::newRow("--tls-only") << QStringList{"--tls-only"} << false << true;
    }

    // Which ports answer nc and openssl s_client, and how the window connects: encrypted
    // wherever TLS is served, in plain text where only plain is, saying which.
    void portsOffered()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, plain);
        QFETCH(bool, tls);
        Lan::HeadlessProgram server(QStringList{"--port", QString::number(ChatPort)} + options);
        QVERIFY(tls ? server.logs(TlsListening, 10000) : server.port() == ChatPort);
        QVERIFY(!server.log().contains(QStringLiteral("TLS is off")));

        Lan::LineTool nc(Lan::ns("c2"), {"nc", Lan::ServerV4, QString::number(ChatPort)});
        Lan::LineTool openssl(Lan::ns("c3"),
                              {"openssl", "s_client", "-tls1_3", "-quiet", "-connect",
                               QStringLiteral("%1:%2").arg(Lan::ServerV4).arg(TlsPort)});
        for (Lan::LineTool* tool : {&nc, &openssl})
            QVERIFY(Kit::waitUntil(
                [&] { return tool->received().contains(Welcome.toUtf8()) || !tool->running(); },
                10000, 50));
        QCOMPARE(nc.received().contains(Welcome.toUtf8()), plain);
        QCOMPARE(openssl.received().contains(Welcome.toUtf8()), tls);
        const QString refused = QString::fromLocal8Bit(std::strerror(ECONNREFUSED));
        if (!plain) {
            QCOMPARE(nc.received(), QByteArray());
            QCOMPARE(refusalCause(ChatPort), refused);
        }
        if (!tls)
            QCOMPARE(refusalCause(TlsPort), refused);

        SecureWindow window(QString::fromLatin1(Lan::ServerV4));
        QTRY_VERIFY_WITH_TIMEOUT(window.shows(Welcome), 10000);
        if (tls) {
            QCOMPARE(window.description(), encryptedTo(Lan::ServerV4, server.keyCode()));
            QCOMPARE(pinnedCode(QString::fromLatin1(Lan::ServerV4)), server.keyCode());
        } else {
            QCOMPARE(window.description(), QStringLiteral("Connected to %1:%2, not encrypted")
                                               .arg(QLatin1String(Lan::ServerV4))
                                               .arg(ChatPort));
            QCOMPARE(window.label(), QStringLiteral("Session (not encrypted)"));
            QCOMPARE(knownServersText(), QString());
        }
        window.say(QStringLiteral("wendy"));
        QVERIFY(server.logs(QStringLiteral("registered the handle \"wendy\""), 10000));
    }

    void damagedKey_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("logged"); // %1: the key's folder
        const QString unreadable =
            QStringLiteral("TLS is off: The server's key %1/key.pem is not a key this program "
                           "can read");
        QTest::newRow("not a key") << QStringLiteral("not a key") << unreadable;
        QTest::newRow("cut short") << QStringLiteral("cut short") << unreadable;
        QTest::newRow("another key's certificate")
            << QStringLiteral("another key's certificate")
            << QStringLiteral("TLS is off: The certificate %1/certificate.pem is for another key "
                              "than %1/key.pem");
        QTest::newRow("no key beside the certificate")
            << QStringLiteral("no key")
            << QStringLiteral("TLS is off: The certificate %1/certificate.pem is there but the "
                              "server's key %1/key.pem is missing");
    }

    // A key folder the server cannot use: TLS is off and the log says why, the folder stays as
    // it is, and the plain port serves on, to a window client too.
    void damagedKey()
    {
        QFETCH(QString, damage);
        QFETCH(QString, logged);
        QTemporaryDir keys;
        QTemporaryDir made;
        QVERIFY(keys.isValid() && made.isValid());
        const QString key = keys.filePath("key.pem");
        const QString certificate = keys.filePath("certificate.pem");
        QVERIFY(
            !makeForeignKey(made.filePath("key.pem"), made.filePath("certificate.pem")).isEmpty());
        QVERIFY(!makeForeignKey(made.filePath("other.pem"), made.filePath("other-certificate.pem"))
                     .isEmpty());
        const auto write = [](const QString& path, const QByteArray& bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        const auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        if (damage == QLatin1String("not a key")) {
            QVERIFY(write(key, "this is not a key\n"));
        } else if (damage == QLatin1String("cut short")) {
            const QByteArray whole = read(made.filePath("key.pem"));
            QVERIFY(whole.size() > 100);
            QVERIFY(write(key, whole.left(whole.size() / 2)));
        } else if (damage == QLatin1String("another key's certificate")) {
            QVERIFY(write(key, read(made.filePath("key.pem"))));
            QVERIFY(write(certificate, read(made.filePath("other-certificate.pem"))));
        } else {
            QVERIFY(write(certificate, read(made.filePath("certificate.pem"))));
        }
        const QStringList before = QDir(keys.path()).entryList(QDir::Files);
        const QByteArray keyBefore = read(key);
        const QByteArray certificateBefore = read(certificate);

        Lan::HeadlessProgram server({"--port", QString::number(ChatPort)}, keys.path());
        QCOMPARE(server.port(), ChatPort);
        QVERIFY2(server.logs(logged.arg(keys.path()), 10000), qPrintable(server.log()));
        QVERIFY(!server.log().contains(TlsListening));
        QCOMPARE(refusalCause(TlsPort), QString::fromLocal8Bit(std::strerror(ECONNREFUSED)));
        Lan::LineTool nc(Lan::ns("c2"), {"nc", Lan::ServerV4, QString::number(ChatPort)});
        QTRY_VERIFY_WITH_TIMEOUT(nc.received().contains(Welcome.toUtf8()), 10000);
        SecureWindow window(QString::fromLatin1(Lan::ServerV4));
        QTRY_VERIFY_WITH_TIMEOUT(window.shows(Welcome), 10000);
        QCOMPARE(window.label(), QStringLiteral("Session (not encrypted)"));

        server.stop();
        QCOMPARE(QDir(keys.path()).entryList(QDir::Files), before);
        QCOMPARE(read(key), keyBefore);
        QCOMPARE(read(certificate), certificateBefore);
    }

private:
    QTemporaryDir m_home;
};

QTEST_MAIN(TestLanTls)
#include "tst_lan_tls.moc"
