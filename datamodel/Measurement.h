#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/Logger.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "datamodel/DataType.h"
#include "datamodel/KeyVal.h"
#include "datamodel/SequenceItem.h"

namespace DataModel::Cfg
{

// One value the patient app collects (collection "measurement"): its data type ("type") and the
// "type-information" that tells the app how to ask for it. The type information is owned by the
// measurement; copies get their own.
class Measurement : public SequenceItem
{
public:
    static constexpr const char* collectionName = "measurement";

    Measurement(Database* database, int dataType, const std::string& name,
                const std::string& description);

    // Factories: each makes the measurement, sets its type information and registers it in
    // database (not null).
    static std::shared_ptr<Measurement> create(Database* database);
    static std::shared_ptr<Measurement> createDate(Database* database, const std::string& name,
                                                   const std::string& description,
                                                   const std::string& format);
    static std::shared_ptr<Measurement> createTime(Database* database, const std::string& name,
                                                   const std::string& description,
                                                   const std::string& format);
    static std::shared_ptr<Measurement> createDateTime(Database* database, const std::string& name,
                                                       const std::string& description,
                                                       const std::string& format);
    static std::shared_ptr<Measurement> createNumber(Database* database, const std::string& name,
                                                     const std::string& description, double minimum,
                                                     double maximum, double step, int precision,
                                                     double defaultValue, const std::string& unit,
                                                     const std::string& format);
    static std::shared_ptr<Measurement> createBool(Database* database, const std::string& name,
                                                   const std::string& description);
    static std::shared_ptr<Measurement> createText(Database* database, const std::string& name,
                                                   const std::string& description, int maxLength,
                                                   bool singleLine);
    static std::shared_ptr<Measurement> createBlob(Database* database, const std::string& name,
                                                   const std::string& description);
    static std::shared_ptr<Measurement> createEnum(Database* database, const std::string& name,
                                                   const std::string& description);

    DataModel::DataType dataType() const { return dataType_; }
    bool isDataType(const DataModel::DataType& type) const { return dataType_ == type; }
    std::string dataTypeName() const { return dataType_.toString(); }

    std::shared_ptr<DataModel::KeyVal> typeInformation() { return typeInformation_; }
    std::string typeInformationValue(const std::string& key,
                                     const Poco::Dynamic::Var& defaultValue) const;
    // The entry of key as text, empty when missing (KeyVal::text).
    std::string typeInformationText(const std::string& key) const;
    // The entry of key as a number where it reads as one without its text (KeyVal::number).
    std::optional<double> typeInformationNumber(const std::string& key) const;
    void forEachTypeInformation(DataModel::KeyVal::Visitor visit) const;
    // As KeyVal::set.
    template <typename T>
    void setTypeInformation(std::string key, T&& value)
    {
        typeInformation_->set(std::move(key), std::forward<T>(value));
    }
    // An entry of an ENUM measurement's list; other data types log an error and store nothing.
    void addEntry(const std::string& key, const std::string& text);

    bool copyTo(Measurement& other) const;

    // An unknown "type" text gives -1; a missing one leaves the data type.
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void fromBson(Mongo::BsonLookup& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;
    void toBson(Mongo::BsonWriter& document) override;

private:
    static std::shared_ptr<Measurement> registered(const std::shared_ptr<Measurement>& item);

    Poco::Logger& logger_;
    DataModel::DataType dataType_;
    std::shared_ptr<DataModel::KeyVal> typeInformation_;
};

}  // namespace DataModel::Cfg
