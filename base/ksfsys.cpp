// File names and file-system operations.
//
// '/' is the only separator; a backslash is an ordinary character of a file name and there are no
// drives or devices. Every function that writes a name into a caller's buffer checks the length first
// and answers KSERR_BUFFER_TOO_SMALL instead of writing past the end.
#include "ksfsys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ksascii.hpp"
#include "ksdatetime.h"
#include "ksmem.h"
#include "ksos.h"
#include "kssigpipe.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "ksfsys";

namespace {

constexpr size_t kPath = KSFSYS_PATH_SIZE;
constexpr size_t kFullName = KSFSYS_FULLNAME_SIZE;
constexpr uint32_t kAppendBuffer = 61440;
constexpr int kEraseAttempts = 300;
constexpr unsigned kEraseWaitMs = 200;

// Copies text into a buffer of `size` bytes; 49 when it does not fit (nothing written then).
KsRc Put(char *out, size_t size, const std::string &text) {
    if (text.size() >= size) return KSERR_BUFFER_TOO_SMALL;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return KS_OK;
}

bool StartsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool IsDataSetName(const char *name) { return KsFsysIsMvsName(name) || KsFsysIsDDName(name); }

// Directory part of a path (everything before the last '/', one trailing separator stripped, the
// root kept as "/") and the name part after it.
void Split(const std::string &path, std::string *dir, std::string *name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        if (dir) dir->clear();
        if (name) *name = path;
        return;
    }
    if (name) *name = path.substr(slash + 1);
    if (dir) {
        // The directory runs to the last slash; that one slash is the stripped separator.
        *dir = path.substr(0, slash);
        if (dir->empty()) *dir = "/";
    }
}

// The join of directory and name with one '/' between them.
std::string Join(const char *dir, const char *name) {
    std::string out;
    if (!dir) dir = "";
    if (!name) name = "";
    if (std::strlen(dir) > 4 && KsFsysIsMvsName(dir)) {
        out = dir;
        if (!out.empty() && out.back() == '\'') out.pop_back();
        if (!out.empty() && out.back() == '(') out.pop_back();
        if (*name) {
            out += '(';
            out += name;
            out += ')';
            if (out.find('\'') != std::string::npos) out += '\'';
        }
        return out;
    }
    if (*dir) {
        out = dir;
        if (out.size() > 1 && out.back() == '/') out.pop_back();
        if (*name && out.back() != '/') out += '/';
    }
    if (!out.empty())
        while (*name == '/') ++name;
    out += name;
    return out;
}

// Position of the extension's dot in the last component, or npos.
size_t ExtPos(const std::string &path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return dot;
    if (path.find('/', dot) != std::string::npos) return std::string::npos;
    return dot;
}

// errno of a failed file-system call as KsRc (the codes the system's own error would have given).
KsRc ErrnoRc(int err) {
    switch (err) {
    case 0: return KS_OK;
    case ENOENT:
    case ENOTDIR: return KSERR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return KSERR_ACCESS;
    case EEXIST: return KSERR_EXISTS;
    case EMFILE:
    case ENFILE:
    case ENOMEM: return KSERR_OUT_OF_RESOURCES;
    case EINVAL:
    case ENAMETOOLONG: return KSERR_ILLEGAL_PARAMETER;
    case EINTR: return KSERR_INTERRUPTED;
    case EBUSY:
    case ETXTBSY: return KSERR_FILE_SHARING;
    default: return KSERR_ERROR;
    }
}

// Lexical absolute form of a path: the current directory in front of a relative path, "." and empty
// components dropped, ".." taking away the component before it (never above the root).
KsRc Absolute(const char *path, std::string &out) {
    std::string whole;
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return KSERR_ERROR;
        whole = cwd;
        whole += '/';
    }
    whole += path;
    std::string result;
    size_t pos = 0;
    while (pos <= whole.size()) {
        size_t next = whole.find('/', pos);
        if (next == std::string::npos) next = whole.size();
        std::string part = whole.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            size_t slash = result.rfind('/');
            result.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        result += '/';
        result += part;
    }
    out = result.empty() ? "/" : result;
    return KS_OK;
}

