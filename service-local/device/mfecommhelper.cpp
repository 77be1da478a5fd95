/*
 * Carries out device commands by exchanging XML files with the Integrador application: runExchange
 * writes a request into the input folder, then waits in the device thread for the answer file in
 * the output folder. Two watcher threads report new files to crossSignalResponseAcquired, which
 * hands over the answer with the expected session number or saves sale and cancellation answers
 * into "New". The handover goes through fields guarded by m_exchangeMutex, and finishLoop wakes
 * the waiter. stop(), which the destructor also calls, ends the watches and joins their threads;
 * abortWaits() ends the waits of the live communicators.
 */
#include "mfecommhelper.h"

#include "activation.h"
#include "eventlooptimed.h"
#include "globals.h"
#include "notifierreceiver.h"
#include "servicelog.h"
#include "sessionnumbergenerator.h"
#include "util.h"
#include "win32directorynotifier.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextCodec>
#include <QThread>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSaleCode = QStringLiteral("06000");
const QString kCancellationCode = QStringLiteral("07000");
const QString kLogCode = QStringLiteral("15000");
// 62 characters (10 digits and 26 letters twice); makeRequestFileName draws indexes 0 to 61, so
// this text and that range must change together.
constexpr char kNameCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kRequestNameLength = 64;
// The answers saved into "New" under one time and session, at most: "-<n>" tells them apart.
constexpr int kAnswerNameAttempts = 100000;
// The request holds the activation code: readable by the Integrador's group, no one else.
constexpr mode_t kRequestMode = 0640;

// The communicators alive, for abortWaits; a communicator leaves at its stop.
QMutex liveMutex;
// Guarded by liveMutex. The pointers are not owned: each communicator adds itself when built and
// removes itself in stop().
QVector<MFECommHelper*> liveHelpers;
// Set by abortWaits() and not cleared here: from then on runExchange returns empty text at once.
std::atomic<bool> waitsAborted{false};

// The names are compared with case, so "DadosConfiguracao" must be spelt here exactly as
// ConfigurarInterfaceDeRede passes it.
bool isCdataParameter(const QString& name)
{
    return name == QLatin1String("dadosCancelamento") || name == QLatin1String("dadosVenda") ||
           name == QLatin1String("DadosConfiguracao");
}

} // namespace

MFECommHelper::MFECommHelper(int timeoutMs, QObject* parent) : Communicator(parent)
{
    m_exchange.timeoutMs = timeoutMs;
    m_names.seed(quint32(nextSessionNumber()));
    {
        QMutexLocker locker(&liveMutex);
        liveHelpers.append(this);
    }
    integradorFolders(m_inputFolder, m_outputFolder);

    // The defaults name Windows folders; until real ones are set the application cannot be reached.
    m_foldersUsable = QFileInfo(m_inputFolder).isDir() && QFileInfo(m_outputFolder).isDir();
    // Returning here leaves the watchers, receivers and threads null, which stop() allows for, and
    // runExchange refuses every command.
    if (!m_foldersUsable) {
        LOG_ERR("Integrador folders not found (INPUT %s, OUTPUT %s): set INPUT and OUTPUT in mfe.ini to the "
                "Integrador's folders; MFE commands get empty answers until then",
                toCString(m_inputFolder).constData(), toCString(m_outputFolder).constData());
        return;
    }
    // Whoever can write there can hand the service sales in the shop's name.
    if (QFileInfo(m_outputFolder).permissions() & QFileDevice::WriteOther)
        LOG_WRN("Integrador output folder %s is writable by other users",
                toCString(m_outputFolder).constData());

    m_inputWatchThread = new QThread;
    m_inputWatchThread->setObjectName(QStringLiteral("mfeInputWatch"));
    m_outputWatchThread = new QThread;
    m_outputWatchThread->setObjectName(QStringLiteral("mfeOutputWatch"));
    m_inputReceiver = new NotifierReceiver;
    m_outputReceiver = new NotifierReceiver;
    // The application takes each request and deletes it, often before our watch has read it.
    m_inputReceiver->setFilesTakenAway(true);
    // Created without a parent because Qt does not move an object that has one to another thread.
    m_inputWatcher = new Win32DirectoryNotifier(m_inputFolder.toUtf8(), m_inputReceiver);
    m_outputWatcher = new Win32DirectoryNotifier(m_outputFolder.toUtf8(), m_outputReceiver);
    // The index comes back as the direction argument of crossSignalResponseAcquired: 0 for
    // requests, 1 for answers.
    m_inputWatcher->setIndex(0);
    m_outputWatcher->setIndex(1);
    m_inputWatcher->moveToThread(m_inputWatchThread);
    m_outputWatcher->moveToThread(m_outputWatchThread);
    m_inputWatchThread->start(QThread::InheritPriority);
    m_outputWatchThread->start(QThread::InheritPriority);
    // With a direct connection the slot runs in the thread that emits the signal, not in this
    // object's thread. That is why the exchange fields it touches need m_exchangeMutex.
    connect(m_inputReceiver, &NotifierReceiver::contentDetected, this,
            &MFECommHelper::crossSignalResponseAcquired, Qt::DirectConnection);
    connect(m_outputReceiver, &NotifierReceiver::contentDetected, this,
            &MFECommHelper::crossSignalResponseAcquired, Qt::DirectConnection);
    // Queued, so that each watch starts in its watcher's own thread. WatchDirectory blocks, and a
    // direct call would hang this constructor.
    QMetaObject::invokeMethod(m_inputWatcher, "WatchDirectory", Qt::QueuedConnection);
    QMetaObject::invokeMethod(m_outputWatcher, "WatchDirectory", Qt::QueuedConnection);
}

