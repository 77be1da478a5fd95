// Both programs together, as a user runs them: the service on a fresh data folder
// with the simulated SAT device, and the tray program Quillmark from the programs'
// folder on an X server of the test's own (Xvfb, 1366x768). The test works the
// scene through the program's scene seam: the first start's activation popup, the
// live status, the administrator area and a configuration change, the service
// stopped and started again, the tray killed and started again, and started while
// another client holds the service's link; then the technician's form against the service's settings file: what the form shows is
// what the service holds, and what it sends is stored as the user meant it.
// With ORVANE_SCREENSHOTS_DIR set, a picture of each view is saved there.
#include "satsimulator.h"
#include "servicekit.h"
#include "trayprogramkit.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using trayprogram::SeamClient;
using trayprogram::TrayProcess;

namespace {

const QByteArray kActivationCode = "12345678";
const QString kSerial = QStringLiteral("900004019");
const QString kCnpj = QStringLiteral("11222333000181");

QJsonObject settings(const e2e::ServiceProcess& service)
{
    return QJsonDocument::fromJson(e2e::readFile(service.dataFile(QStringLiteral("settingsConfig.ini"))))
        .object();
}

// A receipt result file in the form the service writes.
QByteArray resultFile(const QString& key, int state, const QString& message)
{
    return QStringLiteral(
               "{\"CANCELLED\":0,\"CFE_ID\":\"%1\",\"CNPJ\":\"%2\",\"CREATION\":\"2026-12-17 09:00:00\","
               "\"FOREIGN\":\"\",\"SAT\":\"%3\",\"SEFAZSTATUS\":{\"MESSAGE\":\"%4\",\"VALID\":1},"
               "\"STATE\":%5,\"TIMESTAMP\":\"2026-12-17 09:%6:00\"}")
        .arg(key, kCnpj, kSerial, message)
        .arg(state)
        .arg(10 + key.right(2).toInt() % 40)
        .toUtf8();
}

// The service on the test's data folder, then the tray program on an X server
// of its own with its scene seam connected. `beforeTray` runs once the service
// is up. Empty when all runs, else what did not start.
struct BothPrograms {
    trayprogram::VirtualDisplay display;
    std::unique_ptr<e2e::ServiceProcess> service;
    std::unique_ptr<TrayProcess> tray;
    std::unique_ptr<SeamClient> seam;

    QString start(const testkit::TempDataFolder& data, const std::function<void()>& beforeTray = {})
    {
        if (display.display().isEmpty())
            return QStringLiteral("Xvfb did not start");
        service = std::make_unique<e2e::ServiceProcess>(data.dataFolder());
        if (!service->start({QStringLiteral("-e")}, data.appData()))
            return QStringLiteral("the service did not start");
        if (beforeTray)
            beforeTray();
        tray = std::make_unique<TrayProcess>(trayprogram::programFolder());
        tray->useDisplay(display.display());
        if (!tray->start())
            return QStringLiteral("the tray program did not start");
        seam = std::make_unique<SeamClient>();
        if (!seam->connectTo(tray->seamPath()))
            return QStringLiteral("the scene seam did not answer");
        return QString();
    }
};

} // namespace

class TestTrayService : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_data = std::make_unique<testkit::TempDataFolder>();
        m_device = std::make_unique<testkit::SatSimulator>();
        m_device->setActivationCode(kActivationCode);
        m_device->setPending(12);
        qputenv("ORVANE_TEST_MINUTE_MS", "1000");
        m_shots = QString::fromLocal8Bit(qgetenv("ORVANE_SCREENSHOTS_DIR"));
    }
    void cleanup()
    {
        if (QTest::currentTestFailed()) {
            // Both logs' ends, to see which side stopped.
            for (const QString& log : {m_data->dataFolder() + QStringLiteral("service_log.txt"),
                                       trayprogram::programFolder() + QStringLiteral("/monitor_log.txt")}) {
                const QStringList lines = QString::fromUtf8(e2e::readFile(log)).split(QLatin1Char('\n'));
                std::fprintf(stderr, "--- %s ---\n%s\n--- end ---\n", qPrintable(log),
                             qPrintable(lines.mid(qMax(0, lines.size() - 40)).join(QLatin1Char('\n'))));
            }
        }
        m_device.reset();
        m_data.reset();
        qunsetenv("ORVANE_TEST_MINUTE_MS");
    }

    void bothProgramsFromTheFirstStart();
    void technicianFormHoldsTheServicesValues();
    void tooManyWrongPasswordsAreToldWithTheWait();
    void refusedCodeIsSaidWhenAskedAgain();
    void anotherAccountsTrayStartsAfterThisOnes();
    void linkHeldByAnotherClientIsToldUntilItGoes();

