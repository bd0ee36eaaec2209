/*
 * Turns reply fields into plain values with a fallback in place of exceptions; isOk and errorCode
 * both rest on integer for the number types.
 */
#include "mongo/ReplyFields.h"

namespace Mongo
{

using Poco::MongoDB::Document;

Poco::Int64 ReplyFields::integer(const Document& reply, const std::string& name,
                                 Poco::Int64 fallback)
{
    // Tested first because getInteger throws a different exception for a missing name than the one
    // caught below.
    if (reply.get(name).isNull())
        return fallback;
    try
    {
        return reply.getInteger(name);
    }
    catch (const Poco::BadCastException&)
    {
        return fallback;
    }
}

bool ReplyFields::isOk(const Document& reply)
{
    if (reply.isType<bool>("ok"))
        return reply.get<bool>("ok");
    // Compared as a double, before integer could truncate it: 1.5 is not ok.
    if (reply.isType<double>("ok"))
        return reply.get<double>("ok") == 1.0;
    return integer(reply, "ok", 0) == 1;
}

std::string ReplyFields::errorMessage(const Document& error)
{
    return error.get<std::string>("errmsg", "");
}

int ReplyFields::errorCode(const Document& error)
{
    return static_cast<int>(integer(error, "code", 0));
}

}  // namespace Mongo
