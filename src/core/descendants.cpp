#include "core/descendants.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/directory.hpp"
#include "core/fd.hpp"

namespace kirto::process {
namespace {

using Clock = std::chrono::steady_clock;

// How long the processes of a round get to end after SIGTERM, as a child of
// the process runner does; how often they are looked at meanwhile.
constexpr std::chrono::milliseconds GRACE{250};
constexpr std::chrono::milliseconds LOOK{5};
// A tree deeper than this (or one that keeps starting processes) is not
// followed further.
constexpr int MOST_ROUNDS = 256;

// The whole of a small file under /proc; none when it cannot be read.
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
std::vector<pid_t> numbered_entries(const char* path) {
    std::vector<pid_t> numbers;
    Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<DirectoryEntry> entries;
    if (dir) list_directory(dir.get(), entries);
    for (const DirectoryEntry& entry : entries) append_numbers(entry.name, numbers);
    return numbers;
}

// The parent in a /proc/PID/stat line: the field after the state, which
// follows the command name's closing parenthesis.
pid_t parent_in_stat(const std::string& stat) {
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return 0;
    pid_t parent = 0;
    std::from_chars(stat.data() + close + 4, stat.data() + stat.size(), parent);
    return parent;
}

// This process's children: from each thread's list of them, or, on a kernel
// that keeps no such list, from the parent of every process.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::string text;
    bool listed = false;
    for (pid_t thread : numbered_entries("/proc/self/task")) {
        if (!read_file("/proc/self/task/" + std::to_string(thread) + "/children", text)) continue;
        listed = true;
        append_numbers(text, found);
    }
    if (!listed) {
        const pid_t self = ::getpid();
        for (pid_t pid : numbered_entries("/proc"))
            if (read_file("/proc/" + std::to_string(pid) + "/stat", text) && parent_in_stat(text) == self)
                found.push_back(pid);
    }
    std::ranges::sort(found);
    return found;
}

bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// Ends and reaps `pids`, children of this process that nothing else reaps:
// until they are reaped here their pids stay theirs, so no signal can reach
// another process.
void end_and_reap(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + GRACE;
    while (!std::ranges::all_of(pids, has_ended) && Clock::now() < deadline) std::this_thread::sleep_for(LOOK);
    for (pid_t pid : pids)
        if (!has_ended(pid)) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace

Descendants::Descendants() : earlier_(children()) {
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Descendants::~Descendants() { ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_); }

void Descendants::end_all() const {
    for (int round = 0; round < MOST_ROUNDS; ++round) {
        std::vector<pid_t> ours;
        std::ranges::set_difference(children(), earlier_, std::back_inserter(ours));
        if (ours.empty()) return;
        end_and_reap(ours);
    }
}

}  // namespace kirto::process
