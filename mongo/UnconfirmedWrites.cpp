/*
 * Keeps a per-thread list of pointers to the open scopes; record logs the write, then adds one to
 * each of them, so with two nested scopes one write raises both counts.
 */
#include "mongo/UnconfirmedWrites.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <vector>

namespace Mongo
{

namespace
{

thread_local std::vector<UnconfirmedWrites*> openScopes;

}  // namespace

UnconfirmedWrites::UnconfirmedWrites()
{
    openScopes.push_back(this);
}

UnconfirmedWrites::~UnconfirmedWrites()
{
    // Removes this scope by address, wherever it stands, so record never writes through a pointer
    // to a destroyed scope.
    openScopes.erase(std::remove(openScopes.begin(), openScopes.end(), this), openScopes.end());
}

void UnconfirmedWrites::record(const std::string& database, const std::string& collection,
                               const std::string& message)
{
    const std::string where = collection.empty() ? database : database + "." + collection;
    Poco::Logger::get("UnconfirmedWrites")
        .error(Poco::format("Stored in '%s', but its replication was not confirmed: %s", where,
                            message));
    for (UnconfirmedWrites* scope : openScopes)
        ++scope->count_;
}

}  // namespace Mongo
