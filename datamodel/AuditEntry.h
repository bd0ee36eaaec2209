#pragma once

#include <Poco/Logger.h>

#include <memory>
#include <string>

#include "datamodel/CollectionItem.h"

namespace DataModel::Cfg
{

// One line of a study configuration's own audit trail (collection "audit-log" of the study
// database): who (name) wrote what (description) and when (time, ISO 8601 in UTC with "Z"),
// optionally linked to the item it is about, and owned by a study version.
// Time and link are fixed at construction and change only through fromMongoDB, copyTo and
// remapIds.
class AuditEntry : public VersionItem
{
public:
    static constexpr const char* collectionName = "audit-log";

    // A link item, when given, gets an id if it has none, is registered in database (which must
    // not be null then), and gives the entry its version id.
    AuditEntry(Database* database, const std::string& name, const std::string& description,
               const std::shared_ptr<CollectionItem>& link);

    // Factories: the entry, registered in database (not null).
    static std::shared_ptr<AuditEntry> create(Database* database);
    static std::shared_ptr<AuditEntry> createNamed(Database* database, const std::string& name,
                                                   const std::string& description);
    // item may be null: then the entry has no link.
    static std::shared_ptr<AuditEntry> createLinked(Database* database, const std::string& name,
                                                    const std::string& description,
                                                    const std::shared_ptr<CollectionItem>& item);

    std::string time() const { return time_; }
    std::string linkId() const { return linkId_; }
    std::string linkType() const { return linkType_; }

    bool copyTo(AuditEntry& other) const;

    // A link that names no registered item is recorded as a failure (the status stays).
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    void remapIds(const IdMap& oldToNew) override;
    // "_link" as a sub-document must hold string "id" and "type" (Poco::NotFoundException,
    // Poco::BadCastException otherwise).
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void fromBson(Mongo::BsonLookup& document) override;
    // Appends "_link" (always, empty texts without a link) and "time".
    void toMongoDB(Poco::MongoDB::Document& document) override;
    void toBson(Mongo::BsonWriter& document) override;

    // The current time as the entries write it, "%Y-%m-%dT%H:%M:%SZ" in UTC.
    static std::string now();

private:
    static std::shared_ptr<AuditEntry> registered(Database* database,
                                                  const std::shared_ptr<AuditEntry>& entry);

    Poco::Logger& logger_;
    std::string time_;
    std::string linkId_;
    std::string linkType_;
};

}  // namespace DataModel::Cfg
