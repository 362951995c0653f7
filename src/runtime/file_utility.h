// Path functions and file-name utilities of the file layer. Paths use '/';
// a folder passed to make_unique_file_name ends with '/'. A path holding a
// NUL byte names no file: the lookups answer "not found" and the operations
// throw with ERROR_INVALID_NAME.
#pragma once

#include <cstdint>
#include <string>

// The size of the file at path (0 for a folder); all ones when nothing is
// there.
std::uint64_t get_file_size(const std::string& path);

// True when something (a file or a folder) is at path.
bool is_file_exist(const std::string& path);

// Moves old_path to new_path, also onto another file system. It never
// replaces: an existing new_path makes it fail with ERROR_ALREADY_EXISTS.
// Throws file_exception "rename file error, old name is: " + old_path +
// " new name is: " + new_path.
void rename_file(const std::string& old_path, const std::string& new_path);

// Moves a damaged state file out of the way so that a fresh one can take
// its place and the old bytes stay for a person to look at: path becomes
// path + ".damaged-YYYYMMDD-HHMMSS" (UTC wall time of the kernel clock),
// with "-1", "-2", ... added when that name is taken. Only a regular file
// moves. The new path, or empty when nothing moved.
std::string keep_damaged_file(const std::string& path);

// Deletes the file at path. Throws file_exception "remove file error".
void remove_file(const std::string& path);

// True when path is a folder.
bool is_directory(const std::string& path);

// Creates the folder path, one level (its parent must exist). True on
// success; false, with the thread's last error set, otherwise (an existing
// folder gives ERROR_ALREADY_EXISTS, a missing parent ERROR_PATH_NOT_FOUND).
bool create_directory(const std::string& path);

// Copies the file source to target. When overwrite is false and target
// exists, nothing happens; otherwise the copy replaces target. A copy of a
// file onto itself is refused (ERROR_SHARING_VIOLATION), and a copy that
// fails midway leaves no target behind. Throws file_exception "copy file
// error, source name is: " + source + " dest name is: " + target.
void copy_file(const std::string& source, const std::string& target, bool overwrite);

// The temporary data file of a download: path + ".emule.qx".
std::string make_temp_file_name(const std::string& path);

// The first of name, name(1), name(2), ... for which no file folder + name
// exists and, when check_temp_file is set, no temporary data file of it
// either. The number goes before the name's last dot ("x.avi" gives
// "x(1).avi"), or at the end of a name without a dot.
std::string make_unique_file_name(const std::string& folder, const std::string& name, bool check_temp_file);

// A name with at least two dots loses everything from its second-last dot,
// which ".*.*" replaces ("1.2.3.4" gives "1.2.*.*", "a.b.c" gives "a.*.*");
// any other name comes back unchanged.
std::string make_wildcard_name(const std::string& name);
