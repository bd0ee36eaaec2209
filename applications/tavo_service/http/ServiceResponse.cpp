/*
 * Sends a reply either through POCO's response or, for HEAD, through a stream of its own that
 * passes the header and drops the rest. sendFile and sendBuffer set the length first and then go
 * through send(), so the HEAD choice is made in one place.
 */
#include "http/ServiceResponse.h"

#include <Poco/CountingStream.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/StreamCopier.h>

#include "http/ReplyFraming.h"

ServiceResponse::ServiceResponse(RequestSession& requestSession)
    : HTTPServerResponseImpl(requestSession), session(requestSession)
{
}

ServiceResponse::~ServiceResponse() = default;

std::ostream& ServiceResponse::send()
{
    // A reply asked to be chunked is one whose length is not known beforehand.
    if (getChunkedTransferEncoding())
        ReplyFraming::streamedBody(*this);
    if (!head)
        return HTTPServerResponseImpl::send();
    // As POCO answers HEAD: a stream exactly as long as the header.
    Poco::CountingOutputStream counter;
    write(counter);
    // If the header counts 180 bytes, the write below uses up all 180, and a body written later
    // finds no room.
    headerOnly = std::make_unique<Poco::Net::HTTPFixedLengthOutputStream>(session, counter.chars());
    write(*headerOnly);
    return *headerOnly;
}

void ServiceResponse::sendFile(const std::string& path, const std::string& mediaType)
{
    // The fields, and their order, of POCO's sendFile.
    const Poco::File file(path);
    set("Last-Modified",
        Poco::DateTimeFormatter::format(file.getLastModified(), Poco::DateTimeFormat::HTTP_FORMAT));
    setContentLength64(static_cast<Poco::Int64>(file.getSize()));
    setContentType(mediaType);
    setChunkedTransferEncoding(false);
    Poco::FileInputStream in(path);
    // Checked before send(), so a file that cannot be opened throws before any of the reply goes
    // out.
    if (!in.good())
        throw Poco::OpenFileException(path);
    Poco::StreamCopier::copyStream(in, send());
}

void ServiceResponse::sendBuffer(const void* buffer, std::size_t length)
{
    setContentLength64(static_cast<Poco::Int64>(length));
    setChunkedTransferEncoding(false);
    send().write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length)).flush();
}

bool ServiceResponse::sent() const
{
    // The base class knows nothing of the stream made for HEAD, so both are asked.
    return headerOnly != nullptr || HTTPServerResponseImpl::sent();
}
