// The processes that this process's children start and leave behind.
//
// A child that ends while its own children run orphans them; they would go on
// under init, out of reach. While a `Descendants` lives, this process is a
// child subreaper: an orphan of its tree becomes its own child instead, so
// that an interrupted command can end the whole tree it started, however
// deep, and nothing outside it (not its parent, nor another process of its
// process group, nor a child it had before).
#pragma once

#include <sys/types.h>

#include <vector>

namespace kirto::process {

class Descendants {
public:
    // Makes this process a child subreaper and notes the children it has now,
    // which are not of this tree and are left alone.
    Descendants();
    Descendants(const Descendants&) = delete;
    Descendants& operator=(const Descendants&) = delete;
    // Puts back whether this process was a subreaper before.
    ~Descendants();

    // Ends every child of this process but those it had before, and the ones
    // their ends leave behind, round after round until none is left: each
    // asked to terminate, killed when it has not ended within a short grace,
    // then reaped. Throws only when memory runs out.
    void end_all() const;

private:
    std::vector<pid_t> earlier_;
    int was_subreaper_ = 0;
};

}  // namespace kirto::process
