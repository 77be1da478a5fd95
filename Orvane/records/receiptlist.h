#pragma once
// The tray program's list of receipts: the entry record, the start-up load from the
// service's result files ("ResultsSent", then "ResultsToSend"), the entry of a
// receipt update (link message 89) and the rows of the receipt table. Free
// functions without state; the QML bridge keeps the map and calls them in the GUI
// thread. The result files are only ever read.

#include <QHash>
#include <QMap>
#include <QString>
#include <QVariantList>

namespace quillmark {

// One receipt as the tray program knows it.
struct CupomStatus {
    QString path;      // the result file: its name after the load, "CUPOM_PATH" after an update
    int state = 0;     // -1 while in processing, else the SAT-CF-e return code
    QString key;       // "CFe" and the access key, as in the map
    QString timestamp; // the service's time of the latest result, "yyyy-MM-dd hh:mm:ss"
    bool sefazValid = false;
    QString sefazMessage;
    int cancelled = 0; // 0: no cancellation; 1 or 2: the sale has been cancelled
};

// Receipt key to entry, ascending by key (UTF-16 code units).
using CupomMap = QMap<QString, CupomStatus>;

// How late a result file of a receipt is: its "TIMESTAMP" (seconds on a plain
// calendar count, no time zone), which has only whole seconds; then when the service
// wrote the file (its modification time in nanoseconds: the service writes each
// result as a new file renamed into place, and moves it between the folders by a
// rename, which keeps that time); then, for files written at the same instant, how
// far the receipt had come, as the service never takes a receipt back to "in
// process" (-1) nor takes a cancellation mark away.
struct ResultOrder {
    qint64 seconds = 0;
    qint64 writtenNs = 0;
    int progress = 0;
};

// Receipt key to the order of the entry kept so far, shared by both folders of one load.
using LoadedTimes = QHash<QString, ResultOrder>;

// Fills `map` from "ResultsSent" and then "ResultsToSend" of the data folder: of the
// files of one receipt the latest by `ResultOrder` gives the entry (the latest
// "TIMESTAMP", and of equal ones the file the service wrote last), whatever the
// order of the folder listings; only files alike in all of it go by the reading
// order ("ResultsToSend" over "ResultsSent").
void loadCupons(CupomMap& map);

// Reads the "*.json" files of `folder` (any case, listing order) into `map`.
void loadCuponFolder(const QString& folder, CupomMap& map, LoadedTimes& loadedTimes);

// Reads the files `names` of `folder`, in that order, into `map`. A file that cannot
// be opened is skipped; one that is larger than 1 MiB, whose name holds no "&" after
// "CFe", or whose content has no numeric "STATE" or no "TIMESTAMP" in the form
// "yyyy-MM-dd hh:mm:ss" (a file cut short, say) is skipped with an "[ERR]" line and
// never replaces an entry.
void loadCuponFiles(const QString& folder, const QStringList& names, CupomMap& map, LoadedTimes& loadedTimes);

// The text after the quoted `key` in a JSON text, up to the next "," or "}", with
// double quotes removed and trimmed; `found` tells whether the key, the ":" and the
// end were all there. A value holding "," or "}" is cut there.
QString extractQuotedValue(const QString& text, const QString& key, bool& found);

// The entry carried by a receipt update (the JSON text of link message 89); a text
// that is not a JSON object gives the entry of the empty key with state 0. The
// cancellation mark comes from the name of the result file in "CUPOM_PATH".
CupomStatus cupomStatusFromUpdate(const QString& json);

// The cancellation mark in a result file's name "<key>&<state>&<cancelled>.json";
// 0 for a name of any other form.
int cancelledFromFileName(const QString& path);

// The receipt table's rows, each [receipt number, date and time "dd/MM/yyyy
// hh:mm:ss", SEFAZ text, key, outcome ("autorizado", "processando",
// "rejeitado"), cancelled ("1" or "0")] as texts, newest result first (a time in
// another form last, in key order): all of them, those still in process, the others.
struct CupomTable {
    QVariantList all;
    QVariantList processing;
    QVariantList processed;
};
CupomTable cupomTable(const CupomMap& map);

} // namespace quillmark
