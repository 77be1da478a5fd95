// The simulated Integrador application: watches its input folder for request
// files, answers each in its output folder as the real application does, and
// plays a point of sale on command. Its behaviour is driven by files in a
// control folder (see README.md beside it). One thread; Qt Core only.

#include "statusanswer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

#include <cstdio>

#include <csignal>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One parsed request file. A name can stand in `names` without an entry in `values`, for instance
// when its Valor is empty, so the journal still shows that the parameter was sent.
struct Request {
    QString method;
    QStringList names;      // parameter names in the order written
    QStringList cdataNames; // those whose value came as CDATA
    QHash<QString, QString> values;
    // True when the XML was well-formed to its end and named a method. When false, the other
    // members may be partly filled.
    bool valid = false;
};

// Walks the XML once, remembering the element last opened and the parameter last named, so that a
// Valor text goes to the Nome before it in the same Parametro. A Nome of numeroSessao followed by
// a Valor of 123456 adds one name and maps it to 123456. A half-written file raises a reader
// error, which also ends the loop.
Request parseRequest(const QByteArray& bytes)
{
    Request request;
    QXmlStreamReader reader(bytes);
    QString currentName;
    QString element;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            element = reader.name().toString();
            if (element == QLatin1String("Metodo"))
                request.method = reader.attributes().value(QLatin1String("Nome")).toString();
        } else if (token == QXmlStreamReader::Characters) {
            if (element == QLatin1String("Nome") && !reader.isWhitespace()) {
                currentName = reader.text().toString();
                request.names << currentName;
            } else if (element == QLatin1String("Valor") && !currentName.isEmpty()) {
                // Appended because the reader can deliver one value in several pieces, such as
                // plain text followed by a CDATA section; assigning would keep just the last
                // piece.
                request.values[currentName] += reader.text().toString();
                if (reader.isCDATA() && !request.cdataNames.contains(currentName))
                    request.cdataNames << currentName;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Otherwise a Valor in a later parameter without a Nome would be added to the previous
            // parameter's value.
            if (reader.name() == QLatin1String("Parametro"))
                currentName.clear();
            // Line breaks and indentation after a closing tag then belong to no element and are
            // ignored.
            element.clear();
        }
    }
    request.valid = !reader.hasError() && !request.method.isEmpty();
    return request;
}

// Keeps a text within one column of the tab-separated journal. The backslash is doubled first;
// done later, it would also double the backslashes that the other replacements bring in.
QString escaped(QString text)
{
    return text.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"))
        .replace(QLatin1Char('\t'), QLatin1String("\\t"));
}

