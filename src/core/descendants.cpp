#include "core/descendants.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/directory.hpp"
#include "core/fd.hpp"

namespace kirto::process {
namespace {

using Clock = Descendants::Clock;
using Member = Descendants::Member;

// How long the tree gets to end after SIGTERM, as a child of the process
// runner does; how long what still runs then is killed round after round
// before it is given up on; how often the tree is looked at meanwhile.
constexpr std::chrono::milliseconds GRACE{250};
constexpr std::chrono::milliseconds KILLING{1000};
constexpr std::chrono::milliseconds LOOK{10};
// How many processes below the children at the interrupt are noted at most.
constexpr std::size_t MOST_NOTED = 100000;

// The whole of a small file under /proc; false when it cannot be read.
bool read_file(const std::string& path, std::string& text) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The numbers in `text`, split by anything else.
void append_numbers(std::string_view text, std::vector<pid_t>& numbers) {
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        pid_t number = 0;
        auto [next, error] = std::from_chars(at, end, number);
        if (error == std::errc{}) numbers.push_back(number);
        at = next == at ? at + 1 : next;
    }
}

// Numbered entries of a /proc directory (those read, should the listing fail).
std::vector<pid_t> numbered_entries(const std::string& path) {
    std::vector<pid_t> numbers;
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<DirectoryEntry> entries;
    if (dir) list_directory(dir.get(), entries);
    for (const DirectoryEntry& entry : entries) append_numbers(entry.name, numbers);
    return numbers;
}

std::string proc_path(pid_t pid) { return "/proc/" + std::to_string(pid); }

// What /proc/PID/stat tells of a process.
struct Stat {
    char state = '?';
    pid_t parent = 0;
    unsigned long long start = 0;
};

// The fields after the command name (which ends at the last parenthesis):
// the state, the parent, and, 19 fields on, the start time.
std::optional<Stat> read_stat(pid_t pid) {
    std::string text;
    if (!read_file(proc_path(pid) + "/stat", text)) return std::nullopt;
    std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    std::string_view fields(text.data() + close + 2, text.size() - close - 2);
    Stat stat;
    stat.state = fields.front();
    for (int field = 0; field <= 19 && !fields.empty(); ++field) {
        std::size_t space = fields.find(' ');
        std::string_view value = fields.substr(0, space);
        if (field == 1) std::from_chars(value.data(), value.data() + value.size(), stat.parent);
        if (field == 19) std::from_chars(value.data(), value.data() + value.size(), stat.start);
        fields.remove_prefix(space == std::string_view::npos ? fields.size() : space + 1);
    }
    return stat;
}

bool is_running(const Stat& stat) { return stat.state != 'Z' && stat.state != 'X' && stat.state != 'x'; }

// Who is whose child, as /proc shows it: from each thread's list of its
// children, or, on a kernel that keeps no such list, from the parent of every
// process, read once.
class Family {
public:
    Family() {
        std::string text;
        if (read_file("/proc/self/task/" + std::to_string(::getpid()) + "/children", text)) return;
        by_parent_.emplace();
        for (pid_t pid : numbered_entries("/proc"))
            if (auto stat = read_stat(pid)) by_parent_->emplace(stat->parent, pid);
    }

    std::vector<pid_t> children_of(pid_t parent) const {
        std::vector<pid_t> found;
        if (by_parent_) {
            auto [first, last] = by_parent_->equal_range(parent);
            for (auto it = first; it != last; ++it) found.push_back(it->second);
            return found;
        }
        std::string text;
        const std::string tasks = proc_path(parent) + "/task";
        for (pid_t thread : numbered_entries(tasks))
            if (read_file(tasks + "/" + std::to_string(thread) + "/children", text)) append_numbers(text, found);
        return found;
    }

private:
    std::optional<std::multimap<pid_t, pid_t>> by_parent_;
};

void reap_ended(const std::vector<Member>& members) {
    for (const Member& member : members) {
        if (!member.adopted || member.running) continue;
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(member.pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
        }
    }
}

// Sends `signal` to each member that runs; one that may not be signalled is
// noted in `spared` and left from then on.
void signal_running(const std::vector<Member>& members, int signal, std::unordered_set<pid_t>& spared) {
    for (const Member& member : members)
        if (member.running && !spared.contains(member.pid) && ::kill(member.pid, signal) != 0 && errno == EPERM)
            spared.insert(member.pid);
}

bool any_running(const std::vector<Member>& members, const std::unordered_set<pid_t>& spared) {
    return std::ranges::any_of(members, [&](const Member& m) { return m.running && !spared.contains(m.pid); });
}

// Sleeps for one look, or until `deadline` when that comes first; signals do
// not stretch it. False once the deadline has passed.
bool pause_until(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto wake = std::min(now + LOOK, deadline).time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wake);
    const timespec at{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wake - seconds).count())};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return true;
}

// The process of `pid` as it is now; none once it is gone.
std::optional<Process> identify(pid_t pid) {
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    return Process{pid, stat->start};
}

}  // namespace

Descendants::~Descendants() {
    if (was_subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, *was_subreaper_);
}

void Descendants::adopt() {
    if (was_subreaper_) return;
    const Family family;
    for (pid_t child : family.children_of(::getpid())) {
        auto root = identify(child);
        if (!root) continue;
        std::vector<pid_t> below{child};
        for (std::size_t i = 0; i < below.size() && below.size() < MOST_NOTED; ++i) {
            auto process = identify(below[i]);
            if (!process || !roots_.emplace(*process, *root).second) continue;
            for (pid_t pid : family.children_of(below[i])) below.push_back(pid);
        }
    }
    int was = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &was);
    was_subreaper_ = was;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<Descendants::Member> Descendants::tree() const {
    const Family family;
    std::vector<std::pair<Process, bool>> children;  // each with whether it runs
    for (pid_t pid : family.children_of(::getpid()))
        if (auto stat = read_stat(pid)) children.push_back({{pid, stat->start}, is_running(*stat)});
    std::ranges::sort(children);
    auto is_child = [&](const Process& process) {
        auto at = std::ranges::lower_bound(children, process, {}, &std::pair<Process, bool>::first);
        return at != children.end() && at->first == process;
    };
    // A child of this process is of the tree unless it was below (or was) a
    // child at the interrupt that is still this process's own: the runner has
    // reaped every child it started.
    std::vector<Member> members;
    for (const auto& [child, running] : children) {
        auto noted = roots_.find(child);
        if (noted == roots_.end() || !is_child(noted->second)) members.push_back({child.pid, true, running});
    }
    std::unordered_set<pid_t> seen;
    for (const Member& member : members) seen.insert(member.pid);
    for (std::size_t i = 0; i < members.size(); ++i)
        for (pid_t pid : family.children_of(members[i].pid))
            if (auto stat = read_stat(pid); stat && seen.insert(pid).second)
                members.push_back({pid, false, is_running(*stat)});
    return members;
}

bool Descendants::watch_until(Clock::time_point deadline, int signal, std::unordered_set<pid_t>& spared) const {
    for (;;) {
        std::vector<Member> members = tree();
        reap_ended(members);
        if (!any_running(members, spared)) return true;
        if (signal != 0) signal_running(members, signal, spared);
        if (!pause_until(deadline)) return false;
    }
}

void Descendants::end_all() {
    adopt();
    std::unordered_set<pid_t> spared;
    signal_running(tree(), SIGTERM, spared);
    const auto grace_over = Clock::now() + GRACE;
    if (!watch_until(grace_over, 0, spared)) watch_until(grace_over + KILLING, SIGKILL, spared);
    reap_ended(tree());
}

}  // namespace kirto::process
