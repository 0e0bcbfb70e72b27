// A temporary folder for one test, removed with everything in it.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

class TempDir {
public:
    // base: the folder to create it in ($TMPDIR or /tmp by default).
    explicit TempDir(std::string base = std::string()) {
        if (base.empty()) {
            const char *env = getenv("TMPDIR");
            base = (env && *env) ? env : "/tmp";
        }
        std::string tmpl = base + "/vostrel_test_XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
        path_ = tmpl;
    }
    ~TempDir() {
        nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    static int RemoveEntry(const char *p, const struct stat *, int, struct FTW *) {
        remove(p);
        return 0;
    }
    std::string path_;
};

// Writes bytes to a file, replacing it.
inline void WriteFileBytes(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    size_t n = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    if (n != bytes.size()) throw std::runtime_error("cannot write " + path);
}

// The whole content of a file.
inline std::string ReadFileBytes(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot open " + path);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}
