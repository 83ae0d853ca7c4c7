// The file-system side of the tool: whole files read in, results written so that no reader
// ever sees half of one, output targets checked before any work, and path helpers.
#ifndef VQSORT_TRACK_FILES_H
#define VQSORT_TRACK_FILES_H

#include <memory>
#include <string>

namespace vqtrack {

// Reads the whole file into `text`. False with "PATH: cannot read: reason" in `error`.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);
// The same into a buffer of `*size` bytes (sized once for a regular file, not zeroed).
bool ReadFileBytes(const std::string& path, std::unique_ptr<char[]>* bytes, size_t* size,
                   std::string* error);

// Writes `text` to `path`, creating missing parent directories. Symbolic links are followed to
// the name they end at. A missing or regular file is written to a temporary beside it that is
// then renamed over it, so that a reader never sees a half-written file under the final name
// and a failed write leaves the old one as it was; a file that existed keeps its mode (and,
// when run as root, its owner). A FIFO or character device (/dev/stdout, /dev/null) is written
// in place. A directory, block device or socket is refused. False with "PATH: ..." in `error`.
bool WriteFileAtomic(const std::string& path, const std::string& text, std::string* error);
// False with "PATH: is a ...; ..." when WriteFileAtomic would refuse `path` for what it is, so
// that a run can stop before any work. A FIFO must have a reader already ("PATH: is a FIFO that
// nothing reads; ..."); it is opened here, without waiting, and held open for the write.
bool CheckOutputTarget(const std::string& path, std::string* error);
// True when both names exist and are one file (through links, hard links or other spellings).
bool SameFile(const std::string& a, const std::string& b);
// The name a write to `path` lands on: the end of its chain of symbolic links, in its folder
// as the system names it (symbolic folders resolved, "." and ".." taken out), whether or not
// the file or its folders exist yet.
std::string OutputName(const std::string& path);
// True when a write to either name lands on the same file: SameFile for names that exist,
// else OutputName for names to be created (two spellings of one new file).
bool SameTarget(const std::string& a, const std::string& b);
// What SameTarget compares, for comparing many names with many at once: the file a name
// leads to, when it exists, and OutputName. Two names are the same target when both exist as
// one file or their `name`s are equal.
struct TargetId {
    bool exists;
    unsigned long long device;
    unsigned long long inode;
    std::string name;
};
TargetId IdentifyTarget(const std::string& path);
// Writes `text` to file descriptor 1 (--out -). False with "standard output: cannot write:
// reason" in `error`.
bool WriteStandardOutput(const std::string& text, std::string* error);
// mkdir -p. False with "PATH: cannot create directory: reason" in `error`.
bool MakeDirs(const std::string& path, std::string* error);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
std::string DirName(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_FILES_H
