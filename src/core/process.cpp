#include "core/process.hpp"
#include "core/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace kirto::process {

using Clock = std::chrono::steady_clock;

// How long an interrupted child gets to end by itself, and then after SIGTERM;
// how long it may take to go after SIGKILL before it is given up on.
constexpr std::chrono::milliseconds END_GRACE{250};
constexpr std::chrono::milliseconds KILL_WAIT{1000};
// Bytes read from a pipe at a time.
constexpr std::size_t READ_CHUNK = 64 * 1024;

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

[[noreturn]] void fail() { throw OsError(errno); }

struct Pipe {
    Fd read;
    Fd write;
};

// `fd` moved above the three standard descriptors, so that making a pipe end
// the child's standard output or error never overwrites another one (ours may
// be closed, and a new descriptor then takes a low number).
Fd above_standard(Fd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) fail();
    return Fd(moved);
}

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail();
    return {above_standard(Fd(fds[0])), above_standard(Fd(fds[1]))};
}

// The search path that a program name without a slash is looked up on: the
// PATH of the child's own environment when it is given one, else ours; the
// system's default path when that has no PATH.
std::string search_path(const Command& command) {
    constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";
    if (command.env) return command.env->get("PATH").value_or(DEFAULT_PATH);
    const char* path = ::getenv("PATH");
    return path != nullptr ? path : DEFAULT_PATH;
}

// The files that may hold the program, in the order in which they are tried:
// the program itself when its name has a slash (or is empty, which names no
// file), else the name in each directory of the search path (an empty entry is
// the working directory).
std::vector<std::string> program_files(const Command& command) {
    const std::string& program = command.argv.front();
    if (program.empty() || program.find('/') != std::string::npos) return {program};
    std::vector<std::string> files;
    const std::string path = search_path(command);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        files.push_back(dir.empty() ? program : dir + "/" + program);
        if (end == std::string::npos) return files;
        start = end + 1;
    }
}

// The null-terminated pointer array execve wants, over strings that outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Everything the child needs between its start and exec, prepared beforehand:
// the child may only make system calls (it shares this process's memory).
struct Launch {
    std::vector<char*> files;  // where the program may be, in order
    std::vector<char*> argv;
    char** envp;
    int out = -1;  // the new standard output, or -1 to inherit ours
    int err = -1;  // the new standard error, or -1 to inherit ours
    int report = -1;  // where the child writes the errno of a failed start
    pid_t parent = 0;
};

