/*
 * Opens the start, server and client windows at a display scale factor and measures what Qt lays
 * out and draws. main settles the factor before the application exists and hands it to the test
 * object, which compares the windows' pixel ratios with it. For each data row the test opens a
 * fresh form, shows it and waits until it is exposed before measuring. The rows share one
 * listener.
 */
#include "support/window_fixture.h"
#include "ui/twips.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QtTest>

// Run scaled, as on a high-density desktop: 2 unless the environment already asks for a
// factor. Qt scales the windows; every position and size the program sets stays in
// device-independent pixels, so the twips tables hold at any factor.
class TestHighDpi : public QObject {
    Q_OBJECT
public:
    explicit TestHighDpi(qreal factor) : m_factor(factor) {}

private slots:
    // Qt Test calls init before each data row; a failure here skips that row, so no window is
    // opened against a listener without a port.
    void init() { QVERIFY(m_listener.port() > 0); }

    void geometry_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QRect>("expected");
        QTest::addColumn<bool>("mayWiden"); // a label with room to its right grows to its text

        // Values must be streamed in the order and exact types of the addColumn calls, hence the
        // conversion to QString. The window name is part of the row tag because names such as
        // Label1 occur in more than one window.
        const auto row = [](const char* window, const char* control, QRect rect,
                            bool mayWiden = false) {
            QTest::addRow("%s %s", window, control)
                << QString::fromLatin1(window) << QString::fromLatin1(control) << rect << mayWiden;
        };
        row("start", "cmdClient", Twips::rect(120, 840, 1455, 495));
        row("start", "cmdServer", Twips::rect(1680, 840, 1335, 495));
        row("start", "txtIPAddress", Twips::rect(120, 360, 1815, 375));
        row("start", "Label1", Twips::rect(240, 120, 1575, 255));
        row("start", "Label2", Twips::rect(2040, 120, 735, 255));
        row("start", "txtPort", Twips::rect(2040, 360, 975, 375));

        row("server", "txtServerLog", Twips::rect(120, 360, 6015, 1095));
        row("server", "cmdClose", Twips::rect(4080, 4440, 2055, 495));
        row("server", "txtTotalIncoming", Twips::rect(120, 1800, 6015, 2535));
        row("server", "Label1", Twips::rect(120, 120, 3375, 255));
        row("server", "Label2", Twips::rect(120, 1560, 3375, 255));
        row("server", "lblActiveConnections", Twips::rect(3960, 120, 2175, 255));