MFECommHelper::~MFECommHelper()
{
    stop();
}

QString MFECommHelper::ConsultarStatusOperacional(int numeroSessao, const char* codigoDeAtivacao)
{
    return runExchange(QStringLiteral("ConsultarStatusOperacionalMFE"),
                       {{QStringLiteral("codigoDeAtivacao"), QString::fromUtf8(codigoDeAtivacao)}},
                       numeroSessao, Result::Answer);
}

QString MFECommHelper::BloquearSAT(int numeroSessao, const char* codigoDeAtivacao)
{
    return runExchange(QStringLiteral("BloquearMFe"),
                       {{QStringLiteral("codigoDeAtivacao"), QString::fromUtf8(codigoDeAtivacao)}},
                       numeroSessao, Result::Answer);
}

QString MFECommHelper::ExtrairLogs(int numeroSessao, const char* codigoDeAtivacao)
{
    return runExchange(QStringLiteral("ExtrairLogs"),
                       {{QStringLiteral("codigoDeAtivacao"), QString::fromUtf8(codigoDeAtivacao)}},
                       numeroSessao, Result::Log);
}

QString MFECommHelper::AtualizarSoftwareSAT(int numeroSessao, const char* codigoDeAtivacao)
{
    return runExchange(QStringLiteral("AtualizarSoftwareSAT"),
                       {{QStringLiteral("codigoDeAtivacao"), QString::fromUtf8(codigoDeAtivacao)}},
                       numeroSessao, Result::Answer);
}

QString MFECommHelper::ConfigurarInterfaceDeRede(int numeroSessao, const char* codigoDeAtivacao,
                                                 const char* dadosConfiguracao)
{
    // The configuration travels as a CDATA section, chosen by its parameter name in
    // buildRequestXml.
    return runExchange(QStringLiteral("ConfigurarInterfaceDeRedeMFE"),
                       {{QStringLiteral("codigoDeAtivacao"), QString::fromUtf8(codigoDeAtivacao)},
                        {QStringLiteral("DadosConfiguracao"), QString::fromUtf8(dadosConfiguracao)}},
                       numeroSessao, Result::Answer);
}

