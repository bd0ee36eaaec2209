#pragma once

#include <Poco/Logger.h>

#include <string>

#include "datamodel/CollectionItem.h"

namespace DataModel::Cfg
{

// Base of the items that have a place in the order in which a study's values are collected: a
// branch bit mask and a sequence number, stored as "branch" (hex text "0x%06X") and "sequence"
// (int64). Only a base: subclasses pass their collection name.
class SequenceItem : public VersionItem
{
public:
    SequenceItem(Database* database, const std::string& name, const std::string& description,
                 const std::string& collection);

    unsigned branch() const { return branch_; }
    void setBranch(unsigned mask) { branch_ = mask; }
    unsigned sequence() const { return sequence_; }
    void setSequence(unsigned sequence) { sequence_ = sequence; }

    // True when the two masks are related (one contains the other; 0 is related to every mask)
    // and this item's sequence is lower than other's.
    bool isBefore(const SequenceItem& other) const;

    bool copyTo(SequenceItem& other) const;

    // A "branch" text that is not hexadecimal throws Poco::SyntaxException; a missing or mistyped
    // "branch" or "sequence" reads as 0.
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;

protected:
    void readFields(Mongo::BsonLookup& document);
    void writeFields(Mongo::BsonWriter& document);

private:
    unsigned branch_ = 0;
    unsigned sequence_ = 0;
    Poco::Logger& logger_;
};

}  // namespace DataModel::Cfg
