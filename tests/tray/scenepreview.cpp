// Renders the product scene with realistic data and saves one PNG per view, to
// look at the screen without a desktop:
//   scene_preview <scene.qml> <output folder> [screen width screen height]
// The window gets the size the program chooses for that screen (1366x768 by
// default). Runs on the offscreen platform with the software renderer unless
// QT_QPA_PLATFORM says otherwise (xcb under Xvfb for pictures). Exits 1 when the
// scene does not load or logs any warning.
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <cstdio>

namespace {

// Shared by the message handler and the save step in main, and read once at the end: any value
// above zero turns the exit code into 1.
int warningCount = 0;

// Handles Qt's messages for the rest of the run once main has installed it. It prints every
// message to stderr, so standard output keeps only the picture paths, the timing and the final
// count.
void countWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        ++warningCount;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Long enough for a scroll bar that showed while the content changed to fade again.
void settle(int ms = 800)
{
    // A do-while, so at least one pass of events runs even with 0 ms; the timing of the 10,000
    // rows relies on that. Each pass is limited to 20 ms, so a busy scene can't keep the loop from
    // looking at the clock. Animations and timers go on meanwhile, which a plain sleep would stop.
    QElapsedTimer timer;
    timer.start();
    do
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    while (timer.elapsed() < ms);
}

// Calls a scene function by name with untyped parameters. invokeMethod looks a function up by name
// and argument types together, so each argument goes as a QVariant and the number of arguments
// must equal the function's own. A function that takes one list needs that list wrapped in a
// single QVariant, as the callers below do.
void call(QObject* target, const char* function, const QVariantList& args = {})
{
    QVariant a[6];
    for (int i = 0; i < args.size() && i < 6; ++i)
        a[i] = args.at(i);
    // The switch is needed because invokeMethod takes its arguments one by one, not as a list.
    // Callers pass none to three arguments, or six as updateTableData needs; the last branch looks
    // for a function with exactly six parameters.
    const int n = args.size();
    bool ok = false;
    switch (n) {
    case 0:
        ok = QMetaObject::invokeMethod(target, function);
        break;
    case 1:
        ok = QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]));
        break;
    case 2:
        ok = QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]));
        break;
    case 3:
        ok = QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]),
                                       Q_ARG(QVariant, a[2]));
        break;
    default:
        ok = QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]),
                                       Q_ARG(QVariant, a[2]), Q_ARG(QVariant, a[3]), Q_ARG(QVariant, a[4]),
                                       Q_ARG(QVariant, a[5]));
    }
    // A null target, from a findChild that found nothing, ends up here too, as invokeMethod
    // returns false for it.
    if (!ok)
        std::fprintf(stderr, "preview: no function %s\n", function);
}