void MFECommHelper::abortWaits()
{
    // The flag is set before the signals go out. An exchange that connects too late to get
    // finishLoop then finds the flag set and skips its wait.
    waitsAborted.store(true);
    QMutexLocker locker(&liveMutex);
    // Holding liveMutex keeps the pointers valid: a communicator being stopped has to take the
    // same mutex to leave the list before it can go away.
    for (MFECommHelper* helper : qAsConst(liveHelpers))
        emit helper->finishLoop();
}

QString MFECommHelper::runExchange(const QString& method, Parameters parameters, int numeroSessao,
                                   Result kind)
{
    if (!m_foldersUsable || m_stopped || waitsAborted.load())
        return QString();
    // Commands come one at a time; a second one reaching this thread while the
    // first waits in its event loop would otherwise wait on itself for ever.
    if (!m_mutex.tryLock()) {
        LOG_ERR("MFE command %s refused: another command is waiting for its answer",
                toCString(method).constData());
        return QString();
    }
    // Frees m_mutex on every way out below; a return that left it locked would make all later
    // commands be refused.
    struct Unlock {
        QMutex& mutex;
        ~Unlock() { mutex.unlock(); }
    } unlock{m_mutex};

    parameters.append({QStringLiteral("numeroSessao"), QString::number(numeroSessao)});
    const QString document = buildRequestXml(method, parameters);
    const QString name = makeRequestFileName();
    {
        // The old answer is cleared and the new session number set in one step, before the request
        // is written. The watcher thread can then never pair this command with the answer to an
        // earlier one.
        QMutexLocker locker(&m_exchangeMutex);
        m_exchange.expectedSession = numeroSessao;
        m_answerExpected = true;
        m_answer = MfeAnswer();
    }

    // Armed before the request exists, so that an answer that comes at once still ends the wait.
    EventLoopTimed wait(m_exchange.timeoutMs);
    // finishLoop is emitted from the watcher thread as well as from stop() and abortWaits(). The
    // queued connection makes quit() run here in the waiting thread, and it disappears with `wait`
    // at the end of this call.
    connect(this, &Communicator::finishLoop, &wait, &EventLoopTimed::quit, Qt::QueuedConnection);
    if (!writeRequestFile(document, name)) {
        LOG_ERR("Failed to generate MFE request for file %s", toCString(name).constData());
        return QString();
    }
    // An abort that came before the connection was made found no wait to end.
    if (!waitsAborted.load())
        wait.exec();

    // exec() does not tell an answer from a time-out or an abort, so only the received flag, read
    // under the mutex, decides.
    MfeAnswer answer;
    {
        QMutexLocker locker(&m_exchangeMutex);
        answer = m_answer;
        answer.text = deepCopy(m_answer.text);
    }
    if (!answer.received) {
        // Not left behind to be carried out whenever the application comes back.
        QFile::remove(m_inputFolder + QLatin1Char('/') + name);
        return QString();
    }
    if (!isActivationAccepted(answer.text))
        emit panic(1);
    if (kind == Result::Answer)
        return answer.text;
    // A log answer needs at least six parts and code 15000, and only its last part is returned.
    // Anything else gives empty text, although an answer did arrive.
    const QStringList fields = answer.text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    return fields.size() >= 6 && fields.at(1) == kLogCode ? fields.last() : QString();
}

