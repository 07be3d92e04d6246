/*
 * Makes, stores and reloads the key and certificate a TLS server presents. LoadOrCreate first
 * looks at which of the two files exist. With neither it generates a pair and writes it; with a
 * key it reads that key and keeps the certificate beside it only if both carry the same public key
 * and it has not expired. Either way ends in assemble, which loads the pair into GnuTLS
 * credentials before a TlsServerKey exists, so no half-built object is handed out. The helpers
 * return an empty or null value on failure and put the reason in error, which LoadOrCreate turns
 * into a KeyLoad.
 */
#include "net/tls_credentials.h"

#include "net/certificate_key.h"
#include "net/data_folder.h"
#include "net/private_files.h"
#include "net/self_signed_certificate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ctime>

namespace {

constexpr char KeyFile[] = "key.pem";
constexpr char CertificateFile[] = "certificate.pem";

// What a new key costs, said wherever making one is the way out.
constexpr QLatin1StringView NewKeyCost(
    "every client that knows this server will then refuse it until the line for this server is "
    "removed from the client's known_servers file");

// GnuTLS allocates der.data, so the bytes are copied out and the original goes back through
// gnutls_free. An empty result means failure, with error set.
QByteArray exportDer(gnutls_pubkey_t key, QString* error)
{
    gnutls_datum_t der{};
    if (const int code = gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der); code < 0) {
        *error = GnutlsError("GnuTLS could not export the public key", code);
        return {};
    }
    QByteArray bytes(reinterpret_cast<const char*>(der.data), der.size);
    gnutls_free(der.data);
    return bytes;
}

// GnuTLS takes a public key only from its abstract private key type, so the X.509 key is wrapped
// first. The first failing code stops the later steps and is reported once at the end.
QByteArray keyPublicDer(gnutls_x509_privkey_t key, QString* error)
{
    gnutls_privkey_t rawPrivate = nullptr;
    gnutls_pubkey_t rawPublic = nullptr;
    int code = gnutls_privkey_init(&rawPrivate);
    // After a failed init the handle holds null, so its deleter has nothing to release.
    PrivateKey privateKey(code < 0 ? nullptr : rawPrivate);
    // Flags of 0 make the wrapper refer to the caller's key without copying or owning it. That is
    // enough here, since the wrapper ends with this call.
    if (code >= 0)
        code = gnutls_privkey_import_x509(rawPrivate, key, 0);
    if (code >= 0)
        code = gnutls_pubkey_init(&rawPublic);
    PublicKey publicKey(code < 0 ? nullptr : rawPublic);
    if (code >= 0)
        code = gnutls_pubkey_import_privkey(rawPublic, rawPrivate, 0, 0);
    if (code < 0) {
        *error = GnutlsError("GnuTLS could not take the public key from the key", code);
        return {};
    }
    return exportDer(rawPublic, error);
}

// Borrows the bytes: the QByteArray must outlive the datum. The const_cast is there because
// gnutls_datum_t has no const form; the datums made here are only read as import input.
gnutls_datum_t datumOf(const QByteArray& bytes)
{
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData())),
            static_cast<unsigned>(bytes.size())};
}

X509PrivateKey generateKey(QString* error)
{
    gnutls_x509_privkey_t raw = nullptr;
    if (const int code = gnutls_x509_privkey_init(&raw); code < 0) {
        *error = GnutlsError("GnuTLS could not start a key", code);
        return {};
    }
    // The handle owns the key from here on, so the early return below frees it.
    X509PrivateKey key(raw);
    // GNUTLS_CURVE_TO_BITS packs a curve's identifier into the bits argument, which names P-256
    // exactly instead of leaving GnuTLS to choose a curve by size.
    if (const int code = gnutls_x509_privkey_generate2(
            raw, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
        code < 0) {
        *error = GnutlsError("GnuTLS could not make a key", code);
        return {};
    }
    return key;
}

// The error is GnuTLS's bare text, because LoadOrCreate puts the path and the way out around it.
// No password is given, so an encrypted key file fails here.
X509PrivateKey parseKey(const QByteArray& pem, QString* error)
{
    gnutls_x509_privkey_t raw = nullptr;
    if (const int code = gnutls_x509_privkey_init(&raw); code < 0) {
        *error = GnutlsError("GnuTLS could not start a key", code);
        return {};
    }
    X509PrivateKey key(raw);
    const gnutls_datum_t data = datumOf(pem);
    if (const int code = gnutls_x509_privkey_import2(raw, &data, GNUTLS_X509_FMT_PEM, nullptr, 0);
        code < 0) {
        *error = QString::fromUtf8(gnutls_strerror(code));
        return {};
    }
    return key;
}

X509Certificate parseCertificate(const QByteArray& pem, QString* error)
{
    gnutls_x509_crt_t raw = nullptr;
    if (const int code = gnutls_x509_crt_init(&raw); code < 0) {
        *error = GnutlsError("GnuTLS could not start a certificate", code);
        return {};
    }
    X509Certificate certificate(raw);
    const gnutls_datum_t data = datumOf(pem);
    if (const int code = gnutls_x509_crt_import(raw, &data, GNUTLS_X509_FMT_PEM); code < 0) {
        *error = QString::fromUtf8(gnutls_strerror(code));
        return {};
    }
    return certificate;
}

bool readFile(const QString& path, QByteArray* contents, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    *contents = file.readAll();
    // readAll returns whatever it got before an error, so a file cut short by a read failure can
    // be told from a whole one only by asking the file.
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    return true;
}

KeyLoad failure(const QString& error)
{
    return {nullptr, error, false};
}

} // namespace

