/*
 * Checks that applyDesktopIdentity gives the application the launcher's name and the rendered
 * icons, and that the start window shows them. The identity is global to the application and
 * applied once, before the other tests, which only read it. Icons are compared pixel by pixel with
 * the build's PNG files.
 */
#include "app/desktop_identity.h"
#include "app/frm_start.h"

#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QtTest>
#include <algorithm>

// QUILLMOOR_ICON_DIR (the build tree's rendered icons) and QUILLMOOR_LAUNCHER come from
// tests/CMakeLists.txt.

namespace {
// A file that is missing or unreadable gives a null image, which the size check in the test
// reports before any pixels are compared.
QImage renderedIcon(int size)
{
    const QString path =
        QStringLiteral(QUILLMOOR_ICON_DIR "/%1x%1/io.github.quillmoor.Chat.png").arg(size);
    return QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Pixmaps hold premultiplied pixels; comparing in that form keeps the comparison exact.
QImage iconImage(const QIcon& icon, int size)
{
    // The ratio of 1.0 keeps the pixmap at size pixels whatever the screen's scaling.
    return icon.pixmap(QSize(size, size), 1.0)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
} // namespace

class TestDesktopIdentity : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Whatever the tests below find set was set by applyDesktopIdentity.
        QVERIFY(QGuiApplication::desktopFileName().isEmpty());
        QVERIFY(QGuiApplication::windowIcon().availableSizes().isEmpty());
        applyDesktopIdentity();
    }

    void desktopFileNameIsTheLauncher()
    {
        QCOMPARE(QGuiApplication::desktopFileName() + QStringLiteral(".desktop"),
                 QFileInfo(QStringLiteral(QUILLMOOR_LAUNCHER)).fileName());
    }

    void windowIconIsTheRenderedQuill_data()
    {
        QTest::addColumn<int>("size");
        for (const int size : {16, 24, 32, 48, 64, 128})
            QTest::addRow("%d px", size) << size;
    }

    void windowIconIsTheRenderedQuill()
    {
        QFETCH(int, size);
        const QIcon icon = QGuiApplication::windowIcon();
        // Checked first because an icon lacking this size could scale a larger image down to it.
        QVERIFY(icon.availableSizes().contains(QSize(size, size)));
        const QImage expected = renderedIcon(size);
        QCOMPARE(expected.size(), QSize(size, size));
        QCOMPARE(iconImage(icon, size), expected);
    }

    void windowIconHasNoOtherSizes()
    {
        QList<QSize> sizes = QGuiApplication::windowIcon().availableSizes();
        // The order in which the icon lists its sizes does not matter.
        std::sort(sizes.begin(), sizes.end(),
                  [](QSize a, QSize b) { return a.width() < b.width(); });
        const QList<QSize> expected = {{16, 16}, {24, 24}, {32, 32},
                                       {48, 48}, {64, 64}, {128, 128}};
        QCOMPARE(sizes, expected);
    }

    void startWindowShowsTheQuill()
    {
        frmStart start;
        start.show();
        QCOMPARE(iconImage(start.windowIcon(), 32), renderedIcon(32));
        // The window handle exists only once the window has been shown.
        QCOMPARE(iconImage(start.windowHandle()->icon(), 32), renderedIcon(32));
    }
};

QTEST_MAIN(TestDesktopIdentity)
#include "tst_desktop_identity.moc"