// OS/2 wildcard match: '*' any run of characters, '?' one character; a pattern ending in ".*" also
// matches a name without that dot, so "*.*" matches every name. Nothing else is special.
bool Match(const char *pattern, const char *name) {
    const char *starP = nullptr;
    const char *starN = nullptr;
    while (*name) {
        if (*pattern == '?' || (*pattern == *name && *pattern != '*')) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            starP = pattern++;
            starN = name;
        } else if (starP) {
            pattern = starP + 1;
            name = ++starN;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    if (*pattern == '\0') return true;
    // The end of the name may meet a trailing ".*" (or ".", ".**"...).
    if (*pattern == '.') {
        ++pattern;
        while (*pattern == '*') ++pattern;
        return *pattern == '\0';
    }
    return false;
}

// Kind of a directory entry: 2 directory, 4 regular file, 0 anything else. A symbolic link counts as
// the file it names, except that a link to a directory is never taken for one (walks do not follow
// directory links).
int EntryKind(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return KSFSYS_KIND_DIR;
    if (S_ISREG(st.st_mode)) return KSFSYS_KIND_FILE;
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return KSFSYS_KIND_FILE;
    return 0;
}

// Whether a search of `kind` delivers an entry of kind `entry` ("." and ".." count as directories).
bool Wanted(int32_t kind, int entry) {
    if (entry == 0) return false;
    if (kind == KSFSYS_KIND_FILE) return entry == KSFSYS_KIND_FILE;
    if (kind == KSFSYS_KIND_DIR) return entry == KSFSYS_KIND_DIR;
    return true;
}

// Reads the next entry of the search's directory that matches its pattern and kind into the find
// buffer; false at the end.
bool ReadMatch(KsFsysFind *find) {
    DIR *dir = static_cast<DIR *>(find->dirHandle);
    while (dirent *entry = readdir(dir)) {
        if (!Match(find->namePattern, entry->d_name)) continue;
        if (std::strlen(entry->d_name) >= sizeof find->findBuf.name) continue;
        int kind;
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
            kind = KSFSYS_KIND_DIR;
        else
            kind = EntryKind(Join(find->directory, entry->d_name));
        if (!Wanted(find->kind, kind)) continue;
        find->findBuf.kind = kind;
        std::strcpy(find->findBuf.name, entry->d_name);
        return true;
    }
    return false;
}

KsRc Walk(const char *pattern, int32_t recurse, KsFsysFileProc callback, void *user);

}  // namespace

extern "C" {

// ---- Name handling ----------------------------------------------------------------------------

KsRc KsFsysSplitPath(char *dir, char *name, const char *path) {
    if (!path) return KSERR_ILLEGAL_PARAMETER;
    std::string d, n;
    Split(path, &d, &n);
    if ((dir && d.size() >= kPath) || (name && n.size() >= kPath)) return KSERR_BUFFER_TOO_SMALL;
    if (dir) Put(dir, kPath, d);
    if (name) Put(name, kPath, n);
    return KS_OK;
}

KsRc KsFsysJoinPath(char *out, const char *dir, const char *name) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    return Put(out, kPath, Join(dir, name));
}

KsRc KsFsysAppendComponent(char *path, const char *part) {
    if (!path) return KSERR_ILLEGAL_PARAMETER;
    std::string out = path;
    if (!out.empty()) out += '/';
    if (part) out += part;
    return Put(path, kPath, out);
}

char *KsFsysFindExt(char *path) {
    if (!path) return nullptr;
    char *dot = std::strrchr(path, '.');
    if (!dot || std::strchr(dot, '/')) return nullptr;
    return dot;
}

