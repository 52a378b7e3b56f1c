// The Win32 subset used by the M24 tools, implemented on POSIX (libm24win.so).
//
// Names, argument orders, constants and error numbers are Win32's. Programs include
// <winapi.h>, never this file directly. One copy of the layer lives in each process
// (a shared library), so the device library and the program exchange handles freely.
//
// Deliberate width choice: DWORD, LONG and ULONG are 32 bits as on Windows. Code that
// prints them with "%lu"/"%ld" casts to unsigned long / long, which is correct on both
// sides.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <fcntl.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define M24WIN_API __attribute__((visibility("default")))
#else
#define M24WIN_API
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef short SHORT;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef void* HANDLE;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef void (*FARPROC)(void);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

// ---- Errors (per-thread last error, Win32 numbers) ----------------------------------
#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_OUTOFMEMORY 14
#define ERROR_NO_MORE_FILES 18
#define ERROR_NOT_READY 21
#define ERROR_BAD_COMMAND 22
#define ERROR_CRC 23
#define ERROR_BAD_LENGTH 24
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_SEM_TIMEOUT 121
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_BAD_PATHNAME 161
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_INCOMPLETE 996
#define ERROR_IO_PENDING 997
#define ERROR_NOACCESS 998
#define ERROR_DEVICE_NOT_CONNECTED 1167
#define ERROR_NOT_FOUND 1168
#define ERROR_PRIVILEGE_NOT_HELD 1314
#define ERROR_TIMEOUT 1460
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813

M24WIN_API DWORD GetLastError(void);
M24WIN_API void SetLastError(DWORD error);

// ---- Handles -------------------------------------------------------------------------
M24WIN_API BOOL CloseHandle(HANDLE handle);

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// ---- Events and waits ----------------------------------------------------------------
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

M24WIN_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                               BOOL initialState, LPCSTR name);
M24WIN_API BOOL SetEvent(HANDLE event);
M24WIN_API BOOL ResetEvent(HANDLE event);
M24WIN_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
M24WIN_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                        DWORD milliseconds);

// ---- Threads, locks, priority --------------------------------------------------------
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u

M24WIN_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter,
                               DWORD creationFlags, LPDWORD threadId);
M24WIN_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
M24WIN_API DWORD GetCurrentThreadId(void);
M24WIN_API void Sleep(DWORD milliseconds);

// Recursive lock, as on Windows. The storage is opaque.
typedef struct _CRITICAL_SECTION {
    union {
        unsigned char storage[64];
        long double align_;
        void* align_ptr_;
    } opaque;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

M24WIN_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
M24WIN_API void EnterCriticalSection(LPCRITICAL_SECTION section);
M24WIN_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
M24WIN_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
M24WIN_API void DeleteCriticalSection(LPCRITICAL_SECTION section);

#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u

M24WIN_API HANDLE GetCurrentProcess(void);  // the pseudo handle (HANDLE)-1
M24WIN_API DWORD GetPriorityClass(HANDLE process);
M24WIN_API BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);

// ---- Overlapped and synchronous I/O --------------------------------------------------
// While a request is pending, Internal holds STATUS_PENDING.
#define STATUS_PENDING 0x00000103u

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // completion status
    ULONG_PTR InternalHigh;  // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// (An acquire load: a completion from another thread is seen with its byte count.)
#define HasOverlappedIoCompleted(ov) (__atomic_load_n(&(ov)->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING)

M24WIN_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                         LPOVERLAPPED overlapped);
M24WIN_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                          LPDWORD bytesWritten, LPOVERLAPPED overlapped);
M24WIN_API BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped,
                                    LPDWORD bytesTransferred, BOOL wait);
M24WIN_API BOOL CancelIo(HANDLE file);

// ---- Files ---------------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

M24WIN_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                              DWORD flagsAndAttributes, HANDLE templateFile);
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
M24WIN_API DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
M24WIN_API BOOL SetEndOfFile(HANDLE file);
M24WIN_API BOOL DeleteFileA(LPCSTR name);
M24WIN_API DWORD GetFileAttributesA(LPCSTR name);

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// Patterns: '*' and '?' in the last path component, matched as Windows does for the
// names the programs use (case-insensitively).
M24WIN_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
M24WIN_API BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
M24WIN_API BOOL FindClose(HANDLE find);

// Milliseconds since an arbitrary start, 32-bit, wrapping.
M24WIN_API DWORD GetTickCount(void);

// ---- Run-time loading ----------------------------------------------------------------
// By file name (dlopen) and by export name; an ordinal (a "name" below 0x10000) is not
// supported here and fails with ERROR_PROC_NOT_FOUND.
#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)((WORD)(i)))
M24WIN_API HMODULE LoadLibraryA(LPCSTR fileName);
M24WIN_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
M24WIN_API BOOL FreeLibrary(HMODULE module);

// ---- Text ----------------------------------------------------------------------------
// Windows-1251 text to the console's character set (the locale's: UTF-8, or CP866 where
// the locale says so). dst may equal src only for single-byte console sets; dst must hold
// the converted text (up to 3 bytes per source byte for UTF-8).
M24WIN_API BOOL CharToOemA(LPCSTR src, LPSTR dst);

// ---- Version information -------------------------------------------------------------
typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

M24WIN_API DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle);
M24WIN_API BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD length, LPVOID data);
M24WIN_API BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length);

// ---- Console -------------------------------------------------------------------------
// On a terminal: keys arrive unechoed and unbuffered; keys sent as escape sequences
// (arrows, function keys) arrive as two codes (0 or 0xE0, then the key's code); a lone
// Escape press reads as 27. The terminal's settings are restored on every exit path.
// On a pipe or file: keys are its bytes; at its end no key is pending and _getch blocks.
M24WIN_API int _kbhit(void);
M24WIN_API int _getch(void);
// Clears the screen when standard output is a terminal; does nothing otherwise.
M24WIN_API void ClearScreen(void);

// ---- C runtime low-level files -------------------------------------------------------
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef _O_BINARY
#define _O_BINARY 0
#endif
#define _O_RDONLY O_RDONLY
M24WIN_API int _open(const char* name, int flags, ...);
M24WIN_API int _read(int fd, void* buffer, unsigned int count);
M24WIN_API long _lseek(int fd, long offset, int origin);
M24WIN_API long long _lseeki64(int fd, long long offset, int origin);
M24WIN_API int _close(int fd);
// File status of an open descriptor (the fields the programs use). The kind of file in
// st_mode: _S_IFREG a plain file, _S_IFDIR a directory, _S_IFCHR a device or terminal,
// _S_IFIFO a pipe, FIFO or socket.
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFIFO 0x1000
#define _S_IFREG 0x8000
struct _stati64 {
    unsigned short st_mode;
    long long st_size;
};
M24WIN_API int _fstati64(int fd, struct _stati64* status);

#ifdef __cplusplus
}
#endif
