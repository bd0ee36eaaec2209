/*
 * Builds, copies, loads and stores one collected value, made of a data type and a set of key-value
 * type information. The factories construct an item, fill in what its type needs and hand it to
 * the database as their last step. Loading and storing let SequenceItem handle its fields first,
 * then add "type" and "type-information". Each exists twice, for Poco documents and for BSON
 * bytes, and the two forms have to agree on names and meaning.
 */
#include "datamodel/Measurement.h"

#include <Poco/Bugcheck.h>

#include "datamodel/Database.h"
#include "datamodel/ItemHelpers.h"

namespace DataModel::Cfg
{

// Registration is left to the factories, since addMeasurement takes a shared pointer to the
// finished item. The type information starts as an empty KeyVal, not null, because the methods
// below dereference it without a check.
Measurement::Measurement(Database* database, int dataType, const std::string& name,
                         const std::string& description)
    : SequenceItem(database, name, description, collectionName),
      logger_(classLogger<Measurement>("DataModel.Cfg.Measurement")),
      dataType_(dataType),
      typeInformation_(std::make_shared<DataModel::KeyVal>())
{
}

std::shared_ptr<Measurement> Measurement::registered(const std::shared_ptr<Measurement>& item)
{
    // A null database throws Poco::NullPointerException here, before the item is used further.
    // Factories call this last, so the database receives an item whose type information is already
    // set.
    poco_check_ptr(item->database());
    item->database()->addMeasurement(item);
    return item;
}

std::shared_ptr<Measurement> Measurement::create(Database* database)
{
    // A blank item for loading: MongoConnection creates it and then calls fromMongoDB or fromBson
    // on it. If the document has no text "type", the data type stays UNKNOWN.
    return registered(std::make_shared<Measurement>(database, DataType::UNKNOWN, "", ""));
}

namespace
{

// Returns the item unregistered; the date and time factories pass it on to registered. The format
// text is not checked here.
std::shared_ptr<Measurement> withFormat(Database* database, int type, const std::string& name,
                                        const std::string& description, const std::string& format)
{
    auto item = std::make_shared<Measurement>(database, type, name, description);
    item->setTypeInformation("format", format);
    return item;
}

}  // namespace

std::shared_ptr<Measurement> Measurement::createDate(Database* database, const std::string& name,
                                                     const std::string& description,
                                                     const std::string& format)
{
    return registered(withFormat(database, DataType::DATE, name, description, format));
}

std::shared_ptr<Measurement> Measurement::createTime(Database* database, const std::string& name,
                                                     const std::string& description,
                                                     const std::string& format)
{
    return registered(withFormat(database, DataType::TIME, name, description, format));
}

std::shared_ptr<Measurement> Measurement::createDateTime(Database* database,
                                                         const std::string& name,
                                                         const std::string& description,
                                                         const std::string& format)
{
    return registered(withFormat(database, DataType::DATE_TIME, name, description, format));
}

std::shared_ptr<Measurement> Measurement::createNumber(Database* database, const std::string& name,
                                                       const std::string& description,
                                                       double minimum, double maximum, double step,
                                                       int precision, double defaultValue,
                                                       const std::string& unit,
                                                       const std::string& format)
{
    // The numbers are passed on in their own types, not as text, and are not compared with each
    // other: a sensible range, step and default are up to the caller.
    auto item = std::make_shared<Measurement>(database, DataType::NUMBER, name, description);
    item->setTypeInformation("minimum", minimum);
    item->setTypeInformation("maximum", maximum);
    item->setTypeInformation("step", step);
    item->setTypeInformation("default", defaultValue);
    item->setTypeInformation("unit", unit);
    item->setTypeInformation("format", format);
    item->setTypeInformation("precision", precision);
    return registered(item);
}

std::shared_ptr<Measurement> Measurement::createBool(Database* database, const std::string& name,
                                                     const std::string& description)
{
    auto item = std::make_shared<Measurement>(database, DataType::BOOL, name, description);
    // The explicit std::string matters: setTypeInformation forwards its argument's exact type, so
    // a bare literal would reach KeyVal::set as a character array.
    item->setTypeInformation("yes", std::string("yes"));
    item->setTypeInformation("no", std::string("no"));
    return registered(item);
}

std::shared_ptr<Measurement> Measurement::createText(Database* database, const std::string& name,
                                                     const std::string& description, int maxLength,
                                                     bool singleLine)
{
    auto item = std::make_shared<Measurement>(database, DataType::TEXT, name, description);
    item->setTypeInformation("max-length", maxLength);
    item->setTypeInformation("single-line", singleLine);
    return registered(item);
}

std::shared_ptr<Measurement> Measurement::createBlob(Database* database, const std::string& name,
                                                     const std::string& description)
{
    return registered(std::make_shared<Measurement>(database, DataType::BLOB, name, description));
}

std::shared_ptr<Measurement> Measurement::createEnum(Database* database, const std::string& name,
                                                     const std::string& description)
{
    // Starts without choices; the caller adds them with addEntry on the returned item.
    return registered(std::make_shared<Measurement>(database, DataType::ENUM, name, description));
}

std::string Measurement::typeInformationValue(const std::string& key,
                                              const Poco::Dynamic::Var& defaultValue) const
{
    // Here the caller supplies the fallback; typeInformationText takes none.
    return typeInformation_->get(key, defaultValue);
}

std::string Measurement::typeInformationText(const std::string& key) const
{
    return typeInformation_->text(key);
}

std::optional<double> Measurement::typeInformationNumber(const std::string& key) const
{
    return typeInformation_->number(key);
}

void Measurement::forEachTypeInformation(DataModel::KeyVal::Visitor visit) const
{
    typeInformation_->forEach(std::move(visit));
}

void Measurement::addEntry(const std::string& key, const std::string& text)
{
    // Other types keep settings such as "minimum" or "max-length" under their keys, and a list
    // entry must not mix with those. The refusal shows only in the log, as nothing is returned, so
    // callers who need to know should test isDataType first. An item fresh from create is UNKNOWN
    // and is refused too.
    if (!isDataType(DataModel::DataType(DataType::ENUM)))
    {
        logger_.error("failed to addEntry for " + dataTypeName());
        return;
    }
    setTypeInformation(key, text);
}

bool Measurement::copyTo(Measurement& other) const
{
    other.dataType_ = dataType_;
    // A new KeyVal keeps later changes to one measurement out of the other. A pointer fetched
    // earlier from other.typeInformation() still refers to the old set.
    other.typeInformation_ = std::make_shared<DataModel::KeyVal>(*typeInformation_);
    // The base result is returned, but type and type information have already been replaced by
    // then, even if it is false.
    return SequenceItem::copyTo(other);
}

void Measurement::fromMongoDB(const Poco::MongoDB::Document& document)
{
    SequenceItem::fromMongoDB(document);
    // A "type" that is not a string is skipped like a missing one, so an item that is read again
    // keeps its earlier data type.
    if (document.isType<std::string>("type"))
        dataType_.fromString(document.get<std::string>("type"));
    typeInformation_->readElement(document, "type-information");
}

void Measurement::fromBson(Mongo::BsonLookup& document)
{
    // The base fields and the ones below are read through the same lookup. Keep this in step with
    // fromMongoDB: loadAll reads measurements here, while loadItemByType reads them there.
    SequenceItem::readFields(document);
    const Mongo::BsonField type = document.find("type");
    if (type.is<std::string>())
        dataType_.fromString(type.string());
    typeInformation_->readElement(document, "type-information");
}

void Measurement::toMongoDB(Poco::MongoDB::Document& document)
{
    SequenceItem::toMongoDB(document);
    // The type is stored as its name, which fromString turns back into a data type on loading.
    document.add("type", dataTypeName());
    typeInformation_->appendAsElement(document, "type-information");
}

void Measurement::toBson(Mongo::BsonWriter& document)
{
    // Field names and their order match toMongoDB, so either reader can load what either writer
    // stored. A field added to one belongs in the other and in both readers.
    SequenceItem::writeFields(document);
    document.string("type", dataTypeName());
    typeInformation_->appendAsElement(document, "type-information");
}

}  // namespace DataModel::Cfg