private:
    // Saves the main window's picture as <name>.png when pictures are asked for.
    void shot(SeamClient& seam, const QString& name)
    {
        if (m_shots.isEmpty())
            return;
        QTest::qWait(1000); // the last change painted, a scroll bar shown meanwhile faded
        QVERIFY2(seam.grab(m_shots + QLatin1Char('/') + name + QStringLiteral(".png")), qPrintable(name));
    }
    void dropReceipts(const QString& dataFolder)
    {
        const QString folder = dataFolder + QStringLiteral("Cupons/ResultsToSend/");
        QVERIFY(QDir().mkpath(folder));
        const QString base = QStringLiteral("CFe35261211222333000181599000040190000");
        const struct {
            int number;
            int state;
            const char* message;
        } receipts[] = {{41, 100, "Autorizado o uso do CF-e"},
                        {42, 100, "Autorizado o uso do CF-e"},
                        {43, -1, ""},
                        {44, 100, "Autorizado o uso do CF-e"}};
        for (const auto& receipt : receipts) {
            const QString key = base + QString::number(receipt.number) + QStringLiteral("1234567");
            testkit::writeFile(folder + key + QStringLiteral("&%1&0.json").arg(receipt.state),
                               resultFile(key, receipt.state, QString::fromUtf8(receipt.message)));
        }
    }

    std::unique_ptr<testkit::TempDataFolder> m_data;
    std::unique_ptr<testkit::SatSimulator> m_device;
    QString m_shots;
};

void TestTrayService::bothProgramsFromTheFirstStart()
{
    BothPrograms both;
    const QString notStarted = both.start(*m_data, [this] { dropReceipts(m_data->dataFolder()); });
    QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));
    auto& service = both.service;
    auto& tray = both.tray;
    auto& seam = both.seam;
    QCOMPARE(seam->get(QString(), QStringLiteral("width")).toInt(), 1276);

    // The first start: the service asks for the activation code and the CNPJ; the
    // user types them into the popup and sends them.
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), true));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), true));
    QVERIFY(seam->set(QStringLiteral("bothCnpjField"), QStringLiteral("text"), kCnpj));
    QVERIFY(seam->set(QStringLiteral("bothUacField"), QStringLiteral("text"),
                      QString::fromLatin1(kActivationCode)));
    shot(*seam, QStringLiteral("1-activation"));
    QVERIFY(seam->click(QStringLiteral("Validar")));

    // The service binds the device; the next status message shows its serial.
    QVERIFY(e2e::waitFor([&] { return settings(*service).value("UserBound").toInt() == 1; }, 30000));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serial"), kSerial));
    QVERIFY(seam->waitForText(kSerial));
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), false));
    shot(*seam, QStringLiteral("2-status"));

    // The administrator password of the installation opens the technician's area;
    // a lower receipt limit saved there reaches the service's settings and raises
    // the receipt alert (12 receipts wait in the device).
    QVERIFY(seam->clickNamed(QStringLiteral("nav3")));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("currentPage"), 3));
    QCOMPARE(seam->get(QString(), QStringLiteral("adminUnlocked")).toBool(), false);
    QVERIFY(
        seam->set(QStringLiteral("adminPasswordField"), QStringLiteral("text"), testkit::kTestAdminPassword));
    QVERIFY(seam->clickNamed(QStringLiteral("adminPasswordButton")));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("adminUnlocked"), true));
    QVERIFY(seam->waitForProperty(QStringLiteral("maxInternField"), QStringLiteral("text"),
                                  QStringLiteral("100")));
    QVERIFY(seam->set(QStringLiteral("maxInternField"), QStringLiteral("text"), QStringLiteral("5")));
    shot(*seam, QStringLiteral("5-configuration"));
    QVERIFY(seam->clickNamed(QStringLiteral("configSaveButton")));
    QVERIFY(e2e::waitFor([&] { return settings(*service).value("MaxIntern").toInt() == 5; }, 20000));

    QVERIFY(seam->clickNamed(QStringLiteral("nav2")));
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The alarm page asks for the alarm table as it opens.
            seam->clickNamed(QStringLiteral("nav0"));
            seam->clickNamed(QStringLiteral("nav2"));
            return !seam->get(QString(), QStringLiteral("alarmRows")).toArray().isEmpty();
        },
        testkit::scaledTimeout(30000)));
    shot(*seam, QStringLiteral("3-alert"));

    QVERIFY(seam->clickNamed(QStringLiteral("nav1")));
    QVERIFY(seam->waitForText(QStringLiteral("000041")));
    shot(*seam, QStringLiteral("4-receipts"));
    QVERIFY(seam->clickNamed(QStringLiteral("nav0")));

    // The service stops: the link icon goes down and the technician's area locks.
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), false));
    QCOMPARE(seam->get(QString(), QStringLiteral("adminUnlocked")).toBool(), false);
    shot(*seam, QStringLiteral("6-service-down"));

    // Started again, it is found by the tray without help.
    service = std::make_unique<e2e::ServiceProcess>(m_data->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_data->appData()));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), true));

    // The tray killed outright: the service goes on and serves the next tray,
    // which starts past the dead copy's guard.
    const QString tempFolder = tray->tempPath();
    seam.reset();
    tray->kill();
    QCOMPARE(tray->waitForExit(), -1);
    auto next = std::make_unique<TrayProcess>(trayprogram::programFolder());
    next->useDisplay(both.display.display());
    next->environment().insert(QStringLiteral("TMPDIR"), tempFolder);
    next->environment().insert(QStringLiteral("XDG_RUNTIME_DIR"), tempFolder);
    next->environment().insert(QStringLiteral("QUILLMARK_TEST_SEAM"), tempFolder + QStringLiteral("/seam2"));
    QVERIFY(next->start());
    seam = std::make_unique<SeamClient>();
    QVERIFY(seam->connectTo(tempFolder + QStringLiteral("/seam2")));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), true));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serial"), kSerial));
    QVERIFY(next->isRunning());
    tray.reset();

    QVERIFY(seam->invoke(QString(), QStringLiteral("close")).value("ok").toBool());
    QCOMPARE(next->waitForExit(), 0);
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
}

