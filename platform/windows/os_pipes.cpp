// Windows: named pipes, on CreateNamedPipeA and ConnectNamedPipe.
//
// Each server end is an entry in a table under one mutex: its name, its
// Windows handle, and its state (waiting, connected, cancelled). The server
// hands out the entry's key, a counter value that is never reused, rather
// than the Windows handle: Windows reuses handle values, and a stale value
// that reached a later client's pipe could cancel or close it.
//
// Only one instance of a name may wait at a time: two engines started for
// the same name could otherwise open each other's pipes.
//
// Squatting: the names are predictable, and a program of another user that
// created a name first would get the engine's end, and with it the client's
// commands. So a name's first instance is created with
// FILE_FLAG_FIRST_PIPE_INSTANCE, which fails (ERROR_ACCESS_DENIED) when the
// name exists already; further instances only while one of ours holds the
// name. Every instance admits only the server's own user (its DACL) and
// only local programs (PIPE_REJECT_REMOTE_CLIENTS); the DACL also keeps
// others from creating further instances of our names. Before a first
// instance the name is also tested with WaitNamedPipe, which opens nothing:
// some systems (Wine) accept the flag without enforcing it. A name that is
// taken fails the creation, so the login fails and no engine ever opens the
// other program's pipe. The creation is not tried again: it runs on the
// engine's listener thread, where a wait for one taken name would hold up
// every other client of the engine. A name stays the client's until its
// engine (and the engine's job with all it started) has ended, so no old
// engine of ours still holds it.
//
// Cancelling a connect: ConnectNamedPipe has no time-out, and cancelling it
// on another thread (CancelSynchronousIo) misses a thread that is just about
// to call it. So a cancel opens the pipe's other end itself, under the
// table lock, which completes a pending connect and pre-empts a later one,
// and marks the entry cancelled; the connect then closes that end and fails
// with os_error_aborted. A cancel that finds the pipe already opened by the
// program (ERROR_PIPE_BUSY) changes nothing: the pipe is connected. The
// end it opened must belong to this process (GetNamedPipeServerProcessId):
// one that reached another program's instance is closed at once, nothing
// written.
//
// Every server end is overlapped, so that a write can wait for the program
// with a limit and be cancelled when the limit passes (a program that reads
// nothing must not hold the writer); the connect and the read simply wait
// for their operation's end.
//
// Readers and writers look up the Windows handle under the lock and do the
// I/O outside it; only the thread that owns a handle closes it, and not
// while that handle is in a read, write or connect. A server end is closed
// under the lock, so that the table holds an instance for as long as it
// exists, and the creation knows whether the name is ours.
//
// os_last_error() is GetLastError(): each operation stores its number with
// SetLastError as its last step.
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "os_handles_internal.h"
#include "platform/platform.h"

namespace {

constexpr char pipe_prefix[] = "\\\\.\\pipe\\";
constexpr std::size_t pipe_prefix_len = sizeof(pipe_prefix) - 1;
constexpr std::size_t pipe_name_max = 255;
constexpr DWORD pipe_buffer_bytes = 8192;
constexpr DWORD pipe_mode =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
// Opens a cancel makes before it gives up reaching its own instance.
constexpr int cancel_open_tries = 8;

enum class pipe_state_t { waiting, connected, cancelled };

struct pipe_instance_t {
    char name[pipe_name_max + 1] = {};
    pipe_state_t state = pipe_state_t::waiting;
    owned_handle_t server_end;
    owned_handle_t cancel_end;  // the other end, opened by a cancel
};

std::mutex pipe_table_lock;
std::map<os_handle_t, pipe_instance_t> pipe_table;
os_handle_t next_pipe_handle = 1;

// The security of every pipe: a DACL with one entry, full access for the
// user the server runs as. Made once; ready false (with error) when the
// user cannot be read.
struct pipe_security_t {
    std::vector<unsigned char> user;  // the TOKEN_USER with the user's SID
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    bool ready = false;
    DWORD error = ERROR_SUCCESS;
};

bool build_pipe_security(pipe_security_t* security) {
    HANDLE token_value = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_value)) {
        return false;
    }
    owned_handle_t token(token_value);
    DWORD length = 0;
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &length);
    if (length == 0) {
        return false;
    }
    security->user.resize(length);
    if (!GetTokenInformation(token.h, TokenUser, security->user.data(), length, &length)) {
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(security->user.data())->User.Sid;
    DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    security->acl.resize(acl_size);
    ACL* acl = reinterpret_cast<ACL*>(security->acl.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE)) {
        return false;
    }
    // Not inherited: no engine gets a server end.
    security->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    security->attributes.lpSecurityDescriptor = &security->descriptor;
    security->attributes.bInheritHandle = FALSE;
    return true;
}

