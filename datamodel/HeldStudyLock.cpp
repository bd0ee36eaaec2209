/*
 * Ties writes to the newest taking of a study's lock. fenced puts the token into an update's own
 * filter, so MongoDB tests it together with the write, while confirmFence reads the stored fence
 * for steps that cannot carry such a filter.
 */
#include "datamodel/HeldStudyLock.h"

#include <Poco/Format.h>

#include "datamodel/Database.h"
#include "datamodel/StudyInfo.h"
#include "mongo/PooledClient.h"
#include "mongo/PrimaryReads.h"

POCO_IMPLEMENT_EXCEPTION(StudyBusyException, Poco::Exception, "Study busy")

namespace DataModel::Cfg
{

// Names that differ only in what normalizeName evens out count as the same database; the message
// shows both as they were given.
void HeldStudyLock::assertHeldFor(const std::string& databaseName) const
{
    if (Database::normalizeName(lockedDatabase_) == Database::normalizeName(databaseName))
        return;
    throw Poco::IllegalStateException(
        Poco::format("the study lock held is '%s', not '%s'", lockedDatabase_, databaseName));
}

Poco::MongoDB::Document& HeldStudyLock::fenced(Poco::MongoDB::Document& filter) const
{
    return filter.add(fenceEpochField, epoch_).add(fenceHolderField, holder_);
}

std::size_t HeldStudyLock::confirmFence(Mongo::PooledClient& client) const
{
    // Comes first so that a lease already known to be lost is refused without a query.
    confirmHeld();
    Mongo::FindOptions options;
    options.projection = new Poco::MongoDB::Document;
    options.projection->add(fenceEpochField, 1).add(fenceHolderField, 1);
    const Mongo::PrimaryReads fromPrimary;  // decides whether the next write is made
    std::size_t studies = 0;
    for (const auto& study :
         client.find(Database::normalizeName(lockedDatabase_), StudyInfo::collectionName,
                     Poco::MongoDB::Document(), options))
    {
        // The type is tested before the value because get throws on a missing or differently typed
        // field; such a document counts as not current and leads to the refusal.
        const bool current = study->isType<Poco::Int64>(fenceEpochField) &&
                             study->get<Poco::Int64>(fenceEpochField) == epoch_ &&
                             study->get<std::string>(fenceHolderField, std::string()) == holder_;
        if (!current)
            throw lost();
        ++studies;
    }
    return studies;
}

}  // namespace DataModel::Cfg
