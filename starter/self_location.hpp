// Finding the Starter's own file from its argument zero.
#pragma once

namespace starter {

// How many symbolic links link resolution follows before it gives up, as the
// system itself does: a cycle of links would otherwise never end.
inline constexpr int max_link_steps = 40;

// The path of the Starter's file as argument zero names it: argument zero
// itself when absolute; joined to the current directory when it holds a '/';
// otherwise searched for in PATH, and left as it is when the search finds
// nothing or meets an empty entry. nullptr (with errno set) when the current
// directory is needed and cannot be obtained.
const char* locate_self(const char* arg0);

// The whole target of a symbolic link, however long; nullptr (with errno
// set) when the path names no link or cannot be asked about.
char* read_link(const char* path);

// Follows symbolic links from path until it names no link: an absolute target
// replaces the path, a relative one is taken against the directory of the
// link that named it. nullptr when more than max_link_steps links follow one
// another.
const char* resolve_links(const char* path);

}  // namespace starter
