#pragma once
// The device's network configuration as the text of link message 3: one "config"
// document per list of interface values, four joined with "|" for an MF-e device.
// Free functions without state; the QML bridge calls them in the GUI thread.

#include <QString>
#include <QVariantList>

namespace quillmark {

// Why a network configuration is not sent: the list (0 to 3) and value position
// it is about (-1 when the list itself is short) and the reason in the user's
// language, to be shown next to the field.
struct NetworkRefusal {
    int position = -1;
    int index = -1;
    QString reason;
};

// Values of one list: positions 0 to 16 for every device, 17 to 25 for an MF-e.
inline constexpr int kNetworkValueCount = 17;
inline constexpr int kMfeNetworkValueCount = 26;

// One document for `list` at `position` (0 to 3): "<config>" with one element per
// value, then for an MF-e ("MFE" 1) "prioridade" (position + 1) and the MF-e's
// elements, then "</config>". A value is its text form with "&", "<" and ">" written
// as entity references. Refuses (returns false, logs "[ERR]", leaves `document`
// alone) a list that is too short, a value holding "EOM" or a character an XML
// document cannot hold, and for an MF-e a value holding "|".
bool buildNetworkXml(const QVariantList& list, int position, bool mfe, QString& document,
                     NetworkRefusal* refusal = nullptr);

// The text of message 3 from the four lists of the network form: for an MF-e the
// four documents joined with "|", otherwise the document of the first list alone.
// False (logged "[ERR]", `text` left alone) when a document needed is refused:
// nothing is to be sent then. A list that asks for a fixed address ("IPFIX") must
// give IPv4 addresses as address, mask, gateway and first name server, and the
// second name server empty or as one: a wrong one takes the device off the network.
bool buildNetworkMessage(const QVariantList (&lists)[4], bool mfe, QString& text,
                         NetworkRefusal* refusal = nullptr);

} // namespace quillmark