KsRc KsFsysQueryExt(const char *path, char *ext) {
    if (!path || !*path || !ext) return KSERR_ILLEGAL_PARAMETER;
    std::string p = path;
    size_t dot = ExtPos(p);
    return Put(ext, kPath, dot == std::string::npos ? std::string() : p.substr(dot + 1));
}

KsRc KsFsysReplaceExt(char *out, const char *path, const char *ext) {
    if (!out || !path) return KSERR_ILLEGAL_PARAMETER;
    std::string p = path;
    size_t dot = ExtPos(p);
    if (dot != std::string::npos) p.erase(dot);
    if (ext && *ext) {
        p += '.';
        p += ext;
    }
    return Put(out, kPath, p);
}

KsRc KsFsysSetExt(char *out, const char *path, const char *ext, int32_t force) {
    if (!out || !path || !*path) return KSERR_ILLEGAL_PARAMETER;
    std::string p = path;
    if (ExtPos(p) != std::string::npos && !force) return Put(out, kPath, p);
    return KsFsysReplaceExt(out, path, ext);
}

char *KsFsysToBackslash(char *path) {
    if (!path) return nullptr;
    for (char *p = path; *p; ++p)
        if (*p == '/') *p = '\\';
    return path;
}

static int32_t StripLast(char *path, char c) {
    if (!path) return 0;
    size_t len = std::strlen(path);
    if (len == 0 || path[len - 1] != c) return 0;
    path[len - 1] = '\0';
    return 1;
}

int32_t KsFsysStripSlash(char *path) { return StripLast(path, '/'); }
int32_t KsFsysStripQuote(char *path) { return StripLast(path, '\''); }
int32_t KsFsysStripParen(char *path) { return StripLast(path, '('); }

int32_t KsFsysIsMvsName(const char *name) {
    return name && std::strlen(name) >= 5 && (StartsWith(name, "MVS:") || StartsWith(name, "mvs:"));
}

int32_t KsFsysIsDDName(const char *name) {
    return name && std::strlen(name) >= 6 && (StartsWith(name, "//DD:") || StartsWith(name, "//dd:"));
}

KsRc KsFsysSameName(const char *a, const char *b, int32_t *same) {
    if (!a || !*a) {
        KS_FATAL("Empty file name passed (1st)");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!b || !*b) {
        KS_FATAL("Empty file name passed (2nd)");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!same) {
        KS_FATAL("NULL pointer for address of bool passed");
        return KSERR_ILLEGAL_PARAMETER;
    }
    *same = ks::EqualIgnoringCase(a, b);
    return KS_OK;
}

KsRc KsFsysBuildName(char *out, const char *path, uint32_t flags, const char *dir, const char * /*device*/) {
    if (!out || !path) return KSERR_ILLEGAL_PARAMETER;
    // Host data-set names are complete as they are; there are no devices to put in front.
    if (IsDataSetName(path)) return Put(out, kPath, path);
    KsRc rc = KS_OK;
    std::string result;
    if ((flags & KSFSYS_BUILD_DIR) && path[0] != '/') {
        if (dir) {
            result = dir;
        } else {
            char cwd[kPath];
            if (KsFsysQueryCwd(cwd) == KS_OK)
                result = cwd;
            else
                rc = KSERR_ERROR;
        }
    }
    if (!result.empty()) {
        if (result.back() != '/') result += '/';
    }
    result += path;
    if (result.size() > 1 && result.back() == '/') result.pop_back();
    KsRc put = Put(out, kPath, result);
    return put != KS_OK ? put : rc;
}

