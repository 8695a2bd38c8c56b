// The processes that an interrupted command's children started and left behind.
//
// A normal run leaves the children's process world as it is: an orphan goes to
// the parent it would get without this process, ends as it would, and nothing
// of this process reaps it. Only when the command is interrupted, before the
// process runner ends its children, does `adopt` make this process a child
// subreaper: from then on what the command's tree leaves behind becomes this
// process's own child instead of going out of reach, and `end_all` ends the
// whole tree, however deep, and nothing outside it (not the children this
// process had before the interrupt that the runner did not start, nor theirs).
// What left the tree before the interrupt (a daemon that forked away, already
// a child of init) is not followed. A process that starts after the interrupt
// and is orphaned before the tree is ended cannot be told apart: it is taken
// for the tree's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kirto::process {

// A process as /proc shows it, told apart from a later one of the same pid by
// its start time.
struct Process {
    pid_t pid = 0;
    unsigned long long start = 0;  // clock ticks after boot
    auto operator<=>(const Process&) const = default;
};

class Descendants {
public:
    using Clock = std::chrono::steady_clock;

    // A process of the tree as one look saw it.
    struct Member {
        pid_t pid;
        bool adopted;  // a child of this process, which alone may reap it
        bool running;  // not ended yet
    };

    Descendants() = default;
    Descendants(const Descendants&) = delete;
    Descendants& operator=(const Descendants&) = delete;
    // Puts back whether this process was a subreaper before `adopt`.
    ~Descendants();

    // At the interrupt, before the runner signals its children: notes the
    // children this process has now, and every process below each (the
    // runner reaps the children it started; the others and what was below
    // them are left alone), and makes it a child subreaper. Only the first
    // call acts.
    void adopt();

    // After the runner has ended and reaped its children: ends what their tree
    // left, all of it at once: asked to terminate, then, what still runs after
    // one short grace, killed, round after round (a process may start another
    // as it ends) until none runs or about a second has passed; a process that
    // may not be signalled is given up on. Reaps what it adopted and what
    // ended. Adopts first when `adopt` was not called. Throws only when memory
    // runs out.
    void end_all();

private:
    // The command's tree as it is now: the children this process adopted from
    // it since the interrupt, and everything below them.
    std::vector<Member> tree() const;
    // Looks at the tree until none of it runs (true) or `deadline` has passed
    // (false), reaping what ended, and sending `signal` (unless 0) to what runs
    // at each look.
    bool watch_until(Clock::time_point deadline, int signal, std::unordered_set<pid_t>& spared) const;

    // Each process at or below a child at the interrupt, and that child.
    std::map<Process, Process> roots_;
    std::optional<int> was_subreaper_;
};

}  // namespace kirto::process
