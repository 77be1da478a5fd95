#pragma once
// The texts of SEFAZ's return codes for SAT-CF-e receipts, as the receipt list
// shows them. A fixed table; safe from any thread.

#include <QString>

namespace quillmark {

// "Em processamento" for -1; "<code> - <description>" for a code of the table;
// for the table's codes whose wording is not known, "<code> - ", the table's
// "Nova redação" note where the table gives one, and a note that the code has no
// description here; the code in decimal alone for any other code.
QString sefazReturnText(int code);

// What a receipt's state says about it, as the receipt list colours it:
// authorised (successes and the alerts, which do not stop a receipt), still in
// process (-1, the lot and postponement answers, SEFAZ unavailable or asking the
// device to wait), and every other code (rejections, errors, unknown codes).
enum class SefazOutcome { Authorised, InProcess, Rejected };
SefazOutcome sefazOutcome(int code);
// "autorizado", "processando" or "rejeitado": the outcome's name in the scene's rows.
QString sefazOutcomeName(SefazOutcome outcome);

// The number of codes the table lists (wording known or not).
int sefazReturnCodeCount();

} // namespace quillmark