// Works from one timer: each round answers the new requests and then carries out the point of
// sale's orders, so its members need no lock. The control files are read again for each request,
// which lets a test change the behaviour between two requests without a restart.
class Integrador : public QObject {
public:
    Integrador(const QString& input, const QString& output, const QString& control)
        : m_input(input), m_output(output), m_control(control)
    {
        connect(&m_poll, &QTimer::timeout, this, &Integrador::poll);
        m_poll.start(5);
        // The last step of the construction: whoever waits for this file also learns the process
        // id from it.
        writeFile(controlFile(QStringLiteral("ready")),
                  QByteArray::number(QCoreApplication::applicationPid()));
    }

private:
    QString controlFile(const QString& name) const { return m_control + QLatin1Char('/') + name; }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writeFile(const QString& path, const QByteArray& bytes, bool append = false)
    {
        QFile file(path);
        if (file.open(append ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate)))
            file.write(bytes);
    }

    // Splits at any white space, so the modes may share a line or have one each: "chunked
    // delay=200" gives two entries. A missing file gives none.
    QStringList modes() const
    {
        return QString::fromUtf8(readFile(controlFile(QStringLiteral("mode"))))
            .split(QRegExp(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    }
    // The first entry that starts with the key and "=" wins: for "delay" and "delay=200" the
    // result is "200". An absent mode gives a null text, which toInt() reads as 0.
    QString modeValue(const QStringList& modes, const QString& key) const
    {
        for (const QString& mode : modes)
            if (mode.startsWith(key + QLatin1Char('=')))
                return mode.mid(key.size() + 1);
        return QString();
    }

    // `m_seen` holds file names, so a request is answered once even when its file could not be
    // removed, and a later file that reuses the name is ignored for the rest of the run. Requests
    // are taken newest first, order files by name.
    void poll()
    {
        const QStringList requests =
            QDir(m_input).entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Time);
        for (const QString& name : requests) {
            if (m_seen.contains(name))
                continue;
            const QString path = m_input + QLatin1Char('/') + name;
            handleRequest(path);
        }
        // The point of sale's orders: "sale <count>" and "cancel <count>" lines in "*.pos" files.
        const QStringList orders =
            QDir(m_control).entryList({QStringLiteral("*.pos")}, QDir::Files, QDir::Name);
        for (const QString& name : orders) {
            const QString path = controlFile(name);
            const QStringList lines =
                QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // Removed before its lines are carried out; left in place, the same orders would run
            // again at the next round.
            QFile::remove(path);
            for (const QString& line : lines)
                pointOfSale(line.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        }
    }

    // The name is marked as seen once the file has parsed, so an incomplete file stays eligible.
    // From then on the request is used up: its file is deleted and journalled even if no answer
    // follows.
    void handleRequest(const QString& path)
    {
        const QByteArray bytes = readFile(path);
        const Request request = parseRequest(bytes);
        if (!request.valid) {
            // Still being written (or not ours to read yet): look again at the next round.
            return;
        }
        m_seen.insert(QFileInfo(path).fileName());
        const QStringList current = modes();
        struct stat info {};
        // Has to come before the removal below. The permission bits are kept as octal text, so a
        // file its owner can read and write and its group can read gives "640".
        const QString fileMode = ::stat(QFile::encodeName(path).constData(), &info) == 0
                                     ? QString::number(info.st_mode & 0777, 8)
                                     : QString();
        QFile::remove(path);

        const QString session = request.values.value(QStringLiteral("numeroSessao"));
        const QString code = answerCode(request, current);
        // One line of seven columns. The configuration text is escaped because it may hold line
        // breaks. In silent mode the code column says "none", although a code was worked out.
        QStringList journal{request.method,
                            session,
                            request.names.join(QLatin1Char(',')),
                            request.cdataNames.join(QLatin1Char(',')),
                            escaped(request.values.value(QStringLiteral("DadosConfiguracao"))),
                            fileMode,
                            current.contains(QStringLiteral("silent")) ? QStringLiteral("none") : code};
        // Closed before the answer is written, so a reader that has seen the answer finds the
        // request's line here too.
        writeFile(controlFile(QStringLiteral("requests.log")),
                  journal.join(QLatin1Char('\t')).toUtf8() + '\n', true);
        if (current.contains(QStringLiteral("silent")))
            return;

        int answerSession = session.toInt();
        // Stays within six digits: 123456 becomes 123457 and 999999 becomes 0. The answer's file
        // name keeps the session that was asked for.
        if (current.contains(QStringLiteral("wrong-session")))
            answerSession = (answerSession + 1) % 1000000;
        const QString retorno = answerText(request, code, answerSession);
        const QString document = current.contains(QStringLiteral("no-retorno"))
                                     ? QStringLiteral("<Integrador><Resposta/></Integrador>")
                                     : wrap(retorno);
        // The counter gives two answers to the same session different files.
        const QString name = QStringLiteral("resp-%1-%2.xml").arg(session).arg(++m_counter);
        const int delay = modeValue(current, QStringLiteral("delay")).toInt();
        const bool chunked = current.contains(QStringLiteral("chunked"));
        // The event loop goes on during the delay, so a later request can overtake this one. The
        // text is already built, and a clock inside it shows the time of the request rather than
        // of the answer.
        if (delay > 0)
            QTimer::singleShot(delay, this,
                               [this, name, document, chunked] { writeAnswer(name, document, chunked); });
        else
            writeAnswer(name, document, chunked);
    }

    // Each known method has a success code, and its rejection is that code plus 1: ExtrairLogs
    // gives 15000 or 15001. An unknown method returns 99999 before the activation code is looked
    // at, so even the "reject" mode does not change it.
    QString answerCode(const Request& request, const QStringList& current) const
    {
        int base = 99999;
        if (request.method == QLatin1String("ConsultarStatusOperacionalMFE"))
            base = 10000;
        else if (request.method == QLatin1String("BloquearMFe"))
            base = 16000;
        else if (request.method == QLatin1String("ExtrairLogs"))
            base = 15000;
        else if (request.method == QLatin1String("AtualizarSoftwareSAT"))
            base = 14000;
        else if (request.method == QLatin1String("ConfigurarInterfaceDeRedeMFE"))
            base = 12000;
        if (base == 99999)
            return QString::number(base);
        // Just the first line counts, without surrounding blanks. A missing file or an empty first
        // line accepts any activation code.
        const QByteArray expected =
            readFile(controlFile(QStringLiteral("activation"))).split('\n').value(0).trimmed();
        const bool rejected = current.contains(QStringLiteral("reject")) ||
                              (!expected.isEmpty() &&
                               request.values.value(QStringLiteral("codigoDeAtivacao")).toUtf8() != expected);
        return QString::number(rejected ? base + 1 : base);
    }

    QString answerText(const Request& request, const QString& code, int session) const
    {
        const QString s = QString::number(session);
        // The last digit alone tells a rejection: success codes end in 0 and the unknown method's
        // code in 9. A new success code must not end in 1.
        if (code.endsWith(QLatin1Char('1')))
            return s + QLatin1Char('|') + code + QStringLiteral("|Código de ativação inválido|0000|");
        if (request.method == QLatin1String("ConsultarStatusOperacionalMFE")) {
            // A first line here replaces the built status answer, with "{session}" filled in:
            // "{session}|10000" becomes "42|10000" for session 42.
            const QByteArray custom = readFile(controlFile(QStringLiteral("status"))).split('\n').value(0);
            if (!custom.isEmpty())
                return QString::fromUtf8(custom).replace(QStringLiteral("{session}"), s);
            return testkit::StatusAnswer::mfe()
                .session(session)
                .deviceClock(QDateTime::currentDateTime())
                .lastSefazComm(QDateTime::currentDateTime().addSecs(-60))
                .text();
        }
        if (request.method == QLatin1String("BloquearMFe"))
            return s + QStringLiteral("|16000|Equipamento SAT será bloqueado.|0000|");
        // The log is field 5, counted from 0, after an empty field 4. It is the file that
        // pointOfSale() appends to; when it is missing the field stays empty.
        if (request.method == QLatin1String("ExtrairLogs"))
            return s + QStringLiteral("|15000|Transferência completa|0000||") +
                   QString::fromLatin1(readFile(controlFile(QStringLiteral("log"))).toBase64());
        if (request.method == QLatin1String("AtualizarSoftwareSAT"))
            return s + QStringLiteral("|14000|Software atualizado com sucesso|0000|");
        if (request.method == QLatin1String("ConfigurarInterfaceDeRedeMFE"))
            return s + QStringLiteral("|12000|Rede Configurada|0000|");
        return s + QStringLiteral("|99999|Método desconhecido|0000|");
    }

    // Ampersands are replaced first; afterwards, the ones that belong to the escaped less-than
    // signs would be escaped again.
    static QString wrap(const QString& retorno)
    {
        QString escapedText = retorno;
        escapedText.replace(QLatin1Char('&'), QLatin1String("&amp;"))
            .replace(QLatin1Char('<'), QLatin1String("&lt;"));
        return QStringLiteral(
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Integrador><Identificador><Valor>1</Valor>"
                   "</Identificador><Resposta><retorno>") +
               escapedText + QStringLiteral("</retorno></Resposta></Integrador>");
    }

    // Written in place (created, written, closed), as the application does; in
    // three parts 20 ms apart when asked, over one open.
    void writeAnswer(const QString& name, const QString& document, bool chunked)
    {
        QFile file(m_output + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "Integrador: cannot write %s\n", qPrintable(file.fileName()));
            return;
        }
        const QByteArray bytes = document.toUtf8();
        if (!chunked) {
            file.write(bytes);
            return;
        }
        // Cuts bytes, not characters, and the last part takes the remainder: 100 bytes go out as
        // 33, 33 and 34. Each flush makes the unfinished file visible to a watcher. The two pauses
        // also hold up the polling.
        const int third = bytes.size() / 3;
        for (int part = 0; part < 3; ++part) {
            file.write(part < 2 ? bytes.mid(part * third, third) : bytes.mid(2 * third));
            file.flush();
            if (part < 2)
                QThread::msleep(20);
        }
    }

    // An order is a word and a count; anything else is ignored. Sales and cancellations draw on
    // one number series: "sale 2" and then "cancel 1" use the numbers 1, 2 and 3, and number 3
    // cancels sale 2.
    void pointOfSale(const QStringList& order)
    {
        if (order.size() < 2)
            return;
        const int count = order.at(1).toInt();
        const bool sale = order.at(0) == QLatin1String("sale");
        if (!sale && order.at(0) != QLatin1String("cancel"))
            return;
        QByteArray logLines;
        for (int i = 0; i < count; ++i) {
            const int number = ++m_receipts;
            const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
            const QString key = QStringLiteral("CFe") + testkit::accessKey(number);
            // Lies between 500000 and 999999: receipt 1 gets 500001, receipt 500000 gets 500000
            // again.
            const int session = 500000 + number % 500000;
            // The device's layout, fields counted from 0: session, return code, warning code, message,
            // SEFAZ's code and message (empty), the document in Base64 (6), the time stamp (7), the
            // receipt key (8), the total, the buyer's CPF/CNPJ (empty) and the QR code's signature.
            QString retorno;
            if (sale) {
                const QByteArray cfe =
                    "<CFe><infCFe Id=\"" + key.toLatin1() + "\" versao=\"0.07\"></infCFe></CFe>";
                retorno =
                    QStringLiteral("%1|06000|0000|Emitido com sucesso + conteudo notas.|||%2|%3|%4|10.00||qr")
                        .arg(session)
                        .arg(QString::fromLatin1(cfe.toBase64()), now, key);
            } else {
                // Cancels the last sale made before it, or receipt 1.
                const QString saleKey = QStringLiteral("CFe") + testkit::accessKey(qMax(1, m_lastSale));
                const QByteArray canc = "<CFeCanc><infCFe Id=\"" + key.toLatin1() + "\" chCanc=\"" +
                                        saleKey.toLatin1() + "\" versao=\"0.07\"></infCFe></CFeCanc>";
                retorno = QStringLiteral("%1|07000|0000|Cupom cancelado com sucesso.|||%2|%3|%4|10.00||qr")
                              .arg(session)
                              .arg(QString::fromLatin1(canc.toBase64()), now, key);
            }
            // Cancellations leave it alone, so "cancel 2" produces two documents that name the
            // same sale.
            if (sale)
                m_lastSale = number;
            writeAnswer(QStringLiteral("%1-%2.xml")
                            .arg(sale ? QStringLiteral("venda") : QStringLiteral("canc"))
                            .arg(number),
                        wrap(retorno), false);
            logLines += (now + QStringLiteral("|SAT|") + key + QStringLiteral("|100\n")).toLatin1();
        }
        // The whole order's lines are added in one go, after its answer files; ExtrairLogs returns
        // them from here.
        writeFile(controlFile(QStringLiteral("log")), logLines, true);
    }

    QString m_input;
    QString m_output;
    QString m_control;
    QTimer m_poll;
    QSet<QString> m_seen;
    int m_counter = 0;
    int m_receipts = 0;
    int m_lastSale = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // Ends with the program that started it (a test that stops on a failure).
    const pid_t parent = getppid();
    // The kernel signals a parent's death that happens after this call. If the parent died just
    // before it, getppid() has changed by now, and the comparison below ends the process instead.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 1;
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: Integrador.exe <input folder> <output folder> <control folder>\n");
        return 2;
    }
    // Checked before the object is built, because its constructor already writes to the control
    // folder.
    for (int i = 1; i < 4; ++i) {
        if (!QFileInfo(arguments.at(i)).isDir()) {
            std::fprintf(stderr, "Integrador: %s is not a folder\n", qPrintable(arguments.at(i)));
            return 2;
        }
    }
    Integrador integrador(arguments.at(1), arguments.at(2), arguments.at(3));
    return app.exec();
}
