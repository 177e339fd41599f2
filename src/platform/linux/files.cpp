#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/common/owned_impl.h"
#include "platform/linux/posix.h"

namespace platform {

using posix::Fd;
using posix::throw_errno;

bool same_path(std::string_view a, std::string_view b) {
    return a == b;
}

struct AppendFile {
    Fd file;
    std::string path;
};
template struct Deleter<AppendFile>;

AppendFilePtr open_for_append(const std::string& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) throw_errno(path);
    return AppendFilePtr(new AppendFile{std::move(fd), path});
}

void append(AppendFile& file, std::string_view bytes) {
    // O_APPEND places each write at the end as a whole; only a full disk makes one short.
    posix::write_all(file.file.get(), bytes, file.path);
}

struct WriteGuard {};
template struct Deleter<WriteGuard>;

WriteGuardPtr guard_against_writers(const std::string&) {
    return nullptr;
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string dir = parent.empty() ? "." : parent.string();
    const std::string tmp = save_temporary_path(path, static_cast<int>(::getpid()));

    // 0666 minus the umask, as any newly written file of the user.
    Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) throw_errno(tmp);
    try {
        posix::write_all(file.get(), bytes, tmp);
        if (::fsync(file.get()) != 0) throw_errno(tmp);
        if (const int err = file.close()) throw_errno(tmp, err);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
}

}  // namespace platform