void TestTrayService::technicianFormHoldsTheServicesValues()
{
    BothPrograms both;
    const QString notStarted = both.start(*m_data);
    QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));
    auto& service = both.service;
    auto& tray = both.tray;
    auto& seam = both.seam;

    // The first start's popup, the CNPJ typed as printed on paper and the code
    // with blanks at its ends: the digits and the bare code reach the service.
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), true));
    QVERIFY(seam->set(QStringLiteral("bothCnpjField"), QStringLiteral("text"),
                      QStringLiteral("11.222.333/0001-81")));
    QVERIFY(seam->set(QStringLiteral("bothUacField"), QStringLiteral("text"),
                      QStringLiteral(" ") + QString::fromLatin1(kActivationCode) + QStringLiteral(" ")));
    QVERIFY(seam->click(QStringLiteral("Validar")));
    QVERIFY(e2e::waitFor([&] { return settings(*service).value("UserBound").toInt() == 1; }, 30000));
    QCOMPARE(settings(*service).value("CodigoAtivacao").toString(), QString::fromLatin1(kActivationCode));
    QVERIFY(e2e::waitFor(
        [&] {
            const QStringList lines = service->log().messages(QStringLiteral("[INF]"));
            return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
                return line.startsWith(QLatin1String("CNPJ 11222333000181 passing forward")) ||
                       line.startsWith(QLatin1String("Cannot validate CNPJ 11222333000181,"));
            });
        },
        20000));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serial"), kSerial));
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), false));

    // Unlocked, the form holds the service's values, the code and the popup
    // settings included, although the tray never asked for them.
    QVERIFY(seam->clickNamed(QStringLiteral("nav3")));
    QVERIFY(
        seam->set(QStringLiteral("adminPasswordField"), QStringLiteral("text"), testkit::kTestAdminPassword));
    QVERIFY(seam->clickNamed(QStringLiteral("adminPasswordButton")));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("adminUnlocked"), true));
    const QJsonObject before = settings(*service);
    QVERIFY(seam->waitForProperty(QStringLiteral("activationCodeField"), QStringLiteral("text"),
                                  QString::fromLatin1(kActivationCode)));
    QVERIFY(seam->waitForProperty(QStringLiteral("popupField"), QStringLiteral("text"),
                                  QString::number(before.value("PopupTimeout").toInt())));
    QCOMPARE(seam->get(QStringLiteral("popupSwitch"), QStringLiteral("checked")).toBool(),
             before.value("AllowPopups").toInt() != 0);

    // Saved without an edit, and again with blanks typed around the code: the
    // file stays as it was.
    for (const QString& code :
         {QString::fromLatin1(kActivationCode),
          QStringLiteral("  ") + QString::fromLatin1(kActivationCode) + QStringLiteral(" ")}) {
        QVERIFY(seam->set(QStringLiteral("activationCodeField"), QStringLiteral("text"), code));
        QVERIFY(seam->clickNamed(QStringLiteral("configSaveButton")));
        QVERIFY(seam->waitForProperty(
            QStringLiteral("configPanel"), QStringLiteral("status"),
            QStringLiteral("Enviado ao serviço; os valores gravados aparecem assim que ele confirmar.")));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return seam->get(QStringLiteral("configPanel"), QStringLiteral("status"))
                    .toString()
                    .startsWith(QStringLiteral("Valores do serviço"));
            },
            testkit::scaledTimeout(20000)));
        QCOMPARE(settings(*service), before);
    }

    // A password below the minimum is refused by the form and never sent; a good
    // one is changed, and the screen says so only when the service confirmed it.
    QVERIFY(seam->set(QStringLiteral("adminTabs"), QStringLiteral("currentIndex"), 5));
    for (const QString& field : {QStringLiteral("newPasswordField"), QStringLiteral("confirmPasswordField")})
        QVERIFY(seam->set(field, QStringLiteral("text"), QStringLiteral("curta")));
    QVERIFY(seam->clickNamed(QStringLiteral("changePasswordButton")));
    QVERIFY(seam->get(QStringLiteral("passwordChangePanel"), QStringLiteral("status"))
                .toString()
                .contains(QLatin1String("pelo menos 8")));
    QVERIFY(seam->get(QStringLiteral("newPasswordField"), QStringLiteral("marked")).toBool());
    shot(*seam, QStringLiteral("7-refusal"));
    for (const QString& field : {QStringLiteral("newPasswordField"), QStringLiteral("confirmPasswordField")})
        QVERIFY(seam->set(field, QStringLiteral("text"), QStringLiteral("Nova-senha-2026")));
    QVERIFY(seam->clickNamed(QStringLiteral("changePasswordButton")));
    QVERIFY(seam->waitForProperty(QStringLiteral("passwordChangePanel"), QStringLiteral("status"),
                                  QStringLiteral("Senha alterada.")));
    const QJsonObject changed = settings(*service);
    QVERIFY(changed.value("AdminData") != before.value("AdminData"));
    QJsonObject rest = changed;
    rest.insert(QStringLiteral("AdminData"), before.value("AdminData"));
    QCOMPARE(rest, before); // nothing else changed

    // The device kind chosen again as SAT: the service's "1" is an acceptance,
    // shown with the kind asked for.
    QTemporaryDir folders;
    QVERIFY(QDir(folders.path()).mkdir(QStringLiteral("in")) &&
            QDir(folders.path()).mkdir(QStringLiteral("out")));
    QVERIFY(seam->set(QStringLiteral("adminTabs"), QStringLiteral("currentIndex"), 2));
    QVERIFY(seam->set(QStringLiteral("mfeKindBox"), QStringLiteral("currentIndex"), 0));
    QVERIFY(seam->set(QStringLiteral("mfeInputField"), QStringLiteral("text"),
                      folders.filePath(QStringLiteral("in"))));
    QVERIFY(seam->set(QStringLiteral("mfeOutputField"), QStringLiteral("text"),
                      folders.filePath(QStringLiteral("out"))));
    QVERIFY(seam->clickNamed(QStringLiteral("mfeSendButton")));
    QVERIFY(seam->waitForProperty(QStringLiteral("mfePanel"), QStringLiteral("message"),
                                  QStringLiteral("Configuração aceita pelo serviço: equipamento SAT.")));
    QVERIFY(seam->get(QStringLiteral("deviceLabel"), QStringLiteral("text"))
                .toString()
                .startsWith(QLatin1String("SAT ")));

    QVERIFY(seam->invoke(QString(), QStringLiteral("close")).value("ok").toBool());
    QCOMPARE(tray->waitForExit(), 0);
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
}

