/* File names and file-system operations.

   Paths use '/' as their only separator; a backslash is an ordinary character of a file name and there
   are no drive letters. Names beginning "MVS:" / "mvs:" and "//DD:" / "//dd:" are host data-set names and
   pass through untouched. Name buffers are the caller's and hold KSFSYS_PATH_SIZE bytes (a directory, a
   name or a joined path; KSFSYS_FULLNAME_SIZE for KsFsysFullName); a result that does not fit is refused
   with KSERR_BUFFER_TOO_SMALL (49) and nothing is written past the end. */
#ifndef KSFSYS_H
#define KSFSYS_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSFSYS_PATH_SIZE     260
#define KSFSYS_FULLNAME_SIZE 256

/* Kinds of a directory search and of a delivered entry */
#define KSFSYS_KIND_DIR  2
#define KSFSYS_KIND_FILE 4

/* Attribute bits of KsFsysQueryInfo: access, plus exactly one kind */
#define KSFSYS_ATTR_DIR        0x02
#define KSFSYS_ATTR_FILE       0x04
#define KSFSYS_ATTR_OTHER      0x08
#define KSFSYS_ATTR_READABLE   0x10
#define KSFSYS_ATTR_WRITABLE   0x20
#define KSFSYS_ATTR_EXECUTABLE 0x40

/* Flags of KsFsysErase */
#define KSFSYS_ERASE_FORCE 0x01 /* make the file writable before removing it */
#define KSFSYS_ERASE_KEEP  0x02 /* do not remove; only report a missing file */
#define KSFSYS_ERASE_RETRY 0x04 /* up to 300 attempts, 200 ms apart */
#define KSFSYS_ERASE_QUIET 0x08 /* a missing file is no error */

/* Flags of KsFsysBuildName */
#define KSFSYS_BUILD_DIR    0x01 /* put the directory (or the current one) in front of a relative rest */
#define KSFSYS_BUILD_DEVICE 0x02 /* use the device argument when the path names none */

struct KsDateTime;

/* The last entry found by a directory search. */
typedef struct KsFsysFindBuf {
    int32_t kind;   /* KSFSYS_KIND_DIR or KSFSYS_KIND_FILE (0 before the first entry) */
    char name[256]; /* the entry's name inside its directory */
} KsFsysFindBuf;

/* One directory search (allocated by KsFsysFindFirst, freed by KsFsysFindClose). */
typedef struct KsFsysFind {
    int32_t kind;                        /* 2 directories, 4 files, anything else both */
    int32_t firstPending;                /* 1 while the first entry found has not been delivered */
    char directory[KSFSYS_PATH_SIZE];    /* directory part of the absolute pattern */
    char namePattern[KSFSYS_PATH_SIZE];  /* name part of the absolute pattern */
    int32_t dataSet;                     /* 1 for a data-set pattern (no system search) */
    int32_t dataSetDelivered;            /* 1 once the data-set name was delivered */
    void *dirHandle;                     /* the system's directory handle, NULL before the search */
    KsFsysFindBuf findBuf;               /* the last entry found */
} KsFsysFind;

/* Callback of KsFsysForEachFile: (user, path) -> 0 to go on, anything else stops the walk. */
typedef int32_t (*KsFsysFileProc)(void *user, const char *path);

/* Name handling */
KsRc KsFsysSplitPath(char *dir, char *name, const char *path);
KsRc KsFsysJoinPath(char *out, const char *dir, const char *name);
KsRc KsFsysAppendComponent(char *path, const char *part);
char *KsFsysFindExt(char *path);
KsRc KsFsysQueryExt(const char *path, char *ext);
KsRc KsFsysSetExt(char *out, const char *path, const char *ext, int32_t force);
KsRc KsFsysReplaceExt(char *out, const char *path, const char *ext);
char *KsFsysToBackslash(char *path);
int32_t KsFsysStripSlash(char *path);
int32_t KsFsysStripQuote(char *path);
int32_t KsFsysStripParen(char *path);
int32_t KsFsysIsMvsName(const char *name);
int32_t KsFsysIsDDName(const char *name);
KsRc KsFsysSameName(const char *a, const char *b, int32_t *same);
KsRc KsFsysBuildName(char *out, const char *path, uint32_t flags, const char *dir, const char *device);
KsRc KsFsysFullName(char *out, const char *path);
KsRc KsFsysQueryCwd(char *buffer);
KsRc KsFsysFreeLibPath(void *path);

/* File-system operations */
KsRc KsFsysErase(const char *path, uint32_t flags);
KsRc KsFsysDelete(const char *path);
KsRc KsFsysDeleteForce(const char *path);
KsRc KsFsysSetReadOnly(const char *path, int32_t readOnly);
int32_t KsFsysExists(const char *path);
KsRc KsFsysQueryExists(int32_t *exists, const char *path);
KsRc KsFsysQueryInfo(const char *path, int32_t *attributes, int32_t *size, struct KsDateTime *created,
                     struct KsDateTime *modified);
KsRc KsFsysMakeDirs(const char *filePath);
KsRc KsFsysMakePath(const char *dirPath);
KsRc KsFsysCopy(const char *to, const char *from);
KsRc KsFsysAppendFile(const char *to, const char *from);
/* 1 found (out holds the full name), 0 not found, KSERR_BUFFER_TOO_SMALL found but the full name
   does not fit the KSFSYS_PATH_SIZE bytes of out. */
int32_t KsFsysSearchPath(char *out, const char *dirList, const char *name);
int32_t KsFsysSearchEnvPath(char *out, const char *variable, const char *name);
KsRc KsFsysCreateUnique(int32_t *handle, char *name, const char *format, int32_t first, int32_t last);

/* Directory search */
KsRc KsFsysFindFirst(KsFsysFind **out, const char *pattern, int32_t kind);
KsRc KsFsysFindNext(KsFsysFind *find, char *path, int32_t *kind);
KsRc KsFsysFindClose(KsFsysFind *find);
KsRc KsFsysForEachFile(const char *pattern, int32_t recurse, KsFsysFileProc callback, void *user);

#ifdef __cplusplus
}
#endif
#endif