TlsServerKey::TlsServerKey(X509PrivateKey key, X509Certificate certificate,
                           CertificateCredentials credentials, QByteArray publicKeyDer)
    : m_key(std::move(key)), m_certificate(std::move(certificate)),
      m_credentials(std::move(credentials)), m_publicKeyDer(std::move(publicKeyDer))
{
}

TlsServerKey::~TlsServerKey() = default;

// Takes both handles by value, so they are released if a step fails. The raw pointers are used up
// before the moves at the end.
std::shared_ptr<TlsServerKey> TlsServerKey::assemble(X509PrivateKey key,
                                                     X509Certificate certificate, QString* error)
{
    QByteArray publicKeyDer = keyPublicDer(key.get(), error);
    if (publicKeyDer.isEmpty())
        return nullptr;
    gnutls_certificate_credentials_t raw = nullptr;
    if (const int code = gnutls_certificate_allocate_credentials(&raw); code < 0) {
        *error = GnutlsError("GnuTLS could not start the credentials", code);
        return nullptr;
    }
    CertificateCredentials credentials(raw);
    // A chain of one: the certificate is self-signed, so there is no issuer to send with it.
    gnutls_x509_crt_t chain[] = {certificate.get()};
    if (const int code = gnutls_certificate_set_x509_key(raw, chain, 1, key.get()); code < 0) {
        *error = GnutlsError("GnuTLS could not take the key and certificate", code);
        return nullptr;
    }
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<TlsServerKey>(new TlsServerKey(
        std::move(key), std::move(certificate), std::move(credentials), std::move(publicKeyDer)));
}

std::shared_ptr<TlsServerKey> TlsServerKey::generate(QString* error)
{
    X509PrivateKey key = generateKey(error);
    if (!key)
        return nullptr;
    X509Certificate certificate = MakeServerCertificate(key.get(), error);
    if (!certificate)
        return nullptr;
    return assemble(std::move(key), std::move(certificate), error);
}

// Drops the error text; a caller learns of failure only from the null pointer.
std::shared_ptr<TlsServerKey> TlsServerKey::Generate()
{
    QString error;
    return generate(&error);
}

