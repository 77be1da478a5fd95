/*
 * Checks that a file arriving in a watched folder is reported once with its whole content, and
 * that renames, deletions, lost notifications and unreadable files end in the right change, log
 * line or silence. Some tests run the full chain: startWatch puts a Win32DirectoryNotifier in its
 * own thread, its NotifierReceiver emits contentDetected, and the test thread collects that in
 * m_reports. Others read DirectoryChanges directly or call NotifierReceiver::fileAdded without a
 * watch. Many write a file named "marker" last and wait for its report, so that earlier changes
 * have had their turn before results are compared. A watch must be stopped and its thread ended
 * before the objects it uses are deleted.
 */
#include "directorychanges.h"
#include "eventlooptimed.h"
#include "genericiosynced.h"
#include "notifierreceiver.h"
#include "servicelog.h"
#include "testkit.h"
#include "util.h"
#include "win32directorynotifier.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <cstdio>

// Ends a watch's waits after ten seconds, should what they wait for never come.
class StopGuard {
public:
    // The thread keeps a reference to `changes`, so the guard must be declared after it: locals
    // are destroyed in reverse order, and the join then comes while `changes` still exists.
    explicit StopGuard(DirectoryChanges& changes)
        : m_thread([this, &changes] {
              // 100 turns of 100 ms make the ten seconds. Sleeping in short steps lets the
              // destructor end the thread within about one step.
              for (int i = 0; i < 100 && !m_done.load(); ++i)
                  QThread::msleep(100);
              // Reached on both ways out of the loop; once the flag is set the test has finished
              // waiting, so the signal no longer matters.
              changes.signalStop();
          })
    {
    }
    ~StopGuard()
    {
        // The flag must be set before the join, or the join would last for what remains of the ten
        // seconds.
        m_done.store(true);
        m_thread.join();
    }
    // The thread's lambda holds this object's address, so the object has to stay where it was
    // built.
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

private:
    // Declared before m_thread because members are initialised in declaration order, and the
    // thread reads this flag as soon as it starts.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// What the receiver reported, recorded in the test thread.
struct Report {
    QString content;
    // Holds the index given to the watcher, 3 for those from startWatch; -1 means that nothing was
    // filled in.
    int direction = -1;
    QString path;
};

// Qt Test runs init and cleanup around each data row, not just around each test function, so a row
// starts with no reports and no running watch.
class TestFolderWatching : public testkit::DataFolderTest {
    Q_OBJECT
public:
    TestFolderWatching() : DataFolderTest(EnterFolder | InitFilePaths) {}

private slots:
    void init();
    void cleanup();

    void addedFileReadOnceWhole_data();
    void addedFileReadOnceWhole();
    void deletedAndRenamedFilesGiveNothing();
    void changeKinds_data();
    void changeKinds();
    void filesInNewFolderReportedOnce_data();
    void filesInNewFolderReportedOnce();
    void fileInNewFolderReportedWhole_data();
    void fileInNewFolderReportedWhole();
    void unreadableFile_data();
    void unreadableFile();
    void stopEndsIdleWatch();
    void missingFolder();
    void lostNotificationsLogged();
    void emptyFileGivesNoContent();
    void pathLength_data();
    void pathLength();
    void timedWaitEndsAtQuitOrTimeout();

private:
    // Watches `folder` with index 3 in a thread of its own.
    void startWatch(const QString& folder);
    // Does nothing when no watch was started, so cleanup can call it after tests that never use
    // startWatch.
    void stopWatch();
    testkit::LogReader log() const { return testkit::LogReader(logFilePath); }

