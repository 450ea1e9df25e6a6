// Log files: up to 64 handles per process, each owning one file (or, without a path, the
// standard output stream). Every message gets a local time stamp in front and is flushed at
// once; a file that has reached its size limit after a write is copied to "<path>.0" and
// emptied, older copies moving one number up ("<path>.1" ... "<path>.<FileTotalNum-1>").
// One handle is the process log that QN_FileLog writes to; before it is opened QN_FileLog
// writes to the standard output stream.
#ifndef QN_LOG_FILE_H
#define QN_LOG_FILE_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/include/qn_types.h"

#define QN_LOG_HANDLE_MAX 64
#define QN_LOG_PATH_MAX 512
#define QN_LOG_DEFAULT_MAX_FILE_SIZE 52428800U // 50 MiB
#define QN_LOG_DEFAULT_FILE_NUM 4U
// The id QN_FileLog uses while no process log is open: the standard output stream.
#define QN_LOG_STDOUT_HANDLE_ID 65535

// Writes the first rotated file in compressed form (source path, destination path).
typedef QN_ERR_T (*QN_LogFileCompressFunc)(const char *SrcPath, const char *DstPath);

typedef struct _QN_LOG_HANDLE_ {
    FILE *File;       // null while the slot is free
    BOOL IsLogFile;   // File is an opened log file (not the standard output stream)
    BOOL IsLogRotate; // rotate by size
    QN_LogFileCompressFunc CompressFunc;
    char CompressSuffix[16];
    uint32_t CurFileSize;
    uint32_t MaxFileSize;
    uint32_t FileTotalNum;
    // Held for a whole write, rotation included: a mutex, since it is held across file I/O.
    QN_MUTEX_T Lock;
    char Path[QN_LOG_PATH_MAX];
} QN_LOG_HANDLE;

// Handle id 0-63; -22 when Size is 512 or more; -2 when all handles are taken; -5 when the file
// cannot be opened. LogPath may be null: the handle then writes to the standard output stream.
int QN_LogFileInit(const char *LogPath, uint32_t Size);
void QN_LogFileRelease(int LogHandleId);
// Characters written, time stamp included.
int QN_Log2File(int LogHandleId, const char *Format, ...) __attribute__((format(printf, 2, 3)));
int QN_Log2FileWithVaList(int LogHandleId, const char *Format, va_list Args) __attribute__((format(printf, 2, 0)));

// Settings of a handle: 0, or -22 for an invalid id (or a missing out pointer). A free slot is
// left unchanged and still answers 0.
int QN_LogFileSetMaxFileSize(int LogHandleId, uint32_t MaxFileSize);
int QN_LogFileSetFileNum(int LogHandleId, uint32_t FileNum);
int QN_LogFileSetFileRotate(int LogHandleId, BOOL IsRotate);
int QN_LogFileGetMaxFileSize(int LogHandleId, uint32_t *MaxFileSize);
int QN_LogFileGetFileNum(int LogHandleId, uint32_t *FileNum);
int QN_LogFileGetFileRotate(int LogHandleId, BOOL *IsRotate);
int QN_LogFileSetFileCompress(int LogHandleId, QN_LogFileCompressFunc CompressFunc, const char *CompressSuffix,
                              uint32_t SuffixLen);
// Closes and reopens the file by its path: 0, -5, or -22 for an invalid id.
int QN_LogFileReOpen(int LogHandleId);

// The process log. A MaxFileSize or FileNum of 0 keeps the default (50 MiB, 4 files).
int QN_FileLogInit(const char *LogPath, uint32_t Size, uint32_t MaxFileSize, uint32_t FileNum);
void QN_FileLogRelease(void);
// Makes the open log file of LogHandleId the process log, so that one handle alone writes and
// rotates that file; the handle the process log had before is released, and the size count of
// LogHandleId starts again from the file's size. 0, or -22 for a handle that is not an open file.
int QN_FileLogUse(int LogHandleId);
int QN_FileLog(const char *Format, ...) __attribute__((format(printf, 1, 2)));
int QN_FileLogValist(const char *Format, va_list Args) __attribute__((format(printf, 1, 0)));

#endif
