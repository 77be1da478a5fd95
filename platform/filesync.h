#pragma once
// Stands in for FlushFileBuffers: pushes a file's data, or a folder's list of
// names after a rename in it, to the storage device. Linux: fdatasync(2) for a file,
// fsync(2) for a folder.

#include <QString>

#include <functional>

// Syncs the data of the open file behind the descriptor, with what is needed to
// read it back (its size), not its times. False with `error` set on failure.
bool syncFileData(int handle, QString* error = nullptr);

// Starts writing the open file's data to the storage device without waiting
// for it, so that a later syncFileData of several files finds most of the work
// done and their flushes share the file system's commits. Only a hint: a
// failure shows in the sync that follows.
void startFileWriteback(int handle);

// Syncs the folder itself, so a rename inside it survives a power loss.
bool syncFolder(const QString& path, QString* error = nullptr);

// Tests only: from now on every sync of the given kind fails with the error
// `code` (an errno value) without syncing, as a failing disk would; 0 puts the
// real calls back. Safe from any thread.
enum class SyncKind { FileData, Folder };
void failSyncsForTesting(SyncKind kind, int code);

// Tests only: from now on `observer` is told of every sync asked for, before it
// is made (or fails): the kind and the path of the file (as the process's open
// descriptor names it) or of the folder. An empty function ends it. Not to be
// changed while another thread syncs.
void observeSyncsForTesting(std::function<void(SyncKind kind, const QString& path)> observer);
