// Reading the listing of an open directory at once, with getdents64.
#pragma once

#include <string>
#include <vector>

namespace kirto {

struct DirectoryEntry {
    std::string name;
    unsigned char type;  // DT_* of the listing
};

// Reads the whole listing of an open directory into `entries`, without "." and
// "..". Returns 0, or the errno of a failed read (what was read before it stays).
int list_directory(int fd, std::vector<DirectoryEntry>& entries);

}  // namespace kirto
