/* File access over runtime file descriptors. A handle is a signed 32-bit descriptor; -1 means no
   file. Positions are limited to 2147483647. */
#ifndef KSFIO_H
#define KSFIO_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access flags of KsFioOpen */
#define FIOAC_WRITE    0x01u
#define FIOAC_READ     0x02u
#define FIOAC_APPEND   0x04u
#define FIOAC_CREATE   0x08u
#define FIOAC_TRUNCATE 0x10u /* needs FIOAC_WRITE */
#define FIOAC_EXCL     0x20u
#define FIOAC_DENYALL  0x40u /* exclusive advisory lock: other opens through KsFioOpen are refused */

/* Creation flags of KsFioOpen (owner permissions of a created file) */
#define FIOSC_READABLE 0x01u
#define FIOSC_WRITABLE 0x02u
#define FIOSC_HIDDEN   0x04u /* not supported: traced, then ignored */

#define KSFIO_NO_FILE (-1)
#define KSFIO_LIMIT_FILESIZE 1

KsRc KsFioOpen(int32_t *handle, const char *path, uint32_t access, uint32_t creation);
KsRc KsFioClose(int32_t handle);
KsRc KsFioRead(int32_t handle, void *buffer, int32_t size, int32_t *read);
KsRc KsFioWrite(int32_t handle, const void *data, int32_t size, int32_t *written);
int32_t KsFioSeek(int32_t handle, int32_t offset, int32_t origin);
int32_t KsFioTell(int32_t handle);
KsRc KsFioCopy(int32_t from, int32_t to, uint32_t count);
KsRc KsFioQueryLimit(int32_t *value, int32_t kind);

/* Byte-order stores: the value is read before storing, so dst may be the value's own address. */
unsigned char *UtlStoreU16BE(unsigned char *dst, const uint16_t *value);
unsigned char *UtlStoreU32BE(unsigned char *dst, const uint32_t *value);

/* Typed reads and writes; a read that finds fewer bytes than the value's size answers 40
   (KSERR_NO_MORE_DATA) and leaves the value unchanged. */
KsRc KsFioReadU8(int32_t handle, uint8_t *value);
KsRc KsFioReadU16(int32_t handle, uint16_t *value);      /* big-endian */
KsRc KsFioReadU32(int32_t handle, uint32_t *value);      /* big-endian */
KsRc KsFioReadU16LE(int32_t handle, uint16_t *value);
KsRc KsFioReadU32LE(int32_t handle, uint32_t *value);
KsRc KsFioReadU16Host(int32_t handle, uint16_t *value);
KsRc KsFioReadU32Host(int32_t handle, uint32_t *value);
KsRc KsFioWriteU8(int32_t handle, uint8_t value);
KsRc KsFioWriteU16(int32_t handle, uint16_t value);      /* big-endian */
KsRc KsFioWriteU32(int32_t handle, uint32_t value);      /* big-endian */
KsRc KsFioWriteU16LE(int32_t handle, uint16_t value);
KsRc KsFioWriteU32LE(int32_t handle, uint32_t value);
KsRc KsFioWriteU16Host(int32_t handle, uint16_t value);
KsRc KsFioWriteU32Host(int32_t handle, uint32_t value);

/* Operating-system layer behind KsFio*: the same arguments and results. */
KsRc KsFioOsOpen(int32_t *handle, const char *path, uint32_t access, uint32_t creation);
KsRc KsFioOsClose(int32_t handle);
KsRc KsFioOsRead(int32_t handle, void *buffer, int32_t size, int32_t *read);
KsRc KsFioOsWrite(int32_t handle, const void *data, int32_t size, int32_t *written);
int32_t KsFioOsSeek(int32_t handle, int32_t offset, int32_t origin);
int32_t KsFioOsTell(int32_t handle);

#ifdef __cplusplus
}
#endif
#endif
