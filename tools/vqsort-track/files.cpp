// Files: whole reads, and writes that never leave a partial file under the final name.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vqtrack {

namespace {
// Read buffer for whole files.
constexpr size_t kReadChunk = 1 << 16;
}  // namespace

bool ReadFileBytes(const std::string& path, std::unique_ptr<char[]>* bytes, size_t* size,
                   std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    // A regular file's size, and one byte more so that the read that finds its end has room;
    // anything else (a FIFO, a file that grows meanwhile) doubles the buffer as it comes.
    struct stat st;
    size_t capacity = kReadChunk;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = static_cast<size_t>(st.st_size) + 1;
    std::unique_ptr<char[]> buffer(new char[capacity]);
    size_t used = 0;
    int err = 0;
    for (;;) {
        if (used == capacity) {
            std::unique_ptr<char[]> larger(new char[2 * capacity]);
            std::memcpy(larger.get(), buffer.get(), used);
            buffer.swap(larger);
            capacity *= 2;
        }
        const ssize_t n = read(fd, buffer.get() + used, capacity - used);
        if (n > 0) {
            used += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    close(fd);
    if (err != 0) {
        *error = path + ": cannot read: " + std::strerror(err);
        return false;
    }
    *bytes = std::move(buffer);
    *size = used;
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    if (!ReadFileBytes(path, &bytes, &size, error)) return false;
    text->assign(bytes.get(), size);
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool MakeDirs(const std::string& path, std::string* error) {
    if (path.empty() || IsDirectory(path)) return true;
    size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && !IsDirectory(part)) {
            struct stat st;
            // Something else under that name: mkdir would only say "File exists".
            const int err = stat(part.c_str(), &st) == 0           ? ENOTDIR
                            : mkdir(part.c_str(), 0777) == 0       ? 0
                            : errno == EEXIST && IsDirectory(part) ? 0
                                                                   : errno;
            if (err != 0) {
                *error = path + ": cannot create directory: " + std::strerror(err);
                return false;
            }
        }
        if (pos == std::string::npos) return true;
    }
}

namespace {

// Symbolic links followed on the way to an output's real name, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;
// Temporary names tried beside an output before giving up.
constexpr int kMaxTempNames = 100;
const char kRefusedHint[] = "; results go to a file, a FIFO or a character device";

std::string CannotWrite(const std::string& path, int err) {
    return path + ": cannot write: " + std::strerror(err);
}

// The name at the end of `path`'s chain of symbolic links, or `path` itself; it need not exist
// (a dangling link names the file to create). `st` is that name's lstat when `exists`.
bool ResolveOutput(const std::string& path, std::string* target, bool* exists, struct stat* st,
                   std::string* error) {
    std::string p = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        if (lstat(p.c_str(), st) != 0) {
            if (errno != ENOENT) {
                *error = CannotWrite(path, errno);
                return false;
            }
            *exists = false;
            *target = p;
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            *target = p;
            return true;
        }
        std::vector<char> buf(static_cast<size_t>(st->st_size > 0 ? st->st_size : 255) + 1);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) {
            *error = CannotWrite(path, errno);
            return false;
        }
        const std::string link(buf.data(), static_cast<size_t>(n));
        p = !link.empty() && link[0] == '/' ? link : JoinPath(DirName(p), link);
    }
    *error = CannotWrite(path, ELOOP);
    return false;
}

// Why `st` cannot take a result, or "" when it can.
std::string RefusedKind(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (S_ISBLK(st.st_mode)) return "is a block device";
    if (S_ISSOCK(st.st_mode)) return "is a socket";
    return "";
}

bool WriteAll(int fd, const std::string& text, int* err) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A FIFO or a character device takes the text as it is, in place: it has no contents to
// replace, and renaming a file over it would destroy the node.
// FIFOs opened for writing before the work (CheckOutputTarget), by the name given, until their
// text is written: closing one would show its reader an end of file. Results are written on
// several threads, hence the lock.
std::map<std::string, int>& HeldFifos() {
    static std::map<std::string, int> held;
    return held;
}
std::mutex g_held_fifos_lock;

// The held descriptor of `path`, taken out of the held ones, or -1.
int TakeHeldFifo(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_held_fifos_lock);
    const auto held = HeldFifos().find(path);
    if (held == HeldFifos().end()) return -1;
    const int fd = held->second;
    HeldFifos().erase(held);
    return fd;
}

bool WriteThrough(const std::string& path, const std::string& text, std::string* error) {
    int fd = TakeHeldFifo(path);
    if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = CannotWrite(path, errno);
        return false;
    }
    int err = 0;
    const bool wrote = WriteAll(fd, text, &err);
    if (close(fd) != 0 && wrote) err = errno;
    if (!wrote || err != 0) {
        *error = CannotWrite(path, err);
        return false;
    }
    return true;
}

