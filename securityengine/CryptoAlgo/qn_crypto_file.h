// Small file operations of the security engine (key files, the card session file, the device
// serial). Files are created 0600 and opened without following a symbolic link; folders 0700.
#ifndef QN_CRYPTO_FILE_H
#define QN_CRYPTO_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_CRYPTO_FILE_READ_MAX 1024

// The whole content of a file under 1024 bytes, from the engine's memory module; null for a
// missing, empty, too long or unreadable file. Free with QN_CryptoFreeFileContent.
uint8_t *QN_CryptoReadFileContent(const char *FilePath, uint32_t *ContentLen);
void QN_CryptoFreeFileContent(uint8_t *Content);
// TRUE when the file cannot be examined or has no bytes.
BOOL QN_CryptoIsFileEmpty(const char *FileName);
// 0 when the folder exists afterwards (every missing level made 0700), else a negative errno.
QN_ERR_T QN_CryptoMkdirRecursive(const char *DirPath);
// Writes the whole buffer to a file of mode 0600 cut to length: 0, the open failure, or -5.
QN_ERR_T QN_WriteToFilePath(const char *FilePath, const uint8_t *FileContent, size_t FileLen);
QN_ERR_T QN_CryptoGetCryptoEquipType(uint32_t *CryptoEquipType);

#endif