QString MFECommHelper::buildRequestXml(const QString& method, Parameters parameters)
{
    // Parameters go out in name order, compared by character code, so capitals come first:
    // DadosConfiguracao (D is 68), codigoDeAtivacao (c is 99), numeroSessao (n is 110). Callers
    // may append them in any order.
    std::stable_sort(
        parameters.begin(), parameters.end(),
        [](const QPair<QString, QString>& a, const QPair<QString, QString>& b) { return a.first < b.first; });
    QString document;
    QXmlStreamWriter writer(&document);
    writer.setAutoFormatting(false);
    writer.writeStartDocument(QStringLiteral("1.0"), true);
    writer.writeStartElement(QStringLiteral("Integrador"));
    writer.writeStartElement(QStringLiteral("Identificador"));
    writer.writeTextElement(QStringLiteral("Valor"), QStringLiteral("1"));
    writer.writeEndElement();
    writer.writeStartElement(QStringLiteral("Componente"));
    writer.writeAttribute(QStringLiteral("Nome"), QStringLiteral("MF-e"));
    writer.writeStartElement(QStringLiteral("Metodo"));
    writer.writeAttribute(QStringLiteral("Nome"), method);
    writer.writeStartElement(QStringLiteral("Parametros"));
    for (const auto& parameter : qAsConst(parameters)) {
        writer.writeStartElement(QStringLiteral("Parametro"));
        writer.writeTextElement(QStringLiteral("Nome"), parameter.first);
        writer.writeStartElement(QStringLiteral("Valor"));
        // CDATA lets a configuration that is itself XML travel without escaping. Other values go
        // through writeCharacters, which escapes "<" and "&".
        if (isCdataParameter(parameter.first))
            writer.writeCDATA(parameter.second);
        else
            writer.writeCharacters(parameter.second);
        writer.writeEndElement();
        writer.writeEndElement();
    }
    // Closes every element still open: Parametros, Metodo, Componente and Integrador.
    writer.writeEndDocument();
    return document;
}

QString MFECommHelper::makeRequestFileName()
{
    // Both bounds are included, and 61 is the last character; 62 would pick the terminating zero.
    std::uniform_int_distribution<int> pick(0, 61);
    QString name;
    name.reserve(kRequestNameLength + 4);
    for (int i = 0; i < kRequestNameLength; ++i)
        name += QLatin1Char(kNameCharacters[pick(m_names)]);
    return name + QStringLiteral(".xml");
}

// Returns false when the file cannot be created, which includes a name already taken, since O_EXCL
// never overwrites another request. The umask can only take bits away at open, so fchmod then sets
// the full mode: under umask 077 the file starts as 0600 and becomes 0640.
bool MFECommHelper::writeRequestFile(const QString& document, const QString& name)
{
    const QByteArray path = QFile::encodeName(m_inputFolder + QLatin1Char('/') + name);
    // Created with its final mode, so the activation code is never readable by others, not even briefly.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kRequestMode);
    if (fd < 0)
        return false;
    ::fchmod(fd, kRequestMode);
    QFile file;
    // Once this succeeds the QFile owns the descriptor and close() releases it; when it fails the
    // descriptor is still ours to close.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    const QByteArray bytes = QTextCodec::codecForLocale()->fromUnicode(document);
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    if (!written)
        QFile::remove(QFile::decodeName(path));
    return written;
}

// Returns the text of the "retorno" element, at any depth and with the text of its children. When
// there are several the last one wins. `found` tells an empty element from a missing one, as both
// give empty text.
QString MFECommHelper::readRetorno(const QString& xml, bool* found)
{
    QXmlStreamReader reader(xml);
    QString text;
    bool seen = false;
    while (!reader.atEnd()) {
        // Malformed XML sets the reader's error state, in which atEnd() is true, so the loop ends
        // on broken input too.
        if (reader.readNext() == QXmlStreamReader::StartElement &&
            reader.name() == QLatin1String("retorno")) {
            text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
            seen = true;
        }
    }
    if (found)
        *found = seen;
    return text;
}