KsRc KsFsysFullName(char *out, const char *path) {
    if (!out || !path) return KSERR_ILLEGAL_PARAMETER;
    if (StartsWith(path, "//") || StartsWith(path, "dd:") || StartsWith(path, "DD:") || std::strstr(path, "://"))
        return Put(out, kFullName, path);
    std::string copy = path;
    if (copy.size() > 1 && copy.back() == '/') copy.pop_back();
    if (copy.empty()) {
        KS_FATAL("Error querying full name of '%s' (System rc = '%d')", copy.c_str(), EINVAL);
        return KSERR_ILLEGAL_PARAMETER;
    }
    std::string full;
    if (Absolute(copy.c_str(), full) != KS_OK) {
        int err = errno;
        KS_FATAL("Error querying full name of '%s' (System rc = '%d')", copy.c_str(), err);
        return ErrnoRc(err) == KS_OK ? KSERR_ERROR : ErrnoRc(err);
    }
    if (full.size() >= kFullName) {
        KS_FATAL("Error querying full name of '%s' (System rc = '%d')", copy.c_str(), ENAMETOOLONG);
        return KSERR_BUFFER_TOO_SMALL;
    }
    return Put(out, kFullName, full);
}

KsRc KsFsysQueryCwd(char *buffer) {
    if (!buffer) return KSERR_ILLEGAL_PARAMETER;
    if (!getcwd(buffer, kPath)) return errno == ERANGE ? KSERR_BUFFER_TOO_SMALL : KSERR_ERROR;
    return KS_OK;
}