// Makes `fd` the child's descriptor `target`, open across exec.
bool move_to(int fd, int target) {
    if (fd < 0) return true;
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// The child between vfork and exec. It gets the signal state of a freshly
// started program (default dispositions for what this process handles, and
// for SIGPIPE and SIGXFSZ, which Python ignores; nothing blocked), is killed
// when the thread that started it ends, also when that already happened, and
// then runs the program: each file in turn, as execvp does, reporting the
// first error other than a missing file (or the last error) when none runs.
[[noreturn]] void become_program(const Launch& launch) noexcept {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0) continue;
        bool ignored_by_python = signal == SIGPIPE || signal == SIGXFSZ;
        if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && !ignored_by_python)) continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (error == 0 && ::getppid() != launch.parent) ::_exit(127);
    if (error == 0 && !(move_to(launch.out, STDOUT_FILENO) && move_to(launch.err, STDERR_FILENO))) error = errno;
    if (error == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (char* const* file = launch.files.data(); *file != nullptr; ++file) {
            ::execve(*file, launch.argv.data(), launch.envp);
            if (error == 0 && errno != ENOENT && errno != ENOTDIR) error = errno;
        }
        if (error == 0) error = errno;
    }
    while (::write(launch.report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Starts the child; returns in this process only once it has run its program
// or given up. All signals stay blocked meanwhile, so that no handler of this
// process runs in the child.
pid_t start(const Launch& launch) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid = ::vfork();
    if (pid == 0) become_program(launch);
    int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return pid;
}

timespec to_timespec(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

// Whether the kernel refuses a pidfd call outright: it predates pidfds, or a
// seccomp profile forbids them. Such a host gets the waiting thread instead.
bool refused(int error) { return error == ENOSYS || error == EPERM; }

// What tells this process that its child has ended: a descriptor that becomes
// readable then, while the child is still waiting to be reaped (so its pid
// stays its own until `Child::reap`). A pidfd where the kernel gives one;
// elsewhere an eventfd that a thread of its own sets once waitid (without
// reaping) has seen the child end. That thread runs with every signal blocked,
// so the signals of this process go to its other threads.
class EndNotice {
public:
    explicit EndNotice(pid_t pid) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            fd_ = Fd(pidfd);
            return;
        }
        if (!refused(errno)) fail();
        int event = ::eventfd(0, EFD_CLOEXEC);
        if (event < 0) fail();
        fd_ = Fd(event);
        start_waiter(pid);
    }
    EndNotice(const EndNotice&) = delete;
    EndNotice& operator=(const EndNotice&) = delete;
    ~EndNotice() { wait(); }

    int fd() const { return fd_.get(); }
    bool is_pidfd() const { return !waiter_.joinable(); }

    // Blocks until the child has ended (at once once `fd` was readable).
    void wait() {
        if (waiter_.joinable()) waiter_.join();
    }

    // Stops watching a child that may never end: the waiting thread goes on
    // alone, with a descriptor of its own.
    void abandon() {
        if (waiter_.joinable()) waiter_.detach();
    }

private:
    void start_waiter(pid_t pid) {
        Fd own(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!own) fail();
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            waiter_ = std::thread(notify_end, pid, std::move(own));
        } catch (const std::system_error& e) {
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw OsError(e.code().value());
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    static void notify_end(pid_t pid, Fd event) noexcept {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        const std::uint64_t one = 1;
        while (::write(event.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    Fd fd_;
    std::thread waiter_;
};

// A started child, known by its pid and its end notice. Unless it has been
// reaped, the destructor ends it: a short wait for it to end by itself (it may
// have had the terminal's signal), then SIGTERM, another short wait, then
// SIGKILL. It is reaped only after its end was noticed, so every signal it is
// sent reaches it and no process that has taken over its pid. A child that may
// not be signalled (it took another user's identity), or that SIGKILL does not
// end within a second, is given up on and left unreaped.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid), notice_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (reaped_) return;
        if (!ends_within(END_GRACE)) {
            send(SIGTERM);
            if (!ends_within(END_GRACE) && !(send(SIGKILL) && ends_within(KILL_WAIT))) {
                notice_.abandon();
                return;
            }
        }
        collect();
    }

    // Readable once the child has ended.
    int end_fd() const { return notice_.fd(); }

    // Collects the ended child's status: its exit code, or -N for signal N.
    int reap() {
        std::optional<int> status = collect();
        if (!status) fail();
        return *status;
    }

private:
    // Waits for the child's end and reaps it; none when it cannot be waited for.
    std::optional<int> collect() noexcept {
        notice_.wait();
        siginfo_t info{};
        int rc = 0;
        do rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
        while (rc != 0 && errno == EINTR);
        reaped_ = true;
        if (rc != 0) return std::nullopt;
        return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    }

    // Sends `signal`; false when the child may not be signalled.
    bool send(int signal) const {
        if (notice_.is_pidfd()) {
            if (::syscall(SYS_pidfd_send_signal, notice_.fd(), signal, nullptr, 0) == 0) return true;
            if (!refused(errno)) return true;  // it has ended
        }
        return ::kill(pid_, signal) == 0 || errno != EPERM;  // not reaped yet: the pid is still the child's
    }

    bool ends_within(Clock::duration limit) const {
        const auto deadline = Clock::now() + limit;
        pollfd fd{notice_.fd(), POLLIN, 0};
        for (;;) {
            timespec timeout = to_timespec(deadline - Clock::now());
            int ready = ::ppoll(&fd, 1, &timeout, nullptr);
            if (ready > 0) return true;
            if (ready == 0 || errno != EINTR) return false;
        }
    }

    pid_t pid_;
    EndNotice notice_;
    bool reaped_ = false;
};

// Kills and reaps a child that could not be watched, and throws the error.
[[noreturn]] void abandon(pid_t pid, const OsError& error) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw error;
}

Child spawn(const Command& command, Pipe* out, Pipe* err) {
    if (command.argv.empty()) throw std::invalid_argument("empty argument list");
    std::vector<std::string> files = program_files(command);
    Launch launch;
    launch.files = c_strings(files);
    launch.argv = c_strings(command.argv);
    std::vector<char*> envp;
    if (command.env) envp = c_strings(command.env->entries());
    launch.envp = command.env ? envp.data() : environ;
    if (out != nullptr) launch.out = out->write.get();
    if (err != nullptr) launch.err = err->write.get();
    Pipe report = make_pipe();
    launch.report = report.write.get();
    launch.parent = ::getpid();

    pid_t pid = start(launch);
    if (pid < 0) fail();
    report.write.reset();
    int start_error = 0;
    ssize_t n = 0;
    do n = ::read(report.read.get(), &start_error, sizeof start_error);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        throw SpawnError(start_error, command.argv[0]);
    }
    // The child stays a zombie until it is reaped, so its pid cannot be reused here.
    try {
        return Child(pid);
    } catch (const OsError& error) {
        abandon(pid, error);
    }
}

// Reads what the pipe holds into `buffer`; closes the pipe at its end.
void drain(Fd& pipe, std::string& buffer) {
    std::size_t size = buffer.size();
    buffer.resize(size + READ_CHUNK);
    ssize_t n = ::read(pipe.get(), buffer.data() + size, READ_CHUNK);
    buffer.resize(size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) pipe.reset();
    if (n < 0 && errno != EINTR && errno != EAGAIN) fail();
}

void call(const std::function<void()>& hook) {
    if (hook) hook();
}

// The first tick after `now` on the schedule that `tick` is on: a late tick
// moves none of those after it.
Clock::time_point next_after(Clock::time_point tick, Clock::time_point now) {
    while (tick <= now) tick += TICK;
    return tick;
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
        if (running) watch_fd(child.end_fd());
        if (out) watch_fd(out.get());
        if (err) watch_fd(err.get());

        timespec timeout = to_timespec(next_tick - Clock::now());
        int ready = ::ppoll(fds, count, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) fail();
        bool interrupted = ready < 0;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == child.end_fd()) {
                returncode = child.reap();
                running = false;
                call(watch.ended);
            } else if (fds[i].fd == out.get()) {
                drain(out, result.out);
            } else {
                drain(err, result.err);
            }
        }
        if (Clock::now() >= next_tick) {
            call(watch.check);
            if (running) call(watch.tick);
            next_tick = next_after(next_tick, Clock::now());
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

bool on_search_path(const std::string& program) {
    for (const std::string& file : program_files(Command({program}))) {
        struct stat status;
        if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(file.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

}  // namespace kirto::process