void TestTrayService::tooManyWrongPasswordsAreToldWithTheWait()
{
    BothPrograms both;
    const QString notStarted = both.start(*m_data);
    QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));
    auto& service = both.service;
    auto& tray = both.tray;
    auto& seam = both.seam;
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), true));
    // The first start's popup put aside: the password check needs no credential.
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), true));
    QVERIFY(seam->clickNamed(QStringLiteral("popupCloseButton")));
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), false));
    QVERIFY(seam->clickNamed(QStringLiteral("nav3")));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("currentPage"), 3));

    // Four wrong passwords, each answered later than the one before; the fifth
    // is answered by the service closing the link. The tray tells the wait the
    // service holds before it checks another password.
    const QString message = QStringLiteral("adminPasswordMessage");
    for (int attempt = 1; attempt <= 5; ++attempt) {
        QVERIFY(seam->waitForProperty(QStringLiteral("adminPasswordField"), QStringLiteral("enabled"), true));
        QVERIFY(seam->set(QStringLiteral("adminPasswordField"), QStringLiteral("text"),
                          QStringLiteral("errada-123")));
        QVERIFY(seam->clickNamed(QStringLiteral("adminPasswordButton")));
        if (attempt < 5)
            QVERIFY(seam->waitForProperty(QStringLiteral("passwordPanel"), QStringLiteral("loading"), false));
    }
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), false));
    const QString tooMany = seam->get(message, QStringLiteral("text")).toString();
    QVERIFY2(tooMany == QStringLiteral("Muitas tentativas com senha errada. Tente de novo em 8 segundos.") ||
                 tooMany ==
                     QStringLiteral("Muitas tentativas com senha errada. Tente de novo em 7 segundos."),
             qPrintable(tooMany));
    shot(*seam, QStringLiteral("8-too-many-passwords"));
    // The new connection's greeting asks for the credentials again.
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), true));
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), true));
    QVERIFY(seam->clickNamed(QStringLiteral("popupCloseButton")));

    // Once the wait is over, the right password opens the area again.
    QVERIFY(QTest::qWaitFor([&] { return seam->get(message, QStringLiteral("text")).toString().isEmpty(); },
                            testkit::scaledTimeout(20000)));
    QVERIFY(
        seam->set(QStringLiteral("adminPasswordField"), QStringLiteral("text"), testkit::kTestAdminPassword));
    QVERIFY(seam->clickNamed(QStringLiteral("adminPasswordButton")));
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("adminUnlocked"), true));
    QVERIFY(service->log()
                .messages(QStringLiteral("[WRN]"))
                .contains(QStringLiteral("Closing connection: 5 wrong passwords in a row")));

    QVERIFY(seam->invoke(QString(), QStringLiteral("close")).value("ok").toBool());
    QCOMPARE(tray->waitForExit(), 0);
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
}