    QString m_folder;
    NotifierReceiver* m_receiver = nullptr;
    Win32DirectoryNotifier* m_watcher = nullptr;
    // Null while there is no watch; stopWatch goes by this pointer alone.
    QThread* m_thread = nullptr;
    // Filled only while the test thread processes events, as in the QTRY macros, so it needs no
    // lock.
    QList<Report> m_reports;
};

void TestFolderWatching::init()
{
    // The base class goes first, since m_data is used on the next line.
    DataFolderTest::init();
    m_folder = m_data->appData() + QStringLiteral("/watched");
    QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/sub")));
    m_reports.clear();
}

void TestFolderWatching::cleanup()
{
    // Done here and not in the tests, because a failed check returns early from a test and would
    // leave the thread running. It also comes before the base class cleans up the data folder.
    stopWatch();
    DataFolderTest::cleanup();
}

// Returns once the log shows that the watch loop has begun. The folder need not exist: the log
// line comes for a missing one too.
void TestFolderWatching::startWatch(const QString& folder)
{
    m_receiver = new NotifierReceiver;
    // With `this` as context and a queued connection, the lambda runs in the test thread although
    // the signal comes from the watch's thread. A report therefore shows up only when the test
    // thread next processes events.
    connect(
        m_receiver, &NotifierReceiver::contentDetected, this,
        [this](const QString& content, int direction, const QString& path) {
            m_reports.append({content, direction, path});
        },
        Qt::QueuedConnection);
    m_watcher = new Win32DirectoryNotifier(folder.toUtf8(), m_receiver);
    // Set while the watcher still belongs to the test thread, so the running watch cannot read it
    // half-way through a change.
    m_watcher->setIndex(3);
    m_thread = new QThread;
    m_watcher->moveToThread(m_thread);
    m_thread->start();
    // Queued, so WatchDirectory runs in m_thread, where the watcher now lives. A direct call would
    // run the loop here and block the test until the watch ended.
    QMetaObject::invokeMethod(m_watcher, "WatchDirectory", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(
        log().contains(QStringLiteral("[INF]"), QStringLiteral("Starting to watch directory ") + folder),
        testkit::scaledTimeout(5000));
}

void TestFolderWatching::stopWatch()
{
    if (!m_thread)
        return;
    // Called directly from the test thread: the watcher's own thread is busy inside WatchDirectory
    // and would not get to a queued call. The quit below takes effect once WatchDirectory has
    // returned to the thread's event loop.
    m_watcher->WatchHasEnded();
    m_thread->quit();
    // If the thread does not end in time, the check returns here and nothing is deleted, as the
    // thread may still be using it.
    QVERIFY(m_thread->wait(testkit::scaledTimeout(5000)));
    // Delivers reports still queued for this test object; otherwise they could arrive in the next
    // row and be counted there.
    QCoreApplication::processEvents();
    // The watcher goes before the receiver whose pointer it was given.
    delete m_watcher;
    delete m_receiver;
    delete m_thread;
    // Cleared so that a second call returns at the top instead of deleting again.
    m_thread = nullptr;
    m_watcher = nullptr;
    m_receiver = nullptr;
}

void TestFolderWatching::addedFileReadOnceWhole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("inChunks");
    QTest::addColumn<bool>("movedIn");
    QTest::newRow("in the folder") << "answer.xml" << false << false;
    QTest::newRow("in a subfolder") << "sub/answer.xml" << false << false;
    // Neither "later" nor "deeper" exists at the start, so the watch has to take in two nested
    // folders before the file comes.
    QTest::newRow("in a subfolder made while watching") << "later/deeper/answer.xml" << false << false;
    QTest::newRow("written in three chunks") << "answer.xml" << true << false;
    // Written elsewhere and moved into place whole.
    QTest::newRow("moved in from another folder") << "answer.xml" << false << true;
    QTest::newRow("moved into a subfolder") << "sub/answer.xml" << false << true;
}

void TestFolderWatching::addedFileReadOnceWhole()
{
    QFETCH(QString, name);
    QFETCH(bool, inChunks);
    QFETCH(bool, movedIn);
    startWatch(m_folder);
    const QString path = m_folder + QLatin1Char('/') + name;
    // A moved file is first written beside the watched folder, not in it, so that only the move
    // can cause a report.
    const QString writtenAt = movedIn ? m_data->appData() + QStringLiteral("/elsewhere.xml") : path;
    if (name.startsWith(QLatin1String("later"))) {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        // The new folders join the watch from their creation's report on.
        QTest::qWait(100);
    }
    // The \xc3\xa1 pair is one letter in UTF-8, which shows whether the bytes are decoded as
    // UTF-8.
    const QByteArray content = "<retorno>1|10000|Ol\xc3\xa1</retorno>";
    {
        // The end of this block closes the file, so it is closed before any move and before the
        // wait for its report.
        QFile file(writtenAt);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (inChunks) {
            for (int part = 0; part < 3; ++part) {
                // The 31 bytes go out as 10, 10 and 11; a length of -1 takes the rest. The second
                // chunk ends at byte 19, between the two bytes of the accented letter, so a read
                // at that point would give broken text.
                file.write(content.mid(part * 10, part < 2 ? 10 : -1));
                // Without the flush QFile could hold the bytes back and write them in one go, and
                // the file would never be seen half-written.
                file.flush();
                QThread::msleep(20);
            }
        } else {
            file.write(content);
        }
    }
    if (movedIn)
        QVERIFY(QFile::rename(writtenAt, path));
    QTRY_COMPARE_WITH_TIMEOUT(m_reports.size(), 1, testkit::scaledTimeout(5000));
    QCOMPARE(m_reports.at(0).content, QString::fromUtf8(content));
    QCOMPARE(m_reports.at(0).direction, 3);
    QCOMPARE(m_reports.at(0).path, path);

    // Rewriting a file that is already there is no new file.
    testkit::writeFile(path, "again");
    // Written after the rewrite, so a report of the rewrite would come first and put "again" where
    // "m" is expected.
    testkit::writeFile(m_folder + QStringLiteral("/marker"), "m");
    QTRY_COMPARE_WITH_TIMEOUT(m_reports.size(), 2, testkit::scaledTimeout(5000));
    QCOMPARE(m_reports.at(1).content, QStringLiteral("m"));
}

void TestFolderWatching::deletedAndRenamedFilesGiveNothing()
{
    // These files exist before the watch starts, so their own creation cannot be what is reported.
    testkit::writeFile(m_folder + QStringLiteral("/old.xml"), "old");
    testkit::writeFile(m_folder + QStringLiteral("/before.xml"), "before");
    testkit::writeFile(m_folder + QStringLiteral("/sub/before.xml"), "before");
    startWatch(m_folder);
    QVERIFY(QFile::remove(m_folder + QStringLiteral("/old.xml")));
    QVERIFY(QFile::rename(m_folder + QStringLiteral("/before.xml"), m_folder + QStringLiteral("/after.xml")));
    QVERIFY(QFile::rename(m_folder + QStringLiteral("/sub/before.xml"),
                          m_folder + QStringLiteral("/sub/after.xml")));
    testkit::writeFile(m_folder + QStringLiteral("/marker"), "m");
    QTRY_COMPARE_WITH_TIMEOUT(m_reports.size(), 1, testkit::scaledTimeout(5000));
    // Gives a surplus report that is already queued the chance to arrive before the count is
    // checked again.
    QCoreApplication::processEvents();
    QCOMPARE(m_reports.size(), 1);
    QCOMPARE(m_reports.at(0).content, QStringLiteral("m"));
}

// An operation is a list of steps joined by " && ", each being "mv from to", "rm name" or "write
// name". Names are relative to the watched folder, so "../" leads to the folder beside it.
void TestFolderWatching::changeKinds_data()
{
    // Before each row: "old.xml" and "sub/old.xml" in the watched folder, "outside.xml" and the
    // folder "outdir" with "f.xml" beside it.
    QTest::addColumn<QString>("operation");
    // The changes in the order they must come, each as kind and name relative to the watched
    // folder.
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("moved in") << "mv ../outside.xml in.xml" << QStringList{"added in.xml"};
    QTest::newRow("renamed inside the folder") << "mv old.xml new.xml" << QStringList{"renamed new.xml"};
    QTest::newRow("renamed inside a subfolder")
        << "mv sub/old.xml sub/new.xml" << QStringList{"renamed sub/new.xml"};
    // Only a move within one folder counts as a rename; between two folders it is a removal
    // followed by an addition.
    QTest::newRow("moved between folders of the tree")
        << "mv old.xml sub/moved.xml" << QStringList{"removed old.xml", "added sub/moved.xml"};
    QTest::newRow("moved out") << "mv old.xml ../gone.xml" << QStringList{"removed old.xml"};
    QTest::newRow("deleted") << "rm old.xml" << QStringList{"removed old.xml"};
    // The folder itself gives no change, only the file that came with it.
    QTest::newRow("folder with a file moved in") << "mv ../outdir in" << QStringList{"added in/f.xml"};
    // Its file was there before: nothing new, and the folder goes on being watched under its new name.
    QTest::newRow("folder renamed inside")
        << "mv sub sub2 && write sub2/x.xml" << QStringList{"added sub2/x.xml"};
    // Expects nothing at all: no removal for the "sub/old.xml" that left with the folder, and
    // nothing for what is written there afterwards.
    QTest::newRow("folder moved out") << "mv sub ../outsub && write ../outsub/x.xml" << QStringList{};
}

// Needs no watch thread: the steps are carried out first and their notifications wait in the queue
// until the loop below reads them.
void TestFolderWatching::changeKinds()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, expected);
    const QString outside = m_data->appData();
    testkit::writeFile(m_folder + QStringLiteral("/old.xml"), "old");
    testkit::writeFile(m_folder + QStringLiteral("/sub/old.xml"), "old");
    testkit::writeFile(outside + QStringLiteral("/outside.xml"), "outside");
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/outdir")));
    testkit::writeFile(outside + QStringLiteral("/outdir/f.xml"), "f");

    DirectoryChanges changes;
    // Opened after the starting files are written, so those do not appear among the changes.
    QVERIFY(changes.open(m_folder.toUtf8()));
    // Must be done before the guard thread starts, since that thread calls signalStop.
    QVERIFY(changes.createStopEvent());
    // cleanPath resolves the "..", so "../gone.xml" becomes a plain path beside the watched
    // folder.
    const auto at = [&](const QString& name) { return QDir::cleanPath(m_folder + QLatin1Char('/') + name); };
    for (const QString& step : operation.split(QStringLiteral(" && "))) {
        const QStringList words = step.split(QLatin1Char(' '));
        if (words.at(0) == QLatin1String("mv")) {
            // The system's own rename serves files and folders alike and never falls back to
            // copying, as QFile::rename may; a copy would give other notifications.
            QVERIFY2(::rename(QFile::encodeName(at(words.at(1))).constData(),
                              QFile::encodeName(at(words.at(2))).constData()) == 0,
                     qPrintable(step));
        } else if (words.at(0) == QLatin1String("rm")) {
            QVERIFY(QFile::remove(at(words.at(1))));
        } else {
            testkit::writeFile(at(words.at(1)), "x");
        }
    }
    testkit::writeFile(m_folder + QStringLiteral("/marker"), "m");

    // Everything is queued by now; a stop ends the waits should the marker never come.
    std::atomic<bool> done{false};
    // No check that could return early stands between here and the join: destroying a std::thread
    // that was not joined ends the program.
    std::thread guard([&] {
        for (int i = 0; i < 100 && !done.load(); ++i)
            QThread::msleep(100);
        changes.signalStop();
    });
    QStringList seen;
    bool marker = false;
    QVector<DirectoryChanges::Change> batch;
    // Ends at the marker, or when the wait gives anything but changes, such as after a stop.
    while (!marker && changes.wait(batch) == DirectoryChanges::WaitResult::Changes) {
        for (const DirectoryChanges::Change& change : qAsConst(batch)) {
            if (change.name == "marker") {
                marker = true;
                continue;
            }
            // Indexed by the action's number, so the order must match the enum: 0 added, 1
            // removed, 2 renamed.
            const char* kinds[] = {"added ", "removed ", "renamed "};
            seen << QString::fromLatin1(kinds[int(change.action)]) + QString::fromUtf8(change.name);
        }
    }
    done.store(true);
    guard.join();
    // Checked before the list, because the row that expects no changes would also match a wait
    // that was stopped before anything came.
    QVERIFY(marker);
    QCOMPARE(seen, expected);
}

