#pragma once
// The device's network configuration as the text of link message 3: one "config"
// document per list of interface values, four joined with "|" for an MF-e device.
// Free functions without state; the QML bridge calls them in the GUI thread.

#include <QString>
#include <QVariantList>

namespace quillmark {

// Values of one list: positions 0 to 16 for every device, 17 to 25 for an MF-e.
inline constexpr int kNetworkValueCount = 17;
inline constexpr int kMfeNetworkValueCount = 26;

// One document for `list` at `position` (0 to 3): "<config>" with one element per
// value, then for an MF-e ("MFE" 1) "prioridade" (position + 1) and the MF-e's
// elements, then "</config>". A value is its text form with "&", "<" and ">" written
// as entity references. Refuses (returns false, logs "[ERR]", leaves `document`
// alone) a list that is too short, a value holding "EOM" or a character an XML
// document cannot hold, and for an MF-e a value holding "|".
bool buildNetworkXml(const QVariantList& list, int position, bool mfe, QString& document);

// The text of message 3 from the four lists of the network form: for an MF-e the
// four documents joined with "|", otherwise the document of the first list alone.
// False (logged "[ERR]", `text` left alone) when a document needed is refused:
// nothing is to be sent then.
bool buildNetworkMessage(const QVariantList (&lists)[4], bool mfe, QString& text);

} // namespace quillmark
