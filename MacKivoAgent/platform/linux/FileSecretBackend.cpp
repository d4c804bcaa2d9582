#include "MacKivoAgent/platform/linux/FileSecretBackend.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MacKivo {

namespace {

constexpr const char* secretServiceNote = ".kept-in-secret-service";

KeychainError systemError(int code)
{
    return KeychainError{code, std::strerror(code)};
}

// Letters, digits, "-" and "_" stay; every other byte becomes %XX. An empty name is "%", which no
// other name encodes to. The result never holds "/" or ".", so it can be neither a path nor a
// hidden or temporary file.
std::string encodedName(const std::string& name)
{
    if (name.empty())
        return "%";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
        }
    }
    return out;
}

// Creates the folder if needed and makes sure only its owner can enter it.
std::expected<void, KeychainError> ownerOnlyFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(systemError(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(systemError(errno));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(systemError(ENOTDIR));
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(systemError(errno));
    return {};
}

// Creates the parents of the secrets folder with the default mode (they are not ours alone).
std::expected<void, KeychainError> parents(const std::string& path)
{
    const QString parent = QFileInfo(QString::fromStdString(path)).absolutePath();
    if (!QDir().mkpath(parent))
        return std::unexpected(systemError(EACCES));
    return {};
}

} // namespace

FileSecretBackend::FileSecretBackend(std::string folder) : folder_(std::move(folder)) {}

std::string FileSecretBackend::serviceFolder(const std::string& service) const
{
    return folder_ + "/" + encodedName(service);
}

std::expected<void, KeychainError> FileSecretBackend::makeServiceFolder(const std::string& service) const
{
    if (auto made = parents(folder_); !made)
        return made;
    if (auto made = ownerOnlyFolder(folder_); !made)
        return made;
    return ownerOnlyFolder(serviceFolder(service));
}

bool FileSecretBackend::holdsItems(const std::string& service) const
{
    DIR* dir = ::opendir(serviceFolder(service).c_str());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        // Item files never have a "." in their names; notes and unfinished writes do.
        if (std::strchr(entry->d_name, '.') == nullptr) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool FileSecretBackend::hasSecretServiceNote(const std::string& service) const
{
    return ::access((serviceFolder(service) + "/" + secretServiceNote).c_str(), F_OK) == 0;
}

std::expected<void, KeychainError> FileSecretBackend::writeSecretServiceNote(const std::string& service)
{
    if (auto made = makeServiceFolder(service); !made)
        return made;
    QSaveFile file(QString::fromStdString(serviceFolder(service) + "/" + secretServiceNote));
    if (!file.open(QIODevice::WriteOnly))
        return std::unexpected(KeychainError{EIO, file.errorString().toStdString()});
    file.write("The secrets of this service are kept in the Secret Service.\n");
    if (!file.commit())
        return std::unexpected(KeychainError{EIO, file.errorString().toStdString()});
    return {};
}

std::expected<std::optional<QByteArray>, KeychainError> FileSecretBackend::read(const std::string& service,
                                                                                const std::string& account)
{
    const std::string path = serviceFolder(service) + "/" + encodedName(account);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<QByteArray>();
        return std::unexpected(systemError(errno));
    }
    QByteArray data;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            return std::unexpected(systemError(code));
        }
        if (n == 0)
            break;
        data.append(buffer, n);
    }
    ::close(fd);
    return std::optional<QByteArray>(std::move(data));
}

std::expected<void, KeychainError> FileSecretBackend::write(const std::string& service, const std::string& account,
                                                            const QByteArray& data)
{
    if (auto made = makeServiceFolder(service); !made)
        return made;
    QSaveFile file(QString::fromStdString(serviceFolder(service) + "/" + encodedName(account)));
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        return std::unexpected(KeychainError{errno ? errno : EIO, file.errorString().toStdString()});
    // A file replaced in place keeps its old permissions; a secret is the owner's alone.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return std::unexpected(KeychainError{errno ? errno : EIO, file.errorString().toStdString()});
    }
    if (file.write(data) != data.size() || !file.commit()) {
        const int code = errno ? errno : EIO;
        const std::string message = file.errorString().toStdString();
        file.cancelWriting();
        return std::unexpected(KeychainError{code, message});
    }
    return {};
}

std::expected<void, KeychainError> FileSecretBackend::remove(const std::string& service, const std::string& account)
{
    const std::string path = serviceFolder(service) + "/" + encodedName(account);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return std::unexpected(systemError(errno));
    return {};
}

std::string FileSecretBackend::description() const
{
    return "owner-only files in " + folder_;
}

} // namespace MacKivo
