// The tray's alert raising on one status message with seven standing alerts,
// the work done at every status message (link message 12): the message parsed
// and its alert list evaluated, each alert stamped and emitted. Baseline in the
// same run: parsing the same message with QJsonDocument alone.
//   build/bin/bench_alerts [evaluations]
#include "loadaverage.h"
#include "alertraising.h"
#include "guiconfig.h"
#include "trayalertcatalogue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>

namespace {

// As the service sends it: receipts held, transmission, network, SEFAZ
// communication, battery, SEFAZ message and a blocked device.
const QByteArray kStatusMessage = QByteArrayLiteral(
    R"({"CNPJ":"12345678000190","ERS":{"CNT":7,)"
    R"("ER0":{"BOD":6,"ID":8,"IDS":8,"INN":{"CPS":10,"INT":"2024/01/15-10:31:00","LIM":1},"TTL":13,"TYP":2},)"
    R"("ER1":{"BOD":7,"ID":3,"IDS":3,"INN":{"INT":"2024/01/15-10:31:00"},"TTL":11,"TYP":1},)"
    R"("ER2":{"BOD":3,"ID":5,"IDS":5,"INN":{"INT":"2024/01/15-10:35:00"},"TTL":11,"TYP":0},)"
    R"("ER3":{"BOD":8,"ID":2,"IDS":2,"INN":{"INT":"2024/01/15-10:35:00"},"TTL":11,"TYP":1},)"
    R"("ER4":{"BOD":2,"ID":4,"IDS":4,"INN":{"INT":"2024/01/15-10:35:00"},"TTL":11,"TYP":1},)"
    R"("ER5":{"BOD":9,"ID":6,"IDS":6,"INN":{"MGS":"Contribuinte irregular, procure a SEFAZ"},"TTL":11,"TYP":0},)"
    R"("ER6":{"BOD":1,"ID":10,"IDS":10,"INN":{"INT":"2024/01/15-10:35:00","MSG":16},"TTL":11,"TYP":2}},)"
    R"("STT":{"CNF":{"ABA":1,"ACA":1,"ACT":1,"AEA":1,"ANA":1,"ASA":1,"ATA":1,"BLL":2,"CAT":" ","CMT":2,)"
    R"("GWU":0,"MCT":1,"MDT":1,"MFE":0,"MXI":1,"TSL":1,"TST":2},"FSC":{"CMM":"2024/01/15-09:35:00",)"
    R"("CTE":"2023/03/01","CTV":"2028/03/01","LTC":"35240112345678000190599000040190001195123454",)"
    R"("LTF":"35240112345678000190599000040190000195123455","LTI":"35240112345678000190599000040190000105123451",)"
    R"("TTM":"2024/01/15-10:20:00"},"ITN":{"BTL":"BAIXO","DTE":"2024/01/15-10:35:00","LEI":"00.07",)"
    R"("MMT":"4 GB","MMU":"26 MB","SWV":"01.05.00"},"NNK":{"DHC":"DHCP","DS1":"8.8.8.8","DS2":"8.8.4.4",)"
    R"("GWY":"192.168.0.1","IP":"192.168.0.50","MAC":"00:11:22:33:44:55","MAK":"255.255.255.0","STT":20},)"
    R"("STA":{"CPS":10,"LED":2150,"SRE":"900004019","SST":16,"STM":"2024-01-15 10:35:05"}}})");

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const long evaluations = argc > 1 ? std::atol(argv[1]) : 100000;
    if (evaluations <= 0) {
        std::fprintf(stderr, "usage: bench_alerts [evaluations]\n");
        return 2;
    }

    quillmark::GuiConfig config;
    config.operationState = quillmark::alertTitle(16);
    quillmark::AlertRaising raising(config);
    raising.initAlertParameters();
    long raised = 0;
    QObject::connect(&raising, &quillmark::AlertRaising::request_popup_message,
                     [&raised](const quillmark::ErrMessage&) { ++raised; });

    // The baseline: parsing alone.
    long objects = 0;
    QElapsedTimer clock;
    clock.start();
    for (long i = 0; i < evaluations; ++i)
        objects += QJsonDocument::fromJson(kStatusMessage).object().size();
    const double parseSeconds = clock.nsecsElapsed() / 1e9;

    // Parsing and evaluating, as at every status message.
    clock.restart();
    for (long i = 0; i < evaluations; ++i)
        raising.evaluateErrorRecords(QJsonDocument::fromJson(kStatusMessage).object());
    const double evaluateSeconds = clock.nsecsElapsed() / 1e9;

    if (objects != 3 * evaluations || raised != 7 * evaluations) {
        std::fprintf(stderr, "bench_alerts: unexpected result (%ld objects, %ld alerts)\n", objects, raised);
        return 1;
    }
    std::printf("status message: %d bytes, 7 alerts, %ld evaluations\n", int(kStatusMessage.size()),
                evaluations);
    std::printf("parse alone (baseline): %10.0f messages/s  %8.2f us each\n", evaluations / parseSeconds,
                parseSeconds * 1e6 / evaluations);
    std::printf("parse and evaluate:     %10.0f messages/s  %8.2f us each\n", evaluations / evaluateSeconds,
                evaluateSeconds * 1e6 / evaluations);
    std::printf("ratio (evaluate / parse): %.2f (aim: at most 3)\n", evaluateSeconds / parseSeconds);
    std::printf("load average: %s\n", loadAverage().c_str());
    return 0;
}
