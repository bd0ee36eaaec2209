#pragma once

#include <Poco/MongoDB/Document.h>

#include <string>

namespace Mongo
{

// Reads the common fields of server replies, whose numbers come as int32, int64 or double.
class ReplyFields
{
public:
    // The number `name`, or `fallback` when it is missing or not a number.
    static Poco::Int64 integer(const Poco::MongoDB::Document& reply, const std::string& name,
                               Poco::Int64 fallback);
    // "ok" is 1 (any numeric type, or true).
    static bool isOk(const Poco::MongoDB::Document& reply);
    // "errmsg" ("" when missing) and "code" (0 when missing) of a reply or an error document.
    static std::string errorMessage(const Poco::MongoDB::Document& error);
    static int errorCode(const Poco::MongoDB::Document& error);
};

}  // namespace Mongo
