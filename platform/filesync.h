#pragma once
// Stands in for FlushFileBuffers: pushes a file's data, or a folder's list of
// names after a rename in it, to the storage device. Linux: fdatasync(2) for a file,
// fsync(2) for a folder.

#include <QString>

// Syncs the data of the open file behind the descriptor, with what is needed to
// read it back (its size), not its times. False with `error` set on failure.
bool syncFileData(int handle, QString* error = nullptr);

// Syncs the folder itself, so a rename inside it survives a power loss.
bool syncFolder(const QString& path, QString* error = nullptr);

// Syncs the data of every file of the file system that holds `path` at once
// (syncfs(2)): one flush for a batch of files. Fails like syncFileData under
// failSyncsForTesting(SyncKind::FileData, ...).
bool syncFileSystem(const QString& path, QString* error = nullptr);

// Tests only: from now on every sync of the given kind fails with the error
// `code` (an errno value) without syncing, as a failing disk would; 0 puts the
// real calls back. Safe from any thread.
enum class SyncKind { FileData, Folder };
void failSyncsForTesting(SyncKind kind, int code);