void MFECommHelper::crossSignalResponseAcquired(QString xmlvalue, int direction, QString filepath)
{
    // Direction 0 is the input folder, where the files are requests and not answers.
    if (direction == 0)
        return;
    if (direction != 1) {
        LOG_INF("Unknown operation [%d]", direction);
        return;
    }
    bool found = false;
    const QString text = readRetorno(xmlvalue, &found);
    if (!found)
        LOG_WRN("MFE answer not found");
    const QStringList fields = text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    bool isNumber = false;
    // Splitting with empty parts kept gives at least one part, even for empty text, so at(0) is in
    // range; value(1) gives empty text when there is no second part. Session numbers compare as
    // numbers: "000123" matches session 123.
    const int session = fields.at(0).toInt(&isNumber, 10);
    const QString code = fields.value(1);
    // The service sends no sales: a sale or cancellation is never the answer to its command.
    const bool isReceipt = code == kSaleCode || code == kCancellationCode;
    {
        QMutexLocker locker(&m_exchangeMutex);
        // An answer with another session number, or one without a number, falls through to the
        // receipt handling and leaves the wait running.
        if (m_answerExpected && isNumber && !isReceipt && session == m_exchange.expectedSession) {
            LOG_INF("Got our response");
            m_answer.text = deepCopy(text);
            m_answer.received = true;
            // Only the file of the awaited answer is deleted here. finishLoop is then emitted with
            // the mutex still held, which is harmless to the waiter because its quit() is queued
            // and runs in its own thread.
            QFile::remove(filepath);
            emit finishLoop();
            return;
        }
    }
    LOG_INF("Found AC/SEFAZ message:");
    // Messages with fewer than nine parts are logged and go no further, whatever their code.
    if (fields.size() <= 8)
        return;
    if (code == kSaleCode) {
        LOG_INF("Cupom de venda");
        saveReceiptAnswer(QStringLiteral("venda-cprx-"), text, isNumber ? session : 0);
    } else if (code == kCancellationCode) {
        LOG_INF("Cupom de cancelamento");
        saveReceiptAnswer(QStringLiteral("canc-cprx-"), text, isNumber ? session : 0);
    }
}

void MFECommHelper::saveReceiptAnswer(const QString& prefix, const QString& text, int sessionPart)
{
    // These answers are the only copy the service keeps: the data is synced before
    // the answer gets its name, "New" after. The receipt scan never sees a
    // half-written answer, and no answer replaces another.
    const QString stem = newFolder + QLatin1Char('/') + prefix +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")) +
                         QLatin1Char('-') + QString::number(sessionPart);
    // The first try has no suffix. For a sale with session 4567 the name ends in "-4567.sat", and
    // if that is taken the next ones end in "-4567-1.sat" and "-4567-2.sat".
    const auto nameFor = [&stem](int n) {
        return n == 0 ? stem + QStringLiteral(".sat")
                      : stem + QLatin1Char('-') + QString::number(n) + QStringLiteral(".sat");
    };
    QString saved;
    QString reason;
    if (writeFileUnderFreeName(nameFor, kAnswerNameAttempts, text.toUtf8(), kReadableByAll, &saved, &reason))
        LOG_INF("Saved file %s", toCString(saved).constData());
    else
        LOG_ERR("Could not save file %s: %s", toCString(saved.isEmpty() ? nameFor(0) : saved).constData(),
                toCString(reason).constData());
}

void MFECommHelper::stop()
{
    // Makes a second call harmless: the destructor calls stop() again after an explicit stop.
    if (m_stopped)
        return;
    m_stopped = true;
    {
        QMutexLocker locker(&liveMutex);
        liveHelpers.removeAll(this);
    }
    // A command waiting in this thread's event loop ends as soon as this returns.
    emit finishLoop();
    if (m_inputWatcher)
        m_inputWatcher->WatchHasEnded();
    if (m_outputWatcher)
        m_outputWatcher->WatchHasEnded();
    // The watches must have been told to end before this point. WatchDirectory occupies its
    // thread's event loop, so quit() takes effect only once it has returned, and wait() would
    // otherwise block for ever.
    for (QThread* thread : {m_inputWatchThread, m_outputWatchThread}) {
        if (thread) {
            thread->quit();
            thread->wait();
        }
    }
    // Deleted only after both threads have finished, so no watcher is still running. The watchers
    // go before the receivers they point to, and null pointers from unusable folders are fine for
    // delete.
    delete m_inputWatcher;
    delete m_outputWatcher;
    delete m_inputReceiver;
    delete m_outputReceiver;
    delete m_inputWatchThread;
    delete m_outputWatchThread;
    m_inputWatcher = m_outputWatcher = nullptr;
    m_inputReceiver = m_outputReceiver = nullptr;
    m_inputWatchThread = m_outputWatchThread = nullptr;
}
