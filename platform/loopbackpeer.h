#pragma once
// Who is at the other end of a local link connection. On Windows the tray trusts
// whatever listens on the port the service publishes; here the connection's far
// end is looked up in the system's table of IPv4 TCP sockets (/proc/net/tcp),
// which names the user that owns each socket.

#include <QtGlobal>

// The user id owning the socket at 127.0.0.1:`farPort` that is connected to
// 127.0.0.1:`nearPort`, or -1 when there is none or the table cannot be read.
qint64 loopbackPeerOwner(quint16 farPort, quint16 nearPort);
