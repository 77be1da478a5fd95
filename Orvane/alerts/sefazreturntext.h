#pragma once
// The texts of SEFAZ's return codes for SAT-CF-e receipts, as the receipt list
// shows them. A fixed table; safe from any thread.

#include <QString>

namespace quillmark {

// "Em processamento" for -1; "<code> - <description>" for a code of the table;
// the code in decimal alone for any other code and for the table's codes whose
// wording is not known.
QString sefazReturnText(int code);

// The number of codes the table lists (wording known or not).
int sefazReturnCodeCount();

} // namespace quillmark
