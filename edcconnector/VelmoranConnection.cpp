#include "edcconnector/VelmoranConnection.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace EdcConnector
{

namespace
{

// What one read asks the socket for: a design's reply arrives in a few such reads.
const std::size_t kReadSize = 64 * 1024;
// What an idle connection keeps of its buffers at most: a few replies' worth of a design read.
const std::size_t kKeptBuffer = 1 << 20;

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool sameText(std::string_view text, const char* expected)
{
    return Poco::icompare(std::string(text), expected) == 0;
}

// The digits of a length or a chunk size; false for anything else or a value too large.
bool parseNumber(std::string_view text, int base, long long& value)
{
    if (text.empty() || text.size() > 15)
        return false;
    value = 0;
    for (const char c : text)
    {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        value = value * base + digit;
    }
    return true;
}

[[noreturn]] void malformed(const std::string& what)
{
    throw Poco::Net::MessageException(what);
}

// The "Host" value POCO gives a request for host and port (an IPv6 address in brackets, the
// port left out when it is a scheme's default).
std::string hostField(const std::string& host, Poco::UInt16 port)
{
    Poco::Net::HTTPRequest request;
    request.setHost(host, port);
    return request.getHost();
}

// A request head's first line as HTTPRequest::write puts it on a stream, in a text with room
// for the fields that follow.
std::string startHead(std::string_view method, std::string_view target, std::string_view version,
                      std::size_t room)
{
    std::string head;
    head.reserve(room);
    head.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
    return head;
}

void appendField(std::string& head, std::string_view name, std::string_view value)
{
    head.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

VelmoranConnection::VelmoranConnection(std::string host, Poco::UInt16 port,
                                       Poco::Net::Context::Ptr context,
                                       Poco::Net::Session::Ptr resume)
    : host_(std::move(host)),
      port_(port),
      hostField_(hostField(host_, port_)),
      context_(std::move(context)),
      resume_(std::move(resume)),
      timeout_(60, 0)
{
}

void VelmoranConnection::setTimeout(Poco::Timespan timeout)
{
    // A kept-alive connection is handed the same time-out for each exchange: its socket holds
    // it already, and two system calls per exchange would set it again.
    if (timeout == timeout_)
        return;
    timeout_ = timeout;
    if (connected_)
    {
        socket_.setReceiveTimeout(timeout_);
        socket_.setSendTimeout(timeout_);
    }
}

bool VelmoranConnection::serverClosed() const
{
    if (!connected_)
        return true;
    // One poll(2) call: POCO's own poll sets up and closes an epoll instance for each.
    pollfd descriptor{};
    descriptor.fd = socket_.impl()->sockfd();
    descriptor.events = POLLIN;
    return descriptor.fd < 0 || begin_ != end_ || ::poll(&descriptor, 1, 0) != 0;
}

std::string VelmoranConnection::head(Poco::Net::HTTPRequest& request) const
{
    if (!keepAlive_)
        request.setKeepAlive(false);
    if (keepAlive_ && !request.has(Poco::Net::HTTPMessage::CONNECTION) &&
        request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0)
        request.setKeepAlive(true);
    if (!request.has(Poco::Net::HTTPRequest::HOST))
        request.setHost(hostField_);
    // The bytes HTTPRequest::write puts on a stream, without making one for each request.
    std::string text = startHead(request.getMethod(), request.getURI(), request.getVersion(), 256);
    for (const auto& [name, value] : request)
        appendField(text, name, value);
    text.append("\r\n");
    return text;
}

std::string VelmoranConnection::postHead(std::string_view target, std::string_view contentType,
                                         std::size_t length) const
{
    // The fields in the order head leaves them for such a request: the two the request was
    // given, then "Connection" and "Host".
    std::string text = startHead(Poco::Net::HTTPRequest::HTTP_POST, target,
                                 Poco::Net::HTTPMessage::HTTP_1_1, 128 + target.size());
    appendField(text, Poco::Net::HTTPMessage::CONTENT_TYPE, contentType);
    appendField(text, Poco::Net::HTTPMessage::CONTENT_LENGTH, std::to_string(length));
    if (!keepAlive_)
        appendField(text, Poco::Net::HTTPMessage::CONNECTION,
                    Poco::Net::HTTPMessage::CONNECTION_CLOSE);
    appendField(text, Poco::Net::HTTPRequest::HOST, hostField_);
    text.append("\r\n");
    return text;
}

void VelmoranConnection::send(std::string_view bytes)
{
    if (!connected_)
        connect();
    try
    {
        sendOnce(bytes);
    }
    catch (const Poco::IOException&)
    {
        if (!keepAlive_)
        {
            close();
            throw;
        }
        close();
        connect();
        sendOnce(bytes);
    }
}

void VelmoranConnection::sendOnce(std::string_view bytes)
{
    while (!bytes.empty())
    {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        const int sent = socket_.sendBytes(bytes.data(), chunk);
        if (sent <= 0)
            throw Poco::Net::NetException("the capture server's connection took no bytes");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void VelmoranConnection::connect()
{
    const Poco::Net::SocketAddress address(host_, port_);
    if (context_.isNull())
    {
        Poco::Net::StreamSocket socket;
        socket.connect(address, timeout_);
        socket_ = socket;
    }
    else
    {
        Poco::Net::SecureStreamSocket socket(context_);
        socket.setPeerHostName(host_);
        socket.useSession(resume_);
        // Connects and completes the handshake, verifying the server's certificate.
        socket.connect(address, timeout_);
        socket_ = socket;
    }
    socket_.setReceiveTimeout(timeout_);
    socket_.setSendTimeout(timeout_);
    socket_.setNoDelay(true);
    connected_ = true;
    begin_ = end_ = 0;
}

void VelmoranConnection::close()
{
    if (connected_)
    {
        connected_ = false;
        try
        {
            socket_.close();
        }
        catch (const Poco::Exception&)
        {
            // Nothing is left to read or write on it either way.
        }
    }
    begin_ = end_ = 0;
}

void VelmoranConnection::releaseLargeBuffers()
{
    // A reply of megabytes (a text measurement holding a photo) is not kept for the next one.
    if (body_.capacity() > kKeptBuffer)
        std::string().swap(body_);
    if (buffer_.size() > kKeptBuffer && begin_ == end_)
    {
        std::vector<char>().swap(buffer_);
        begin_ = end_ = 0;
    }
}

Poco::Net::Session::Ptr VelmoranConnection::resumableSession() const
{
    if (context_.isNull() || !connected_)
        return nullptr;
    Poco::Net::SecureStreamSocket socket(socket_);
    Poco::Net::Session::Ptr current = socket.currentSession();
    if (current && SSL_SESSION_is_resumable(current->sslSession()) == 1)
        return current;
    return nullptr;
}

bool VelmoranConnection::fill()
{
    if (begin_ == end_)
        begin_ = end_ = 0;
    if (buffer_.size() - end_ < kReadSize)
    {
        // Keeps what is unread at the start, growing only for a line longer than a read.
        if (begin_ > 0)
        {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() - end_ < kReadSize)
            buffer_.resize(end_ + kReadSize);
    }
    const int received = socket_.receiveBytes(buffer_.data() + end_, static_cast<int>(kReadSize));
    if (received <= 0)
        return false;
    end_ += static_cast<std::size_t>(received);
    return true;
}

bool VelmoranConnection::nextLine(std::string_view& line, std::size_t& limit)
{
    std::size_t searched = 0;  // bytes after begin_ known to hold no line end
    for (;;)
    {
        const char* start = buffer_.data() + begin_;
        const std::size_t unsearched = end_ - begin_ - searched;
        const char* found =
            unsearched == 0
                ? nullptr
                : static_cast<const char*>(std::memchr(start + searched, '\n', unsearched));
        if (found)
        {
            const auto size = static_cast<std::size_t>(found - start);
            if (size + 1 > limit)
                malformed("the capture server's reply head is too long");
            limit -= size + 1;
            line = std::string_view(start, size);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            begin_ += size + 1;
            return true;
        }
        searched = end_ - begin_;
        if (searched > limit)
            malformed("the capture server's reply head is too long");
        // fill may move the unread bytes to the buffer's start: searched counts from begin_.
        if (!fill())
            return false;
    }
}

VelmoranConnection::Reply VelmoranConnection::receive()
{
    body_.clear();
    Reply reply;
    bool chunked = false;
    long long length = -1;
    do
    {
        readHead(reply, chunked, length);
    } while (reply.status == 100);
    if (reply.status == 200)
        readBody(chunked, length, reply);
    else
        reply.keepsConnection = false;  // its body is left unread
    return reply;
}

void VelmoranConnection::readHead(Reply& reply, bool& chunked, long long& length)
{
    std::size_t limit = kMaxHead;
    std::string_view line;
    if (begin_ == end_ && !fill())
        throw Poco::Net::NoMessageException();
    if (!nextLine(line, limit))
        malformed("the capture server's reply ended inside its head");
    // "HTTP/1.1 200 OK": version, status, reason.
    const std::size_t space = line.find(' ');
    if (line.substr(0, 5) != "HTTP/" || space == std::string_view::npos || space + 4 > line.size())
        malformed("the capture server's reply has no status line");
    const std::string_view version = line.substr(0, space);
    long long status = 0;
    if (!parseNumber(line.substr(space + 1, 3), 10, status) ||
        (space + 4 < line.size() && line[space + 4] != ' '))
        malformed("the capture server's reply has no valid status");
    reply.status = static_cast<int>(status);
    reply.reason = std::string(trimmed(line.substr(std::min(line.size(), space + 4))));
    bool keepAlive = version == "HTTP/1.1";
    chunked = false;
    length = -1;
    for (;;)
    {
        if (!nextLine(line, limit))
            malformed("the capture server's reply ended inside its head");
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            malformed("a field of the capture server's reply head has no colon");
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (sameText(name, "Connection"))
            keepAlive = !sameText(value, "close");
        else if (sameText(name, "Transfer-Encoding"))
            chunked = Poco::icompare(std::string(value), "chunked") == 0;
        else if (sameText(name, "Content-Length") && length < 0 && !parseNumber(value, 10, length))
            malformed("the capture server's reply has an invalid Content-Length");
    }
    reply.keepsConnection = keepAlive;
}

void VelmoranConnection::readBody(bool chunked, long long length, Reply& reply)
{
    if (chunked)
    {
        readChunks();
        return;
    }
    if (length >= 0)
    {
        body_.reserve(static_cast<std::size_t>(length));
        if (!readCount(static_cast<std::size_t>(length)))
            reply.keepsConnection = false;
        return;
    }
    // Neither chunks nor a length: the body ends with the connection.
    while (begin_ != end_ || fill())
    {
        body_.append(buffer_.data() + begin_, end_ - begin_);
        begin_ = end_;
    }
    reply.keepsConnection = false;
}

bool VelmoranConnection::readCount(std::size_t count)
{
    while (count > 0)
    {
        if (begin_ == end_ && !fill())
            return false;
        const std::size_t taken = std::min(count, end_ - begin_);
        body_.append(buffer_.data() + begin_, taken);
        begin_ += taken;
        count -= taken;
    }
    return true;
}

void VelmoranConnection::readChunks()
{
    for (;;)
    {
        std::size_t limit = kMaxHead;
        std::string_view line;
        if (!nextLine(line, limit))
            malformed("the capture server's reply ended inside a chunk's size");
        long long size = 0;
        if (!parseNumber(trimmed(line.substr(0, line.find(';'))), 16, size))
            malformed("the capture server's reply has an invalid chunk size");
        if (size == 0)
            break;
        if (!readCount(static_cast<std::size_t>(size)) || !nextLine(line, limit) || !line.empty())
            malformed("the capture server's reply ended inside a chunk");
    }
    // Trailer fields, up to the empty line.
    std::size_t limit = kMaxHead;
    std::string_view line;
    do
    {
        if (!nextLine(line, limit))
            malformed("the capture server's reply ended inside its trailer");
    } while (!line.empty());
}

}  // namespace EdcConnector
