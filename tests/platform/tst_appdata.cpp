/*
 * Checks which folder commonAppDataPath() reports when its environment variable is set, unset or
 * names an absent folder.
 */
#include "appdata.h"

#include <QTemporaryDir>
#include <QtTest>

class TestAppData : public QObject {
    Q_OBJECT
private slots:
    // The environment is shared by the whole process, so a leftover value would reach the next
    // test.
    void cleanup() { qunsetenv("ORVANE_COMMON_APPDATA"); }

    void takesTheVariableWithoutTrailingSeparator()
    {
        QTemporaryDir dir;
        qputenv("ORVANE_COMMON_APPDATA", (dir.path() + "/").toUtf8());
        QString path;
        QVERIFY(commonAppDataPath(path));
        QCOMPARE(path, dir.path());
    }

    void defaultsToVarLib()
    {
        qunsetenv("ORVANE_COMMON_APPDATA");
        QString path;
        QVERIFY(commonAppDataPath(path));
        QCOMPARE(path, QStringLiteral("/var/lib"));
    }

    void missingFolderFailsAndLeavesTextAlone()
    {
        QTemporaryDir dir;
        // The temporary folder exists, but nothing creates "absent" inside it.
        qputenv("ORVANE_COMMON_APPDATA", (dir.path() + "/absent").toUtf8());
        QString path = QStringLiteral("unchanged");
        QVERIFY(!commonAppDataPath(path));
        QCOMPARE(path, QStringLiteral("unchanged"));
    }
};

QTEST_GUILESS_MAIN(TestAppData)
#include "tst_appdata.moc"
