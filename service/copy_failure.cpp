#include "service/copy_failure.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/err_log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Opens a file the way the copy would use it; 0 when that works, else the
// error number the runtime gives.
int open_error(const std::string& path, const char* mode) {
    errno = 0;
    os_file_ptr file(std::fopen(path.c_str(), mode));
    return file ? 0 : (errno != 0 ? errno : EIO);
}

std::string cause_of(int error) {
    switch (static_cast<std::errc>(error)) {
        case std::errc::no_such_file_or_directory:
            return "no such file";
        case std::errc::no_space_on_device:
            return "no space left on the device";
        case std::errc::text_file_busy:
            return "file in use (busy)";
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            // A file that a running program holds is refused this way on
            // some systems.
            return "file in use or not writable (permission denied)";
        default:
            return std::generic_category().message(error);
    }
}

}  // namespace

std::string orvane_copy_failure_cause(const std::string& source, const std::string& target) {
    std::error_code ignored;
    if (!fs::exists(source, ignored)) {
        return cause_of(ENOENT);
    }
    if (!fs::is_regular_file(source, ignored)) {
        return "the source is not a file";
    }
    if (int error = open_error(source, "rb")) {
        return cause_of(error);
    }
    const bool target_exists = fs::exists(target, ignored);
    if (target_exists) {
        // "r+b" opens for writing without changing the file.
        if (int error = open_error(target, "r+b")) {
            return cause_of(error);
        }
    }
    // What the copy still has to write must fit in what the device has free.
    std::error_code failed;
    const std::uintmax_t size = fs::file_size(source, failed);
    const std::uintmax_t written = target_exists ? fs::file_size(target, ignored) : 0;
    const fs::path folder = fs::path(target).parent_path();
    const fs::space_info space = fs::space(folder.empty() ? fs::path(".") : folder, failed);
    if (!failed && written != static_cast<std::uintmax_t>(-1) && written < size &&
        space.available < size - written) {
        return cause_of(ENOSPC);
    }
    if (!target_exists) {
        if (int error = open_error(target, "ab")) {
            return cause_of(error);
        }
        fs::remove(target, ignored);
    }
    return "cause not found";
}

void orvane_log_copy_failure(const char* dir, const char* exe, const char* instance_exe) {
    const std::string source = std::string(dir) + exe;
    const std::string target = std::string(dir) + instance_exe;
    orvane_write_err_logs_valist("copy (%s) to (%s) failed: %s\n", source.c_str(), target.c_str(),
                                 orvane_copy_failure_cause(source, target).c_str());
}
