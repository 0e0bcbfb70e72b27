// index_updater: the helpers of the sync module's two index updaters
// (SyncModule::DoUpdate, UpdateFileTable, TreeUpdate, GetCursor and
// SetCursor, defined in index_updater.cpp).
//
// Contract of the updaters:
// - Each side's updater reads its change list page by page; every page is
//   one transaction, ended with the guard's Commit(); the remote cursor
//   ("cursor.json", one JSON string) is saved, through a temporary file and
//   a rename, only after that commit succeeded. A failure mid-page leaves
//   the earlier cursor.
// - Only a refused cursor (the service's resync answer, ESTALE) makes the
//   remote updater start over from an empty cursor; any other failure is
//   retried with the same cursor after the back-off (1, 2, 4 ... 32 s).
// - A remote listing from an empty cursor, read to its end, deletes the
//   rows (with their events) of items it never showed that were indexed
//   before it began; a module stopped half-way through one starts it over.
// - The local updater re-scans the whole tree at the start of each run and
//   whenever the watcher reports a change of "/" (lost kernel events). The
//   re-scan writes one transaction per folder, never descends into symbolic
//   links or into a folder already visited (device, inode), and hashes new
//   or changed files before it takes the database lock.
// - A folder that cannot be listed (or read) never reads as deleted: its
//   rows stay, no event is queued, the failure is recorded in the error
//   manager under its path (visible in the status), the rest of the pass
//   goes on, and the folder is tried again on a later pass.
// - A local pass fails, deleting nothing, when the local root no longer
//   lies on the device it had when the module was built.
// - A watcher that stopped (HasChange fails) ends the local updater with
//   that failure, so the module is rebuilt.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The cursor held by the file: its JSON string, or empty text for anything
// else (missing file, other JSON, invalid JSON; logged).
std::string Read_Cursor_File(const std::string &path);
// Writes the cursor as one JSON string through a temporary file and a
// rename; false (logged) when that fails.
bool Write_Cursor_File(const std::string &path, const std::string &cursor);

// Waits `ms` milliseconds on the tools clock in steps of at most 100 ms,
// returning early (false) once `running` is cleared; true after the whole
// wait.
bool Wait_While_Running(const std::atomic<bool> &running, int64_t ms);
