// The server's key: made once, kept, never replaced; its certificate made anew where it is
// missing or expired; and what a TLS 1.3 client sees is the key whose code the server shows.
#include "net/certificate_key.h"
#include "net/key_code.h"
#include "net/self_signed_certificate.h"
#include "net/tls_credentials.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char TlsThirteenOnly[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool writeAll(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

int modeOf(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return status.st_mode & 07777;
}

X509Certificate parseCertificate(const QByteArray& bytes,
                                 gnutls_x509_crt_fmt_t format = GNUTLS_X509_FMT_PEM)
{
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) < 0)
        return {};
    X509Certificate certificate(raw);
    const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                              static_cast<unsigned>(bytes.size())};
    if (gnutls_x509_crt_import(raw, &data, format) < 0)
        return {};
    return certificate;
}

X509PrivateKey parseKey(const QByteArray& pem)
{
    gnutls_x509_privkey_t raw = nullptr;
    if (gnutls_x509_privkey_init(&raw) < 0)
        return {};
    X509PrivateKey key(raw);
    const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                              static_cast<unsigned>(pem.size())};
    if (gnutls_x509_privkey_import2(raw, &data, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0)
        return {};
    return key;
}

QByteArray exported(gnutls_x509_crt_t certificate, gnutls_x509_crt_fmt_t format)
{
    gnutls_datum_t data{};
    if (gnutls_x509_crt_export2(certificate, format, &data) < 0)
        return {};
    QByteArray bytes(reinterpret_cast<const char*>(data.data), data.size);
    gnutls_free(data.data);
    return bytes;
}

// What a TLS client is shown by a server serving these credentials, over a socket pair in this
// process: the protocol agreed on and the server's certificate. Empty when the handshake fails.
struct Shown {
    gnutls_protocol_t protocol = GNUTLS_VERSION_UNKNOWN;
    QByteArray certificateDer;
};

Shown handshake(gnutls_certificate_credentials_t serverCredentials)
{
    std::array<int, 2> pair{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()) != 0)
        return {};
    gnutls_certificate_credentials_t clientCredentials = nullptr;
    gnutls_certificate_allocate_credentials(&clientCredentials);
    gnutls_session_t server = nullptr;
    gnutls_session_t client = nullptr;
    gnutls_init(&server, GNUTLS_SERVER | GNUTLS_NONBLOCK);
    gnutls_init(&client, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    const std::array<gnutls_session_t, 2> sessions{server, client};
    for (std::size_t side = 0; side < sessions.size(); ++side) {
        gnutls_priority_set_direct(sessions[side], TlsThirteenOnly, nullptr);
        gnutls_transport_set_int(sessions[side], pair[side]);
    }
    gnutls_credentials_set(server, GNUTLS_CRD_CERTIFICATE, serverCredentials);
    gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, clientCredentials);

    // Each side takes a step in turn until both are done; a handshake needs only a few.
    std::array<bool, 2> done{};
    bool failed = false;
    for (int step = 0; step < 1000 && !failed && !(done[0] && done[1]); ++step) {
        for (std::size_t side = 0; side < sessions.size(); ++side) {
            if (done[side])
                continue;
            const int result = gnutls_handshake(sessions[side]);
            if (result == GNUTLS_E_SUCCESS)
                done[side] = true;
            else if (gnutls_error_is_fatal(result))
                failed = true;
        }
    }

    Shown shown;
    if (done[0] && done[1]) {
        shown.protocol = gnutls_protocol_get_version(client);
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(client, &count);
        if (chain != nullptr && count > 0)
            shown.certificateDer = QByteArray(reinterpret_cast<const char*>(chain[0].data),
                                              static_cast<qsizetype>(chain[0].size));
    }
    gnutls_deinit(server);
    gnutls_deinit(client);
    gnutls_certificate_free_credentials(clientCredentials);
    ::close(pair[0]);
    ::close(pair[1]);
    return shown;
}

QByteArray runOpenssl(const QStringList& arguments, const QByteArray& input)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    openssl.write(input);
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return {};
    return openssl.readAllStandardOutput();
}

// Sets the process's umask for as long as it lives.
class Umask {
public:
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~Umask() { ::umask(m_previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t m_previous;
};

} // namespace

class TestTlsCredentials : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QString m_folder;
    QString m_keyPath;
    QString m_certificatePath;