void TestFolderWatching::filesInNewFolderReportedOnce_data()
{
    // "%1" becomes the round's number: "new%1/inner" is "new7/inner" in round 7.
    QTest::addColumn<QString>("folder"); // made at once, with the files, in each round
    QTest::addColumn<bool>("movedIn");
    QTest::newRow("new folder") << "new%1" << false;
    QTest::newRow("new folder inside a new folder") << "new%1/inner" << false;
    QTest::newRow("folder moved in") << "moved%1" << true;
}

void TestFolderWatching::filesInNewFolderReportedOnce()
{
    QFETCH(QString, folder);
    QFETCH(bool, movedIn);
    // With two files a round this makes 400 files, and 401 reports with the marker. Many rounds
    // give a file many chances to fall between its folder's creation and the moment that folder is
    // watched.
    constexpr int kRounds = 200;
    startWatch(m_folder);
    // Each round: the folder made, and two files written into it at once, with no pause.
    QHash<QString, QString> expected; // path -> content
    for (int round = 0; round < kRounds; ++round) {
        const QString relative = folder.arg(round);
        // The staging folder can be used again each round, since the rename at the end of the
        // round takes it away.
        const QString made =
            movedIn ? m_data->appData() + QStringLiteral("/staging") : m_folder + QLatin1Char('/') + relative;
        QVERIFY(QDir().mkpath(made));
        for (const char* name : {"/a.xml", "/b.xml"}) {
            // The content is the round's number, so a report that pairs a path with a file from
            // another round is noticed.
            testkit::writeFile(made + QLatin1String(name), QByteArray::number(round));
            // Keyed by the final path, also for a folder that is filled elsewhere and moved in
            // afterwards.
            expected.insert(m_folder + QLatin1Char('/') + relative + QLatin1String(name),
                            QString::number(round));
        }
        if (movedIn)
            QVERIFY(QDir().rename(made, m_folder + QLatin1Char('/') + relative));
    }
    testkit::writeFile(m_folder + QStringLiteral("/marker"), "m");
    const QString marker = m_folder + QStringLiteral("/marker");
    // Counts distinct paths, so a file reported twice cannot make up for one still missing.
    const auto reported = [&] {
        QSet<QString> paths;
        for (const Report& report : qAsConst(m_reports))
            paths.insert(report.path);
        return paths;
    };
    // The marker alone is not enough here, as a file found in a new folder may be reported after
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(reported().contains(marker) && reported().size() == expected.size() + 1,
                             testkit::scaledTimeout(20000));
    // Lets surplus reports that are already queued arrive; the plain count below then catches
    // duplicates, which the set hides.
    QCoreApplication::processEvents();
    // Each file once, whole.
    QCOMPARE(m_reports.size(), expected.size() + 1);
    for (const Report& report : qAsConst(m_reports)) {
        if (report.path == marker)
            continue;
        QVERIFY2(expected.contains(report.path), qPrintable(report.path));
        QCOMPARE(report.content, expected.value(report.path));
    }
    QVERIFY(log().messages(QStringLiteral("[ERR]")).isEmpty());
}

