/*
 * Checks how a request's header fields decide where its body ends. Each row of fields becomes a
 * header through headerOf and goes to RequestFraming::of, which either gives a kind and a length
 * or throws. Malformed or conflicting fields must throw MessageException, while another coding
 * ahead of a final chunked must throw NotImplementedException.
 */
#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/RequestFraming.h"

namespace
{
using Kind = RequestFraming::Kind;
using Fields = std::vector<std::pair<std::string, std::string>>;

Poco::Net::MessageHeader headerOf(const Fields& fields)
{
    Poco::Net::MessageHeader header;
    // add keeps repeated names as separate fields, where set would replace the earlier value; the
    // rows with duplicates depend on this.
    for (const auto& [name, value] : fields)
        header.add(name, value);
    return header;
}
}  // namespace

TEST(RequestFramingTest, ReadableFramingGivesKindAndLength)
{
    struct Case
    {
        Fields fields;
        Kind kind;
        Poco::Int64 length;
    };
    // The length stays 0 unless the kind is length. Leading zeros are still read as decimal, so
    // 0042 gives 42, and two equal Content-Length fields count as one.
    const std::vector<Case> cases{
        {{}, Kind::none, 0},
        {{{"Content-Length", "0"}}, Kind::length, 0},
        {{{"content-length", "0042"}}, Kind::length, 42},
        {{{"Content-Length", "5"}, {"Content-Length", "5"}}, Kind::length, 5},
        {{{"Content-Length", "999999999999999999"}}, Kind::length, 999999999999999999},
        {{{"Transfer-Encoding", "chunked"}}, Kind::chunked, 0},
        {{{"transfer-encoding", " Chunked "}}, Kind::chunked, 0},
    };
    for (const Case& c : cases)
    {
        const RequestFraming framing = RequestFraming::of(headerOf(c.fields));
        EXPECT_EQ(framing.kind, c.kind) << c.fields.size();
        EXPECT_EQ(framing.length, c.length);
    }
}

TEST(RequestFramingTest, AmbiguousFramingIsRefused)
{
    // Eighteen digits pass in the test above, but the nineteen of 1000000000000000000 are refused
    // although they fit in an Int64. The list "5, 5" in one field is refused too, unlike two
    // separate fields of 5.
    const std::vector<Fields> badRequests{
        {{"Content-Length", "abc"}},
        {{"Content-Length", ""}},
        {{"Content-Length", "-1"}},
        {{"Content-Length", "+5"}},
        {{"Content-Length", "1,000"}},
        {{"Content-Length", "5, 5"}},
        {{"Content-Length", "0x10"}},
        {{"Content-Length", "1e3"}},
        {{"Content-Length", "1000000000000000000"}},
        {{"Content-Length", "5"}, {"Content-Length", "6"}},
        {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
        {{"Transfer-Encoding", "identity"}},
        {{"Transfer-Encoding", ""}},
        {{"Transfer-Encoding", "chunked, gzip"}},
        {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
        {{"Transfer-Encoding", "xchunked"}},
    };
    for (const Fields& fields : badRequests)
        EXPECT_THROW(RequestFraming::of(headerOf(fields)), Poco::Net::MessageException)
            << fields[0].second;

    const std::vector<Fields> unsupported{
        {{"Transfer-Encoding", "gzip, chunked"}},
        {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
    };
    for (const Fields& fields : unsupported)
        EXPECT_THROW(RequestFraming::of(headerOf(fields)), Poco::NotImplementedException)
            << fields[0].second;
}