// The device refuses the code typed at the first start: the tray says so before
// the service ends, and when the service asks again its popup says why, the code
// field empty and holding the cursor, the CNPJ typed before filled in.
void TestTrayService::refusedCodeIsSaidWhenAskedAgain()
{
    const QString notice =
        QStringLiteral("O equipamento recusou o código de ativação. Confira o código e informe-o de novo.");
    BothPrograms both;
    const QString notStarted = both.start(*m_data);
    QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));
    auto& service = both.service;
    auto& tray = both.tray;
    auto& seam = both.seam;

    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), true));
    QVERIFY(seam->set(QStringLiteral("bothCnpjField"), QStringLiteral("text"), kCnpj));
    QVERIFY(seam->set(QStringLiteral("bothUacField"), QStringLiteral("text"), QStringLiteral("87654321")));
    QVERIFY(seam->click(QStringLiteral("Validar")));
    QVERIFY(seam->waitForProperty(QStringLiteral("serviceNotice"), QStringLiteral("opened"), true));
    QVERIFY(seam->waitForText(QStringLiteral("O equipamento recusou o código de ativação")));
    // A console run ends at a restart: started again as the service manager would.
    QCOMPARE(service->waitForExit(), 0);
    QCOMPARE(settings(*service).value("CodigoAtivacaoRecusado").toInt(), 1);
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), false));
    QVERIFY(seam->clickNamed(QStringLiteral("serviceNoticeOk")));
    service = std::make_unique<e2e::ServiceProcess>(m_data->dataFolder());
    QVERIFY(service->start({QStringLiteral("-e")}, m_data->appData()));

    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), true));
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("message"), notice));
    QCOMPARE(seam->get(QStringLiteral("bothUacField"), QStringLiteral("text")).toString(), QString());
    QVERIFY(seam->waitForProperty(QStringLiteral("bothUacField"), QStringLiteral("activeFocus"), true));
    shot(*seam, QStringLiteral("9-refused-code"));

    // The CNPJ typed with the refused code is filled in; the right code binds the device.
    QVERIFY(seam->waitForProperty(QStringLiteral("bothCnpjField"), QStringLiteral("text"), kCnpj));
    QVERIFY(seam->set(QStringLiteral("bothUacField"), QStringLiteral("text"),
                      QString::fromLatin1(kActivationCode)));
    QVERIFY(seam->click(QStringLiteral("Validar")));
    QVERIFY(e2e::waitFor([&] { return settings(*service).value("UserBound").toInt() == 1; }, 30000));
    QCOMPARE(settings(*service).value("CodigoAtivacaoRecusado").toInt(), 0);
    QVERIFY(seam->invoke(QString(), QStringLiteral("close")).value("ok").toBool());
    QCOMPARE(tray->waitForExit(), 0);
    QCOMPARE(service->signalAndWait(SIGTERM), 0);
}