void TestFolderWatching::fileInNewFolderReportedWhole_data()
{
    QTest::addColumn<bool>("movedIn");      // the folder made in the tree, or made elsewhere and moved in
    QTest::addColumn<QByteArray>("before"); // written to its file before the folder joins the watch
    QTest::addColumn<bool>("closed");       // the file closed then (else the rest written and closed later)
    QTest::addColumn<int>("quietMs");       // how long a found file must stay unchanged to count as whole
    // Has to be the beginning of `whole`, because the test later writes `whole` from this length
    // on.
    const QByteArray part = "<retorno>1|";
    const QByteArray whole = "<retorno>1|fim</retorno>";
    // Ten minutes: only the writer's close can report the file here.
    QTest::newRow("made, file half-written") << false << part << false << 600000;
    QTest::newRow("made, file written whole but open") << false << whole << false << 600000;
    // The file may be closed before its folder is watched, so no close need ever be seen; with a
    // quiet period of 0 it counts as whole as soon as it is found.
    QTest::newRow("made, file already closed") << false << whole << true << 0;
    // What is moved in is whole: no quiet period is waited for.
    QTest::newRow("moved in, file already closed") << true << whole << true << 600000;
}

// A file that is in a folder made in the tree before the folder's watch is set
// is reported once, whole: never while its writer still has it open.
void TestFolderWatching::fileInNewFolderReportedWhole()
{
    QFETCH(bool, movedIn);
    QFETCH(QByteArray, before);
    QFETCH(bool, closed);
    QFETCH(int, quietMs);
    const QByteArray whole = "<retorno>1|fim</retorno>";
    // Set before the watch is opened, so that the whole watch runs with the row's value.
    DirectoryChanges::setQuietPeriod(quietMs);
    DirectoryChanges changes;
    QVERIFY(changes.open(m_folder.toUtf8()));
    QVERIFY(changes.createStopEvent());
    // Declared after `changes`, so its thread is joined before `changes` is destroyed, also when a
    // check returns early.
    const StopGuard guard(changes);
    // What was reported up to the marker's report, with each file's content as it was then.
    QStringList seen;
    // Writes the marker and reads batches until one contains it. Gives false if the wait was
    // stopped first, which fails the calling check.
    const auto until = [&](const QString& marker) {
        testkit::writeFile(m_folder + QLatin1Char('/') + marker, "m");
        QVector<DirectoryChanges::Change> batch;
        while (changes.wait(batch) == DirectoryChanges::WaitResult::Changes) {
            bool markerSeen = false;
            for (const DirectoryChanges::Change& change : qAsConst(batch)) {
                const QString name = QString::fromUtf8(change.name);
                if (name == marker) {
                    markerSeen = true;
                    continue;
                }
                const char* kinds[] = {"added ", "removed ", "renamed "};
                // The content is read at the time of the report, so a file reported too early
                // stands in the list with only its first part.
                seen << QString::fromLatin1(kinds[int(change.action)]) + name + QLatin1Char(' ') +
                            QString::fromUtf8(testkit::readFile(m_folder + QLatin1Char('/') + name));
            }
            // Tested after the batch is done, not at the marker, so that changes following it in
            // the same batch are recorded too.
            if (markerSeen)
                return true;
        }
        return false;
    };

    // Nothing is read from the watch before the folder and its file are there.
    const QString made =
        movedIn ? m_data->appData() + QStringLiteral("/staging") : m_folder + QStringLiteral("/new");
    QVERIFY(QDir().mkpath(made));
    QFile file(made + QStringLiteral("/answer.xml"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(before), qint64(before.size()));
    // Puts the bytes into the file while it stays open, the state that the rows with an open file
    // are about.
    QVERIFY(file.flush());
    if (closed)
        file.close();
    if (movedIn)
        QVERIFY(QDir().rename(made, m_folder + QStringLiteral("/new")));
    // In those rows the file is still open when this marker passes, so nothing else may have been
    // reported.
    QVERIFY(until(QStringLiteral("marker1")));
    if (!closed) {
        QCOMPARE(seen, QStringList());
        // From the half-written state, 11 of 24 bytes, this adds 13. Where the file was already
        // whole it adds none, and only the close can bring the report.
        QCOMPARE(file.write(whole.mid(before.size())), qint64(whole.size() - before.size()));
        file.close();
    }
    // A second marker gives the close time to be reported and would also bring out a second report
    // of the same file.
    QVERIFY(until(QStringLiteral("marker2")));
    // Once, whole.
    QCOMPARE(seen, QStringList{"added new/answer.xml " + QString::fromUtf8(whole)});
}

void TestFolderWatching::unreadableFile_data()
{
    QTest::addColumn<bool>("takenAway"); // the folder's files are taken away by their reader
    QTest::addColumn<QString>("file");   // "gone", "empty" or "folder"
    QTest::addColumn<bool>("error");
    // The only row without an error: a missing file is expected where the reader takes files away,
    // but an empty file or a folder is not.
    QTest::newRow("taken away before the read") << true << "gone" << false;
    QTest::newRow("gone from a folder that keeps its files") << false << "gone" << true;
    QTest::newRow("there but empty") << true << "empty" << true;
    QTest::newRow("there but a folder") << true << "folder" << true;
}

// Calls the receiver directly with no thread, so the spy and the log can be checked as soon as
// fileAdded returns.
void TestFolderWatching::unreadableFile()
{
    QFETCH(bool, takenAway);
    QFETCH(QString, file);
    QFETCH(bool, error);
    const QString path = m_folder + QStringLiteral("/request.xml");
    // For "gone" neither branch applies and nothing is made at the path.
    if (file == QLatin1String("empty"))
        testkit::writeFile(path, QByteArray());
    else if (file == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    NotifierReceiver receiver;
    receiver.setFilesTakenAway(takenAway);
    QSignalSpy detected(&receiver, &NotifierReceiver::contentDetected);
    receiver.fileAdded(path, 0);
    QCOMPARE(detected.count(), 0);
    const testkit::LogReader lines = log();
    // Both lines are checked in each row, so just one of the two may be in the log.
    QCOMPARE(lines.contains(QStringLiteral("[ERR]"), QStringLiteral("Failed to get file ") + path), error);
    QCOMPARE(lines.contains(QStringLiteral("[INF]"),
                            QStringLiteral("File %1 was taken away before it could be read").arg(path)),
             !error);
}

void TestFolderWatching::stopEndsIdleWatch()
{
    startWatch(m_folder);
    // Nothing has changed in the folder, so the loop is in its wait and only this call can end it.
    // m_thread stays set, and cleanup goes through the same stop again.
    m_watcher->WatchHasEnded();
    m_thread->quit();
    QVERIFY(m_thread->wait(testkit::scaledTimeout(5000)));
    // A late second stop does no harm.
    m_watcher->WatchHasEnded();
}

void TestFolderWatching::missingFolder()
{
    const QString missing = m_data->appData() + QStringLiteral("/missing");
    startWatch(missing);
    QVERIFY(log().contains(QStringLiteral("[ERR]"), QStringLiteral("Could not open directory ") + missing));
    // The watch returned at once: its thread ends without a stop.
    m_thread->quit();
    QVERIFY(m_thread->wait(testkit::scaledTimeout(5000)));
}

void TestFolderWatching::lostNotificationsLogged()
{
    // The folder is watched from the watcher's creation on: files made before its
    // loop runs fill the kernel's queue past its end.
    bool ok = false;
    // The value stays 0 with ok false if the file cannot be read, and the test is then skipped.
    const int queueLength =
        QString::fromLatin1(testkit::readFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events")))
            .trimmed()
            .toInt(&ok);
    if (!ok || queueLength > 100000)
        QSKIP("the notification queue's length is unknown or too large here");
    NotifierReceiver receiver;
    // Built by hand and not through startWatch, because the files must be written between the
    // constructor and the start of the loop.
    Win32DirectoryNotifier watcher(m_folder.toUtf8(), &receiver);
    // Reckons with two notifications a file, its creation and its close. A queue of 16384 gets
    // 8194 files and so 16388 notifications, just past its end.
    for (int i = 0; i <= queueLength / 2 + 1; ++i)
        testkit::writeFile(m_folder + QStringLiteral("/f%1").arg(i), "x");
    QThread thread;
    watcher.moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(&watcher, "WatchDirectory", Qt::QueuedConnection);
    const QString lost =
        QStringLiteral("Change notifications of directory %1 were lost; files added meanwhile were "
                       "not read")
            .arg(m_folder);
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("[ERR]"), lost), testkit::scaledTimeout(10000));
    // The watcher and receiver are locals, so the thread must have ended before the function
    // returns.
    watcher.WatchHasEnded();
    thread.quit();
    QVERIFY(thread.wait(testkit::scaledTimeout(5000)));
}

void TestFolderWatching::emptyFileGivesNoContent()
{
    startWatch(m_folder);
    const QString path = m_folder + QStringLiteral("/empty.xml");
    testkit::writeFile(path, QByteArray());
    testkit::writeFile(m_folder + QStringLiteral("/marker"), "m");
    // The empty file comes first, so had it been reported, its report would stand where the
    // marker's is expected.
    QTRY_COMPARE_WITH_TIMEOUT(m_reports.size(), 1, testkit::scaledTimeout(5000));
    QCOMPARE(m_reports.at(0).content, QStringLiteral("m"));
    const testkit::LogReader lines = log();
    QVERIFY(lines.contains(QStringLiteral("[INF]"), QStringLiteral("Failed to get file content: ") + path));
    QVERIFY(lines.contains(QStringLiteral("[ERR]"), QStringLiteral("Failed to get file ") + path));
}

void TestFolderWatching::pathLength_data()
{
    QTest::addColumn<int>("length");
    // 1 when the file is read, 0 when its path is refused: 1023 is the longest length that passes.
    QTest::addColumn<int>("status");
    QTest::newRow("1023 characters") << 1023 << 1;
    QTest::newRow("1024 characters") << 1024 << 0;
}

void TestFolderWatching::pathLength()
{
    QFETCH(int, length);
    QFETCH(int, status);
    // Folders of up to 200 characters, then a file name that makes up the length.
    QString path = m_data->appData();
    // A turn adds 201 characters, and the condition leaves at least one for the file name. From a
    // 50-character folder to 1023, four turns give 854 and the name takes 168. The name never
    // exceeds 201, below the usual limit of 255.
    while (path.size() + 202 < length) {
        path += QLatin1Char('/') + QString(200, QLatin1Char('d'));
        QVERIFY(QDir().mkpath(path));
    }
    path += QLatin1Char('/') + QString(length - path.size() - 1, QLatin1Char('f'));
    QCOMPARE(path.size(), length);
    // The longer path gets no file; the reason checked in the log shows that it was refused for
    // its length and not because it was missing.
    if (status == 1)
        testkit::writeFile(path, "content");

    NotifierReceiver receiver;
    QSignalSpy detected(&receiver, &NotifierReceiver::contentDetected);
    receiver.fileAdded(path, 1);
    if (status == 1) {
        QCOMPARE(detected.count(), 1);
        QCOMPARE(detected.at(0).at(0).toString(), QStringLiteral("content"));
        // The signal's arguments are content, index and path, in this order.
        QCOMPARE(detected.at(0).at(2).toString(), path);
        return;
    }
    QCOMPARE(detected.count(), 0);
    const testkit::LogReader lines = log();
    QVERIFY(
        lines.contains(QStringLiteral("[INF]"), QStringLiteral("Error: Filepath too big, max size is 1024")));
    QVERIFY(lines.contains(QStringLiteral("[ERR]"), QStringLiteral("Failed to get file ") + path));
    QVERIFY(
        lines.contains(QStringLiteral("[ERR]"), QStringLiteral("Reason Filepath too big, max size is 1024")));
}

void TestFolderWatching::timedWaitEndsAtQuitOrTimeout()
{
    // Nothing ends it: the time-out does.
    bool timerRan = false;
    {
        EventLoopTimed wait(50);
        // A zero timer fires only when an event loop runs, so the flag proves that the wait goes
        // on handling events.
        QTimer::singleShot(0, this, [&] { timerRan = true; });
        wait.exec();
    }
    // The thread's other events ran meanwhile.
    QVERIFY(timerRan);

    // A queued quit from another thread ends a wait of ten minutes.
    EventLoopTimed wait(600000);
    QObject sender;
    QThread other;
    sender.moveToThread(&other);
    // started comes from the new thread, and the direct connection runs the lambda there. The quit
    // is queued to `wait`, which lives in the test thread; should it be posted before exec begins,
    // it stays in the queue and is not lost.
    connect(
        &other, &QThread::started, &sender,
        [&wait] { QMetaObject::invokeMethod(&wait, "quit", Qt::QueuedConnection); }, Qt::DirectConnection);
    other.start();
    wait.exec();
    other.quit();
    QVERIFY(other.wait(testkit::scaledTimeout(5000)));
}

QTEST_GUILESS_MAIN(TestFolderWatching)
#include "tst_folderwatching.moc"