const pipe_security_t& pipe_security() {
    static pipe_security_t security;
    static std::once_flag made;
    std::call_once(made, [] {
        security.ready = build_pipe_security(&security);
        security.error = security.ready ? ERROR_SUCCESS : GetLastError();
    });
    return security;
}

bool fail(DWORD code) {
    SetLastError(code);
    return false;
}

bool is_pipe_name(const char* name) {
    return name != nullptr && _strnicmp(name, pipe_prefix, pipe_prefix_len) == 0;
}

// The Windows handle of a connected instance, or null with *error set.
HANDLE connected_handle(os_handle_t pipe, DWORD* error) {
    std::lock_guard<std::mutex> hold(pipe_table_lock);
    auto it = pipe_table.find(pipe);
    if (it == pipe_table.end()) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (it->second.state != pipe_state_t::connected) {
        *error = ERROR_PIPE_NOT_CONNECTED;
        return nullptr;
    }
    return it->second.server_end.h;
}

// The end of an overlapped operation that started with the result started:
// waits for it, at most limit_ms, and cancels it when the limit passes
// (os_error_timed_out). True on success; *n holds the bytes moved either way.
bool finish_io(HANDLE h, BOOL started, OVERLAPPED* overlapped, DWORD* n,
               DWORD limit_ms = INFINITE) {
    *n = 0;
    // A message longer than a read's buffer has ended its read already.
    if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) {
        return false;
    }
    if (!started && limit_ms != INFINITE &&
        WaitForSingleObject(overlapped->hEvent, limit_ms) == WAIT_TIMEOUT) {
        CancelIoEx(h, overlapped);
        // It may have ended just before the cancel.
        BOOL ok = GetOverlappedResult(h, overlapped, n, TRUE);
        if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) {
            return fail(os_error_timed_out);
        }
        return ok != 0;
    }
    return GetOverlappedResult(h, overlapped, n, TRUE) != 0;
}

// An OVERLAPPED with an event of its own, closed when it goes.
struct overlapped_io_t {
    owned_handle_t event{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped{};
    overlapped_io_t() { overlapped.hEvent = event.h; }
};

}  // namespace

int os_last_error() {
    return static_cast<int>(GetLastError());
}