KsRc KsFsysFreeLibPath(void *path) {
    if (!path) {
        KS_FATAL("Pointer to lib path was NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    return KsMemFree(path);
}

// ---- File-system operations -------------------------------------------------------------------

KsRc KsFsysSetReadOnly(const char *path, int32_t readOnly) {
    constexpr KsRc kPermissionFailed = 53;
    struct stat st;
    if (!path || stat(path, &st) != 0) return kPermissionFailed;
    mode_t mode = st.st_mode & 07777;
    mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (chmod(path, mode) != 0) return kPermissionFailed;
    return KS_OK;
}

KsRc KsFsysErase(const char *path, uint32_t flags) {
    if (!path || !*path) return KSERR_ILLEGAL_PARAMETER;
    const bool quiet = flags & KSFSYS_ERASE_QUIET;
    struct stat st;
    const bool exists = lstat(path, &st) == 0;
    if (flags & KSFSYS_ERASE_KEEP) {
        if (exists || quiet) return KS_OK;
        KS_FATAL("keep flag set - would have erased file '%s', but file does not exist", path);
        return KSERR_NOT_FOUND;
    }
    if (!exists) {
        if (quiet) return KS_OK;
        KS_FATAL("request to erase non existing file '%s'", path);
        return KSERR_NOT_FOUND;
    }
    if (flags & KSFSYS_ERASE_RETRY) {
        bool writable = false;
        KsRc rc = KS_OK;
        for (int attempt = 0; attempt < kEraseAttempts; ++attempt) {
            if ((flags & KSFSYS_ERASE_FORCE) && !writable) writable = KsFsysSetReadOnly(path, 0) == KS_OK;
            if (unlink(path) == 0) return KS_OK;
            int err = errno;
            // Only a passing condition is worth waiting for: a file that is gone is erased, and a
            // refusal of the file system does not change by waiting.
            if (err == ENOENT) return KS_OK;
            rc = KsOsErrnoToRc(err, KSERR_FILE_ERASE);
            if (err == EACCES || err == EPERM || err == EROFS || err == EISDIR || err == ENOTDIR) return rc;
            if (attempt + 1 < kEraseAttempts) KsOsSleep(kEraseWaitMs);
        }
        return rc;
    }
    KsRc rc = KS_OK;
    if (flags & KSFSYS_ERASE_FORCE) rc = KsFsysSetReadOnly(path, 0);
    int result = unlink(path);
    if (result != 0) {
        int err = errno;
        KsRc removeRc = KsOsErrnoToRc(err, KSERR_FILE_ERASE);
        KS_FATAL("Failed to remove file '%s' (iUnlinkErrorCode = '%d', errno=%d, KsRc=%d)", path, result, err,
                 static_cast<int>(removeRc));
        return removeRc;
    }
    return rc;
}

KsRc KsFsysDelete(const char *path) { return KsFsysErase(path, 0); }

KsRc KsFsysDeleteForce(const char *path) { return KsFsysErase(path, KSFSYS_ERASE_FORCE); }

int32_t KsFsysExists(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

KsRc KsFsysQueryExists(int32_t *exists, const char *path) {
    if (exists) *exists = KsFsysExists(path);
    return KS_OK;
}

KsRc KsFsysQueryInfo(const char *path, int32_t *attributes, int32_t *size, KsDateTime *created,
                     KsDateTime *modified) {
    if (!path) return KSERR_FILE_INFO;
    struct statx sx;
    if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return KSERR_FILE_INFO;
    if (attributes) {
        int32_t a = 0;
        if (sx.stx_mode & S_IRUSR) a |= KSFSYS_ATTR_READABLE;
        if (sx.stx_mode & S_IWUSR) a |= KSFSYS_ATTR_WRITABLE;
        if (sx.stx_mode & S_IXUSR) a |= KSFSYS_ATTR_EXECUTABLE;
        if (S_ISDIR(sx.stx_mode))
            a |= KSFSYS_ATTR_DIR;
        else if (S_ISREG(sx.stx_mode))
            a |= KSFSYS_ATTR_FILE;
        else
            a |= KSFSYS_ATTR_OTHER;
        *attributes = a;
    }
    KsRc rc = KS_OK;
    if (size) {
        // The size field has 32 bits: a larger file is not answered with a cut size.
        if (sx.stx_size > 0x7FFFFFFFull) {
            *size = 0x7FFFFFFF;
            rc = KSERR_FILE_INFO;
        } else {
            *size = static_cast<int32_t>(sx.stx_size);
        }
    }
    auto convert = [](const statx_timestamp &ts, KsDateTime *out) -> KsRc {
        time_t t = static_cast<time_t>(ts.tv_sec);
        struct tm tm;
        if (!localtime_r(&t, &tm)) return KSERR_ILLEGAL_PARAMETER;
        return KsDateTimeFromTm(out, &tm);
    };
    if (created) {
        // Without a birth time the status-change time is the nearest the file system knows.
        const statx_timestamp &ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
        KsRc r = convert(ts, created);
        if (r != KS_OK) return r;
    }
    if (modified) {
        KsRc r = convert(sx.stx_mtime, modified);
        if (r != KS_OK) return r;
    }
    return rc;
}

KsRc KsFsysMakePath(const char *dirPath) {
    if (!dirPath || !*dirPath) return KS_OK;
    size_t len = std::strlen(dirPath);
    if (len >= UINT32_MAX) return KSERR_OUT_OF_MEMORY;
    auto *copy = static_cast<char *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(len + 1)));
    if (!copy) return KSERR_OUT_OF_MEMORY;
    std::memcpy(copy, dirPath, len + 1);
    for (size_t i = 1; i < len; ++i) {
        if (copy[i] != '/') continue;
        copy[i] = '\0';
        mkdir(copy, 0777);  // a prefix that exists already is fine; the final test decides
        copy[i] = '/';
    }
    mkdir(copy, 0777);
    struct stat st;
    int err = 0;
    bool ok = stat(copy, &st) == 0 && S_ISDIR(st.st_mode);
    if (!ok) err = errno;
    KsMemQueryTable()->free(copy);
    if (ok) return KS_OK;
    // The path exists but is no directory, or could not be made.
    return err == 0 ? KSERR_EXISTS : (ErrnoRc(err) == KS_OK ? KSERR_ERROR : ErrnoRc(err));
}

KsRc KsFsysMakeDirs(const char *filePath) {
    if (!filePath || !*filePath) return KS_OK;
    std::string dir;
    Split(filePath, &dir, nullptr);
    return KsFsysMakePath(dir.c_str());
}

// Reads all of `from` and writes it to `to`, looping over short counts and EINTR (a write that
// writes nothing fails the copy).
static KsRc CopyData(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoRc(errno) == KS_OK ? KSERR_ERROR : ErrnoRc(errno);
        }
        if (n == 0) return KS_OK;
        int error = 0;
        if (ks::WriteAll(to, buffer, static_cast<size_t>(n), &error) < static_cast<size_t>(n))
            return ErrnoRc(error) == KS_OK ? KSERR_ERROR : ErrnoRc(error);
    }
}

