/*
 * Carries a branch mask and a sequence number through comparison, copying and storage, leaving the
 * remaining fields to VersionItem. Poco documents go through fromMongoDB and toMongoDB, BSON
 * through readFields and writeFields. Both paths share keys and formats, so a change to one has to
 * be made in the other.
 */
#include "datamodel/SequenceItem.h"

#include <Poco/MongoDB/Element.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include "datamodel/ItemHelpers.h"

namespace DataModel::Cfg
{

SequenceItem::SequenceItem(Database* database, const std::string& name,
                           const std::string& description, const std::string& collection)
    : VersionItem(database, name, description, collection),
      logger_(classLogger<SequenceItem>("DataModel.Cfg.SequenceItem"))
{
}

bool SequenceItem::isBefore(const SequenceItem& other) const
{
    // Masks 3 and 1 share 1, the whole of the second, so the sequence decides. Masks 1 and 2 share
    // 0, which is neither, so the answer is false both ways round: unordered, not equal.
    const unsigned common = branch_ & other.branch_;
    if (common == other.branch_ || common == branch_)
        return sequence_ < other.sequence_;
    return false;
}

bool SequenceItem::copyTo(SequenceItem& other) const
{
    other.branch_ = branch_;
    other.sequence_ = sequence_;
    return VersionItem::copyTo(other);
}

void SequenceItem::fromMongoDB(const Poco::MongoDB::Document& document)
{
    VersionItem::fromMongoDB(document);
    branch_ = 0;
    if (document.isType<std::string>("branch"))
        branch_ = Poco::NumberParser::parseHex(document.get<std::string>("branch"));
    sequence_ = 0;
    // An int64 keeps its low 32 bits, so 4294967297 reads as 1; an int32 of -1 wraps to
    // 4294967295.
    if (document.isType<Poco::Int64>("sequence"))
        sequence_ = static_cast<unsigned>(document.get<Poco::Int64>("sequence") & 0xFFFFFFFF);
    else if (document.isType<Poco::Int32>("sequence"))
        sequence_ = static_cast<unsigned>(document.get<Poco::Int32>("sequence"));
}

void SequenceItem::readFields(Mongo::BsonLookup& document)
{
    VersionItem::readFields(document);
    branch_ = 0;
    const Mongo::BsonField branch = document.find("branch");
    if (branch.is<std::string>())
        branch_ = Poco::NumberParser::parseHex(branch.string());
    sequence_ = 0;
    const Mongo::BsonField sequence = document.find("sequence");
    if (sequence.is<Poco::Int64>())
        sequence_ = static_cast<unsigned>(sequence.int64() & 0xFFFFFFFF);
    else if (sequence.is<Poco::Int32>())
        sequence_ = static_cast<unsigned>(sequence.int32());
}

void SequenceItem::writeFields(Mongo::BsonWriter& document)
{
    VersionItem::writeFields(document);
    // The width of 8 counts the "0x": mask 5 becomes "0x000005", and a mask above 0xFFFFFF takes
    // more digits.
    document.string("branch", Poco::NumberFormatter::formatHex(branch_, 8, true));
    document.int64("sequence", static_cast<Poco::Int64>(sequence_));
}

void SequenceItem::toMongoDB(Poco::MongoDB::Document& document)
{
    VersionItem::toMongoDB(document);
    document.add("branch", Poco::NumberFormatter::formatHex(branch_, 8, true));
    document.add("sequence", static_cast<Poco::Int64>(sequence_));
}

}  // namespace DataModel::Cfg
