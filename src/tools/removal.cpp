#include "tools/removal.hpp"
#include "tools/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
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
namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr unsigned MAX_WORKERS = 8;
constexpr auto WORK_ALONE = std::chrono::milliseconds(2);

struct Entry {
    std::string name;
    unsigned char type;  // DT_* of the listing
};

// Reads the whole listing of an open directory, without "." and "..".
// Returns 0, or the errno of a failed read.
int list_directory(int fd, std::vector<Entry>& entries) {
    alignas(dirent64) char buffer[32768];
    for (;;) {
        ssize_t size = ::getdents64(fd, buffer, sizeof buffer);
        if (size < 0) return errno;
        if (size == 0) return 0;
        for (ssize_t offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
        }
    }
}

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

    Directory(int descriptor, std::string directory_path) : fd(descriptor), path(std::move(directory_path)) {}
};

int descriptor_of(const std::shared_ptr<Directory>& directory) {
    return directory ? directory->fd.get() : AT_FDCWD;
}

struct Job {
    enum class Kind { walk, remove } kind;
    std::shared_ptr<Directory> parent;  // none: the working directory
    std::string name;
    std::string path;
};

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

    void run(Job job) {
        if (!stopped) job.kind == Job::Kind::walk ? walk(std::move(job)) : remove(std::move(job));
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
        auto directory = std::make_shared<Directory>(fd, std::move(job.path));
        job.parent.reset();
        std::vector<Entry> entries;
        if (list_directory(fd, entries) != 0) return;
        for (const Entry& entry : entries) {
            if (stopped) return;
            std::string path = child_path(directory->path, entry.name);
            if (!matches(target, entry.name)) {
                if (is_directory(fd, entry)) push({Job::Kind::walk, directory, entry.name, std::move(path)});
            } else if (target == Target::caches) {
                push({Job::Kind::remove, directory, entry.name, std::move(path)});
            } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0) {
                return fail(errno, path);
            }
        }
    }

    void remove(Job job) {
        int fd = open_directory(descriptor_of(job.parent), job.name);
        // A symbolic link is never followed into: it is not a directory here.
        if (fd < 0) return fail(errno == ELOOP ? ENOTDIR : errno, job.path);
        auto directory = std::make_shared<Directory>(fd, std::move(job.path));
        directory->removing = true;
        directory->parent = std::move(job.parent);
        directory->name = std::move(job.name);
        std::vector<Entry> entries;
        if (int error = list_directory(fd, entries)) return fail(error, directory->path);
        for (const Entry& entry : entries) {
            if (stopped) return;
            std::string path = child_path(directory->path, entry.name);
            if (is_directory(fd, entry)) {
                ++directory->unfinished;
                push({Job::Kind::remove, directory, entry.name, std::move(path)});
            } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0) {
                return fail(errno, path);
            }
        }
        finish(std::move(directory));
    }

    // One piece of work inside `directory` is done; the last one removes it,
    // which may finish the directory above it in turn.
    void finish(std::shared_ptr<Directory> directory) {
        while (directory && directory->removing && --directory->unfinished == 0) {
            if (::unlinkat(descriptor_of(directory->parent), directory->name.c_str(), AT_REMOVEDIR) != 0)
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
    const auto alone_until = std::chrono::steady_clock::now() + WORK_ALONE;
    while (workers_.empty() && state_->run_next()) {
        if (std::chrono::steady_clock::now() >= alone_until) start_workers();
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
    if (state.failure) throw *state.failure;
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
