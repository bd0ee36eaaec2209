/*
 * Reads a write reply in two passes: first the counts, where matched is derived from n and
 * upserted, then the error documents, of which one fills the message and code.
 */
#include "mongo/WriteResult.h"

#include <Poco/MongoDB/Array.h>

#include "mongo/ReplyFields.h"

namespace Mongo
{

using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

namespace
{

// The text and code of an error document ({code, errmsg} as in writeErrors[i] and
// writeConcernError).
void takeError(const Document& error, WriteResult& result)
{
    result.errorMessage = ReplyFields::errorMessage(error);
    result.errorCode = ReplyFields::errorCode(error);
}

Document::Ptr firstDocumentOf(const Array& array)
{
    if (array.size() == 0)
        return nullptr;
    std::vector<std::string> names;
    array.elementNames(names);
    // Looks the element up by its actual name instead of assuming "0"; the cast selects Document's
    // get, which takes a name.
    return static_cast<const Document&>(array).get<Document::Ptr>(names.front(), nullptr);
}

}  // namespace

WriteResult WriteResult::fromReply(const Document& reply)
{
    WriteResult result;
    result.ok = ReplyFields::isOk(reply);
    result.n = ReplyFields::integer(reply, "n", 0);
    result.modified = ReplyFields::integer(reply, "nModified", 0);

    if (auto upserted = reply.get<Array::Ptr>("upserted", nullptr))
    {
        result.upserted = static_cast<Poco::Int64>(upserted->size());
        if (Document::Ptr first = firstDocumentOf(*upserted))
            result.upsertedId = first->get("_id");
    }
    // The server's n includes upserts: n 1 with one upserted gives matched 0. Without upserts, as
    // for an insert or delete, matched equals n.
    result.matched = result.n - result.upserted;

    Document::Ptr writeError;
    if (auto errors = reply.get<Array::Ptr>("writeErrors", nullptr))
        writeError = firstDocumentOf(*errors);
    Document::Ptr concernError = reply.get<Document::Ptr>("writeConcernError", nullptr);
    result.hasWriteError = !writeError.isNull();
    result.hasWriteConcernError = !concernError.isNull();

    // Both flags may be set, but only one error is kept, and a write error hides the concern
    // error's text.
    if (writeError)
        takeError(*writeError, result);
    else if (concernError)
        takeError(*concernError, result);
    else if (!result.ok)
        takeError(reply, result);
    return result;
}

}  // namespace Mongo
