#pragma once
// Stands in for FlushFileBuffers: pushes a file's data, or a folder's list of
// names after a rename in it, to the storage device. Linux: fsync(2).

#include <QString>

// Syncs the open file behind the descriptor. False with `error` set on failure.
bool syncFileHandle(int handle, QString* error = nullptr);

// Syncs the folder itself, so a rename inside it survives a power loss.
bool syncFolder(const QString& path, QString* error = nullptr);