        row("client", "txtOutput", Twips::rect(120, 360, 4095, 2055));
        row("client", "txtInput", Twips::rect(120, 2760, 4095, 855));
        row("client", "Label1", Twips::rect(120, 2520, 1575, 375));
        row("client", "Label2", Twips::rect(120, 120, 615, 255), true);
        row("client", "cmdSend", Twips::rect(120, 3720, 1335, 495));
        row("client", "cmdClose", Twips::rect(2880, 3720, 1335, 495));
        row("client", "cmdConnect", Twips::rect(1560, 3720, 1215, 495));
    }

    void geometry()
    {
        QFETCH(QString, window);
        QFETCH(QString, control);
        QFETCH(QRect, expected);
        QFETCH(bool, mayWiden);

        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        auto* widget = form->findChild<QWidget*>(control);
        QVERIFY(widget);
        const QRect actual = widget->geometry();
        if (mayWiden) {
            QVERIFY2(actual.width() >= expected.width(), qPrintable(rectText(actual)));
            // setWidth moves only the right edge, so the comparison below still holds the left,
            // top and height. A label listed 41 wide and found 60 wide passes; one found 40 wide
            // has already failed above.
            expected.setWidth(actual.width());
        }
        QCOMPARE(actual, expected);
    }

    void windows_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QSize>("clientArea");
        QTest::newRow("start") << QStringLiteral("start") << Twips::size(3165, 1500);
        QTest::newRow("server") << QStringLiteral("server") << Twips::size(6225, 5085);
        QTest::newRow("client") << QStringLiteral("client") << Twips::size(4320, 4350);
    }

    // The window keeps its size in device-independent pixels and is drawn with the screen's
    // full density, not drawn small and blown up.
    void windows()
    {
        QFETCH(QString, window);
        QFETCH(QSize, clientArea);

        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QCOMPARE(form->devicePixelRatio(), m_factor);
        QCOMPARE(form->windowHandle()->devicePixelRatio(), m_factor);
        QCOMPARE(form->size(), clientArea);
        // grab renders into a pixmap whose size is in device pixels: a 200 by 100 window at factor
        // 2 must give 400 by 200. Fractional products are rounded to the nearest whole pixel.
        const QPixmap drawn = form->grab();
        QCOMPARE(drawn.devicePixelRatio(), m_factor);
        QCOMPARE(drawn.size(), (QSizeF(clientArea) * m_factor).toSize());
    }

    // The text of every label and button fits the part of it that shows: its own rectangle,
    // less any control stacked over it.
    void captionsFit_data() { windows_data(); }

    void captionsFit()
    {
        QFETCH(QString, window);

        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const QList<QWidget*> controls = form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        int checked = 0;
        for (QWidget* control : controls) {
            QString text;
            QRect room = control->contentsRect();
            if (auto* label = qobject_cast<QLabel*>(control)) {
                text = label->text();
            } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
                text = button->text();
                // The style draws a bevel around the caption.
                room.adjust(4, 2, -4, -2);
            } else {
                continue;
            }
            // contentsRect is relative to the control's own corner, while the siblings' geometry
            // is relative to the form, so the room is moved into form coordinates before the two
            // are compared.
            room.translate(control->pos());
            room = visiblePart(form.get(), control, room);
            const QSize needed = control->fontMetrics().size(Qt::TextSingleLine, text);
            QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
                     qPrintable(QStringLiteral("%1 needs %2x%3, shows %4")
                                    .arg(control->objectName())
                                    .arg(needed.width())
                                    .arg(needed.height())
                                    .arg(rectText(room))));
            ++checked;
        }
        // Without this, a window whose labels and buttons were not found would pass with nothing
        // measured.
        QVERIFY(checked >= 3);
    }

private:
    // room, cut back to the part above or left of any sibling stacked over control.
    static QRect visiblePart(QWidget* form, QWidget* control, QRect room)
    {
        // Qt lists child widgets in stacking order, bottom first, so only those after control can
        // cover it. The room shrinks as the loop goes on, and later siblings are tested against
        // what is left.
        const QList<QWidget*> siblings = form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (qsizetype i = siblings.indexOf(control) + 1; i < siblings.size(); ++i) {
            const QRect over = siblings.at(i)->geometry();
            // isVisible is true only once the form itself is shown; before that no sibling would
            // cut the room.
            if (!siblings.at(i)->isVisible() || !over.intersects(room))
                continue;
            // A sibling that starts lower cuts the bottom, even if it also starts further right,
            // so the result can be smaller than what really shows. QRect edges are inclusive: a
            // room from 10 to 39 under a sibling with top 30 ends at 29, leaving 20 rows. A
            // sibling that starts neither lower nor further right leaves an empty rectangle, too
            // small for any caption with text.
            if (over.top() > room.top())
                room.setBottom(over.top() - 1);
            else if (over.left() > room.left())
                room.setRight(over.left() - 1);
            else
                return QRect();
        }
        return room;
    }

    static QString rectText(const QRect& r)
    {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }

    const qreal m_factor;
    SilentListener m_listener;
};

int main(int argc, char** argv)
{
    // Qt reads the variable while QApplication is being built, so it has to be in place before app
    // is declared.
    if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        qputenv("QT_SCALE_FACTOR", "2");
    const qreal factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
    QApplication app(argc, argv);
    TestHighDpi test(factor);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_high_dpi.moc"