// A missing or regular file gets a complete new file under its name at once: the text goes to
// a fresh temporary beside it (in the same directory, so that the rename stays on one file
// system), which then replaces it. A file that was there keeps its permissions and, where the
// system allows, its owner.
bool WriteReplacing(const std::string& path, const std::string& target, const struct stat* old,
                    const std::string& text, std::string* error) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxTempNames && fd < 0; ++attempt) {
        tmp = target + ".tmp-" + std::to_string(static_cast<long>(getpid())) + "-" +
              std::to_string(attempt);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = CannotWrite(path, errno);
        return false;
    }
    if (old != nullptr) {
        if (old->st_uid != geteuid() || old->st_gid != getegid()) {
            // Only root may give a file away; elsewhere the new file stays the writer's own.
            const int ignored = fchown(fd, old->st_uid, old->st_gid);
            (void)ignored;
        }
        // After the owner: a change of owner clears the set-id bits.
        fchmod(fd, old->st_mode & 07777);
    }
    int err = 0;
    const bool wrote = WriteAll(fd, text, &err);
    if (close(fd) != 0 && wrote) err = errno;
    if (!wrote || err != 0) {
        *error = CannotWrite(path, err);
        unlink(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        *error = CannotWrite(path, errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool CheckOutputTarget(const std::string& path, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;  // to be created, or WriteFileAtomic says why
    std::lock_guard<std::mutex> lock(g_held_fifos_lock);
    if (S_ISFIFO(st.st_mode) && HeldFifos().count(path) == 0) {
        // Opening a FIFO for writing waits for a reader, for ever if none comes; without
        // waiting, the system says at once (ENXIO) that none is there. The open one is kept for
        // the write, so that its reader does not see an end of file meanwhile.
        const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            *error = errno == ENXIO
                         ? path + ": is a FIFO that nothing reads; start its reader first"
                         : CannotWrite(path, errno);
            return false;
        }
        // The writes themselves wait for the reader as usual.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        HeldFifos()[path] = fd;
        return true;
    }
    const std::string refused = RefusedKind(st);
    if (refused.empty()) return true;
    *error = path + ": " + refused + kRefusedHint;
    return false;
}

bool WriteFileAtomic(const std::string& path, const std::string& text, std::string* error) {
    if (!MakeDirs(DirName(path), error)) return false;
    // What the name leads to, as the kernel follows it: this also sees through the links under
    // /proc/self/fd (/dev/stdout), whose text names no file (e.g. "pipe:[1234]").
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return WriteThrough(path, text, error);
        if (!S_ISREG(st.st_mode)) {
            *error = path + ": " + RefusedKind(st) + kRefusedHint;
            return false;
        }
        // The file's own name, for the temporary beside it and the rename.
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) {
            *error = CannotWrite(path, errno);
            return false;
        }
        const std::string target = real;
        std::free(real);
        return WriteReplacing(path, target, &st, text, error);
    }
    if (errno != ENOENT) {
        *error = CannotWrite(path, errno);
        return false;
    }
    // Nothing there yet, or a dangling link: the file to create is the one its chain names, in
    // folders made as for a plain path.
    std::string target;
    bool exists = false;
    if (!ResolveOutput(path, &target, &exists, &st, error)) return false;
    if (target != path && !MakeDirs(DirName(target), error)) return false;
    return WriteReplacing(path, target, nullptr, text, error);
}

bool WriteStandardOutput(const std::string& text, std::string* error) {
    int err = 0;
    if (WriteAll(STDOUT_FILENO, text, &err)) return true;
    *error = std::string("standard output: cannot write: ") + std::strerror(err);
    return false;
}

std::string OutputName(const std::string& path) {
    // The end of the chain of links, when the name is one.
    std::string name = path;
    bool exists = false;
    struct stat st;
    std::string ignored;
    if (!ResolveOutput(path, &name, &exists, &st, &ignored)) name = path;
    // Its folder as the system names it: the longest leading part that exists, through
    // realpath, and the rest spelt plainly ("." dropped, ".." taking back a part).
    std::vector<std::string> rest;
    std::string dir = DirName(name);
    std::string base = name.substr(name.find_last_of('/') + 1);
    char* real = nullptr;
    while ((real = realpath(dir.c_str(), nullptr)) == nullptr) {
        const std::string up = DirName(dir);
        rest.push_back(dir.substr(dir.find_last_of('/') + 1));
        if (up == dir) break;
        dir = up;
    }
    std::string out = real != nullptr ? real : dir;
    std::free(real);
    for (auto part = rest.rbegin(); part != rest.rend(); ++part) {
        if (*part == "." || part->empty()) continue;
        if (*part == "..") {
            out = DirName(out);
        } else {
            out = JoinPath(out, *part);
        }
    }
    return JoinPath(out, base);
}

TargetId IdentifyTarget(const std::string& path) {
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    return TargetId{exists, exists ? static_cast<unsigned long long>(st.st_dev) : 0,
                    exists ? static_cast<unsigned long long>(st.st_ino) : 0, OutputName(path)};
}

bool SameTarget(const std::string& a, const std::string& b) {
    return SameFile(a, b) || OutputName(a) == OutputName(b);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace vqtrack
