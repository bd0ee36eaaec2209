#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <ostream>
#include <string>

// One file of the web root, opened once for one reply: its size and modification time are
// read from the open descriptor, so the file is looked up once, and its bytes go to the
// client without passing through the reply's stream buffers: with sendfile(2) on a plain
// connection, in 64 KB blocks on a TLS connection (the kernel cannot encrypt). One object
// per reply, used by one thread; it closes the file when it goes.
class StaticFile
{
public:
    // Opens `path`. Throws what Poco::File throws for a path that cannot be opened (missing,
    // unreadable, ...), and Poco::FileNotFoundException for anything but a regular file.
    explicit StaticFile(const std::string& path);
    ~StaticFile();
    StaticFile(const StaticFile&) = delete;
    StaticFile& operator=(const StaticFile&) = delete;

    Poco::Timestamp lastModified() const { return modified; }
    Poco::UInt64 size() const { return length; }

    // Writes the file's bytes to the socket, after whatever the socket was sent before.
    // Returns how many were sent: fewer than size() when the file was cut short meanwhile.
    // Throws Poco::TimeoutException when the client takes no data within the socket's send
    // time-out and a Poco::Net::NetException when the connection fails.
    Poco::UInt64 sendTo(Poco::Net::StreamSocket& socket);

    // The same through a stream, for a reply whose socket is not at hand.
    Poco::UInt64 copyTo(std::ostream& out);

private:
    Poco::UInt64 sendFileTo(int socket);
    Poco::UInt64 sendBlocksTo(Poco::Net::StreamSocket& socket);
    // Up to `capacity` bytes at the current position; 0 at the end of the file.
    std::size_t read(char* buffer, std::size_t capacity);

    std::string path;
    int descriptor = -1;
    Poco::UInt64 length = 0;
    Poco::Timestamp modified;
};

// Holds back the partial segments of what is sent on a TCP socket while it lives, so that a
// reply's header and the start of its body leave together; everything left goes out when it
// ends. Failures to set the option are ignored: it only saves packets.
class CorkedSocket
{
public:
    explicit CorkedSocket(const Poco::Net::StreamSocket& socket);
    ~CorkedSocket();
    CorkedSocket(const CorkedSocket&) = delete;
    CorkedSocket& operator=(const CorkedSocket&) = delete;

private:
    int descriptor;
};
