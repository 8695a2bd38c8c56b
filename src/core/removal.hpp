// Removal of directory trees and of compiled-bytecode caches below the working
// directory. Everything works on directory descriptors: a symbolic link is
// removed as a link and never followed, so nothing outside the tree is touched.
// Work that takes more than a moment is spread over a few threads; this code
// touches no Python object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace kirto::removal {

// What a walk below the working directory removes.
enum class Target {
    caches,    // every entry named __pycache__, as a directory tree
    compiled,  // every entry whose name ends in ".pyc", as a single file
};

class Remover {
public:
    // `poll` runs on the calling thread every 0.1 s while a removal is going on;
    // when it returns false the work stops and the call throws Interrupted.
    explicit Remover(std::function<bool()> poll);
    ~Remover();
    Remover(const Remover&) = delete;
    Remover& operator=(const Remover&) = delete;

    // Removes the directory at `path` with everything in it, however deep it goes
    // (beyond a share of the open-file limit, one level at a time). A path that is
    // not a directory (a plain file, a symbolic link) fails with ENOTDIR. An entry
    // that vanishes meanwhile (another removal at work) counts as removed.
    void remove_tree(const std::string& path);
    // Walks the whole tree below the working directory, dot-directories included,
    // and removes each entry of the target kind as soon as it is found. Directories
    // that vanish or cannot be listed are skipped; symbolic links are not followed.
    void remove_below_working_directory(Target target);

    // Both calls block until the work is done and throw the first Failure as an
    // OsError (after which the Remover stops working), or Interrupted.

private:
    struct State;
    void start_workers();
    // Works on the queued jobs until all are done, with the workers when they take long.
    void work_through();
    void wait_until_done();

    std::function<bool()> poll_;
    std::unique_ptr<State> state_;
    std::vector<std::jthread> workers_;  // after state_: joined before it goes
};

// Whether something is at `path`, following symbolic links.
bool exists(const std::string& path);

// The names in the working directory that end in `suffix` and do not begin with
// a dot, in the order in which the directory listing returns them.
std::vector<std::string> names_ending_in(std::string_view suffix);

}  // namespace kirto::removal
