#include "tools/process.hpp"
#include "tools/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

extern char** environ;

namespace kirto::process {

using Clock = std::chrono::steady_clock;

// How long an interrupted child gets to end by itself, and then after SIGTERM.
constexpr std::chrono::milliseconds END_GRACE{250};
// Bytes read from a pipe at a time.
constexpr std::size_t READ_CHUNK = 64 * 1024;

SpawnError::SpawnError(int error, std::string program)
    : std::runtime_error(std::system_category().message(error) + ": " + program),
      error_(error),
      program_(std::move(program)) {}

bool on_search_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    for (;;) {
        std::size_t end = dirs.find(':');
        std::string_view dir = dirs.substr(0, end);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
        struct stat status;
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
        if (end == std::string_view::npos) return false;
        dirs.remove_prefix(end + 1);
    }
}

Environment Environment::current() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.entries_.emplace_back(*entry);
    return env;
}

namespace {

bool names(const std::string& entry, std::string_view name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

std::optional<std::string> Environment::get(std::string_view name) const {
    for (const auto& entry : entries_)
        if (names(entry, name)) return entry.substr(name.size() + 1);
    return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
    std::string entry = std::string(name) + "=" + std::string(value);
    for (auto& existing : entries_) {
        if (names(existing, name)) {
            existing = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
public:
    FileActions() {
        if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw std::system_error(rc, std::generic_category());
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup2(int fd, int target) {
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0)
            throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_adddup2");
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Spawn attributes that give the child the signal state of a freshly started
// program: no blocked signals, and SIGPIPE and SIGXFSZ (ignored by Python)
// back to their defaults.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) throw std::system_error(rc, std::generic_category());
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The null-terminated pointer array execve wants, over strings that outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

timespec to_timespec(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

// A started child, known by its pid and a pidfd. Unless it has been reaped,
// the destructor ends it: a short wait for it to end by itself (it may have
// had the terminal's signal), then SIGTERM, another short wait, then SIGKILL.
class Child {
public:
    Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (reaped_) return;
        if (!ends_within(END_GRACE)) {
            send(SIGTERM);
            if (!ends_within(END_GRACE)) send(SIGKILL);
        }
        collect();
    }

    int pidfd() const { return pidfd_.get(); }

    // Collects the ended child's status: its exit code, or -N for signal N.
    int reap() {
        std::optional<int> status = collect();
        if (!status) fail("waitid");
        return *status;
    }

private:
    // Waits for the child's end and reaps it; none when it cannot be waited for.
    std::optional<int> collect() noexcept {
        siginfo_t info{};
        int rc = 0;
        do rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
        while (rc != 0 && errno == EINTR);
        reaped_ = true;
        if (rc != 0) return std::nullopt;
        return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    }

    void send(int signal) const { ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0); }

    bool ends_within(Clock::duration limit) const {
        const auto deadline = Clock::now() + limit;
        pollfd fd{pidfd_.get(), POLLIN, 0};
        for (;;) {
            timespec timeout = to_timespec(deadline - Clock::now());
            int ready = ::ppoll(&fd, 1, &timeout, nullptr);
            if (ready > 0) return true;
            if (ready == 0 || errno != EINTR) return false;
        }
    }

    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
};

Child spawn(const Command& command, Pipe* out, Pipe* err) {
    if (command.argv.empty()) throw std::invalid_argument("empty argument list");
    FileActions actions;
    if (out != nullptr) actions.dup2(out->write.get(), STDOUT_FILENO);
    if (err != nullptr) actions.dup2(err->write.get(), STDERR_FILENO);
    SpawnAttributes attributes;
    std::vector<char*> argv = c_strings(command.argv);
    std::vector<char*> envp;
    if (command.env) envp = c_strings(command.env->entries());

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(),
                            command.env ? envp.data() : environ);
    if (rc != 0) throw SpawnError(rc, command.argv[0]);
    // The child stays a zombie until it is reaped, so its pid cannot be reused here.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        errno = error;
        fail("pidfd_open");
    }
    return Child(pid, Fd(pidfd));
}

// Reads what the pipe holds into `buffer`; closes the pipe at its end.
void drain(Fd& pipe, std::string& buffer) {
    std::size_t size = buffer.size();
    buffer.resize(size + READ_CHUNK);
    ssize_t n = ::read(pipe.get(), buffer.data() + size, READ_CHUNK);
    buffer.resize(size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) pipe.reset();
    if (n < 0 && errno != EINTR && errno != EAGAIN) fail("read");
}

void call(const std::function<void()>& hook) {
    if (hook) hook();
}

// Waits for the child to end and both pipes (when open) to reach their ends,
// reading the pipes all the time and calling the hooks between.
int wait(Child& child, Fd& out, Fd& err, Result& result, const Watch& watch) {
    int returncode = 0;
    bool running = true;
    auto next_tick = Clock::now() + TICK;
    while (running || out || err) {
        pollfd fds[3];
        nfds_t count = 0;
        auto watch_fd = [&](int fd) { fds[count++] = {fd, POLLIN, 0}; };
        if (running) watch_fd(child.pidfd());
        if (out) watch_fd(out.get());
        if (err) watch_fd(err.get());

        timespec timeout = to_timespec(next_tick - Clock::now());
        int ready = ::ppoll(fds, count, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) fail("ppoll");
        bool interrupted = ready < 0;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == child.pidfd()) {
                returncode = child.reap();
                running = false;
            } else if (fds[i].fd == out.get()) {
                drain(out, result.out);
            } else {
                drain(err, result.err);
            }
        }
        if (Clock::now() >= next_tick) {
            call(watch.check);
            if (running) call(watch.tick);
            next_tick = Clock::now() + TICK;
        } else if (interrupted) {
            call(watch.check);
        }
    }
    return returncode;
}

}  // namespace

Result run(const Command& command, const Watch& watch) {
    const bool capture = command.output == Output::capture;
    Pipe out, err;
    if (capture) {
        out = make_pipe();
        err = make_pipe();
    }
    Child child = spawn(command, capture ? &out : nullptr, capture ? &err : nullptr);
    out.write.reset();
    err.write.reset();
    Result result;
    result.returncode = wait(child, out.read, err.read, result, watch);
    return result;
}

}  // namespace kirto::process
