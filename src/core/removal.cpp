#include "core/removal.hpp"
#include "core/directory.hpp"
#include "core/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace kirto::removal {

// A removal that failed: the errno and the path, relative to the working
// directory. The first one is thrown as an OsError.
struct Failure {
    int error;
    std::string path;
};

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr unsigned MAX_WORKERS = 8;
constexpr auto WORK_ALONE = std::chrono::milliseconds(2);

using Entry = DirectoryEntry;

// Opens a directory below `dirfd` without following a symbolic link in its place.
int open_directory(int dirfd, const std::string& name) {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A real directory, not a symbolic link to one.
bool is_directory(int dirfd, const Entry& entry) {
    if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
    struct stat status;
    return ::fstatat(dirfd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

std::string child_path(const std::string& parent, const std::string& name) {
    return parent == "." ? name : parent + "/" + name;
}

bool matches(Target target, std::string_view name) {
    if (target == Target::caches) return name == "__pycache__";
    return name.ends_with(".pyc");
}

// An open directory whose entries are being worked on. The jobs below it hold
// it, so its descriptor stays open until the last of them has opened its own.
struct Directory {
    Fd fd;
    std::string path;
    // Set for a directory of a tree being removed: the directory it is removed
    // from (none for the working directory), its name there, and how much work
    // inside it is unfinished (its listing, plus each subdirectory still there).
    bool removing = false;
    std::shared_ptr<Directory> parent;
    std::string name;
    std::atomic<int> unfinished{1};

    // `open` counts the directories open at once.
    Directory(int descriptor, std::string directory_path, std::atomic<int>& open)
        : fd(descriptor), path(std::move(directory_path)), open_(open) {
        ++open_;
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() { --open_; }

private:
    std::atomic<int>& open_;
};

int descriptor_of(const std::shared_ptr<Directory>& directory) {
    return directory ? directory->fd.get() : AT_FDCWD;
}

// Works through the directory `name` below `dirfd` one level at a time,
// holding two descriptors at most however deep the tree goes: it climbs back
// through "..", checking that it arrives where it came from. Without a target
// it removes the directory with everything in it, and entries that vanish
// meanwhile count as removed; with one it walks the tree as the parallel walk
// does (directories that vanish or cannot be listed are skipped) and removes
// the entries of the target kind. Returns the failure, if any.
class LevelByLevel {
public:
    // `keep_going` is asked before each level; when it answers false the work stops.
    LevelByLevel(int dirfd, std::string path, std::optional<Target> target, std::function<bool()> keep_going)
        : top_(dirfd), path_(std::move(path)), target_(target), keep_going_(std::move(keep_going)) {}

    std::optional<Failure> run(const std::string& name) {
        if (!descend(top_, name)) return failure_;
        while (!levels_.empty() && keep_going_()) {
            Level& level = levels_.back();
            if (level.subdirectories.empty()) {
                if (!climb()) return failure_;
                continue;
            }
            std::string subdirectory = std::move(level.subdirectories.back());
            level.subdirectories.pop_back();
            if (!descend(current_.get(), subdirectory)) return failure_;
        }
        return std::nullopt;
    }

private:
    struct Level {
        std::string name;
        dev_t device;
        ino_t inode;
        std::size_t parent_path_length;  // of current_path_ in the level above
        std::vector<std::string> subdirectories;  // still to go through
    };

    bool removing() const { return !target_; }

    // Enters `name` below `from` and deals with its entries: the files to remove
    // go at once, the subdirectories to go through are noted.
    bool descend(int from, const std::string& name) {
        std::string path = levels_.empty() ? path_ : current_path_ + "/" + name;
        Fd fd(open_directory(from, name));
        if (!fd) return !removing() || errno == ENOENT || fail(errno == ELOOP ? ENOTDIR : errno, path);
        struct stat status;
        if (::fstat(fd.get(), &status) != 0) return fail(errno, path);
        Level level{name, status.st_dev, status.st_ino, current_path_.size(), {}};
        std::vector<Entry> entries;
        if (int error = list_directory(fd.get(), entries); error != 0)
            return !removing() || error == ENOENT || fail(error, path);
        for (const Entry& entry : entries)
            if (!deal_with(fd.get(), entry, path, level)) return false;
        levels_.push_back(std::move(level));
        current_ = std::move(fd);
        current_path_ = std::move(path);
        return true;
    }

    // `directory`: the path of the directory that holds the entry.
    bool deal_with(int fd, const Entry& entry, const std::string& directory, Level& level) {
        if (!removing() && !matches(*target_, entry.name)) {
            if (is_directory(fd, entry)) level.subdirectories.push_back(entry.name);
            return true;
        }
        if (removing() && is_directory(fd, entry)) {
            level.subdirectories.push_back(entry.name);
            return true;
        }
        if (target_ == Target::caches) {
            failure_ = LevelByLevel(fd, directory + "/" + entry.name, std::nullopt, keep_going_).run(entry.name);
            return !failure_;
        }
        return ::unlinkat(fd, entry.name.c_str(), 0) == 0 || errno == ENOENT || fail(errno, directory + "/" + entry.name);
    }

    // Leaves the current directory, done with, for its parent; removes it there
    // when removing the tree.
    bool climb() {
        const Level& level = levels_.back();
        const std::string& path = current_path_;
        Fd parent;
        if (levels_.size() > 1) {
            parent = Fd(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!parent) return fail(errno, path);
            struct stat status;
            bool same = ::fstatat(parent.get(), level.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        status.st_dev == level.device && status.st_ino == level.inode;
            if (!same && removing()) return fail(ENOENT, path);
            if (!same) {  // moved away: the walk has lost its way back and ends here
                levels_.clear();
                return true;
            }
        }
        int from = parent ? parent.get() : top_;
        if (removing() && ::unlinkat(from, level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return fail(errno, path);
        current_path_.resize(level.parent_path_length);
        levels_.pop_back();
        current_ = std::move(parent);
        return true;
    }

    bool fail(int error, const std::string& path) {
        failure_ = Failure{error, path};
        return false;
    }

    int top_;
    std::string path_;  // of the top directory
    std::optional<Target> target_;
    std::function<bool()> keep_going_;
    std::vector<Level> levels_;  // from the top directory down to the current one
    Fd current_;
    std::string current_path_;  // of the current directory
    std::optional<Failure> failure_;
};

struct Job {
    enum class Kind { walk, remove } kind;
    std::shared_ptr<Directory> parent;  // none: the working directory
    std::string name;
    std::string path;
};

// A quarter of the open-file limit: the rest stays for the process's other
// descriptors and for the workers' one-level-at-a-time removals.
int directory_budget_of_limit() {
    constexpr int UNLIMITED_BUDGET = 4096;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UNLIMITED_BUDGET;
    return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / 4, 8, UNLIMITED_BUDGET));
}

}  // namespace

struct Remover::State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable done;
    std::vector<Job> jobs;       // taken from the back: depth first, few descriptors open
    std::size_t unfinished = 0;  // jobs queued or running
    bool shutting_down = false;
    std::atomic<bool> stopped{false};
    std::optional<Failure> failure;
    Target target = Target::caches;
    std::atomic<int> open_directories{0};
    // Beyond this many directories open at once, a tree is walked or removed one
    // level at a time (LevelByLevel), so that no depth runs out of descriptors.
    int directory_budget = directory_budget_of_limit();

    void push(Job job) {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        ++unfinished;
        work_ready.notify_one();
    }

    void fail(int error, const std::string& path) {
        std::lock_guard lock(mutex);
        if (!failure) failure = Failure{error, path};
        stopped = true;
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                work_ready.wait(lock, [this] { return shutting_down || !jobs.empty(); });
                if (shutting_down) return;
                job = std::move(jobs.back());
                jobs.pop_back();
            }
            run(std::move(job));
            std::lock_guard lock(mutex);
            if (--unfinished == 0) done.notify_all();
        }
    }

    // Set while the calling thread works alone: its poll, asked every
    // POLL_INTERVAL from inside the jobs, and whether it asked to stop.
    const std::function<bool()>* alone_poll = nullptr;
    std::chrono::steady_clock::time_point next_poll;
    bool interrupted = false;

    // Whether a job goes on with its next entry.
    bool keep_going() {
        if (alone_poll != nullptr && std::chrono::steady_clock::now() >= next_poll) {
            next_poll = std::chrono::steady_clock::now() + POLL_INTERVAL;
            if (!(*alone_poll)()) {
                interrupted = true;
                stopped = true;
            }
        }
        return !stopped;
    }

    // Runs the queued jobs on the calling thread for up to `time` (the job at
    // work then is finished), polling as the wait for the workers does.
    void work_alone(const std::function<bool()>& poll, std::chrono::steady_clock::duration time) {
        const auto until = std::chrono::steady_clock::now() + time;
        alone_poll = &poll;
        next_poll = std::chrono::steady_clock::now() + POLL_INTERVAL;
        while (std::chrono::steady_clock::now() < until && run_next()) {
        }
        alone_poll = nullptr;
    }

    bool has_work() {
        std::lock_guard lock(mutex);
        return unfinished > 0;
    }

    void run(Job job) {
        if (keep_going()) job.kind == Job::Kind::walk ? walk(std::move(job)) : remove(std::move(job));
    }

    // Runs one queued job on the calling thread; false when none is queued.
    bool run_next() {
        Job job;
        {
            std::lock_guard lock(mutex);
            if (jobs.empty()) return false;
            job = std::move(jobs.back());
            jobs.pop_back();
        }
        run(std::move(job));
        std::lock_guard lock(mutex);
        if (--unfinished == 0) done.notify_all();
        return true;
    }

    void walk(Job job) {
        int fd = open_directory(descriptor_of(job.parent), job.name);
        if (fd < 0) return;  // vanished or not listable: skipped
        auto directory = std::make_shared<Directory>(fd, std::move(job.path), open_directories);
        job.parent.reset();
        std::vector<Entry> entries;
        if (list_directory(fd, entries) != 0) return;
        for (const Entry& entry : entries) {
            if (!keep_going()) return;
            std::string path = child_path(directory->path, entry.name);
            if (!matches(target, entry.name)) {
                if (!is_directory(fd, entry)) continue;
                if (open_directories < directory_budget) {
                    push({Job::Kind::walk, directory, entry.name, std::move(path)});
                } else if (auto deeper = LevelByLevel(fd, path, target, [this] { return keep_going(); }).run(entry.name)) {
                    return fail(deeper->error, deeper->path);
                }
            } else if (target == Target::caches) {
                push({Job::Kind::remove, directory, entry.name, std::move(path)});
            } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
                return fail(errno, path);
            }
        }
    }

    // An entry that vanishes while it is being removed (another removal of the
    // same tree at work) counts as removed.
    void remove(Job job) {
        int fd = open_directory(descriptor_of(job.parent), job.name);
        if (fd < 0 && errno == ENOENT) return finish(std::move(job.parent));
        // A symbolic link is never followed into: it is not a directory here.
        if (fd < 0) return fail(errno == ELOOP ? ENOTDIR : errno, job.path);
        auto directory = std::make_shared<Directory>(fd, std::move(job.path), open_directories);
        directory->removing = true;
        directory->parent = std::move(job.parent);
        directory->name = std::move(job.name);
        std::vector<Entry> entries;
        if (int error = list_directory(fd, entries); error != 0 && error != ENOENT)
            return fail(error, directory->path);
        for (const Entry& entry : entries) {
            if (!keep_going()) return;
            std::string path = child_path(directory->path, entry.name);
            if (!is_directory(fd, entry)) {
                if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno, path);
            } else if (open_directories >= directory_budget) {
                if (auto deeper = LevelByLevel(fd, path, std::nullopt, [this] { return keep_going(); }).run(entry.name))
                    return fail(deeper->error, deeper->path);
            } else {
                ++directory->unfinished;
                push({Job::Kind::remove, directory, entry.name, std::move(path)});
            }
        }
        finish(std::move(directory));
    }

    // One piece of work inside `directory` is done; the last one removes it,
    // which may finish the directory above it in turn.
    void finish(std::shared_ptr<Directory> directory) {
        while (directory && directory->removing && --directory->unfinished == 0) {
            if (::unlinkat(descriptor_of(directory->parent), directory->name.c_str(), AT_REMOVEDIR) != 0 &&
                errno != ENOENT)
                return fail(errno, directory->path);
            directory = directory->parent;
        }
    }
};

