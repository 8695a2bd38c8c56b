/*
 * Reads a directory's whole listing by calling getdents64 into a fixed buffer until it returns 0,
 * walking each batch record by record and keeping every name but "." and "..".
 */
#include "core/directory.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kirto {

int list_directory(int fd, std::vector<DirectoryEntry>& entries) {
    alignas(dirent64) char buffer[32768];
    for (;;) {
        ssize_t size = ::getdents64(fd, buffer, sizeof buffer);
        if (size < 0) return errno;
        if (size == 0) return 0;
        for (ssize_t offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            // The next record starts d_reclen bytes on, not after the name, because each record is
            // padded to keep the following one aligned.
            offset += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
        }
    }
}

}  // namespace kirto