// Two accounts on one machine, both with the system's shared temporary folder: this
// account's tray runs, then another account's starts beside it and after it has
// ended; a second copy of the other account ends at once, without a word.
void TestTrayService::anotherAccountsTrayStartsAfterThisOnes()
{
    if (::geteuid() != 0)
        QSKIP("needs root to run the tray as another account");
    QTemporaryDir shared;
    QVERIFY(shared.isValid());
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    constexpr uint kOtherAccount = 61003;
    auto trayOf = [&](uint account) {
        auto tray = std::make_unique<TrayProcess>(trayprogram::programFolder());
        tray->environment().insert(QStringLiteral("TMPDIR"), shared.path());
        tray->environment().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        tray->environment().remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (account != 0 && !tray->runAs(account))
            return std::unique_ptr<TrayProcess>();
        return tray;
    };
    auto answers = [](TrayProcess& tray) {
        SeamClient seam;
        return seam.connectTo(tray.seamPath()) && seam.get(QString(), QStringLiteral("width")).toInt() > 0;
    };

    auto mine = trayOf(0);
    QVERIFY(mine->start());
    QVERIFY(answers(*mine));

    auto other = trayOf(kOtherAccount);
    QVERIFY(other);
    QVERIFY(other->start());
    QVERIFY2(answers(*other), qPrintable(other->errorOutput()));

    // One tray per account: the other account's second copy ends at once, quietly.
    auto again = trayOf(kOtherAccount);
    QVERIFY(again);
    QVERIFY(again->start());
    QCOMPARE(again->waitForExit(), 0);
    QVERIFY(!QFile::exists(again->workingFolder() + QStringLiteral("/monitor_log.txt")));

    // After this account's tray has ended, killed, the other account's starts again.
    mine->kill();
    QCOMPARE(mine->waitForExit(), -1);
    other->kill();
    QCOMPARE(other->waitForExit(), -1);
    auto later = trayOf(kOtherAccount);
    QVERIFY(later);
    QVERIFY(later->start());
    QVERIFY2(answers(*later), qPrintable(later->errorOutput()));
}

// Another program holds the service's link (the service serves one at a time): the
// tray says so instead of calling the service down, and is served once it has gone.
void TestTrayService::linkHeldByAnotherClientIsToldUntilItGoes()
{
    BothPrograms both;
    QTcpSocket other;
    const QString notStarted = both.start(*m_data, [&] {
        other.connectToHost(QHostAddress::LocalHost, quint16(both.service->port()));
        QVERIFY(other.waitForConnected(testkit::scaledTimeout(10000)));
    });
    QVERIFY2(notStarted.isEmpty(), qPrintable(notStarted));
    auto& seam = both.seam;
    QVERIFY(
        seam->waitForText(QString::fromUtf8("atendendo outro programa Quillmark, de outra sess\xc3\xa3o")));
    QVERIFY(seam->waitForText(QString::fromUtf8("em outra sess\xc3\xa3o")));
    QCOMPARE(seam->get(QString(), QStringLiteral("serviceUp")).toBool(), false);
    shot(*seam, QStringLiteral("10-link-held"));

    other.disconnectFromHost();
    QVERIFY(seam->waitForProperty(QString(), QStringLiteral("serviceUp"), true));
    QVERIFY(seam->waitForProperty(QStringLiteral("uacCnpjPopup"), QStringLiteral("opened"), true));
    QVERIFY(seam->invoke(QString(), QStringLiteral("close")).value("ok").toBool());
    QCOMPARE(both.tray->waitForExit(), 0);
    QCOMPARE(both.service->signalAndWait(SIGTERM), 0);
}

QTEST_GUILESS_MAIN(TestTrayService)
#include "tst_trayservice.moc"
