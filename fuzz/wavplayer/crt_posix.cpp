// The C runtime file calls the loader uses, on POSIX, for the stand-alone fuzzing
// build (the main build takes them from the platform library).
#include <sys/stat.h>
#include <unistd.h>

#include <winapi.h>

extern "C" {
int _open(const char* name, int flags, ...) { return ::open(name, flags); }
int _read(int fd, void* buffer, unsigned int count) { return static_cast<int>(::read(fd, buffer, count)); }
long _lseek(int fd, long offset, int origin) { return static_cast<long>(::lseek(fd, offset, origin)); }
long long _lseeki64(int fd, long long offset, int origin) {
    return static_cast<long long>(::lseek(fd, static_cast<off_t>(offset), origin));
}
int _close(int fd) { return ::close(fd); }
int _fstati64(int fd, struct _stati64* status) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    status->st_mode = S_ISREG(st.st_mode) ? _S_IFREG : S_ISDIR(st.st_mode) ? _S_IFDIR : _S_IFIFO;
    status->st_size = static_cast<long long>(st.st_size);
    return 0;
}
}
