// Trace instances: the record, initialisation and termination, file naming, the environment and the
// setters. The lines themselves are written in kstrline.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ksfsys.h"
#include "ksmem.h"
#include "ksos.h"
#include "kssem.h"
#include "ksstack.h"
#include "ksstring.h"
#include "kstrace.h"
#include "kstrace_int.hpp"

namespace ks::trc {

std::atomic<int32_t> gTraceOff{0};
std::atomic<TrcPrefixProc> gPrefix{TrcDefaultPrefix};
thread_local int Guard::depth_ = 0;

namespace {

constexpr TrcHook kTemplate = {
    /*allocated*/ 0,
    /*level*/ TRC_FATAL,
    /*name*/ "kstrace",
    /*directory*/ "",
    /*fileName*/ "",
    /*openFile*/ nullptr,
    /*startClock*/ 0,
    /*dateSwitch*/ 0,
    /*timeSwitch*/ 0,
    /*mutex*/ 0,
    /*initialised*/ 0,
    /*initCount*/ 0,
    /*bufferSize*/ TRC_BUFFER_SIZE,
    /*lineBuffer*/ nullptr,
    /*depth*/ 0,
    /*options*/ 0,
    /*lineStack*/ nullptr,
    /*indentWidth*/ 2,
};

TrcHook gDefault = kTemplate;

// Serialises initialisation and termination of every instance of this module: the init count, the
// reset of the default instance and the first initialisation are not covered by an instance mutex.
std::recursive_mutex gLifeLock;

// Copies text cut to size - 1 characters.
void CopyCut(char *out, size_t size, const char *text) {
    size_t len = std::strlen(text);
    if (len >= size) len = size - 1;
    std::memcpy(out, text, len);
    out[len] = '\0';
}

// The running program's file name without directory and extension; false when it cannot be had.
bool ProgramName(std::string &out) {
    char path[TRC_PATH_SIZE];
    if (KsProcOsModuleName(path, sizeof path) != KS_OK) return false;
    char name[KSFSYS_PATH_SIZE];
    if (KsFsysSplitPath(nullptr, name, path) != KS_OK) return false;
    char *dot = KsFsysFindExt(name);
    if (dot) *dot = '\0';
    out = name;
    return true;
}

// Value of NAME_<program>, else of NAME; NULL when neither is set.
const char *ProgramEnv(const char *name, const char *programFallback) {
    std::string program;
    if (!ProgramName(program)) program = programFallback;
    std::string perProgram = std::string(name) + "_" + program;
    const char *value = std::getenv(perProgram.c_str());
    return value ? value : std::getenv(name);
}

// Builds directory/file name of the instance into path; 0 or the code of the join.
KsRc BuildPath(const TrcHook *hook, const char *directory, char *path) {
    KsRc rc = KsFsysJoinPath(path, directory, hook->fileName);
    if (rc == KS_OK && !hook->fileName[0]) rc = KSERR_ILLEGAL_PARAMETER;
    if (rc != KS_OK) TrcDiag("Error building trace file name (Rc = %d)", static_cast<int>(rc));
    return rc;
}

void RemoveFile(TrcHook *hook) {
    char path[KSFSYS_PATH_SIZE];
    if (BuildPath(hook, hook->directory, path) == KS_OK && KsFsysExists(path)) unlink(path);
}

// Whether a trace file could be started anew at `path` in `directory`, leaving none there:
// what creating, closing and removing it would leave, in one or two system calls and without
// making a file. 1: it could (an old trace file there is removed); 0: it could not; -1: not told
// apart this way (the caller makes the file and removes it).
int ProbeNewFile(const char *path, const char *directory) {
    struct stat st;
    if (lstat(path, &st) == 0) {
        // A pipe, device, directory or link under the name takes no trace lines.
        if (!S_ISREG(st.st_mode)) return 0;
        return unlink(path) == 0 ? 1 : -1;
    }
    if (errno != ENOENT) return -1;
    return faccessat(AT_FDCWD, *directory ? directory : ".", W_OK | X_OK, AT_EACCESS) == 0 ? 1 : 0;
}

void CloseOpenFile(TrcHook *hook) {
    if (hook->openFile) {
        std::fclose(hook->openFile);
        hook->openFile = nullptr;
    }
}

// Tests a directory for the trace file and takes it. `initial` is true only during the first
// initialisation: only then may a file be started anew (truncated) or removed; a later change of the
// directory appends to what the file holds.
void ApplyPath(TrcHook *hook, const char *directory, bool open, bool initial) {
    if (!directory) directory = "";
    FILE *file = nullptr;
    if (open && initial && !(hook->options & (TRC_OPT_KEEPOPEN | TRC_OPT_APPEND))) {
        // A new file that is closed and removed at once: only whether it can be made there counts.
        char path[KSFSYS_PATH_SIZE];
        if (BuildPath(hook, directory, path) != KS_OK) return;
        const int probe = ProbeNewFile(path, directory);
        if (probe > 0) {
            if (std::strlen(directory) < sizeof hook->directory) std::strcpy(hook->directory, directory);
            return;
        }
        if (probe == 0) {
            TrcDiag("Error opening (fopen mode '%s') trace file '%s'", "w", path);
            return;
        }
    }
    if (open) {
        char path[KSFSYS_PATH_SIZE];
        if (BuildPath(hook, directory, path) == KS_OK) {
            const bool append = (hook->options & TRC_OPT_APPEND) || !initial;
            file = OpenPath(path, append);
            if (!file) TrcDiag("Error opening (fopen mode '%s') trace file '%s'", append ? "a" : "w", path);
        }
    }
    if (!open || file) {
        // A directory that does not fit is refused whole, never cut to another directory's name.
        if (std::strlen(directory) < sizeof hook->directory) std::strcpy(hook->directory, directory);
        else if (file) {
            std::fclose(file);
            file = nullptr;
        }
    }
    if (!open) return;
    if (!(hook->options & TRC_OPT_KEEPOPEN)) {
        if (file) {
            std::fclose(file);
            if (!(hook->options & TRC_OPT_APPEND) && initial) RemoveFile(hook);
        }
        return;
    }
    CloseOpenFile(hook);
    if (file) {
        hook->openFile = file;
    } else {
        // The file of the stored directory again, at its end: what it holds stays.
        KsRc rc = OpenFile(hook, true);
        if (rc != KS_OK) TrcDiag("failed to open trace file, KsRc=%d", static_cast<int>(rc));
    }
}

void PathFromEnv(TrcHook *hook, bool open, bool initial) {
    const char *value = ProgramEnv("KSTRACEPATH", "kstracex");
    if (!value) return;
    ApplyPath(hook, value, open, initial);
    if (open && std::strcmp(hook->directory, value) != 0) TrcDiag("Path '%s' from env var doesn't exist", value);
}

void SwitchKeepOpen(TrcHook *hook, bool off) {
    const bool was = hook->options & TRC_OPT_KEEPOPEN;
    if (off)
        hook->options &= ~TRC_OPT_KEEPOPEN;
    else
        hook->options |= TRC_OPT_KEEPOPEN;
    if (was && off) {
        CloseOpenFile(hook);
    } else if (!was && !off) {
        KsRc rc = OpenFile(hook, true);
        if (rc != KS_OK) TrcDiag("failed to open trace file at keep open, KsRc=%d", static_cast<int>(rc));
    }
}

void KeepOpenFromEnv(TrcHook *hook) {
    const char *value = ProgramEnv("KSTRACEKEEPOPEN", "");
    if (!value) return;
    SwitchKeepOpen(hook, !KsStrIsTrue(value));
}

// Releases what an initialisation created: file, line stack, buffer and mutex.
void FreeParts(TrcHook *hook) {
    CloseOpenFile(hook);
    if (hook->lineStack) {
        KsRc rc = KsStackDestroy(hook->lineStack);
        if (rc != KS_OK) TrcDiag("_TrcTerminate: Error destroying stack '%p' (Rc = %d)",
                                 static_cast<void *>(hook->lineStack), static_cast<int>(rc));
        hook->lineStack = nullptr;
    }
    if (hook->lineBuffer) {
        KsMemQueryTable()->free(hook->lineBuffer);
        hook->lineBuffer = nullptr;
    }
}

// Opens that fail leave the default instance initialised. When the module is unloaded (or the
// process ends) with the instance still held, what it holds goes with it. Another thread may be in the
// middle of a line at that moment: the release takes the instance's mutex first, so it waits for that
// line, and later lines find the instance ended. A holder that does not let go in time keeps it all.
struct DefaultInstanceRelease {
    // Makes the semaphore registry (a call that finds no mutex) before this object is complete, so the
    // registry is destroyed after it and the release can still use the instance's mutex.
    DefaultInstanceRelease() { KsSemOsReleaseMutex(0); }
    ~DefaultInstanceRelease() {
        Guard guard;
        if (!guard) return;
        const HMTX mutex = __atomic_load_n(&gDefault.mutex, __ATOMIC_RELAXED);
        if (mutex && !RequestForRelease(mutex)) return;
        if (gDefault.initialised) {
            __atomic_store_n(&gDefault.initialised, 0, __ATOMIC_RELEASE);
            FreeParts(&gDefault);
            gDefault.depth = 0;
        }
        CloseOpenFile(&gDefault);  // also one that a setter opened on the ended instance
        if (mutex) KsSemOsReleaseMutex(mutex);
    }
    // Asks for the mutex without blocking, for about two seconds at most.
    static bool RequestForRelease(HMTX mutex) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (KsSemOsRequestMutex(mutex, 0) == KS_OK) return true;
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        return false;
    }
} gDefaultRelease;

// Releases the instance's mutex at its end. An allocated instance closes it; the default instance
// keeps it for the life of the module, so that a thread which is just asking for it while the instance
// ends never waits on a closed (or reused) handle; the next initialisation takes it again.
void EndMutex(TrcHook *hook, bool held) {
    if (!hook->mutex) return;
    HMTX mutex = hook->mutex;
    if (held) {
        KsRc rc = KsSemOsReleaseMutex(mutex);
        if (rc != KS_OK)
            TrcDiag("_TrcTerminate: Error releasing mutex sem '%x' (Rc = %d)", mutex, static_cast<int>(rc));
    }
    if (!hook->allocated) return;
    hook->mutex = 0;
    KsRc rc = KsSemOsCloseMutex(mutex);
    if (rc != KS_OK) TrcDiag("Error closing mutex sem '%x' (Rc = %d)", mutex, static_cast<int>(rc));
}

int ParseLevel(const char *text) { return std::atoi(text) & 0xFF; }

}  // namespace