namespace {

// Whether a pipe of this name exists anywhere, found without opening it.
bool name_exists_elsewhere(const char* name) {
    if (WaitNamedPipeA(name, 1)) {
        return true;  // an instance waits for a client
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

// One try under the table lock: ERROR_SUCCESS and *handle set, or the error.
DWORD try_create(const char* name, os_handle_t* handle) {
    std::lock_guard<std::mutex> hold(pipe_table_lock);
    bool ours = false;
    for (const auto& entry : pipe_table) {
        if (_stricmp(entry.second.name, name) == 0) {
            ours = true;
            if (entry.second.state == pipe_state_t::waiting) {
                return ERROR_PIPE_BUSY;
            }
        }
    }
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (!ours) {
        if (name_exists_elsewhere(name)) {
            return ERROR_ACCESS_DENIED;
        }
        open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    }
    const pipe_security_t& security = pipe_security();
    if (!security.ready) {
        return security.error;
    }
    owned_handle_t server_end(CreateNamedPipeA(
        name, open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, pipe_buffer_bytes, pipe_buffer_bytes,
        0, const_cast<SECURITY_ATTRIBUTES*>(&security.attributes)));
    if (!server_end.valid()) {
        return GetLastError();
    }
    *handle = next_pipe_handle++;
    pipe_instance_t& inst = pipe_table[*handle];
    std::memcpy(inst.name, name, std::strlen(name) + 1);
    inst.server_end = std::move(server_end);
    return ERROR_SUCCESS;
}

}  // namespace

os_handle_t os_create_named_pipe(const char* name) {
    if (!is_pipe_name(name) || name[pipe_prefix_len] == '\0') {
        fail(ERROR_INVALID_NAME);
        return os_invalid_handle;
    }
    if (std::strlen(name) > pipe_name_max) {
        fail(ERROR_FILENAME_EXCED_RANGE);
        return os_invalid_handle;
    }
    os_handle_t handle = os_invalid_handle;
    SetLastError(try_create(name, &handle));
    return handle;
}

bool os_connect_named_pipe(os_handle_t pipe) {
    HANDLE server_end = nullptr;
    {
        std::lock_guard<std::mutex> hold(pipe_table_lock);
        auto it = pipe_table.find(pipe);
        if (it == pipe_table.end()) {
            return fail(ERROR_INVALID_HANDLE);
        }
        switch (it->second.state) {
            case pipe_state_t::connected:
                SetLastError(ERROR_SUCCESS);
                return true;
            case pipe_state_t::cancelled:
                it->second.cancel_end.reset();
                return fail(os_error_aborted);
            case pipe_state_t::waiting:
                server_end = it->second.server_end.h;
                break;
        }
    }
    DWORD error = ERROR_SUCCESS;
    overlapped_io_t io;
    DWORD unused = 0;
    if (!finish_io(server_end, ConnectNamedPipe(server_end, &io.overlapped), &io.overlapped,
                   &unused)) {
        error = GetLastError();
        // The program opened the pipe, wrote and closed it before the call:
        // connected all the same; its output is read and then ends with 109.
        if (error == ERROR_NO_DATA) {
            error = ERROR_PIPE_CONNECTED;
        }
    }
    owned_handle_t cancel_end;
    {
        std::lock_guard<std::mutex> hold(pipe_table_lock);
        auto it = pipe_table.find(pipe);
        if (it == pipe_table.end()) {
            error = ERROR_INVALID_HANDLE;
        } else if (it->second.state == pipe_state_t::cancelled) {
            cancel_end = std::move(it->second.cancel_end);
            error = os_error_aborted;
        } else if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED) {
            it->second.state = pipe_state_t::connected;
        }
    }
    cancel_end.reset();
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

void os_cancel_named_pipe(os_handle_t pipe) {
    DWORD saved = GetLastError();
    {
        std::lock_guard<std::mutex> hold(pipe_table_lock);
        auto it = pipe_table.find(pipe);
        if (it != pipe_table.end() && it->second.state == pipe_state_t::waiting) {
            // Opening a pipe does not wait: it fails at once when the
            // instance is taken. Under the lock, no other instance of ours
            // of this name can be waiting. An end that reached another
            // program's instance (only the server's own user can make
            // one) is closed unused, and the open is tried again: that
            // instance no longer waits.
            owned_handle_t other_end;
            for (int tries = 0; tries < cancel_open_tries; ++tries) {
                other_end.reset(CreateFileA(it->second.name, GENERIC_READ | GENERIC_WRITE, 0,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
                ULONG server_process = 0;
                if (!other_end.valid() ||
                    (GetNamedPipeServerProcessId(other_end.h, &server_process) &&
                     server_process == GetCurrentProcessId())) {
                    break;
                }
                other_end.reset();
                SetLastError(ERROR_ACCESS_DENIED);
            }
            if (other_end.valid()) {
                it->second.cancel_end = std::move(other_end);
                it->second.state = pipe_state_t::cancelled;
            } else if (GetLastError() != ERROR_PIPE_BUSY) {
                // Not expected for our own pipe; a later connect still fails.
                it->second.state = pipe_state_t::cancelled;
            }
        }
    }
    SetLastError(saved);
}

bool os_read_pipe(os_handle_t pipe, char* buf, std::uint32_t len, std::uint32_t* got) {
    if (got != nullptr) {
        *got = 0;
    }
    DWORD error = ERROR_SUCCESS;
    HANDLE h = connected_handle(pipe, &error);
    if (h == nullptr) {
        return fail(error);
    }
    if (len == 0 || buf == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    for (;;) {
        DWORD n = 0;
        overlapped_io_t io;
        BOOL ok = finish_io(h, ReadFile(h, buf, len, nullptr, &io.overlapped), &io.overlapped, &n);
        // A message longer than the buffer: this part now, the rest next.
        if (!ok && GetLastError() == ERROR_MORE_DATA) {
            ok = TRUE;
        }
        if (!ok) {
            return false;  // GetLastError() is ReadFile's, 109 at the end
        }
        if (n > 0) {
            if (got != nullptr) {
                *got = n;
            }
            SetLastError(ERROR_SUCCESS);
            return true;
        }
        // An empty message carries nothing to deliver; wait for the next.
    }
}

bool os_write_pipe(os_handle_t pipe, const char* buf, std::uint32_t len, std::uint32_t* written,
                   int stall_ms) {
    if (written != nullptr) {
        *written = 0;
    }
    DWORD error = ERROR_SUCCESS;
    HANDLE h = connected_handle(pipe, &error);
    if (h == nullptr) {
        return fail(error);
    }
    std::uint32_t done = 0;
    while (done < len) {
        DWORD n = 0;
        overlapped_io_t io;
        if (!finish_io(h, WriteFile(h, buf + done, len - done, nullptr, &io.overlapped),
                       &io.overlapped, &n,
                       stall_ms > 0 ? static_cast<DWORD>(stall_ms) : INFINITE)) {
            return false;  // GetLastError() is WriteFile's, or the time-out
        }
        if (n == 0) {
            return fail(ERROR_NO_DATA);
        }
        done += n;
        if (written != nullptr) {
            *written = done;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

void os_close_handle(os_handle_t pipe) {
    DWORD saved = GetLastError();
    {
        std::lock_guard<std::mutex> hold(pipe_table_lock);
        auto it = pipe_table.find(pipe);
        if (it == pipe_table.end()) {
            return;
        }
        // Closing a pipe handle that no thread uses does not block.
        pipe_table.erase(it);
    }
    SetLastError(saved);
}
