// Windows side of the test engine: binary standard streams, a crash by an
// access violation that ends the process with its NTSTATUS.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>

#include "tests/tools/test_engine_os.h"

void test_engine_binary_streams() {
    // The runtime opens the standard streams in text mode, which would turn
    // every "\n" the engine writes into "\r\n".
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
}

int test_engine_open_record(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

// Windows has no list of a process's descriptors to read.
void test_engine_write_fd_list(const std::string&) {}

void test_engine_crash() {
    // No error dialog: the fault ends the process at once.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    std::abort();
}

void test_engine_ignore_stop_request() {}
