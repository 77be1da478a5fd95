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

// Receipt key to the written time of the entry kept so far (seconds on a plain
// calendar count, no time zone), shared by both folders of one load.
using LoadedTimes = QHash<QString, qint64>;

// Fills `map` from "ResultsSent" and then "ResultsToSend" of the data folder: of the
// files of one receipt the one with the latest "TIMESTAMP" gives the entry, and at
// equal times the one read later ("ResultsToSend" over "ResultsSent").
void loadCupons(CupomMap& map);

// Reads the "*.json" files of `folder` (any case, listing order) into `map`. A file
// that cannot be opened is skipped; one that is larger than 1 MiB, whose name holds
// no "&" after "CFe", or whose content has no numeric "STATE" or no "TIMESTAMP" in
// the form "yyyy-MM-dd hh:mm:ss" (a file cut short, say) is skipped with an "[ERR]"
// line and never replaces an entry.
void loadCuponFolder(const QString& folder, CupomMap& map, LoadedTimes& loadedTimes);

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