// Builds a receipt key of fixed length: "CFe" and 44 digits, as the fixed part has 22 and the
// padded fields 9, 6 and 7. For number 231 and serial 900004019 the fields are 900004019, 000231
// and 1829289, the last being 231 * 7919. The same number gives the same key in every run. The
// product must fit an int, which holds for numbers up to 271181; the largest used here is 10000.
QString cupomKey(int number, int serial)
{
    return QStringLiteral("CFe3526121234567800019959%1%2%3")
        .arg(serial, 9, 10, QLatin1Char('0'))
        .arg(number, 6, 10, QLatin1Char('0'))
        .arg(number * 7919 % 10000000, 7, 10, QLatin1Char('0'));
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the application object, which picks its platform plugin while it is
    // constructed. A platform already set from outside is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Set whatever the platform is, so the scene is drawn in software under xcb as well. It has to
    // be in place before the first Quick window is created.
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: scene_preview <scene.qml> <output folder> [width height]\n");
        return 2;
    }
    // The size counts only when both numbers are given; a width alone is ignored and the default
    // screen used. Text that is no number becomes 0 and so leads to the smallest window.
    const int screenWidth = args.size() > 4 ? args.at(3).toInt() : 1366;
    const int screenHeight = args.size() > 4 ? args.at(4).toInt() : 768;
    // The program's choice for the screen: the large window from 1360x760 up,
    // else the table's rows for the usual small screens.
    int width = 1276, height = 695, sizeClass = 12;
    // Either side being too small is enough to leave the large window. A 1280x800 screen gives
    // 1024x768 and class 11, 1024x600 gives 1024x600 and class 9, 800x600 gives 800x600 and class
    // 8. A wide but low 1920x720 also gets 1024x600.
    if (screenWidth < 1360 || screenHeight < 760) {
        width = screenWidth >= 1024 ? 1024 : 800;
        height = screenWidth >= 1024 && screenHeight >= 768 ? 768 : 600;
        sizeClass = width == 800 ? 8 : height == 768 ? 11 : 9;
    }
    QDir().mkpath(args.at(2));
    const QDir out(args.at(2));

    // Installed before the engine exists, so warnings from loading the scene are counted too.
    qInstallMessageHandler(countWarnings);
    QQmlApplicationEngine engine;
    engine.load(QUrl::fromLocalFile(args.at(1)));
    if (engine.rootObjects().size() != 1)
        return 1;
    // The root must be a window, since the pictures come from grabWindow and the pointer's place
    // from mapToGlobal.
    auto* root = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!root)
        return 1;
    QObject* header = root->findChild<QObject*>(QStringLiteral("HeaderManager"));
    QObject* cupons = root->findChild<QObject*>(QStringLiteral("CupomManager"));
    QObject* data = root->findChild<QObject*>(QStringLiteral("DataManager"));
    QObject* cnpj = root->findChild<QObject*>(QStringLiteral("CNPJHandler"));
    QObject* password = root->findChild<QObject*>(QStringLiteral("PasswordRequester"));
    QObject* mfe = root->findChild<QObject*>(QStringLiteral("MFEHandler"));

    // Lets the scene come to rest before grabbing it, so each picture shows the state set by the
    // calls before it. A failed grab or write counts as a warning and the run goes on to the next
    // view.
    const auto save = [&](const QString& name) {
        settle();
        const QImage image = root->grabWindow();
        if (image.isNull() || !image.save(out.filePath(name + QStringLiteral(".png")))) {
            std::fprintf(stderr, "preview: could not grab %s (exposed %d, null %d, %dx%d)\n",
                         qPrintable(name), int(root->isExposed()), int(image.isNull()), image.width(),
                         image.height());
            ++warningCount;
        }
        std::printf("%s\n", qPrintable(out.filePath(name + QStringLiteral(".png"))));
    };

    call(root, "startup",
         {QVariant(QVariantList{0, 100, width, height, sizeClass, screenWidth, screenHeight, 1})});
    // The pointer rests on the header's title, where it hovers nothing that shows a tip.
    QCursor::setPos(root->mapToGlobal(QPoint(20, 10)));
    save(QStringLiteral("00-first-start"));

    // A live SAT status.
    call(root, "trigger_icon_status", {0, 1});
    call(root, "trigger_icon_status", {1, 1});
    // The header and the root each have their own setDevice, so every change of device here goes
    // to both with the same value: 0 for SAT, 1 for MF-e.
    call(header, "setDevice", {0});
    call(root, "setDevice", {0});
    call(root, "update_network",
         {QVariant(QVariantList{QStringLiteral("Conectado"), QStringLiteral("DHCP"),
                                QStringLiteral("192.168.0.42"), QStringLiteral("00:1A:2B:3C:4D:5E"),
                                QStringLiteral("255.255.255.0"), QStringLiteral("192.168.0.1"),
                                QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")})});
    call(root, "update_intern",
         {QVariant(QVariantList{QStringLiteral("2 GB"), QStringLiteral("12 MB"),
                                QStringLiteral("17/12/2026-10:44:58"), QStringLiteral("01.05.00"),
                                QStringLiteral("00.08"), QStringLiteral("ALTO")})});
    call(root, "update_fisco",
         {QVariant(QVariantList{QStringLiteral("1"), QStringLiteral("000231"), QStringLiteral("000225"),
                                QStringLiteral("000231"), QStringLiteral("17/12/2026-10:41:07"),
                                QStringLiteral("17/12/2026-10:43:12"), QStringLiteral("02/03/2025"),
                                QStringLiteral("02/03/2030")})});
    call(root, "update_information",
         {QVariant(QVariantList{QStringLiteral("900004019"), QStringLiteral("01.05.00"),
                                QStringLiteral("17/12/2026 10:45:03"), QStringLiteral("Desbloqueado"), 3,
                                QStringLiteral("ALTO")})});
    save(QStringLiteral("01-status-sat"));

    // Comes after the good values were sent, so this view shows a failed read that follows a
    // successful one.
    call(root, "update_monitor_unnable_read");
    // The failed read two minutes after the good one, as the picture's clock goes.
    root->setProperty("unreadableSince", QStringLiteral("17/12/2026 10:47:03"));
    save(QStringLiteral("02-status-unreadable"));

    // MF-e.
    call(header, "setDevice", {1});
    call(root, "setDevice", {1});
    call(root, "update_mfe",
         {QVariant(QVariantList{QStringLiteral("Alto"), QStringLiteral("12"), QStringLiteral("Ethernet"),
                                QStringLiteral("10/10/2026-13:45:00"), QStringLiteral("00/00/0000-00:00:00"),
                                QStringLiteral("Fonte Externa"), QStringLiteral("NA"),
                                QStringLiteral("00/00/0000-00:00:00"), QStringLiteral("NA")})});
    call(root, "update_information",
         {QVariant(QVariantList{QStringLiteral("000123456"), QStringLiteral("01.05.00"),
                                QStringLiteral("17/12/2026 10:46:03"), QStringLiteral("Desbloqueado"), 97,
                                QStringLiteral("ALTO")})});
    save(QStringLiteral("03-status-mfe"));
    // Back to the SAT before the receipts, so the views that follow are not drawn for the MF-e.
    call(header, "setDevice", {0});
    call(root, "setDevice", {0});

    // Receipts.
    // Newest first: authorised, in process (no answer yet, postponed), rejected, a cancelled sale.
    QVariantList all, processing, processed;
    // The kinds repeat every seven rows: 0 and 3 are in process, 5 and 6 rejected, 1, 2 and 4
    // authorised. The 40 rows thus give 12 in process and 28 processed, of which 18 are authorised
    // and 10 rejected.
    for (int i = 0; i < 40; ++i) {
        const int kind = i % 7;
        const QString text = kind == 0   ? QStringLiteral("Em processamento")
                             : kind == 3 ? QStringLiteral("124 - Adiar transmissão do CF-e")
                             : kind == 5 ? QStringLiteral("999 - Rejeição: Erro não catalogado")
                             : kind == 6 ? QStringLiteral("131 - código sem descrição neste programa")
                                         : QStringLiteral("100 - CF-e-SAT processado com sucesso");
        const QString outcome = kind == 0 || kind == 3 ? QStringLiteral("processando")
                                : kind >= 5             ? QStringLiteral("rejeitado")
                                                        : QStringLiteral("autorizado");
        // Times fall by two minutes a row and by an hour after thirty: row 0 is 10:59, row 29 is
        // 10:01, row 30 is 09:59. Row 4, number 227, is the cancelled one, and the choose call
        // below passes the same index; change both together.
        const QVariantList row{QString::number(231 - i),
                               QStringLiteral("17/12/2026 %1:%2:07").arg(10 - i / 30, 2, 10, QLatin1Char('0'))
                                   .arg(59 - i % 30 * 2, 2, 10, QLatin1Char('0')),
                               text, cupomKey(231 - i, 900004019), outcome,
                               i == 4 ? QStringLiteral("1") : QStringLiteral("0")};
        // The row is wrapped in a QVariant because appending one QVariantList to another would add
        // its six fields singly instead of one nested row.
        all << QVariant(row);
        (outcome == QLatin1String("processando") ? processing : processed) << QVariant(row);
    }
    call(cupons, "setTableContent", {QVariant(all), QVariant(processing), QVariant(processed)});
    call(root, "showPage", {1});
    // The cancelled sale chosen, as a click on its row chooses it.
    if (QObject* page = root->findChild<QObject*>(QStringLiteral("cupomPage")))
        QMetaObject::invokeMethod(page, "choose", Q_ARG(QVariant, 4));
    save(QStringLiteral("04-receipts"));

    // A long day: the time the scene takes to take and show 10,000 rows.
    {
        // The list of rows in process stays empty, as all of these are authorised.
        QVariantList many, manyProcessing, manyProcessed;
        for (int i = 0; i < 10000; ++i) {
            const QVariantList row{QString::number(10000 - i), QStringLiteral("17/12/2026 10:00:00"),
                                   QStringLiteral("100 - CF-e-SAT processado com sucesso"),
                                   cupomKey(10000 - i, 900004019), QStringLiteral("autorizado"),
                                   QStringLiteral("0")};
            many << QVariant(row);
            manyProcessed << QVariant(row);
        }
        // Started only after the rows are built, so the time covers handing them over and one
        // round of events. It is printed and not held against a limit.
        QElapsedTimer shown;
        shown.start();
        call(cupons, "setTableContent", {QVariant(many), QVariant(manyProcessing), QVariant(manyProcessed)});
        settle(0);
        std::printf("10000 rows taken and shown in %lld ms\n", static_cast<long long>(shown.elapsed()));
        // Puts the 40 rows back, so the narrow receipts view later shows them and not the 10,000.
        call(cupons, "setTableContent", {QVariant(all), QVariant(processing), QVariant(processed)});
    }

    // Alarms.
    call(root, "updateTableData",
         {QVariantList{QStringLiteral("17-12-2026 10:40:02&&17-12-2026 10:31:00"),
                       QStringLiteral("17-12-2026 09:12:44&&17-12-2026 09:00:10"),
                       QStringLiteral("16-12-2026 18:02:10&&16-12-2026 17:58:00")},
          QVariantList{QStringLiteral("Sem conexão de rede"), QStringLiteral("Alto número de cupons"),
                       QStringLiteral("Pouca bateria")},
          QVariantList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("1"),
                       QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("2")},
          QVariantList{QStringLiteral("Verifique se os cabos de rede estão conectados"),
                       QStringLiteral("Verifique se os LEDs reportam problema"),
                       QStringLiteral("Ligue para o suporte"),
                       QStringLiteral("Verifique se o SAT possui acesso a SEFAZ"),
                       QStringLiteral("Desligue e religue o SAT"),
                       QStringLiteral("Verifique a fonte de alimentação"),
                       QStringLiteral("Ligue para o suporte")},
          QVariantList{2, 0, 1}, QVariantList{3, 2, 2}});
    // The alarm data just sent must stay in step: three alarms, whose last list of 3, 2 and 2 adds
    // up to the seven step numbers and seven step texts.
    call(root, "showPage", {2});
    save(QStringLiteral("05-alarms"));

    // The technician's area.
    call(root, "showPage", {3});
    // Saved before the password answer is sent; the other technician's views come after it.
    save(QStringLiteral("06-admin-locked"));
    call(password, "_response_status", {1});
    call(data, "updateConfigData",
         {QVariant(
             QVariantList{100, 1, 1, 1, 200, 1, 200, 1, 0, 1, 1, 1, 10, 1, QStringLiteral("12345678"), 1})});
    // Read at the picture's time, not at the run's.
    if (QObject* panel = root->findChild<QObject*>(QStringLiteral("configPanel")))
        panel->setProperty("status", QStringLiteral("Valores do serviço lidos em 17/12/2026 10:46:05."));
    save(QStringLiteral("07-admin-config"));
    // Tab 1 is the network and tab 2 the MF-e. If the tabs aren't found, the picture is still
    // taken, with whatever tab is showing.
    root->setProperty("currentPage", 3);
    if (QObject* tabs = root->findChild<QObject*>(QStringLiteral("adminTabs")))
        tabs->setProperty("currentIndex", 1);
    save(QStringLiteral("08-admin-network"));
    if (QObject* tabs = root->findChild<QObject*>(QStringLiteral("adminTabs")))
        tabs->setProperty("currentIndex", 2);
    call(mfe, "setData",
         {QVariant(QVariantList{1, QStringLiteral("/srv/integrador/input"),
                                QStringLiteral("/srv/integrador/input")})});
    call(mfe, "preResponse", {8});
    save(QStringLiteral("09-admin-mfe"));

    // Credential popups.
    call(root, "showPage", {0});
    call(root, "requestCNPJ");
    call(cnpj, "setMessage", {QStringLiteral("CNPJ Inválido")});
    call(cnpj, "stopLoading");
    save(QStringLiteral("10-popup-cnpj"));
    // Each popup is closed before the next step, so the second doesn't share its picture with the
    // first and neither covers the narrow views.
    call(root, "closeCNPJRequest");
    call(root, "requestUACCNPJ");
    save(QStringLiteral("11-popup-uac-cnpj"));
    call(root, "closeUACCNPJ");

    // The window narrowed by hand to 800 px: every view.
    root->setWidth(800);
    // The position in this array is the page number given to showPage, so the names must keep the
    // order of the pages.
    const char* narrowViews[] = {"12-narrow-status", "13-narrow-receipts", "14-narrow-alarms", "15-narrow-admin"};
    for (int page = 0; page < 4; ++page) {
        call(root, "showPage", {page});
        save(QString::fromLatin1(narrowViews[page]));
    }

    std::printf("warnings: %d\n", warningCount);
    // Reached even after warnings, so one run saves what views it can and reports the whole count.
    return warningCount == 0 ? 0 : 1;
}
