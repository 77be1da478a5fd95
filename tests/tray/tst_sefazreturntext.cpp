// The texts of SEFAZ's return codes: the whole table against the data file it
// was written from (tests/data/tray/sat-return-codes.tsv), the rows quoted
// exactly, and the codes outside the table.
#include "sefazreturntext.h"
#include "testkit.h"

#include <QtTest>

using namespace quillmark;

namespace {

// An empty description marks a code that the file lists without a known wording. Such a code still
// belongs to the table, unlike one the file lacks, and the tests expect different texts for the
// two.
struct DataRow {
    int code;
    QString description;
};

QVector<DataRow> dataRows()
{
    QVector<DataRow> rows;
    QString text = QString::fromUtf8(testkit::testData("tray/sat-return-codes.tsv"));
    // Without this, split would return an empty string after the last newline and add a 256th row
    // with code 0.
    if (text.endsWith('\n'))
        text.chop(1);
    for (const QString& line : text.split('\n')) {
        // The first tab alone separates the fields, so the description keeps later tabs and
        // trailing spaces. A line with no tab gives -1, and then both fields take the whole line:
        // "451" would become code 451 with description "451".
        const int tab = line.indexOf('\t');
        rows.append({line.left(tab).toInt(), line.mid(tab + 1)});
    }
    return rows;
}

} // namespace

class TestSefazReturnText : public QObject {
    Q_OBJECT
private slots:
    void tableAgreesWithDataFile();
    void codesOutsideTable();
    void quotedRows_data();
    void quotedRows();
    void outcomes_data();
    void outcomes();
};

void TestSefazReturnText::tableAgreesWithDataFile()
{
    const QVector<DataRow> rows = dataRows();
    QCOMPARE(rows.size(), 255);
    QCOMPARE(sefazReturnCodeCount(), 255);
    QStringList unknownWording;
    for (const DataRow& row : rows) {
        const QString code = QString::number(row.code);
        if (row.description.isEmpty()) {
            // Codes are gathered in file order, and the list comparison at the end depends on that
            // order.
            unknownWording << code;
            // "CODE - " and a note, never the bare number of a code outside the table.
            QVERIFY(sefazReturnText(row.code).startsWith(code + " - "));
            QVERIFY(sefazReturnText(row.code).endsWith(QString::fromUtf8("código sem descrição neste programa")));
        } else {
            QCOMPARE(sefazReturnText(row.code), code + " - " + row.description);
        }
    }
    // The codes whose wording is not known are listed in the README.
    QCOMPARE(unknownWording, QString("130 131 132 133 607 608 609 610 751 752").split(' '));
}

void TestSefazReturnText::codesOutsideTable()
{
    // Every code between the first and last listed that the file lacks, and around them.
    QSet<int> listed;
    // Codes without a description go into the set too, because they return a note and not the bare
    // number expected below.
    for (const DataRow& row : dataRows())
        listed.insert(row.code);
    for (int code = -3; code <= 1100; ++code) {
        // -1 is outside the file but has a text of its own, checked after the loop.
        if (code == -1 || listed.contains(code))
            continue;
        QCOMPARE(sefazReturnText(code), QString::number(code));
    }
    QCOMPARE(sefazReturnText(-1), QStringLiteral("Em processamento"));
    // The smallest int has no positive counterpart, so a conversion that negated it first would
    // overflow.
    QCOMPARE(sefazReturnText(std::numeric_limits<int>::min()),
             QString::number(std::numeric_limits<int>::min()));
}

void TestSefazReturnText::quotedRows_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // The code becomes the row's tag, so a failure names it. The texts hold accented letters,
    // hence the explicit UTF-8 decoding.
    const auto row = [](int code, const char* text) {
        QTest::addRow("%d", code) << code << QString::fromUtf8(text);
    };
    row(100, "100 - CF-e-SAT processado com sucesso");
    row(103, "103 - CF-e-SAT de cancelamento processado – verificar inconsistências");
    row(111,
        "111 - Nova redação, efeitos a partir de 01.07.18: Erro no registro da assinatura do AC. Verificar "
        "dados.");
    row(199, "199 - Rejeição: Cupom cancelamento rejeitado");
    row(231, "231 - Alerta: IE do emitente não vinculada ao CNPJ");
    row(254, "254 - Rejeição: Elemento cfeCabecMsg inex");
    // The space before the closing quote is part of the expected text; trimming the description
    // would fail this row.
    row(280, "280 - Rejeição: Certificado Transmissor Inválido ");
    row(451, "451 - Reservado");
    row(539, "539 - Rejeição: Duplicidade de CF-e-SAT, com diferença na Chave de Acesso "
             "[99999999999999999999999999999999999999999]");
    row(611, "611 - Nova redação, efeitos a partir de 01.07.18: Equipamento SAT deve interromper todas as "
             "tentativas de conexões com a SEFAZ por 24 horas");
    row(753,
        "753 - Nova redação, efeitos a partir de 01.07.18: Alerta: Código ANP fora da data de vigência.");
    row(999, "999 - Rejeição: Erro não catalogado");
    row(130, "130 - código sem descrição neste programa");
    row(131, "131 - código sem descrição neste programa");
    row(607, "607 - código sem descrição neste programa");
    row(752, "752 - código sem descrição neste programa");
    row(-1, "Em processamento");
    // From here on the codes are outside the table and give the bare number: 134 comes right after
    // the listed 133 and yields "134".
    row(601, "601");
    row(134, "134");
    row(0, "0");
    row(-2, "-2");
}

void TestSefazReturnText::quotedRows()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(sefazReturnText(code), text);
}

void TestSefazReturnText::outcomes_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("authorised: processed, cancelled, alerts")
        << QList<int>{100, 101, 102, 103, 231, 234, 242, 405, 753} << "autorizado";
    // The outcome does not follow from a missing wording: 607 and 610 have none and count as in
    // process, while 130, 131 and 751 have none and count as rejected.
    QTest::newRow("in process: no answer yet, lots, postponed, waiting")
        << QList<int>{-1, 105, 106, 107, 116, 119, 123, 124, 600, 606, 607, 610, 611} << "processando";
    // Codes outside the table, here 0, 134 and -2, fall to the rejected outcome.
    QTest::newRow("rejected or error")
        << QList<int>{199, 204, 217, 280, 420, 564, 602, 603, 999, 127, 108, 130, 131, 751, 0, 134, -2}
        << "rejeitado";
}

void TestSefazReturnText::outcomes()
{
    QFETCH(QList<int>, codes);
    QFETCH(QString, outcome);
    // The code is appended to both sides so that a failure shows which one of the list broke.
    // QCOMPARE leaves the function at the first mismatch.
    for (int code : codes)
        QCOMPARE(sefazOutcomeName(sefazOutcome(code)) + " " + QString::number(code), outcome + " " + QString::number(code));
}

QTEST_APPLESS_MAIN(TestSefazReturnText)
#include "tst_sefazreturntext.moc"
