/*
 * Gives the storage interfaces fallback bodies: an argument with a cursor or a seen state is
 * dropped and the call goes on to the simpler form.
 */
#include "filesystem.h"

FileInfo::~FileInfo() = default;
FileList::~FileList() = default;
FileChange::~FileChange() = default;
ChangeList::~ChangeList() = default;
FileSystem::~FileSystem() = default;

std::string ChangeList::GetCursor() { return std::string(); }

std::unique_ptr<FileList> FileSystem::ListFolder(std::string folderID, std::string /*cursor*/) {
    return ListFolder(std::move(folderID));
}

std::unique_ptr<ChangeList> FileSystem::ListChange(std::string /*cursor*/) { return ListChange(); }

// The seen state is ignored; only the id reaches Delete.
std::unique_ptr<FileInfo> FileSystem::DeleteAsSeen(std::string id, FileInfo & /*seen*/) {
    return Delete(std::move(id));
}