TrcHook *DefaultHook() { return &gDefault; }

FILE *OpenPath(const char *path, bool append) {
    // Only a regular file takes trace lines. A pipe under the trace file's name would hold the open
    // until a reader comes (so the open does not wait) and end the process at a write once the reader
    // has gone; a device is no trace file either.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path, flags, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    const int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, append ? "a" : "w");
    if (!file) ::close(fd);
    return file;
}

KsRc OpenFile(TrcHook *hook, bool append) {
    char path[KSFSYS_PATH_SIZE];
    KsRc rc = BuildPath(hook, hook->directory, path);
    if (rc != KS_OK) return rc;
    FILE *file = OpenPath(path, append);
    if (hook->openFile) TrcDiag("unexpected - fh not null at keep open");
    CloseOpenFile(hook);
    if (!file) {
        TrcDiag("Error opening trace file '%s' (Rc = '%ld')", path, static_cast<long>(KSERR_FILE_OPEN));
        return KSERR_FILE_OPEN;
    }
    hook->openFile = file;
    return KS_OK;
}

uint32_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace ks::trc

using namespace ks::trc;

extern "C" {

KsRc TrcInitExtended(const char *name, TrcHook **out, unsigned options, const char *fileName) {
    Guard guard;
    if (!guard) return KS_OK;
    std::lock_guard<std::recursive_mutex> life(gLifeLock);

    // 1. The instance. The default instance's mutex, once made, is taken first: the whole
    // initialisation then runs under it.
    TrcHook *hook;
    bool held = false;
    if (!out) {
        hook = &gDefault;
        const HMTX kept = hook->mutex;
        held = kept && KsSemOsRequestMutex(kept, SEM_INDEFINITE_WAIT) == KS_OK;
        if (!hook->initialised) {
            // Back to the template. Other threads may be testing the initialised flag (0 already) and
            // reading the mutex handle right now: those two fields are not rewritten as plain memory.
            // A setter may have opened the ended instance's file again (keep-open): not left behind.
            CloseOpenFile(hook);
            std::memcpy(static_cast<void *>(hook), &kTemplate, offsetof(TrcHook, mutex));
            std::memcpy(static_cast<void *>(&hook->initCount), &kTemplate.initCount,
                        sizeof(TrcHook) - offsetof(TrcHook, initCount));
            __atomic_store_n(&hook->mutex, held ? kept : 0, __ATOMIC_RELAXED);
            if (kept && !held) TrcDiag("Second TrcInitExtended on same trace hook");
        }
    } else {
        hook = static_cast<TrcHook *>(KsMemQueryTable()->allocZero(sizeof(TrcHook)));
        if (!hook) return KSERR_OUT_OF_MEMORY;
        *hook = kTemplate;
        hook->allocated = 1;
    }

    // 2. Only the first call initialises; later calls count.
    if (++hook->initCount != 1) {
        if (held) KsSemOsReleaseMutex(hook->mutex);
        return KS_OK;
    }

    // 3. The mutex, owned until the instance is complete.
    KsRc rc = KS_OK;
    if (!held) {
        int created = 0;
        HMTX mutex = 0;
        rc = KsSemOsCreateMutex(&mutex, nullptr, 1, &created);
        if (rc != KS_OK) {
            TrcDiag("Error creating semaphore (Rc = %d)", static_cast<int>(rc));
            mutex = 0;
        }
        __atomic_store_n(&hook->mutex, mutex, __ATOMIC_RELAXED);
    }

    // 4. Options and the line stack.
    hook->options = options;
    if (options & TRC_OPT_LINESTACK) {
        rc = KsStackCreate(&hook->lineStack, KsMemFree, 1);
        if (rc != KS_OK) {
            TrcDiag("Error creating stack (Rc = %d)", static_cast<int>(rc));
            hook->lineStack = nullptr;
        }
    }

    // 5. The name.
    CopyCut(hook->name, sizeof hook->name, name ? name : "");

    // 6. The file name: the given one, else the program's with the extension "trc".
    char file[KSFSYS_PATH_SIZE];
    bool haveFile = false;
    if (fileName && *fileName) {
        haveFile = std::strlen(fileName) < sizeof file;
        if (haveFile) std::strcpy(file, fileName);
    } else {
        char program[TRC_PATH_SIZE];
        rc = KsProcOsModuleName(program, sizeof program);
        if (rc != KS_OK) TrcDiag("query proc name (1), KsRc=%d", static_cast<int>(rc));
        if (rc == KS_OK) rc = KsFsysReplaceExt(file, program, "trc");
        if (rc != KS_OK) std::strcpy(file, "kstracex.trc");
        haveFile = true;
    }

    // 7. File name and candidate directory; a name that does not fit leaves no file name, so its lines
    // are lost rather than written somewhere else.
    char directory[KSFSYS_PATH_SIZE] = "";
    if (!haveFile || KsFsysSplitPath(directory, hook->fileName, file) != KS_OK) {
        TrcDiag("Error building trace file name (Rc = %d)", static_cast<int>(KSERR_BUFFER_TOO_SMALL));
        hook->fileName[0] = '\0';
        directory[0] = '\0';
    }
    if (!directory[0]) {
        rc = KsProcQueryDir(directory, sizeof directory);
        if (rc != KS_OK) {
            TrcDiag("query proc name (2), KsRc = %d", static_cast<int>(rc));
            directory[0] = '\0';
        }
    }

    // 8 to 10. The directory, the environment's directory and keep-open mode.
    const bool open = !(options & TRC_OPT_NOFILE);
    ApplyPath(hook, directory, open, true);
    PathFromEnv(hook, open, true);
    KeepOpenFromEnv(hook);

    // 11. The line buffer; without it everything made so far is undone.
    hook->bufferSize = kTemplate.bufferSize;
    hook->lineBuffer = static_cast<char *>(KsMemQueryTable()->alloc(static_cast<uint32_t>(hook->bufferSize)));
    if (!hook->lineBuffer) {
        TrcDiag("Error allocating trace line buffer");
        FreeParts(hook);
        EndMutex(hook, true);
        hook->initCount = 0;
        if (hook->allocated) KsMemQueryTable()->free(hook);
        return KSERR_OUT_OF_MEMORY;
    }

    // 12. Ready.
    hook->startClock = static_cast<int32_t>(NowMs());
    if (out) *out = hook;
    __atomic_store_n(&hook->initialised, 1, __ATOMIC_RELEASE);
    if (hook->mutex) {
        rc = KsSemOsReleaseMutex(hook->mutex);
        if (rc != KS_OK)
            TrcDiag("_TrcInitExtended: Error releasing mutex sem '%x' (Rc = %d)", hook->mutex, static_cast<int>(rc));
    }
    return KS_OK;
}

KsRc TrcInit(const char *name, TrcHook **out) { return TrcInitExtended(name, out, 0, nullptr); }

KsRc TrcTerminate(TrcHook *hook) {
    // Terminate counts and frees even while tracing is switched off.
    Guard guard;
    if (!guard) return KS_OK;
    std::lock_guard<std::recursive_mutex> life(gLifeLock);
    hook = Resolve(hook);
    // A terminate without an initialisation is ignored: the count never goes below 0.
    if (hook->initCount <= 0) {
        TrcDiag("TrcTerminate: Trace instance for '%s' not initialized", hook->name);
        return KS_OK;
    }
    if (!hook->initialised) {
        if (--hook->initCount == 0 && hook->allocated) KsMemQueryTable()->free(hook);
        return KS_OK;
    }
    HMTX mutex = hook->mutex;
    bool held = mutex && KsSemOsRequestMutex(mutex, SEM_INDEFINITE_WAIT) == KS_OK;
    if (--hook->initCount >= 1) {
        if (held) KsSemOsReleaseMutex(mutex);
        return KS_OK;
    }
    // Writers that wait for the mutex find the instance ended and drop their lines.
    __atomic_store_n(&hook->initialised, 0, __ATOMIC_RELEASE);
    FreeParts(hook);
    hook->depth = 0;
    EndMutex(hook, held);
    if (hook->allocated) KsMemQueryTable()->free(hook);
    return KS_OK;
}

uint8_t TrcSetLevel(TrcHook *hook, uint8_t level) {
    hook = Resolve(hook);
    uint8_t previous;
    {
        HookLock lock(hook);
        previous = hook->level;
        hook->level = level;
    }
    gTraceOff.store(level > TRC_FATAL ? 1 : 0);
    return previous;
}

KsRc TrcSetLevelEx(TrcHook *hook, uint8_t level, uint8_t *previous) {
    uint8_t old = TrcSetLevel(hook, level);
    if (previous) *previous = old;
    return KS_OK;
}

uint8_t TrcQueryLevel(TrcHook *hook) {
    hook = Resolve(hook);
    HookLock lock(hook);
    return hook->level;
}

KsRc TrcSetLevelFromEnv(TrcHook *hook) {
    const char *value = std::getenv("KSTRACE");
    if (!value) return KS_OK;
    return TrcSetLevel(hook, static_cast<uint8_t>(ParseLevel(value)));
}

KsRc TrcSetDate(TrcHook *hook, int on) {
    hook = Resolve(hook);
    HookLock lock(hook);
    hook->dateSwitch = on != 0;
    return KS_OK;
}

KsRc TrcSetTime(TrcHook *hook, int on) {
    hook = Resolve(hook);
    HookLock lock(hook);
    hook->timeSwitch = on != 0;
    return KS_OK;
}

KsRc TrcSetIndent(TrcHook *hook, int blanks) {
    hook = Resolve(hook);
    HookLock lock(hook);
    hook->indentWidth = blanks < 0 ? 0 : blanks;
    return KS_OK;
}

KsRc TrcSetKeepOpen(TrcHook *hook, int off) {
    Guard guard;
    if (!guard) return KS_OK;
    hook = Resolve(hook);
    HookLock lock(hook);
    SwitchKeepOpen(hook, off != 0);
    return KS_OK;
}

KsRc TrcSetPath(TrcHook *hook, const char *directory) {
    Guard guard;
    if (!guard) return KS_OK;
    hook = Resolve(hook);
    HookLock lock(hook);
    ApplyPath(hook, directory, true, false);
    return KS_OK;
}

KsRc TrcUpdatePathFromEnv(TrcHook *hook) {
    Guard guard;
    if (!guard) return KS_OK;
    hook = Resolve(hook);
    HookLock lock(hook);
    PathFromEnv(hook, true, false);
    return KS_OK;
}

unsigned TrcParseOptions(const char *text) {
    if (!text) return 0;
    std::string upper = text;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned options = 0;
    if (upper.find("APPEND") != std::string::npos) options |= TRC_OPT_APPEND;
    if (upper.find("KEEPOPEN") != std::string::npos) options |= TRC_OPT_KEEPOPEN;
    return options;
}

static void InitFromVars(TrcHook **out, const char *name, const char *fileName, const char *levelVar,
                         unsigned options) {
    if (!fileName || !*fileName) {
        TrcDisable();
        return;
    }
    TrcHook *hook = nullptr;
    if (TrcInitExtended(name, out ? &hook : nullptr, options, fileName) != KS_OK) return;
    if (out) *out = hook;
    const char *level = levelVar && *levelVar ? std::getenv(levelVar) : nullptr;
    if (level) TrcSetLevel(out ? hook : nullptr, static_cast<uint8_t>(ParseLevel(level)));
}

void TrcInitFromEnv(TrcHook **out, const char *component) {
    if (!component) component = "TEST";
    auto varName = [component](const char *what) {
        std::string s = std::string("KS.") + component + ".TRACE." + what;
        for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string fileVar = varName("FILENAME"), levelVar = varName("LEVEL"), optionsVar = varName("OPTIONS");
    const char *fileName = std::getenv(fileVar.c_str());
    const char *optionsText = std::getenv(optionsVar.c_str());
    unsigned options = optionsText && *optionsText ? TrcParseOptions(optionsText) : 0;
    InitFromVars(out, component, fileName, levelVar.c_str(), options);
}

void TrcInitFromEnvVars(TrcHook **out, const char *name, const char *fileNameVar, const char *levelVar) {
    const char *fileName = fileNameVar && *fileNameVar ? std::getenv(fileNameVar) : nullptr;
    InitFromVars(out, name, fileName, levelVar, 0);
}

void TrcDisable(void) { gTraceOff.fetch_add(1); }

void TrcEnable(void) { gTraceOff.fetch_sub(1); }

int TrcIsInitialized(void) { return __atomic_load_n(&gDefault.initialised, __ATOMIC_ACQUIRE); }

}  // extern "C"
