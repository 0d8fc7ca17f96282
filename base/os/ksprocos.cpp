// Starting programs (directly or through the shell), pipes onto the standard handles, and the
// running program's executable.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ksmem.h"
#include "ksos.h"
#include "kstrace.h"

static const char KS_SRC[] = "ksprocos";

extern char **environ;

namespace {

// The exit code of a finished child; a child ended by a signal answers 128 + the signal number, as
// the shell reports it.
int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Starts path with argv and waits for it. Answers the exit code, or 1 with *error = the error number.
KsRc SpawnAndWait(const char *path, char *const *argv, int *error) {
    pid_t pid;
    int err = posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
    if (err != 0) {
        if (error) *error = err;
        return KsOsErrnoToRc(err, KSERR_ERROR);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            err = errno;
            if (error) *error = err;
            return KsOsErrnoToRc(err, KSERR_ERROR);
        }
    }
    return static_cast<KsRc>(ExitCode(status));
}

}  // namespace

extern "C" {

KsRc KsProcOsStart(unsigned flags, const char *const *argv, int *error) {
    if (!(flags & (KSPROC_DIRECT | KSPROC_SHELL))) return KSERR_ILLEGAL_USAGE;
    if (!argv || !argv[0]) return KSERR_ILLEGAL_PARAMETER;
    if (flags & KSPROC_DIRECT) return SpawnAndWait(argv[0], const_cast<char *const *>(argv), error);
    return KsProcOsShell(argv, error);
}

KsRc KsProcOsShell(const char *const *argv, int *error) {
    if (!argv || !argv[0]) return KSERR_ILLEGAL_PARAMETER;
    // The element lengths plus one per element: the blanks between them and the terminator.
    uint64_t length = 0;
    for (const char *const *p = argv; *p; ++p) length += std::strlen(*p) + 1;
    if (length > UINT32_MAX) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    auto *line = static_cast<char *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(length)));
    if (!line) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    char *end = line;
    for (const char *const *p = argv; *p; ++p) {
        if (p != argv) *end++ = ' ';
        size_t n = std::strlen(*p);
        std::memcpy(end, *p, n);
        end += n;
    }
    *end = '\0';
    char shell[] = "/bin/sh", dashC[] = "-c";
    char *shellArgv[] = {shell, dashC, line, nullptr};
    KsRc rc = SpawnAndWait("/bin/sh", shellArgv, error);
    KsMemQueryTable()->free(line);
    return rc;
}

KsRc KsProcOsPipe(int toStdout, int size, int *readEnd, int *writeEnd) {
    if (readEnd) *readEnd = -1;
    if (writeEnd) *writeEnd = -1;
    if ((!readEnd && !writeEnd) || size <= 0) return KSERR_ILLEGAL_PARAMETER;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return KSERR_OUT_OF_RESOURCES;
    if (readEnd) *readEnd = ends[0];
    if (writeEnd) *writeEnd = ends[1];
    // The size is a wish: the kernel rounds it up to a page, or keeps its own when it refuses.
    (void)fcntl(ends[1], F_SETPIPE_SZ, size);
    int rc;
    const int standard = toStdout ? 1 : 0;
    if (toStdout) {
        std::fflush(stdout);
        rc = dup2(ends[1], 1);
    } else {
        rc = dup2(ends[0], 0);
    }
    // An end the caller did not ask for is closed (the standard handle holds its own copy): left
    // open, it would leak, and a write end left open keeps the reader from ever seeing the end.
    if (!readEnd && ends[0] != standard) close(ends[0]);
    if (!writeEnd && ends[1] != standard) close(ends[1]);
    return rc < 0 ? KSERR_OUT_OF_RESOURCES : KS_OK;
}

KsRc KsProcOsModuleName(char *buffer, int size) {
    if (!buffer || size <= 0) return KsOsErrorToRc(87);
    // The executable of a process does not change while it runs: the link is read once.
    static struct ModulePath {
        char path[PATH_MAX + 1];
        ssize_t length;
        int error;
    } const kModule = [] {
        ModulePath m{};
        m.length = readlink("/proc/self/exe", m.path, sizeof m.path);
        m.error = m.length < 0 ? errno : 0;
        return m;
    }();
    if (kModule.length < 0) return KsOsErrorToRc(KsOsErrnoToOsError(kModule.error));
    const size_t n = static_cast<size_t>(kModule.length);
    if (n >= static_cast<size_t>(size)) {
        std::memcpy(buffer, kModule.path, static_cast<size_t>(size) - 1);
        buffer[size - 1] = '\0';
        return KSERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, kModule.path, n);
    buffer[n] = '\0';
    return KS_OK;
}

}  // extern "C"