KsRc KsFsysCopy(const char *to, const char *from) {
    if (!to || !from || !*to || !*from) return KSERR_ILLEGAL_PARAMETER;
    // Only a regular file is copied; the open does not wait for the writer of a pipe.
    int in = open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return ErrnoRc(errno);
    struct stat src;
    if (fstat(in, &src) != 0 || !S_ISREG(src.st_mode)) {
        close(in);
        return KSERR_ILLEGAL_PARAMETER;
    }
    // A copy onto the source itself would truncate it before reading.
    struct stat dst;
    if (stat(to, &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        close(in);
        return KSERR_ILLEGAL_PARAMETER;
    }
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, src.st_mode & 0777);
    if (out < 0) {
        KsRc rc = ErrnoRc(errno);
        close(in);
        return rc;
    }
    KsRc rc = CopyData(in, out);
    close(in);
    if (close(out) != 0 && rc == KS_OK) rc = ErrnoRc(errno) == KS_OK ? KSERR_ERROR : ErrnoRc(errno);
    return rc;
}

KsRc KsFsysAppendFile(const char *to, const char *from) {
    if (!to || !from) return KSERR_ILLEGAL_PARAMETER;
    auto *buffer = static_cast<char *>(KsMemQueryTable()->alloc(kAppendBuffer));
    if (!buffer) return KSERR_OUT_OF_MEMORY;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = in >= 0 ? open(to, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
    KsRc rc = KS_OK;
    if (in < 0 || out < 0) {
        rc = KSERR_FILE_OPEN;
    } else {
        struct stat a, b;
        // Appending a file to itself would never reach its end.
        if (fstat(in, &a) == 0 && fstat(out, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            rc = KSERR_ILLEGAL_PARAMETER;
        } else {
            for (;;) {
                ssize_t n = read(in, buffer, kAppendBuffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    rc = KSERR_FILE_READ;
                    break;
                }
                if (n == 0) break;
                // The one write loop of the file layer: short counts, EINTR, and a pipe whose
                // reader has gone fails the write instead of raising SIGPIPE.
                int error = 0;
                if (ks::WriteAll(out, buffer, static_cast<size_t>(n), &error) < static_cast<size_t>(n)) {
                    rc = KSERR_FILE_WRITE;
                    break;
                }
            }
        }
    }
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0 && rc == KS_OK) rc = KSERR_FILE_WRITE;
    KsMemQueryTable()->free(buffer);
    return rc;
}

int32_t KsFsysSearchPath(char *out, const char *dirList, const char *name) {
    if (!out || !name) return 0;
    // A name that exists but does not fit the result buffer is not "found" with an empty result.
    const bool fits = Put(out, kPath, name) == KS_OK;
    if (!fits) out[0] = '\0';
    if (KsFsysExists(name)) return fits ? 1 : KSERR_BUFFER_TOO_SMALL;
    if (!dirList) return 0;
    std::string list = dirList;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(pos, end - pos);
        pos = end + 1;
        if (dir.empty()) continue;
        std::string candidate = Join(dir.c_str(), name);
        if (KsFsysExists(candidate.c_str())) return Put(out, kPath, candidate) == KS_OK ? 1 : KSERR_BUFFER_TOO_SMALL;
    }
    return 0;
}

