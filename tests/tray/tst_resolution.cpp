// The window size chosen for the screen: the large-screen size, each table row
// that the search reaches, and the fallback for a screen smaller than every row.
#include "resolution.h"

#include <QtTest>

using namespace quillmark;

class TestResolution : public QObject {
    Q_OBJECT

private slots:
    void choosesTheWindowForTheScreen_data();
    void choosesTheWindowForTheScreen();
};

void TestResolution::choosesTheWindowForTheScreen_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<int>("sizeClass");
    QTest::addColumn<bool>("fitted");

    // From 1360 by 760 upward the window is 1276 by 695, whatever the size of the screen, and the
    // table is not consulted. Both measures have to reach the limit: one pixel less in either, as
    // in the rows with 1359 and 759, leads to the table.
    QTest::newRow("1366x768 own size") << QSize(1366, 768) << QSize(1276, 695) << 12 << true;
    QTest::newRow("1360x760 own size, never row 9") << QSize(1360, 760) << QSize(1276, 695) << 12 << true;
    QTest::newRow("1920x1080 own size") << QSize(1920, 1080) << QSize(1276, 695) << 12 << true;
    QTest::newRow("1359x760 row 5") << QSize(1359, 760) << QSize(1280, 720) << 12 << true;
    QTest::newRow("1360x759 row 5") << QSize(1360, 759) << QSize(1280, 720) << 12 << true;
    QTest::newRow("1280x1024 row 8") << QSize(1280, 1024) << QSize(1280, 1024) << 12 << true;
    // The highest-numbered row that fits in both directions wins. A height of 900 is too small for
    // the 1024 of row 8, so row 7 with 1280 by 800 is taken.
    QTest::newRow("1300x900 row 7") << QSize(1300, 900) << QSize(1280, 800) << 12 << true;
    QTest::newRow("1280x768 row 6") << QSize(1280, 768) << QSize(1280, 768) << 12 << true;
    QTest::newRow("1280x720 row 5") << QSize(1280, 720) << QSize(1280, 720) << 12 << true;
    QTest::newRow("1152x864 row 4") << QSize(1152, 864) << QSize(1152, 864) << 12 << true;
    QTest::newRow("1024x768 row 3") << QSize(1024, 768) << QSize(1024, 768) << 11 << true;
    QTest::newRow("1024x767 row 2") << QSize(1024, 767) << QSize(1024, 600) << 9 << true;
    QTest::newRow("800x600 row 1") << QSize(800, 600) << QSize(800, 600) << 8 << true;
    QTest::newRow("1023x700 row 1") << QSize(1023, 700) << QSize(800, 600) << 8 << true;
    // The fallback gives the same window and class as row 1, so only the flag tells a screen that
    // is too small from one of exactly 800 by 600.
    QTest::newRow("799x600 none") << QSize(799, 600) << QSize(800, 600) << 8 << false;
    QTest::newRow("640x480 none") << QSize(640, 480) << QSize(800, 600) << 8 << false;
    QTest::newRow("no screen") << QSize(0, 0) << QSize(800, 600) << 8 << false;
}

void TestResolution::choosesTheWindowForTheScreen()
{
    QFETCH(QSize, screen);
    QFETCH(QSize, window);
    QFETCH(int, sizeClass);
    QFETCH(bool, fitted);

    // The opposite value shows whether the function writes the flag in both outcomes.
    bool didFit = !fitted;
    const ResolutionChoice choice = chooseResolution(screen, &didFit);
    // The screen is handed back unchanged, even when it is 0 by 0.
    QCOMPARE(QSize(choice.screenWidth, choice.screenHeight), screen);
    QCOMPARE(QSize(choice.windowWidth, choice.windowHeight), window);
    QCOMPARE(choice.sizeClass, sizeClass);
    QCOMPARE(didFit, fitted);
    // The flag is optional.
    QCOMPARE(chooseResolution(screen).sizeClass, sizeClass);
}

QTEST_APPLESS_MAIN(TestResolution)
#include "tst_resolution.moc"
