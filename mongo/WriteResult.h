#pragma once

#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/Element.h>

#include <string>

namespace Mongo
{

// What the server did with one insert, update or delete command.
struct WriteResult
{
    // The reply's "ok" was 1.
    bool ok = false;
    // The reply's "n": documents inserted, deleted, or matched plus upserted by an update.
    Poco::Int64 n = 0;
    // Update only: documents matched by the query (not counting upserts), and changed.
    Poco::Int64 matched = 0;
    Poco::Int64 modified = 0;
    // Update only: documents inserted by an upsert, and the "_id" of the first (null if none).
    Poco::Int64 upserted = 0;
    Poco::MongoDB::Element::Ptr upsertedId;
    // The reply held "writeErrors" / a "writeConcernError".
    bool hasWriteError = false;
    bool hasWriteConcernError = false;
    // The first error: the first write error, else the write-concern error, else the command's
    // own ("errmsg" and "code" of a reply with ok 0). Empty and 0 when there was none.
    std::string errorMessage;
    int errorCode = 0;

    bool succeeded() const { return ok && !hasWriteError && !hasWriteConcernError; }

    // Reads a reply of the insert, update or delete command.
    static WriteResult fromReply(const Poco::MongoDB::Document& reply);
};

}  // namespace Mongo