KeyLoad TlsServerKey::LoadOrCreate(const QString& folder)
{
    const QString keyPath = QDir(folder).filePath(QLatin1String(KeyFile));
    const QString certificatePath = QDir(folder).filePath(QLatin1String(CertificateFile));
    const bool keyThere = QFileInfo::exists(keyPath);
    const bool certificateThere = QFileInfo::exists(certificatePath);

    // A certificate alone shows that a key was once here. Making a new one quietly would hide its
    // loss, so this stops before anything is written.
    if (!keyThere && certificateThere)
        return failure(QStringLiteral("The certificate %1 is there but the server's key %2 is "
                                      "missing. Put the key back; or move the certificate away "
                                      "too to make a new key, and %3.")
                           .arg(certificatePath, keyPath, NewKeyCost));

    if (!keyThere) {
        if (QString error = MakePrivateFolder(folder); !error.isEmpty())
            return failure(error);
        QString error;
        std::shared_ptr<TlsServerKey> made = generate(&error);
        if (!made)
            return failure(error);
        // Both texts are made before either file is written, so a failed export leaves the folder
        // without a lone key.
        const QByteArray newKeyPem = made->KeyPem();
        const QByteArray newCertificatePem = made->CertificatePem();
        if (newKeyPem.isEmpty() || newCertificatePem.isEmpty())
            return failure(QStringLiteral("GnuTLS could not write out the new key"));
        // The key goes first. If the program stops between the two writes, a key without a
        // certificate remains, which the next call completes; the other order would leave a
        // certificate without a key, which is refused above. Replace::Never covers a key that
        // appeared after the check at the top.
        const PrivateFileWrite keyWrite = WritePrivateFile(keyPath, newKeyPem, Replace::Never);
        if (keyWrite.outcome == PrivateFileWrite::Outcome::Failed)
            return failure(keyWrite.error);
        if (keyWrite.outcome == PrivateFileWrite::Outcome::Written) {
            // Another server that lost the race may already have written a certificate here, but
            // it made it from this same key, so either one fits and replacing it does no damage.
            const PrivateFileWrite certificateWrite =
                WritePrivateFile(certificatePath, newCertificatePem, Replace::Allowed);
            if (certificateWrite.outcome == PrivateFileWrite::Outcome::Failed)
                return failure(certificateWrite.error);
            return {made, {}, true};
        }
        // Another server made the key meanwhile: that one is the key, and it is read below.
    }

    QByteArray keyPem;
    QString error;
    if (!readFile(keyPath, &keyPem, &error))
        return failure(QStringLiteral("Could not read the server's key %1: %2. Make it readable "
                                      "again; or move it away to make a new key, and %3.")
                           .arg(keyPath, error, NewKeyCost));
    X509PrivateKey key = parseKey(keyPem, &error);
    if (!key)
        return failure(QStringLiteral("The server's key %1 is not a key this program can read "
                                      "(%2). Move it away to make a new key; %3.")
                           .arg(keyPath, error, NewKeyCost));

    // A null certificate from here on means that one must be made. The file is looked for again,
    // not taken from certificateThere, because a server that won the race may have written it
    // since.
    X509Certificate certificate;
    if (QFileInfo::exists(certificatePath)) {
        QByteArray certificatePem;
        if (!readFile(certificatePath, &certificatePem, &error))
            return failure(QStringLiteral("Could not read the certificate %1: %2. Make it "
                                          "readable again, or move it away and a new one will "
                                          "be made from the same key.")
                               .arg(certificatePath, error));
        certificate = parseCertificate(certificatePem, &error);
        if (!certificate)
            return failure(QStringLiteral("The certificate %1 is not one this program can read "
                                          "(%2). Move it away and a new one will be made from "
                                          "the same key; clients will not notice.")
                               .arg(certificatePath, error));
        // Compared before the expiry is looked at, so an expired certificate for another key is
        // still an error and is not overwritten.
        const QByteArray keyDer = keyPublicDer(key.get(), &error);
        const QByteArray certificateDer = CertificatePublicKeyDer(certificate.get(), &error);
        // Without this check, two failed exports would compare as equal empty arrays and pass for
        // a match.
        if (keyDer.isEmpty() || certificateDer.isEmpty())
            return failure(error);
        if (keyDer != certificateDer)
            return failure(QStringLiteral("The certificate %1 is for another key than %2. Move "
                                          "the certificate away and a new one will be made from "
                                          "the key; or, if the key is the wrong one, put the "
                                          "right key back.")
                               .arg(certificatePath, keyPath));
        // An expiry of 1000 is renewed at time 1001 but still kept at 1000. GnuTLS returns -1 when
        // it cannot read the time, which is also below the present, so that certificate is renewed
        // too.
        if (gnutls_x509_crt_get_expiration_time(certificate.get()) < std::time(nullptr))
            certificate.reset();
    }

    // Remembered now, because the certificate is moved into assemble and can no longer be asked.
    const bool renew = !certificate;
    if (renew) {
        certificate = MakeServerCertificate(key.get(), &error);
        if (!certificate)
            return failure(error);
    }
    std::shared_ptr<TlsServerKey> loaded = assemble(std::move(key), std::move(certificate), &error);
    if (!loaded)
        return failure(error);
    // Written only once assemble has accepted the pair, so a certificate GnuTLS refuses does not
    // replace the file. A failed write fails the whole load, even though the key in memory would
    // work.
    if (renew) {
        const QByteArray certificatePem = loaded->CertificatePem();
        if (certificatePem.isEmpty())
            return failure(QStringLiteral("GnuTLS could not write out the new certificate"));
        const PrivateFileWrite write =
            WritePrivateFile(certificatePath, certificatePem, Replace::Allowed);
        if (write.outcome == PrivateFileWrite::Outcome::Failed)
            return failure(write.error);
    }
    // created stays false even after a renewal: the key, which is what clients know, is the old
    // one.
    return {loaded, {}, false};
}

// An empty variable counts as unset. "/var/lib/a:/var/lib/b" gives "/var/lib/a".
QString TlsServerKey::DefaultFolder()
{
    const QString state = qEnvironmentVariable("STATE_DIRECTORY");
    if (!state.isEmpty())
        return state.section(QLatin1Char(':'), 0, 0);
    return UserDataFolder();
}

QByteArray TlsServerKey::KeyPem() const
{
    gnutls_datum_t pem{};
    if (gnutls_x509_privkey_export2_pkcs8(m_key.get(), GNUTLS_X509_FMT_PEM, nullptr,
                                          GNUTLS_PKCS_PLAIN, &pem) < 0)
        return {};
    QByteArray bytes(reinterpret_cast<const char*>(pem.data), pem.size);
    // GnuTLS's copy of the unencrypted key is wiped before it is freed. gnutls_memset is used
    // because a compiler may drop a plain memset on memory about to be released. The returned
    // array still holds the key.
    gnutls_memset(pem.data, 0, pem.size);
    gnutls_free(pem.data);
    return bytes;
}

QByteArray TlsServerKey::CertificatePem() const
{
    gnutls_datum_t pem{};
    if (gnutls_x509_crt_export2(m_certificate.get(), GNUTLS_X509_FMT_PEM, &pem) < 0)
        return {};
    QByteArray bytes(reinterpret_cast<const char*>(pem.data), pem.size);
    gnutls_free(pem.data);
    return bytes;
}
