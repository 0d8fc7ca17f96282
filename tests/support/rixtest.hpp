// Shared helpers of the test programs: temporary directories, running peer tools, files,
// loading a module as a host does, and catching output on standard error.
#ifndef RIXTEST_HPP
#define RIXTEST_HPP

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rixtest {

// A fresh directory under the system temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rixtest.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Runs a shell command line (test fixtures only); answers its exit status, stdout in *out.
inline int Run(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a peer program is on PATH.
inline bool HaveTool(const std::string &name) {
    return Run("command -v " + name + " >/dev/null") == 0;
}

inline std::vector<unsigned char> ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string &path, const void *data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
}

inline void WriteFile(const std::string &path, const std::vector<unsigned char> &data) {
    WriteFile(path, data.data(), data.size());
}

// Bytes of one row in the common pixel layout: rows padded to 32 bits.
inline size_t CommonStride(size_t width, size_t bitsPerPixel) { return (width * bitsPerPixel + 31) / 32 * 4; }

// A module loaded by name from the build's module folder, as a host loads it.
class Module {
public:
    explicit Module(const std::string &file) {
        std::string path = std::string(RIX_MODULE_DIR) + "/" + file;
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) error_ = dlerror();
    }
    ~Module() {
        if (handle_) dlclose(handle_);
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    bool ok() const { return handle_ != nullptr; }
    const std::string &error() const { return error_; }
    template <typename F>
    F get(const char *name) const {
        return handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    }

private:
    void *handle_ = nullptr;
    std::string error_;
};

// The dynamic symbols a shared library defines (nm -D --defined-only), sorted.
inline std::vector<std::string> ExportedSymbols(const std::string &file) {
    std::string out;
    Run("nm -D --defined-only '" + std::string(RIX_MODULE_DIR) + "/" + file +
            "' | awk '{print $3}' | grep -v '^$' | sort",
        &out);
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        if (nl > pos) names.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return names;
}

// Catches everything written to descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        saved_ = dup(2);
        char tmpl[] = "/tmp/rixstderr.XXXXXX";
        fd_ = mkstemp(tmpl);
        unlink(tmpl);
        dup2(fd_, 2);
    }
    ~StderrCapture() { restore(); }
    // Restores descriptor 2 and answers what was written.
    std::string text() {
        restore();
        std::string s;
        lseek(fd_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    int fd_ = -1;
};

// Bytes that end where a page without access begins, so that a read past them faults at once in
// every build (not only under AddressSanitizer).
class GuardedBytes {
public:
    GuardedBytes(const void *data, size_t size) : size_(size) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<unsigned char *>(m);
        mprotect(base_ + page_, page_, PROT_NONE);
        if (size) std::memcpy(get(), data, size);
    }
    ~GuardedBytes() { munmap(base_, 2 * page_); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    unsigned char *get() const { return base_ + page_ - size_; }
    size_t size() const { return size_; }

private:
    unsigned char *base_ = nullptr;
    size_t page_ = 0, size_ = 0;
};

// Runs fn in a child process and answers its exit code; -1 when the child ended by a signal, -2
// when it had not ended after `seconds` (it is then killed). For calls that could block forever.
inline int RunInChild(const std::function<int()> &fn, int seconds = 5) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -3;
    if (pid == 0) _exit(fn());
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

// Attribute ids a test walks through when every id must be tried: the common and module ranges with
// some room on either side.
inline std::vector<uint32_t> AttributeIdsToTry() {
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id <= 120; ++id) ids.push_back(id);
    for (uint32_t id = 1999; id <= 2003; ++id) ids.push_back(id);
    for (uint32_t id = 2999; id <= 3006; ++id) ids.push_back(id);
    return ids;
}

// A read-only descriptor of a file, closed with the object.
class Fd {
public:
    explicit Fd(const std::string &path, int flags = O_RDONLY, int mode = 0644)
        : fd_(open(path.c_str(), flags | O_CLOEXEC, mode)) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace rixtest

#endif
