#pragma once
// Stands in for the Windows shell's common application-data folder
// (CSIDL_COMMON_APPDATA). Both programs find their shared data folder under it.
// Differences: the folder is $ORVANE_COMMON_APPDATA when that is set, else
// /var/lib; it fails when that folder does not exist, as the shell fails when it
// cannot name the folder.

#include <QString>

// Stores the folder's path, without a trailing separator, in `path` and returns
// true; on failure leaves `path` unchanged and returns false.
bool commonAppDataPath(QString& path);