int32_t KsFsysSearchEnvPath(char *out, const char *variable, const char *name) {
    return KsFsysSearchPath(out, variable ? std::getenv(variable) : nullptr, name);
}

// Whether a numbered-name format holds exactly one integer conversion and otherwise only "%%".
static bool OneNumberConversion(const char *format) {
    int conversions = 0;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (!*p || !std::strchr("diouxX", *p)) return false;
        ++conversions;
    }
    return conversions == 1;
}

static bool FormatName(std::string &out, const char *format, int32_t n) {
    char name[kPath];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int len = std::snprintf(name, sizeof name, format, n);
#pragma GCC diagnostic pop
    if (len < 0 || static_cast<size_t>(len) >= sizeof name) return false;
    out = name;
    return true;
}

KsRc KsFsysCreateUnique(int32_t *handle, char *name, const char *format, int32_t first, int32_t last) {
    if (!format) return KSERR_ILLEGAL_PARAMETER;
    if (first == -1) first = 0;
    if (last == -1) last = 100000;
    if (int64_t{last} - first < 10) return KSERR_ILLEGAL_PARAMETER;
    // The format is a printf format: it may only turn the one number into text.
    if (!OneNumberConversion(format)) return KSERR_SYNTAX;
    std::string a, b;
    if (!FormatName(a, format, last - 1) || !FormatName(b, format, last - 2)) return KSERR_BUFFER_TOO_SMALL;
    if (ks::EqualIgnoringCase(a.c_str(), b.c_str())) return KSERR_SYNTAX;
    for (int32_t n = first; n < last; ++n) {
        std::string candidate;
        if (!FormatName(candidate, format, n)) return KSERR_BUFFER_TOO_SMALL;
        struct stat st;
        if (lstat(candidate.c_str(), &st) == 0) continue;
        // Exclusive creation: a name taken meanwhile (or a planted link) moves on to the next number.
        int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            KS_FATAL("Error opening file '%s' (Rc = '%d')", candidate.c_str(), static_cast<int>(KSERR_FILE_OPEN));
            return KSERR_FILE_OPEN;
        }
        if (handle)
            *handle = fd;
        else
            close(fd);
        if (name) Put(name, kPath, candidate);
        return KS_OK;
    }
    return KSERR_OUT_OF_RESOURCES;
}

// ---- Directory search -------------------------------------------------------------------------

KsRc KsFsysFindFirst(KsFsysFind **out, const char *pattern, int32_t kind) {
    if (!out || !pattern) return KSERR_ILLEGAL_PARAMETER;
    auto *find = static_cast<KsFsysFind *>(KsMemQueryTable()->allocZero(sizeof(KsFsysFind)));
    if (!find) return KSERR_DIRSEARCH_ALLOC;
    find->kind = kind == 0 ? KSFSYS_KIND_FILE : kind;
    if (IsDataSetName(pattern)) {
        if (Put(find->directory, kPath, pattern) != KS_OK) {
            KsFsysFindClose(find);
            return KSERR_BUFFER_TOO_SMALL;
        }
        find->dataSet = 1;
        *out = find;
        return KS_OK;
    }
    char full[kFullName];
    KsRc rc = KsFsysFullName(full, pattern);
    if (rc != KS_OK) {
        KS_FATAL("Error building full name from '%s' (Rc = '%ld')", pattern, static_cast<long>(rc));
        KsFsysFindClose(find);
        return rc;
    }
    std::string dir, name;
    Split(full, &dir, &name);
    if (Put(find->directory, kPath, dir) != KS_OK || Put(find->namePattern, kPath, name) != KS_OK) {
        KsFsysFindClose(find);
        return KSERR_BUFFER_TOO_SMALL;
    }
    // The directory listed is the one whose name the delivered paths carry.
    DIR *d = opendir(find->directory);
    if (!d) {
        KsFsysFindClose(find);
        return KSERR_DIRSEARCH_OPEN;
    }
    find->dirHandle = d;
    if (!ReadMatch(find)) {
        KsFsysFindClose(find);
        return KSERR_DIRSEARCH_OPEN;
    }
    find->firstPending = 1;
    *out = find;
    return KS_OK;
}

