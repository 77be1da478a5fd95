#pragma once
// Stands in for the "tasklist" query by image name with which the service looks
// for the Integrador application. Differences: it reads /proc instead of running
// a program; a process matches when its name (/proc/<pid>/comm, which keeps 15
// characters) or the base name of its argv[0] (/proc/<pid>/cmdline) equals the
// image name exactly. Processes of other users count too.

#include <QString>

bool isProcessRunning(const QString& imageName);
