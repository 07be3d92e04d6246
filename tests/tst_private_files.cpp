// Files only their owner may read, written whole: the mode whatever the umask, an existing file
// kept where it must not be replaced, nothing left behind, and a failure said, not crashed on.
#include "net/private_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Gives the permission bits of what the path leads to, symbolic links followed, or -1 if stat
// fails, which no expected mode equals.
int modeOf(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // The mask drops the file type but keeps the set-id and sticky bits: 0100600 for a regular
    // file becomes 0600.
    return status.st_mode & 07777;
}

// A file that cannot be opened reads the same as an empty one, so callers compare with contents
// that are not empty.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden names are listed too, so a leftover file whose name starts with a dot shows up in the
// comparisons.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// The tests share one temporary folder and two of them compare its whole listing, so each test
// removes what it made.
class TestPrivateFiles : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void writes_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("replace");
        QTest::newRow("umask 022, never replace") << 022 << int(Replace::Never);
        QTest::newRow("umask 022, may replace") << 022 << int(Replace::Allowed);
        QTest::newRow("no umask") << 0 << int(Replace::Allowed);
        // This mask takes away the owner's write bit as well: 0600 asked of the system would come
        // out as 0400, and 0700 as 0500.
        QTest::newRow("umask 277, never replace") << 0277 << int(Replace::Never);
        QTest::newRow("umask 277, may replace") << 0277 << int(Replace::Allowed);
    }

    void writes()
    {
        QFETCH(int, mask);
        QFETCH(int, replace);
        // Neither level exists yet, so the modes of both the parent and the folder inside it are
        // put to the test.
        const QString folder = m_dir.filePath(QStringLiteral("made/here"));
        const QString path = folder + QStringLiteral("/file");
        // The umask belongs to the whole process. It is put back before the first check, because a
        // failing check returns at once and would leave the mask to later tests.
        const mode_t previous = ::umask(mode_t(mask));
        const QString folderError = MakePrivateFolder(folder);
        const PrivateFileWrite write = WritePrivateFile(path, "contents", Replace(replace));
        ::umask(previous);

        QVERIFY2(folderError.isEmpty(), qPrintable(folderError));
        QCOMPARE(write.outcome, PrivateFileWrite::Outcome::Written);
        QCOMPARE(readAll(path), QByteArray("contents"));
        QCOMPARE(modeOf(m_dir.filePath(QStringLiteral("made"))), 0700);
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(entries(folder), QStringList{QStringLiteral("file")});
        // The next row needs a fresh start: with the file still there, Replace::Never would give
        // AlreadyThere instead of Written.
        QVERIFY(QDir(m_dir.filePath(QStringLiteral("made"))).removeRecursively());
    }

    void anExistingFolderIsLeftAsItIs()
    {
        const QString folder = m_dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkdir(folder));
        // The mode mkdir gives depends on the umask, so it is set outright, to one that differs
        // from the 0700 of a newly made folder.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QCOMPARE(MakePrivateFolder(folder), QString());
        QCOMPARE(modeOf(folder), 0755);
        QVERIFY(QDir(folder).removeRecursively());
    }

    void neverReplaceKeepsTheFileThere()
    {
        const QString path = m_dir.filePath(QStringLiteral("kept"));
        QCOMPARE(WritePrivateFile(path, "first", Replace::Never).outcome,
                 PrivateFileWrite::Outcome::Written);
        const PrivateFileWrite second = WritePrivateFile(path, "second", Replace::Never);
        QCOMPARE(second.outcome, PrivateFileWrite::Outcome::AlreadyThere);
        // A file already there is an outcome of its own, not a failure, so no error text comes
        // with it.
        QVERIFY(second.error.isEmpty());
        QCOMPARE(readAll(path), QByteArray("first"));
        QCOMPARE(entries(m_dir.path()), QStringList{QStringLiteral("kept")});
        QVERIFY(QFile::remove(path));
    }

    void allowedReplaceReplaces()
    {
        const QString path = m_dir.filePath(QStringLiteral("replaced"));
        QCOMPARE(WritePrivateFile(path, "first", Replace::Allowed).outcome,
                 PrivateFileWrite::Outcome::Written);
        QCOMPARE(WritePrivateFile(path, "second", Replace::Allowed).outcome,
                 PrivateFileWrite::Outcome::Written);
        QCOMPARE(readAll(path), QByteArray("second"));
        QCOMPARE(entries(m_dir.path()), QStringList{QStringLiteral("replaced")});
        QVERIFY(QFile::remove(path));
    }

    // A file where a folder should be stops both, whoever runs the test, root included.
    void failuresNameThePath()
    {
        const QString file = m_dir.filePath(QStringLiteral("a file"));
        QCOMPARE(WritePrivateFile(file, "x", Replace::Never).outcome,
                 PrivateFileWrite::Outcome::Written);
        const QString below = file + QStringLiteral("/below");
        const QString folderError = MakePrivateFolder(below);
        QVERIFY2(folderError.contains(below), qPrintable(folderError));
        // The message names the path asked for and also the part of it that stands in the way.
        QVERIFY2(folderError.contains(QStringLiteral("%1 is not a folder").arg(file)),
                 qPrintable(folderError));
        const PrivateFileWrite write = WritePrivateFile(below, "y", Replace::Allowed);
        QCOMPARE(write.outcome, PrivateFileWrite::Outcome::Failed);
        QVERIFY2(write.error.contains(below), qPrintable(write.error));
        QVERIFY(QFile::remove(file));
    }
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "tst_private_files.moc"
