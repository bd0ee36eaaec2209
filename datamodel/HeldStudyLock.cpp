#include "datamodel/HeldStudyLock.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include "datamodel/Database.h"

namespace DataModel::Cfg
{

void HeldStudyLock::assertHeldFor(const std::string& databaseName) const
{
    if (Database::normalizeName(lockedDatabase_) == Database::normalizeName(databaseName))
        return;
    throw Poco::IllegalStateException(
        Poco::format("the study lock held is '%s', not '%s'", lockedDatabase_, databaseName));
}

}  // namespace DataModel::Cfg
