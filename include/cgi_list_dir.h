// cgi_list_dir: the folder tree of the settings page (act "list_dir").
//
// One request fills one folder node with its subfolders, merged from the
// remote folder (one page of the cloud listing) and the same path under
// the local sync folder, each marked checked, unchecked (excluded) or
// partly checked ("cls" "x-tree-checked-down") after the user's excluded
// folders; the branches toward deeper excluded folders are filled in the
// same reply, each on a thread of its own. When remote pages remain, the
// reply carries "has_more" true and a "next_token" naming a page-cache file
// that the next request reads once.
//
// The handler builds the cloud drive as the program's own identity, then
// takes the user's whole identity (groups, group id, user id) for the rest
// of the process: settings, local listing and page cache are touched as
// the user. Page-cache files live in the user's own 0700 folder below the
// shared cache folder, are created exclusively and never through a link;
// a token is 32 lowercase hexadecimal digits (the MD5 of the content). A
// cached cursor is followed only when it lies under the Graph origin.
//
// Failures: a missing or malformed `id` or `path` (".." or characters no
// id has) -22; cloud drive not available or a remote listing failing -152;
// a local listing failing other than for a missing folder minus its errno;
// identity switch failure minus its errno. A missing local folder adds no
// names; a failing expansion of an excluded folder leaves that branch
// unfilled.
#pragma once

#include <string>

class LocalFS;
class O_APP_CGI_AGENT;
class OneDrive;
class Sync_Setting;
struct json_object;

int Cgi_ListDir(O_APP_CGI_AGENT *agent);

// Fills node's "children"; 1 when a remote page is still pending for the
// node or a node it filled, 0 when not, -1 when node has no "children".
// The local side may be null. Throws a ListDirError for a listing failure.
int Get_Json_Children(Sync_Setting *setting, OneDrive *drive, LocalFS *local, json_object *node,
                      std::string path, std::string id);

// Stores the object's text under its MD5 token in the user's cache folder.
int Write_List_Dir_Cache(json_object *page, std::string *token);
// Reads, parses and deletes the page of a token. -22 for a bad token or a
// missing or unreadable file.
int Read_List_Dir_Cache(const char *token, json_object **page);

// The shared page-cache folder (R/volume1/.@tmp/vostrelDropbox).
std::string List_Dir_Cache_Folder();
// Request checks: a path is empty or absolute without "." or ".."
// components and control characters; an id holds only letters, digits,
// "!", "-", "_" and "." and no "..".
bool List_Dir_Path_Valid(const char *path);
bool List_Dir_Id_Valid(const char *id);
