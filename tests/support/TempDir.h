// Test support: a fresh temporary directory per test, removed with everything in it.
#ifndef VQSORT_TESTS_TEMPDIR_H
#define VQSORT_TESTS_TEMPDIR_H

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tempdir {

// mkdtemp'd under $TMPDIR (or /tmp). Whatever a test leaves in it (files, folders, links,
// FIFOs) goes when it goes out of scope; links are removed, never followed.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vqsort_test_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // A path inside: "<dir>/<name>".
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // The directory as a file-name prefix: "<dir>/<leaf>".
    std::string Prefix(const std::string& leaf) const { return path_ + "/" + leaf; }

    // Names of the entries in the directory, sorted.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        DIR* d = opendir(path_.c_str());
        if (d == nullptr) return out;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};

}  // namespace tempdir

#endif  // VQSORT_TESTS_TEMPDIR_H