KsRc KsFsysFindNext(KsFsysFind *find, char *path, int32_t *kind) {
    if (!find || !path) return KSERR_ILLEGAL_PARAMETER;
    if (find->dataSet) {
        if (find->dataSetDelivered) return KSERR_DIRSEARCH_NEXT;
        find->dataSetDelivered = 1;
        std::strcpy(path, find->directory);
        return KS_OK;
    }
    for (;;) {
        if (find->firstPending) {
            find->firstPending = 0;
        } else if (!find->dirHandle || !ReadMatch(find)) {
            return KSERR_DIRSEARCH_NEXT;
        }
        const KsFsysFindBuf &entry = find->findBuf;
        if (kind) *kind = entry.kind;
        if (!std::strcmp(entry.name, ".") || !std::strcmp(entry.name, "..")) continue;
        if (find->kind == KSFSYS_KIND_FILE && entry.kind != KSFSYS_KIND_FILE) continue;
        if (find->kind == KSFSYS_KIND_DIR && entry.kind != KSFSYS_KIND_DIR) continue;
        return Put(path, kPath, Join(find->directory, entry.name));
    }
}

KsRc KsFsysFindClose(KsFsysFind *find) {
    if (!find) return KS_OK;
    if (find->dirHandle) closedir(static_cast<DIR *>(find->dirHandle));
    KsMemQueryTable()->free(find);
    return KS_OK;
}

KsRc KsFsysForEachFile(const char *pattern, int32_t recurse, KsFsysFileProc callback, void *user) {
    if (!pattern) return KSERR_ILLEGAL_PARAMETER;
    return Walk(pattern, recurse, callback, user);
}

}  // extern "C"

namespace {

// One level of a walk. A search that ran to its end counts as success.
KsRc Walk(const char *pattern, int32_t recurse, KsFsysFileProc callback, void *user) {
    char path[kPath];
    KsFsysFind *find = nullptr;
    KsRc rc = KsFsysFindFirst(&find, pattern, KSFSYS_KIND_FILE);
    if (rc == KS_OK) {
        while ((rc = KsFsysFindNext(find, path, nullptr)) == KS_OK) {
            int32_t answer = callback ? callback(user, path) : 0;
            if (answer != 0) {
                KsFsysFindClose(find);
                return static_cast<KsRc>(answer);
            }
        }
        KsFsysFindClose(find);
        if (rc == KSERR_DIRSEARCH_NEXT) rc = KS_OK;
        if (rc != KS_OK) return rc;
    } else if (rc != KSERR_DIRSEARCH_OPEN) {
        return rc;  // the pattern itself is unusable; a pattern that matches nothing still recurses
    }
    if (!recurse) return rc;

    std::string dir, namePattern;
    Split(pattern, &dir, &namePattern);
    std::string dirs = Join(dir.c_str(), "*.*");
    find = nullptr;
    rc = KsFsysFindFirst(&find, dirs.c_str(), KSFSYS_KIND_DIR);
    if (rc != KS_OK) return rc;
    while ((rc = KsFsysFindNext(find, path, nullptr)) == KS_OK) {
        std::string sub = Join(path, namePattern.c_str());
        if (sub.size() >= kPath) {
            rc = KSERR_BUFFER_TOO_SMALL;
            break;
        }
        KsRc subRc = Walk(sub.c_str(), recurse, callback, user);
        if (subRc == KSERR_DIRSEARCH_NEXT) subRc = KS_OK;
        if (subRc != KS_OK) {
            rc = subRc;
            break;
        }
    }
    KsFsysFindClose(find);
    return rc == KSERR_DIRSEARCH_NEXT ? KS_OK : rc;
}

}  // namespace
