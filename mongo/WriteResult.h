#pragma once

#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/Element.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Mongo
{

// What the server did with one insert, update, delete or findAndModify.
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
    // The reply held "writeErrors" / a "writeConcernError". A write concern error means that
    // the primary applied the write but its replication was not confirmed: the write
    // succeeded, and PooledClient records it in UnconfirmedWrites.
    bool hasWriteError = false;
    bool hasWriteConcernError = false;
    // The first error: the first write error, else the write-concern error, else the command's
    // own ("errmsg" and "code" of a reply with ok 0). Empty and 0 when there was none.
    std::string errorMessage;
    int errorCode = 0;

    // The server applied the write (confirmed or not).
    bool succeeded() const { return ok && !hasWriteError; }

    // Reads a reply of the insert, update, delete or findAndModify command.
    static WriteResult fromReply(const Poco::MongoDB::Document& reply);
};

// What the server did with a bulk write (PooledClient::bulkWrite). Statement indexes count from
// 0 over the whole bulk, whatever commands it was split into.
struct BulkWriteResult
{
    // Statements the server did not apply, or may not have: one statement that failed with a
    // write error, or every statement of a command that failed as a whole (ok 0), or every
    // statement not yet answered when the connection failed. A write concern error fails no
    // statement: the primary applied them (PooledClient records it in UnconfirmedWrites).
    struct Failure
    {
        std::size_t first = 0;
        std::size_t count = 1;
        std::string errorMessage;
        int errorCode = 0;
        // The connection failed: nothing after `first` was confirmed, some of it may have been
        // applied, and nothing more was sent. errorMessage is the ConnectionException's text.
        bool connectionLost = false;
    };

    // Over the commands that were answered.
    Poco::Int64 inserted = 0;
    // Updates: documents matched (not counting upserts), changed, and inserted by an upsert.
    Poco::Int64 matched = 0;
    Poco::Int64 modified = 0;
    Poco::Int64 upserted = 0;
    Poco::Int64 removed = 0;
    // The update statements that inserted their document, in order.
    std::vector<std::size_t> upsertedStatements;
    // In statement order; the statements outside them were applied.
    std::vector<Failure> failures;
    // The commands sent.
    std::size_t commands = 0;

    bool succeeded() const { return failures.empty(); }
};

}  // namespace Mongo
