/*
 * Builds audit entries, checks their links and moves them between memory and BSON. The constructor
 * stamps the time and, for a linked item, takes over its id, collection and version; the factories
 * then register the finished entry with the database. Each read or write lets VersionItem handle
 * the shared fields first and then adds the link and the time. These fields take two paths, one
 * over Poco documents and one over Mongo::BsonLookup and Mongo::BsonWriter, so a change to the
 * stored form has to be made in both.
 */
#include "datamodel/AuditEntry.h"

#include <Poco/Bugcheck.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Format.h>
#include <Poco/Timestamp.h>

#include <ctime>

#include "datamodel/Database.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/Link.h"

namespace DataModel::Cfg
{

AuditEntry::AuditEntry(Database* database, const std::string& name, const std::string& description,
                       const std::shared_ptr<CollectionItem>& link)
    : VersionItem(database, name, description, collectionName),
      logger_(classLogger<AuditEntry>("DataModel.Cfg.AuditEntry")),
      time_(now())
{
    // Without an item both link texts stay empty and the database pointer is not used, so it may
    // be null here.
    if (!link)
        return;
    poco_check_ptr(database);
    // id() generates a missing id, so the item already has the id that the link names when it is
    // registered below.
    linkId_ = link->id();
    linkType_ = link->collection();
    database->add(link);
    if (logger_.debug())
        logger_.debug(Poco::format("%s/%s | %s", linkType_, linkId_, description));
    setVersionId(link->versionId());
}

// Registration needs a shared_ptr to the finished entry, which the constructor cannot supply; so
// each factory passes its new entry through here.
std::shared_ptr<AuditEntry> AuditEntry::registered(Database* database,
                                                   const std::shared_ptr<AuditEntry>& entry)
{
    poco_check_ptr(database);
    database->addAuditEntry(entry);
    return entry;
}

std::shared_ptr<AuditEntry> AuditEntry::create(Database* database)
{
    return registered(database, std::make_shared<AuditEntry>(database, "", "", nullptr));
}

std::shared_ptr<AuditEntry> AuditEntry::createNamed(Database* database, const std::string& name,
                                                    const std::string& description)
{
    return registered(database, std::make_shared<AuditEntry>(database, name, description, nullptr));
}

std::shared_ptr<AuditEntry> AuditEntry::createLinked(Database* database, const std::string& name,
                                                     const std::string& description,
                                                     const std::shared_ptr<CollectionItem>& item)
{
    return registered(database, std::make_shared<AuditEntry>(database, name, description, item));
}

std::string AuditEntry::now()
{
    // The text has whole seconds, and an import makes an entry per item: each thread formats a
    // second once and hands out copies until the clock moves on.
    thread_local std::time_t formattedSecond = -1;
    // Each thread has its own pair, so no lock is needed. Calls at 12:00:05.2 and 12:00:05.9 share
    // one text; a call at 12:00:06.0 formats a new one.
    thread_local std::string formatted;
    const Poco::Timestamp stamp;
    if (stamp.epochTime() != formattedSecond)
    {
        formatted = Poco::DateTimeFormatter::format(stamp, Poco::DateTimeFormat::ISO8601_FORMAT);
        formattedSecond = stamp.epochTime();
    }
    return formatted;
}

bool AuditEntry::copyTo(AuditEntry& other) const
{
    // Copying onto itself skips these assignments, but the base copy still runs and sets the id to
    // "_".
    if (&other != this)
    {
        other.time_ = time_;
        other.linkId_ = linkId_;
        other.linkType_ = linkType_;
    }
    return VersionItem::copyTo(other);
}

bool AuditEntry::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    // False means that there is no database, which the lookup below needs.
    if (!VersionItem::validate(context, ok, status))
        return false;
    // One non-empty text is enough to count as a link. The null status leaves the status alone,
    // while ok still becomes false.
    if ((!linkId_.empty() || !linkType_.empty()) && !database()->find(linkType_, linkId_))
        recordFailure(context, Poco::format("Failed to locate '%s.%s'", linkType_, linkId_), ok,
                      nullptr);
    return true;
}

void AuditEntry::remapIds(const IdMap& oldToNew)
{
    VersionItem::remapIds(oldToNew);
    remapId(linkId_, oldToNew);
}

void AuditEntry::fromMongoDB(const Poco::MongoDB::Document& document)
{
    VersionItem::fromMongoDB(document);
    // Without a "_link" sub-document the entry keeps the link it has.
    if (document.isType<Poco::MongoDB::Document::Ptr>("_link"))
    {
        const auto& link = *document.get<Poco::MongoDB::Document::Ptr>("_link");
        linkId_ = link.get<std::string>("id");
        linkType_ = link.get<std::string>("type");
    }
    if (document.isType<std::string>("time"))
        time_ = document.get<std::string>("time");
}

void AuditEntry::fromBson(Mongo::BsonLookup& document)
{
    // VersionItem::readFields, not fromBson: the inherited fromBson decodes the whole document and
    // comes back through the virtual fromMongoDB.
    VersionItem::readFields(document);
    const Mongo::BsonField linkField = document.find("_link");
    if (linkField.is<Poco::MongoDB::Document::Ptr>())
    {
        Mongo::BsonLookup link(linkField.document());
        linkId_ = link.string("id");
        linkType_ = link.string("type");
    }
    const Mongo::BsonField time = document.find("time");
    if (time.is<std::string>())
        time_ = time.string();
}

void AuditEntry::toMongoDB(Poco::MongoDB::Document& document)
{
    VersionItem::toMongoDB(document);
    Link::write(document, "_link", linkType_, linkId_);
    document.add("time", time_);
}

void AuditEntry::toBson(Mongo::BsonWriter& document)
{
    // The inherited toBson would call the virtual toMongoDB, which already adds "_link" and
    // "time", and the lines below would write both again.
    VersionItem::writeFields(document);
    Link::write(document, "_link", linkType_, linkId_);
    document.string("time", time_);
}

}  // namespace DataModel::Cfg