    // A folder with a key and certificate made by LoadOrCreate.
    std::shared_ptr<TlsServerKey> makeKept()
    {
        const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
        if (!load.key)
            qWarning("LoadOrCreate failed: %s", qPrintable(load.error));
        return load.key;
    }

private slots:
    void init()
    {
        QVERIFY(m_home.isValid());
        qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());
        m_folder = m_home.filePath(QStringLiteral("quillmoor"));
        m_keyPath = m_folder + QStringLiteral("/key.pem");
        m_certificatePath = m_folder + QStringLiteral("/certificate.pem");
    }

    void cleanup() { QVERIFY(QDir(m_folder).removeRecursively()); }

    void generateServesTlsThirteenWithItsKey()
    {
        const auto key = TlsServerKey::Generate();
        QVERIFY(key);
        const Shown shown = handshake(key->credentials());
        QCOMPARE(shown.protocol, GNUTLS_TLS1_3);
        QVERIFY(!shown.certificateDer.isEmpty());
        QCOMPARE(PublicKeyHash(CertificatePublicKeyDer(shown.certificateDer)),
                 PublicKeyHash(key->PublicKeyDer()));
    }

    void generateMakesAnEcdsaP256KeyNamedForTheProgram()
    {
        const auto key = TlsServerKey::Generate();
        QVERIFY(key);
        const X509Certificate certificate =
            parseCertificate(handshake(key->credentials()).certificateDer, GNUTLS_X509_FMT_DER);
        QVERIFY(certificate);
        gnutls_x509_crt_t raw = certificate.get();

        unsigned bits = 0;
        QCOMPARE(gnutls_x509_crt_get_pk_algorithm(raw, &bits), int(GNUTLS_PK_ECDSA));
        gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
        gnutls_datum_t x{};
        gnutls_datum_t y{};
        QCOMPARE(gnutls_x509_crt_get_pk_ecc_raw(raw, &curve, &x, &y), 0);
        gnutls_free(x.data);
        gnutls_free(y.data);
        QCOMPARE(curve, GNUTLS_ECC_CURVE_SECP256R1);

        std::array<char, 128> name{};
        std::size_t size = name.size();
        QCOMPARE(gnutls_x509_crt_get_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name.data(),
                                               &size),
                 0);
        QCOMPARE(QByteArray(name.data(), qsizetype(size)), QByteArray("Quillmoor Chat"));
        QVERIFY(gnutls_x509_crt_get_expiration_time(raw) > std::time(nullptr));
        // Self-signed: its own signature checks out against itself.
        unsigned verdict = 1;
        QCOMPARE(gnutls_x509_crt_verify(raw, &raw, 1, 0, &verdict), 0);
        QCOMPARE(verdict, 0u);
    }

    void generateMakesADifferentKeyEachTime()
    {
        const auto first = TlsServerKey::Generate();
        const auto second = TlsServerKey::Generate();
        QVERIFY(first && second);
        QVERIFY(first->PublicKeyDer() != second->PublicKeyDer());
    }

    void serialNumbersAreRandomAndPositive()
    {
        QString error;
        gnutls_x509_privkey_t raw = nullptr;
        QCOMPARE(gnutls_x509_privkey_init(&raw), 0);
        X509PrivateKey privateKey(raw);
        QCOMPARE(gnutls_x509_privkey_generate2(raw, GNUTLS_PK_ECDSA,
                                               GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                               nullptr, 0),
                 0);
        QByteArray serials[2];
        for (QByteArray& serial : serials) {
            const X509Certificate certificate = MakeServerCertificate(raw, &error);
            QVERIFY2(certificate, qPrintable(error));
            std::array<unsigned char, 64> bytes{};
            std::size_t size = bytes.size();
            QCOMPARE(gnutls_x509_crt_get_serial(certificate.get(), bytes.data(), &size), 0);
            serial = QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(size));
            QCOMPARE(serial.size(), 16);
            QVERIFY((static_cast<unsigned char>(serial[0]) & 0x80) == 0);
        }
        QVERIFY(serials[0] != serials[1]);
    }

    void loadOrCreateKeepsTheKeyPrivate_data()
    {
        QTest::addColumn<int>("mask");
        QTest::newRow("umask 022") << 022;
        QTest::newRow("no umask") << 0;
        // Takes the owner's write and search rights: only an explicit mode gives them back.
        QTest::newRow("umask 277") << 0277;
    }

    void loadOrCreateKeepsTheKeyPrivate()
    {
        QFETCH(int, mask);
        std::shared_ptr<TlsServerKey> made;
        {
            const Umask umask{mode_t(mask)};
            const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
            QVERIFY2(load.key, qPrintable(load.error));
            QVERIFY(load.created);
            made = load.key;
        }
        QCOMPARE(modeOf(m_folder), 0700);
        QCOMPARE(modeOf(m_keyPath), 0600);
        QCOMPARE(modeOf(m_certificatePath), 0600);
        // Nothing but the two files: no temporary one left behind.
        QCOMPARE(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{QStringLiteral("certificate.pem"), QStringLiteral("key.pem")}));

        const KeyLoad again = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY2(again.key, qPrintable(again.error));
        QVERIFY(!again.created);
        QCOMPARE(again.key->PublicKeyDer(), made->PublicKeyDer());
        QCOMPARE(KeyCode(PublicKeyHash(again.key->PublicKeyDer())),
                 KeyCode(PublicKeyHash(made->PublicKeyDer())));
        QCOMPARE(handshake(again.key->credentials()).protocol, GNUTLS_TLS1_3);
    }

    void parentFoldersAreMadeToo()
    {
        m_folder = m_home.filePath(QStringLiteral("state/deeper/quillmoor"));
        const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY2(load.key, qPrintable(load.error));
        QCOMPARE(modeOf(m_home.filePath(QStringLiteral("state"))), 0700);
        QCOMPARE(modeOf(m_folder), 0700);
        QVERIFY(QDir(m_home.filePath(QStringLiteral("state"))).removeRecursively());
    }

    void anUnreadableKeyIsAnErrorAndKept_data()
    {
        QTest::addColumn<QByteArray>("keyFile");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("not a key\n");
        QTest::newRow("armour around nothing")
            << QByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
        QTest::newRow("cut short") << QByteArray("cut");
        QTest::newRow("a certificate") << QByteArray("certificate");
    }

    void anUnreadableKeyIsAnErrorAndKept()
    {
        QFETCH(QByteArray, keyFile);
        QVERIFY(makeKept());
        const QByteArray good = readAll(m_keyPath);
        if (keyFile == "cut")
            keyFile = good.left(good.size() / 2);
        else if (keyFile == "certificate")
            keyFile = readAll(m_certificatePath);
        QVERIFY(writeAll(m_keyPath, keyFile));
        const QByteArray certificateBefore = readAll(m_certificatePath);

        const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY(!load.key);
        QVERIFY(!load.created);
        QVERIFY2(load.error.contains(m_keyPath), qPrintable(load.error));
        QVERIFY2(load.error.contains(QStringLiteral("move it away"), Qt::CaseInsensitive),
                 qPrintable(load.error));
        QVERIFY2(load.error.contains(QStringLiteral("refuse")), qPrintable(load.error));
        QCOMPARE(readAll(m_keyPath), keyFile);
        QCOMPARE(readAll(m_certificatePath), certificateBefore);
    }

    // Servers starting together on one empty folder: one key is made, and every one serves it.
    void serversStartingAtOnceShareOneKey()
    {
        constexpr int Servers = 8;
        std::vector<KeyLoad> loads(Servers);
        std::atomic<int> ready = 0;
        std::vector<std::thread> servers;
        for (int server = 0; server < Servers; ++server) {
            servers.emplace_back([&, server] {
                ++ready;
                while (ready < Servers)
                    std::this_thread::yield();
                loads[server] = TlsServerKey::LoadOrCreate(m_folder);
            });
        }
        for (std::thread& server : servers)
            server.join();
        int created = 0;
        for (const KeyLoad& load : loads) {
            QVERIFY2(load.key, qPrintable(load.error));
            QCOMPARE(load.key->PublicKeyDer(), loads.front().key->PublicKeyDer());
            created += load.created ? 1 : 0;
        }
        QCOMPARE(created, 1);
        const KeyLoad after = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY2(after.key, qPrintable(after.error));
        QCOMPARE(after.key->PublicKeyDer(), loads.front().key->PublicKeyDer());
        QCOMPARE(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{QStringLiteral("certificate.pem"), QStringLiteral("key.pem")}));
    }

    void aMissingCertificateIsMadeFromTheSameKey()
    {
        const auto made = makeKept();
        QVERIFY(made);
        const QByteArray key = readAll(m_keyPath);
        QVERIFY(QFile::remove(m_certificatePath));

        const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY2(load.key, qPrintable(load.error));
        QVERIFY(!load.created);
        QCOMPARE(load.key->PublicKeyDer(), made->PublicKeyDer());
        QCOMPARE(readAll(m_keyPath), key);
        QCOMPARE(modeOf(m_certificatePath), 0600);
        QString error;
        const X509Certificate written = parseCertificate(readAll(m_certificatePath));
        QVERIFY(written);
        QCOMPARE(CertificatePublicKeyDer(written.get(), &error), made->PublicKeyDer());
    }

    void anExpiredCertificateIsRenewedOnTheSameKey()
    {
        const auto made = makeKept();
        QVERIFY(made);
        const X509PrivateKey key = parseKey(readAll(m_keyPath));
        QVERIFY(key);
        const std::time_t now = std::time(nullptr);
        QString error;
        const X509Certificate expired =
            MakeSelfSignedCertificate(key.get(), now - 3 * 86400, now - 86400, &error);
        QVERIFY2(expired, qPrintable(error));
        QVERIFY(writeAll(m_certificatePath, exported(expired.get(), GNUTLS_X509_FMT_PEM)));

        const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY2(load.key, qPrintable(load.error));
        QCOMPARE(load.key->PublicKeyDer(), made->PublicKeyDer());
        const X509Certificate renewed = parseCertificate(readAll(m_certificatePath));
        QVERIFY(renewed);
        QVERIFY(gnutls_x509_crt_get_expiration_time(renewed.get()) > now);
        QCOMPARE(CertificatePublicKeyDer(renewed.get(), &error), made->PublicKeyDer());
        // What it serves is the new one too.
        const Shown shown = handshake(load.key->credentials());
        QCOMPARE(shown.protocol, GNUTLS_TLS1_3);
        const X509Certificate served = parseCertificate(readAll(m_certificatePath));
        const QByteArray servedDer = exported(served.get(), GNUTLS_X509_FMT_DER);
        QCOMPARE(shown.certificateDer, servedDer);
    }

    void aCertificateThatIsNoCertificateIsAnErrorAndKept()
    {
        QVERIFY(makeKept());
        const QByteArray key = readAll(m_keyPath);
        QVERIFY(writeAll(m_certificatePath, "garbled\n"));
        const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY(!load.key);
        QVERIFY2(load.error.contains(m_certificatePath), qPrintable(load.error));
        QCOMPARE(readAll(m_certificatePath), QByteArray("garbled\n"));
        QCOMPARE(readAll(m_keyPath), key);
    }

    void aCertificateForAnotherKeyIsAnErrorAndNothingIsReplaced()
    {
        QVERIFY(makeKept());
        const QByteArray key = readAll(m_keyPath);
        QTemporaryDir other;
        QVERIFY(TlsServerKey::LoadOrCreate(other.path()).key);
        const QByteArray foreign = readAll(other.filePath(QStringLiteral("certificate.pem")));
        QVERIFY(!foreign.isEmpty());
        QVERIFY(writeAll(m_certificatePath, foreign));

        const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY(!load.key);
        QVERIFY2(load.error.contains(m_certificatePath), qPrintable(load.error));
        QVERIFY2(load.error.contains(QStringLiteral("another key")), qPrintable(load.error));
        QCOMPARE(readAll(m_keyPath), key);
        QCOMPARE(readAll(m_certificatePath), foreign);
    }

    void aCertificateWithoutItsKeyIsAnErrorAndNoKeyIsMade()
    {
        QVERIFY(makeKept());
        const QByteArray certificate = readAll(m_certificatePath);
        QVERIFY(QFile::remove(m_keyPath));
        const KeyLoad load = TlsServerKey::LoadOrCreate(m_folder);
        QVERIFY(!load.key);
        QVERIFY2(load.error.contains(m_keyPath), qPrintable(load.error));
        QVERIFY(!QFile::exists(m_keyPath));
        QCOMPARE(readAll(m_certificatePath), certificate);
    }

    void aFolderThatCannotBeMadeIsAnError()
    {
        const QString file = m_home.filePath(QStringLiteral("a file"));
        QVERIFY(writeAll(file, "x"));
        const KeyLoad load = TlsServerKey::LoadOrCreate(file + QStringLiteral("/quillmoor"));
        QVERIFY(!load.key);
        QVERIFY2(load.error.contains(file), qPrintable(load.error));
        QVERIFY(QFile::remove(file));
    }

    // openssl, a separate implementation, reads the same public key out of both files, and
    // its SHA-256 is the hash the code is made from.
    void opensslAgreesOnTheKeyHash()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("openssl is not installed");
        const auto made = makeKept();
        QVERIFY(made);
        const QByteArray certificatePublic =
            runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), m_certificatePath,
                        QStringLiteral("-noout"), QStringLiteral("-pubkey")},
                       {});
        const QByteArray fromCertificate =
            runOpenssl({QStringLiteral("pkey"), QStringLiteral("-pubin"),
                        QStringLiteral("-outform"), QStringLiteral("DER")},
                       certificatePublic);
        const QByteArray fromKey = runOpenssl({QStringLiteral("pkey"), QStringLiteral("-in"),
                                               m_keyPath, QStringLiteral("-pubout"),
                                               QStringLiteral("-outform"), QStringLiteral("DER")},
                                              {});
        const QByteArray certificateDer =
            runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), m_certificatePath,
                        QStringLiteral("-outform"), QStringLiteral("DER")},
                       {});
        QVERIFY(!fromCertificate.isEmpty());
        QCOMPARE(CertificatePublicKeyDer(certificateDer), fromCertificate);
        const QByteArray expected = PublicKeyHash(made->PublicKeyDer());
        QCOMPARE(QCryptographicHash::hash(fromCertificate, QCryptographicHash::Sha256), expected);
        QCOMPARE(QCryptographicHash::hash(fromKey, QCryptographicHash::Sha256), expected);
    }

    void whatIsNoCertificateCarriesNoKey_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("text") << QByteArray("not a certificate");
        QTest::newRow("PEM, not DER") << QByteArray("pem");
        QTest::newRow("DER cut short") << QByteArray("cut");
    }

    void whatIsNoCertificateCarriesNoKey()
    {
        QFETCH(QByteArray, bytes);
        const auto made = makeKept();
        QVERIFY(made);
        const QByteArray pem = readAll(m_certificatePath);
        const X509Certificate certificate = parseCertificate(pem);
        const QByteArray whole = exported(certificate.get(), GNUTLS_X509_FMT_DER);
        QCOMPARE(CertificatePublicKeyDer(whole), made->PublicKeyDer());
        if (bytes == "pem")
            bytes = pem;
        else if (bytes == "cut")
            bytes = whole.chopped(1);
        QCOMPARE(CertificatePublicKeyDer(bytes), QByteArray());
    }

    void defaultFolder_data()
    {
        QTest::addColumn<QByteArray>("stateDirectory");
        QTest::addColumn<QByteArray>("dataHome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("service") << QByteArray("/var/lib/quillmoor") << QByteArray("/data")
                                 << QStringLiteral("/var/lib/quillmoor");
        QTest::newRow("service with several folders")
            << QByteArray("/var/lib/quillmoor:/var/lib/other") << QByteArray("/data")
            << QStringLiteral("/var/lib/quillmoor");
        QTest::newRow("user") << QByteArray() << QByteArray("/data")
                              << QStringLiteral("/data/quillmoor");
        QTest::newRow("user, XDG_DATA_HOME with a slash at its end")
            << QByteArray() << QByteArray("/data/") << QStringLiteral("/data/quillmoor");
        QTest::newRow("user, XDG_DATA_HOME relative")
            << QByteArray() << QByteArray("data")
            << QDir::homePath() + QStringLiteral("/.local/share/quillmoor");
        QTest::newRow("user without XDG_DATA_HOME")
            << QByteArray() << QByteArray()
            << QDir::homePath() + QStringLiteral("/.local/share/quillmoor");
    }

    void defaultFolder()
    {
        QFETCH(QByteArray, stateDirectory);
        QFETCH(QByteArray, dataHome);
        QFETCH(QString, expected);
        if (stateDirectory.isEmpty())
            qunsetenv("STATE_DIRECTORY");
        else
            qputenv("STATE_DIRECTORY", stateDirectory);
        if (dataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", dataHome);
        const QString folder = TlsServerKey::DefaultFolder();
        qunsetenv("STATE_DIRECTORY");
        QCOMPARE(folder, expected);
    }
};

QTEST_GUILESS_MAIN(TestTlsCredentials)
#include "tst_tls_credentials.moc"