Remover::Remover(std::function<bool()> poll) : poll_(std::move(poll)), state_(std::make_unique<State>()) {}

void Remover::start_workers() {
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_WORKERS);
    for (unsigned i = 0; i < count; ++i) {
        try {
            workers_.emplace_back([state = state_.get()] { state->work(); });
        } catch (const std::system_error&) {
            if (workers_.empty()) throw;
            break;  // fewer workers do the same work
        }
    }
}

Remover::~Remover() {
    {
        std::lock_guard lock(state_->mutex);
        state_->shutting_down = true;
        state_->stopped = true;
    }
    state_->work_ready.notify_all();
}

void Remover::remove_tree(const std::string& path) {
    state_->push({Job::Kind::remove, nullptr, path, path});
    work_through();
}

void Remover::remove_below_working_directory(Target target) {
    {
        std::lock_guard lock(state_->mutex);
        state_->target = target;
    }
    state_->push({Job::Kind::walk, nullptr, ".", "."});
    work_through();
}

// The calling thread works alone for a moment, which is all that a small tree
// takes; only work that goes on longer gets the workers.
void Remover::work_through() {
    if (workers_.empty()) {
        state_->work_alone(poll_, WORK_ALONE);
        if (state_->interrupted) throw Interrupted{};
        if (state_->has_work()) start_workers();
    }
    wait_until_done();
}

void Remover::wait_until_done() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    auto finished = [&state] { return state.unfinished == 0; };
    while (!state.done.wait_for(lock, POLL_INTERVAL, finished)) {
        lock.unlock();
        bool go_on = poll_();
        lock.lock();
        if (!go_on) {
            state.stopped = true;
            state.done.wait(lock, finished);
            throw Interrupted{};
        }
    }
    if (state.failure) throw OsError(state.failure->error, state.failure->path);
}

bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::vector<std::string> names_ending_in(std::string_view suffix) {
    std::vector<std::string> names;
    Fd fd(open_directory(AT_FDCWD, "."));
    std::vector<Entry> entries;
    if (fd.get() < 0 || list_directory(fd.get(), entries) != 0) return names;
    for (Entry& entry : entries)
        if (!entry.name.starts_with('.') && entry.name.ends_with(suffix)) names.push_back(std::move(entry.name));
    return names;
}

}  // namespace kirto::removal
