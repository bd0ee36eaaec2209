#include "StartupIndexes.h"

#include <Poco/Format.h>

#include "connectors/StudyDatabaseLease.h"
#include "connectors/StudyLeaseHomes.h"
#include "datamodel/StudyIndexes.h"
#include "mongo/ClientLease.h"

StartupIndexes::StartupIndexes(const std::string& host, unsigned int port)
    : logger_(Poco::Logger::get("StartupIndexes")),
      host_(host),
      port_(port),
      thread_([this] { run(); })
{
}

StartupIndexes::~StartupIndexes()
{
    stopping_ = true;
    thread_.join();
}

void StartupIndexes::run()
{
    try
    {
        Mongo::ClientLease client(host_, port_);
        const std::size_t studies = DataModel::Cfg::StudyIndexes::ensureEveryStudy(
            client, [this] { return stopping_.load(); });
        logger_.information(
            Poco::format("Stored studies given their indexes at start: %z", studies));
    }
    catch (const Poco::Exception& e)
    {
        logger_.warning(Poco::format(
            "The indexes of the stored studies could not be made at start (each study's next "
            "import, copy or sync makes them): %s",
            e.displayText()));
    }
    if (stopping_)
        return;
    try
    {
        Mongo::ClientLease client(host_, port_);
        StudyLeaseHomes::warnOfOthers(client, StudyDatabaseLease::settings().database);
    }
    catch (const Poco::Exception& e)
    {
        logger_.warning(Poco::format(
            "Where other instances keep their study leases could not be checked at start: %s",
            e.displayText()));
    }
}
