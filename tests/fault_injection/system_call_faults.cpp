// Failures on request, for tests only: linked into a test build of CheckKRS with the linker's
// --wrap, so that the program's own calls of fsync, close and arg_parse come here first. The
// shipped CheckKRS contains none of this. Each variable names a text that the path of the file
// concerned must contain (from /proc/self/fd):
//   FAULT_FSYNC=text          fsync fails with EIO (nothing is flushed)
//   FAULT_CLOSE=text          close closes the file, then reports EIO
//   FAULT_KILL_AT_FSYNC=text  the process is killed (SIGKILL) on its way into fsync
//   FAULT_THROW=1             parsing the command line throws an exception
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" {
int __real_fsync(int fd);
int __real_close(int fd);
int __real_arg_parse(int argc, char** argv, void** argtable);
}

namespace {

bool Targeted(int fd, const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length < 0) return false;
    path[length] = '\0';
    return std::strstr(path, text) != nullptr;
}

}  // namespace

extern "C" int __wrap_fsync(int fd) {
    if (Targeted(fd, "FAULT_KILL_AT_FSYNC")) ::raise(SIGKILL);
    if (Targeted(fd, "FAULT_FSYNC")) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_close(int fd) {
    const bool fail = Targeted(fd, "FAULT_CLOSE");
    const int result = __real_close(fd);
    if (fail && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

extern "C" int __wrap_arg_parse(int argc, char** argv, void** argtable) {
    if (std::getenv("FAULT_THROW") != nullptr) throw std::runtime_error("injected failure");
    return __real_arg_parse(argc, argv, argtable);
}
