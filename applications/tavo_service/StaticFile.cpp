/*
 * Opens one regular file and moves its bytes to a client: sendfile for a plain socket, block reads
 * and writes for a TLS socket, block reads into a stream otherwise. The constructor fixes the
 * length, and each of the three loops stops there or at an earlier end of file, so a file that
 * grows meanwhile is not sent past the size already announced. sendFileTo keeps an offset of its
 * own, while the other two move the descriptor's position, so a second call of those would start
 * where the first one stopped.
 */
#include "StaticFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/NetException.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace
{
// Large enough that a TLS connection fills whole records and a big file takes few writes.
const std::size_t kBlockSize = 64 * 1024;

[[noreturn]] void throwSendError(int error)
{
    // On a blocking socket these codes mean that its send time-out ran out, so trying again would
    // only wait once more.
    if (error == EAGAIN || error == EWOULDBLOCK)
        throw Poco::TimeoutException("the client took no data within the send time-out");
    if (error == EPIPE || error == ECONNRESET)
        throw Poco::Net::ConnectionResetException(std::strerror(error));
    throw Poco::Net::NetException(std::strerror(error));
}

void setCork(int descriptor, int on)
{
    setsockopt(descriptor, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}
}  // namespace

StaticFile::StaticFile(const std::string& filePath) : path(filePath)
{
    // Not blocking, so that a named pipe in the web root cannot hold the worker; a regular
    // file reads the same either way.
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // handleLastError throws by the errno that open left, so no call that could change errno may
    // come between the two.
    if (descriptor < 0)
        Poco::File::handleLastError(path);
    struct stat status;
    // Closed by hand on failure, since the destructor does not run for an object whose constructor
    // throws.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(descriptor);
        // A directory opens on Linux but has no bytes to send: it counts as missing.
        throw Poco::FileNotFoundException(path);
    }
    length = static_cast<Poco::UInt64>(status.st_size);
    modified = Poco::Timestamp::fromEpochTime(status.st_mtime);
}

StaticFile::~StaticFile()
{
    ::close(descriptor);
}

Poco::UInt64 StaticFile::sendTo(Poco::Net::StreamSocket& socket)
{
    return socket.secure() ? sendBlocksTo(socket) : sendFileTo(socket.impl()->sockfd());
}

Poco::UInt64 StaticFile::sendFileTo(int socket)
{
    off_t offset = 0;
    while (static_cast<Poco::UInt64>(offset) < length)
    {
        // The kernel advances offset by what it sent, so a partial send goes on from there. Linux
        // moves at most 2147479552 bytes a call: a 3 GiB file needs at least a second round for
        // the remaining 1073745920.
        const ssize_t sent = ::sendfile(socket, descriptor, &offset, length - offset);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            throwSendError(errno);
        // End of file before the expected length: without this exit the loop would never end.
        if (sent == 0)
            break;
    }
    return static_cast<Poco::UInt64>(offset);
}

Poco::UInt64 StaticFile::sendBlocksTo(Poco::Net::StreamSocket& socket)
{
    std::vector<char> block(kBlockSize);
    Poco::UInt64 total = 0;
    while (total < length)
    {
        // The last read is cut to what is left: a file of 150000 bytes goes as 65536, 65536 and
        // 18928.
        const std::size_t got =
            read(block.data(), std::min<Poco::UInt64>(kBlockSize, length - total));
        if (got == 0)
            break;
        // sendBytes may take only part of the block, so the rest is offered again before the next
        // read overwrites it.
        for (std::size_t done = 0; done < got;)
        {
            const int sent = socket.sendBytes(block.data() + done, static_cast<int>(got - done));
            if (sent <= 0)
                throw Poco::Net::ConnectionResetException("the client closed the connection");
            done += static_cast<std::size_t>(sent);
        }
        total += got;
    }
    return total;
}

Poco::UInt64 StaticFile::copyTo(std::ostream& out)
{
    std::vector<char> block(kBlockSize);
    Poco::UInt64 total = 0;
    // A stream that fails ends the loop, and the result counts the bytes handed to the stream, not
    // those that reached the client.
    while (total < length && out)
    {
        const std::size_t got =
            read(block.data(), std::min<Poco::UInt64>(kBlockSize, length - total));
        if (got == 0)
            break;
        out.write(block.data(), static_cast<std::streamsize>(got));
        total += got;
    }
    return total;
}

std::size_t StaticFile::read(char* buffer, std::size_t capacity)
{
    for (;;)
    {
        const ssize_t got = ::read(descriptor, buffer, capacity);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw Poco::ReadFileException(path, std::strerror(errno));
    }
}

CorkedSocket::CorkedSocket(const Poco::Net::StreamSocket& socket)
    : descriptor(socket.impl()->sockfd())
{
    // Only the descriptor number is kept, so the socket must stay open until this object ends.
    setCork(descriptor, 1);
}

CorkedSocket::~CorkedSocket()
{
    setCork(descriptor, 0);
}
